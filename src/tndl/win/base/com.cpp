#include "tndl/win/base/com.hpp"

#include <fmt/format.h>

#include "tndl/win/base/win_util.hpp"

namespace tndl::win {

Bstr::Bstr(std::string_view utf8) {
  const std::wstring w = to_wide(utf8);
  b_ = SysAllocStringLen(w.data(), static_cast<UINT>(w.size()));
}

std::string Bstr::text() const {
  if (b_ == nullptr) return {};
  return from_wide_lossy(std::wstring_view(b_, SysStringLen(b_)));
}

std::string system_message(HRESULT hr) {
  wchar_t* text = nullptr;
  const DWORD n = FormatMessageW(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_IGNORE_INSERTS,
                                 nullptr, static_cast<DWORD>(hr), 0, reinterpret_cast<wchar_t*>(&text), 0, nullptr);
  std::string message;
  if (n != 0 && text != nullptr) message = from_wide_lossy(std::wstring_view(text, n));
  if (text != nullptr) LocalFree(text);
  while (!message.empty() && (message.back() == '\n' || message.back() == '\r' || message.back() == ' ')) {
    message.pop_back();
  }
  return message;
}

std::string hresult_text(HRESULT hr) {
  const std::string code = fmt::format("0x{:08X}", static_cast<std::uint32_t>(hr));
  const std::string message = system_message(hr);
  return message.empty() ? code : fmt::format("{} ({})", message, code);
}

Error com_error(HRESULT hr) { return Error(hresult_text(hr)); }

std::string windows_error_text(HRESULT hr) {
  ComRef<IErrorInfo> info;
  if (GetErrorInfo(0, info.put()) == S_OK && info) {
    Bstr description;
    if (SUCCEEDED(info->GetDescription(description.put()))) {
      std::string text = description.text();
      while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' ')) text.pop_back();
      if (!text.empty()) return text;
    }
  }
  std::string message = system_message(hr);
  return message.empty() ? fmt::format("0x{:08X}", static_cast<std::uint32_t>(hr)) : message;
}

}  // namespace tndl::win

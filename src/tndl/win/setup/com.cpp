#include "tndl/win/setup/com.hpp"

#include <fmt/format.h>

#include "tndl/win/system/win_util.hpp"

namespace tndl::win {

Bstr::Bstr(std::string_view utf8) {
  const std::wstring w = to_wide(utf8);
  b_ = SysAllocStringLen(w.data(), static_cast<UINT>(w.size()));
}

Error com_error(HRESULT hr) {
  wchar_t* text = nullptr;
  const DWORD n = FormatMessageW(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_IGNORE_INSERTS,
                                 nullptr, static_cast<DWORD>(hr), 0, reinterpret_cast<wchar_t*>(&text), 0, nullptr);
  std::string message;
  if (n > 0 && text != nullptr) message = from_wide_lossy(std::wstring_view(text, n));
  if (text != nullptr) LocalFree(text);
  while (!message.empty() && (message.back() == '\n' || message.back() == '\r' || message.back() == ' ')) {
    message.pop_back();
  }
  const std::string code = fmt::format("0x{:08X}", static_cast<std::uint32_t>(hr));
  return message.empty() ? Error(code) : Error(fmt::format("{} ({})", message, code));
}

}  // namespace tndl::win

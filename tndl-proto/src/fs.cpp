#include "tndl/proto/fs.hpp"

#include <cstdio>

#ifdef _WIN32
#include <windows.h>
#endif

namespace tndl {

bool is_valid_utf8(std::string_view s) {
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  const std::size_t n = s.size();
  std::size_t i = 0;
  while (i < n) {
    unsigned char c = p[i];
    if (c < 0x80) {
      ++i;
      continue;
    }
    std::size_t len;
    std::uint32_t cp;
    if (c >= 0xC2 && c <= 0xDF) {
      len = 2;
      cp = c & 0x1F;
    } else if (c >= 0xE0 && c <= 0xEF) {
      len = 3;
      cp = c & 0x0F;
    } else if (c >= 0xF0 && c <= 0xF4) {
      len = 4;
      cp = c & 0x07;
    } else {
      return false;
    }
    if (i + len > n) return false;
    for (std::size_t k = 1; k < len; ++k) {
      if ((p[i + k] & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (p[i + k] & 0x3F);
    }
    if ((len == 3 && cp < 0x800) || (len == 4 && (cp < 0x10000 || cp > 0x10FFFF)) ||
        (cp >= 0xD800 && cp <= 0xDFFF)) {
      return false;
    }
    i += len;
  }
  return true;
}

std::filesystem::path path_from_utf8(std::string_view text) {
  return std::filesystem::path(std::u8string(reinterpret_cast<const char8_t*>(text.data()), text.size()));
}

std::optional<std::string> path_to_utf8(const std::filesystem::path& path) {
#ifdef _WIN32
  const std::wstring& w = path.native();
  if (w.empty()) return std::string();
  int len = WideCharToMultiByte(CP_UTF8, WC_ERR_INVALID_CHARS, w.data(), static_cast<int>(w.size()),
                                nullptr, 0, nullptr, nullptr);
  if (len <= 0) return std::nullopt;
  std::string out(static_cast<std::size_t>(len), '\0');
  WideCharToMultiByte(CP_UTF8, WC_ERR_INVALID_CHARS, w.data(), static_cast<int>(w.size()), out.data(),
                      len, nullptr, nullptr);
  return out;
#else
  const std::string& s = path.native();
  if (!is_valid_utf8(s)) return std::nullopt;
  return s;
#endif
}

std::string path_display(const std::filesystem::path& path) {
  if (auto s = path_to_utf8(path)) return *s;
#ifdef _WIN32
  const std::wstring& w = path.native();
  int len = WideCharToMultiByte(CP_UTF8, 0, w.data(), static_cast<int>(w.size()), nullptr, 0, nullptr, nullptr);
  std::string out(static_cast<std::size_t>(len > 0 ? len : 0), '\0');
  if (len > 0) WideCharToMultiByte(CP_UTF8, 0, w.data(), static_cast<int>(w.size()), out.data(), len, nullptr, nullptr);
  return out;
#else
  std::string out;
  const std::string& s = path.native();
  for (std::size_t i = 0; i < s.size();) {
    std::size_t j = i + 1;
    while (j <= s.size() && j - i <= 4 && !is_valid_utf8(std::string_view(s).substr(i, j - i))) ++j;
    if (j <= s.size() && j - i <= 4) {
      out.append(s, i, j - i);
      i = j;
    } else {
      out += "\xEF\xBF\xBD";
      ++i;
    }
  }
  return out;
#endif
}

Status replace_file(const std::filesystem::path& from, const std::filesystem::path& to) {
#ifdef _WIN32
  if (!MoveFileExW(from.c_str(), to.c_str(), MOVEFILE_REPLACE_EXISTING)) return fail(Error::last_os());
#else
  if (std::rename(from.c_str(), to.c_str()) != 0) return fail(Error::last_os());
#endif
  return {};
}

}  // namespace tndl

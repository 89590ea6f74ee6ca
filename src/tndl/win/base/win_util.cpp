#include "tndl/win/base/win_util.hpp"

#include "tndl/proto/base/utf8.hpp"

namespace tndl::win {

std::wstring to_wide(std::string_view text) {
  std::wstring out;
  out.reserve(text.size());
  std::size_t i = 0;
  while (i < text.size()) {
    const char32_t c = next_utf8_char(text, i);
    if (c >= 0x10000) {
      const char32_t v = c - 0x10000;
      out.push_back(static_cast<wchar_t>(0xD800 + (v >> 10)));
      out.push_back(static_cast<wchar_t>(0xDC00 + (v & 0x3FF)));
    } else {
      out.push_back(static_cast<wchar_t>(c));
    }
  }
  return out;
}

namespace {

// Appends the text's characters; an unpaired surrogate is U+FFFD, or stops with false when
// `strict` asks for that.
bool convert(std::wstring_view text, std::string& out, bool strict) {
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto u = static_cast<char32_t>(static_cast<std::uint16_t>(text[i]));
    if (u >= 0xD800 && u <= 0xDBFF && i + 1 < text.size()) {
      const auto lo = static_cast<char32_t>(static_cast<std::uint16_t>(text[i + 1]));
      if (lo >= 0xDC00 && lo <= 0xDFFF) {
        append_utf8(out, 0x10000 + ((u - 0xD800) << 10) + (lo - 0xDC00));
        ++i;
        continue;
      }
    }
    if (u >= 0xD800 && u <= 0xDFFF) {
      if (strict) return false;
      append_utf8(out, kReplacementChar);
      continue;
    }
    append_utf8(out, u);
  }
  return true;
}

}  // namespace

std::optional<std::string> from_wide(std::wstring_view text) {
  std::string out;
  if (!convert(text, out, true)) return std::nullopt;
  return out;
}

std::string from_wide_lossy(std::wstring_view text) {
  std::string out;
  convert(text, out, false);
  return out;
}

HINSTANCE this_module() { return GetModuleHandleW(nullptr); }

HBITMAP create_bgra_dib(HDC dc, int w, int h, std::uint8_t*& bits) {
  BITMAPINFO bi{};
  bi.bmiHeader.biSize = sizeof(BITMAPINFOHEADER);
  bi.bmiHeader.biWidth = w;
  bi.bmiHeader.biHeight = -h;  // top-down: row 0 first, as pictures are kept here
  bi.bmiHeader.biPlanes = 1;
  bi.bmiHeader.biBitCount = 32;
  bi.bmiHeader.biCompression = BI_RGB;
  void* p = nullptr;
  HBITMAP made = CreateDIBSection(dc, &bi, DIB_RGB_COLORS, &p, nullptr, 0);
  if (made && !p) {
    DeleteObject(made);
    made = nullptr;
  }
  bits = made ? static_cast<std::uint8_t*>(p) : nullptr;
  return made;
}

HICON icon_from_colour(HBITMAP colour, int size) {
  UniqueBitmap mask(CreateBitmap(size, size, 1, 1, nullptr));
  if (!mask) return nullptr;
  ICONINFO info{};
  info.fIcon = TRUE;
  info.hbmMask = mask.get();
  info.hbmColor = colour;
  return CreateIconIndirect(&info);
}

std::optional<std::wstring> env_value(const wchar_t* name) {
  // The value can change between the two calls: a second answer that no longer fits is none.
  const DWORD n = GetEnvironmentVariableW(name, nullptr, 0);
  if (n == 0) return std::nullopt;
  std::wstring value(n, L'\0');
  const DWORD got = GetEnvironmentVariableW(name, value.data(), n);
  if (got >= n) return std::nullopt;
  value.resize(got);
  return value;
}

}  // namespace tndl::win

#include "tndl/core/names.hpp"

#include <vector>

namespace tndl {
namespace {

// Splits UTF-8 into characters; an invalid byte becomes U+FFFD on its own.
std::vector<char32_t> decode(std::string_view s) {
  std::vector<char32_t> out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size();) {
    const auto c = static_cast<unsigned char>(s[i]);
    std::size_t len = 0;
    char32_t cp = 0;
    if (c < 0x80) {
      len = 1;
      cp = c;
    } else if (c >= 0xC2 && c <= 0xDF) {
      len = 2;
      cp = c & 0x1F;
    } else if (c >= 0xE0 && c <= 0xEF) {
      len = 3;
      cp = c & 0x0F;
    } else if (c >= 0xF0 && c <= 0xF4) {
      len = 4;
      cp = c & 0x07;
    }
    bool ok = len != 0 && i + len <= s.size();
    for (std::size_t k = 1; ok && k < len; ++k) {
      const auto b = static_cast<unsigned char>(s[i + k]);
      ok = (b & 0xC0) == 0x80;
      cp = (cp << 6) | (b & 0x3F);
    }
    if (ok && ((len == 3 && cp < 0x800) || (len == 4 && (cp < 0x10000 || cp > 0x10FFFF)) ||
               (cp >= 0xD800 && cp <= 0xDFFF))) {
      ok = false;
    }
    if (!ok) {
      out.push_back(0xFFFD);
      ++i;
      continue;
    }
    out.push_back(cp);
    i += len;
  }
  return out;
}

void append_utf8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

bool is_control(char32_t c) { return c <= 0x1F || (c >= 0x7F && c <= 0x9F); }

std::vector<char32_t> without_controls(std::string_view text) {
  std::vector<char32_t> out;
  for (char32_t c : decode(text)) {
    if (!is_control(c)) out.push_back(c);
  }
  return out;
}

std::string encode(const std::vector<char32_t>& chars, std::size_t from, std::size_t to) {
  std::string out;
  for (std::size_t i = from; i < to; ++i) append_utf8(out, chars[i]);
  return out;
}

}  // namespace

bool is_unicode_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

std::string strip_control_chars(std::string_view text) {
  auto chars = without_controls(text);
  return encode(chars, 0, chars.size());
}

std::string first_chars(std::string_view text, std::size_t max_chars) {
  auto chars = decode(text);
  return encode(chars, 0, std::min(max_chars, chars.size()));
}

std::string clean_name(std::string_view text) {
  auto chars = without_controls(text);
  std::size_t from = 0;
  std::size_t to = chars.size();
  while (from < to && is_unicode_white_space(chars[from])) ++from;
  while (to > from && is_unicode_white_space(chars[to - 1])) --to;
  return encode(chars, from, std::min(to, from + 40));
}

std::string clean_peer_name(std::string_view text) {
  auto chars = without_controls(text);
  const std::size_t to = std::min<std::size_t>(chars.size(), 64);
  bool blank = true;
  for (std::size_t i = 0; i < to && blank; ++i) blank = is_unicode_white_space(chars[i]);
  if (blank) return "a new PC";
  return encode(chars, 0, to);
}

}  // namespace tndl

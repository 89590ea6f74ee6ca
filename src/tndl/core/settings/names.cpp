#include "tndl/core/settings/names.hpp"

#include <vector>

#include "tndl/proto/base/utf8.hpp"

namespace tndl {
namespace {

// Splits UTF-8 into characters; an invalid byte becomes U+FFFD on its own.
std::vector<char32_t> decode(std::string_view s) {
  std::vector<char32_t> out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size();) out.push_back(next_utf8_char(s, i));
  return out;
}

bool is_control(char32_t c) { return c <= 0x1F || (c >= 0x7F && c <= 0x9F); }

std::vector<char32_t> without_controls(std::string_view text) {
  std::vector<char32_t> out;
  for (char32_t c : decode(text)) {
    if (!is_control(c)) out.push_back(c);
  }
  return out;
}

std::string encode(const std::vector<char32_t>& chars, std::size_t from, std::size_t to,
                   std::size_t max_bytes = std::string::npos) {
  std::string out;
  for (std::size_t i = from; i < to; ++i) {
    const std::size_t before = out.size();
    append_utf8(out, chars[i]);
    if (out.size() > max_bytes) {
      out.resize(before);
      break;
    }
  }
  return out;
}

}  // namespace

std::string strip_control_chars(std::string_view text) {
  auto chars = without_controls(text);
  return encode(chars, 0, chars.size());
}

std::string clean_outside_text(std::string_view text) {
  const auto turns_text = [](char32_t c) {
    return c == 0x061C || c == 0x200E || c == 0x200F || (c >= 0x202A && c <= 0x202E) || (c >= 0x2066 && c <= 0x2069);
  };
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    const char32_t c = next_utf8_char(text, i);
    if (!is_control(c) && !turns_text(c)) append_utf8(out, c);
  }
  return out;
}

std::string first_chars(std::string_view text, std::size_t max_chars) {
  auto chars = decode(text);
  return encode(chars, 0, std::min(max_chars, chars.size()));
}

std::string first_bytes(std::string_view text, std::size_t max_bytes) {
  auto chars = decode(text);
  return encode(chars, 0, chars.size(), max_bytes);
}

std::string clean_name(std::string_view text) {
  auto chars = without_controls(text);
  std::size_t from = 0;
  std::size_t to = chars.size();
  while (from < to && is_unicode_white_space(chars[from])) ++from;
  while (to > from && is_unicode_white_space(chars[to - 1])) --to;
  return encode(chars, from, std::min(to, from + 40));
}

void clean_peer_name_into(std::string_view text, std::string& out) {
  // One pass over the characters, with no list of them: a name heard again with every beacon
  // costs no allocation once `out` has its room.
  out.clear();
  std::size_t kept = 0;
  bool blank = true;
  bool full = false;
  for (std::size_t i = 0; i < text.size() && kept < 64;) {
    const char32_t c = next_utf8_char(text, i);
    if (is_control(c)) continue;
    ++kept;
    if (blank) blank = is_unicode_white_space(c);
    if (full) continue;
    const std::size_t before = out.size();
    append_utf8(out, c);
    if (out.size() > kMaxPeerNameBytes) {
      out.resize(before);
      full = true;
    }
  }
  if (blank) out = "a new PC";
}

std::string clean_peer_name(std::string_view text) {
  std::string out;
  clean_peer_name_into(text, out);
  return out;
}

}  // namespace tndl

#include "tndl/win/windows/portable/hidden_list.hpp"

#include <limits>

#include <fmt/format.h>

#include "tndl/proto/base/utf8.hpp"

namespace tndl::win {
namespace {

constexpr std::string_view kProcessWord = "process=";
constexpr std::string_view kClassWord = "class=";

// The tokens of a line, split at Unicode white space.
std::vector<std::string_view> tokens_of(std::string_view line) {
  std::vector<std::string_view> out;
  std::size_t i = 0;
  std::size_t start = std::string_view::npos;
  while (i < line.size()) {
    const std::size_t at = i;
    const char32_t c = next_utf8_char(line, i);
    if (is_unicode_white_space(c)) {
      if (start != std::string_view::npos) out.push_back(line.substr(start, at - start));
      start = std::string_view::npos;
    } else if (start == std::string_view::npos) {
      start = at;
    }
  }
  if (start != std::string_view::npos) out.push_back(line.substr(start));
  return out;
}

std::optional<std::int64_t> parse_i64(std::string_view t) {
  bool negative = false;
  if (!t.empty() && (t.front() == '+' || t.front() == '-')) {
    negative = t.front() == '-';
    t.remove_prefix(1);
  }
  if (t.empty()) return std::nullopt;
  // Accumulated as a negative number, which reaches the minimum without overflow.
  std::int64_t v = 0;
  constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();
  for (char c : t) {
    if (c < '0' || c > '9') return std::nullopt;
    const int d = c - '0';
    if (v < (kMin + d) / 10) return std::nullopt;
    v = v * 10 - d;
  }
  if (!negative) {
    if (v == kMin) return std::nullopt;
    v = -v;
  }
  return v;
}

std::optional<std::uint64_t> parse_u64(std::string_view t) {
  if (t.empty()) return std::nullopt;
  std::uint64_t v = 0;
  for (char c : t) {
    if (c < '0' || c > '9') return std::nullopt;
    const auto d = static_cast<std::uint64_t>(c - '0');
    if (v > (std::numeric_limits<std::uint64_t>::max() - d) / 10) return std::nullopt;
    v = v * 10 + d;
  }
  return v;
}

std::optional<std::string> unhex(std::string_view t) {
  if (t.size() % 2 != 0) return std::nullopt;
  auto nibble = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
  };
  std::string out;
  for (std::size_t i = 0; i < t.size(); i += 2) {
    const int hi = nibble(t[i]);
    const int lo = nibble(t[i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out.push_back(static_cast<char>(hi * 16 + lo));
  }
  if (!is_valid_utf8(out)) return std::nullopt;
  return out;
}

// The identity of a line, when both of its words are there and well-formed.
std::optional<WindowIdentity> identity_of(const std::vector<std::string_view>& tokens) {
  std::optional<std::string_view> process;
  std::optional<std::string_view> cls;
  for (auto t : tokens) {
    if (t.starts_with(kProcessWord)) process = t.substr(kProcessWord.size());
    if (t.starts_with(kClassWord)) cls = t.substr(kClassWord.size());
  }
  if (!process || !cls) return std::nullopt;
  const auto colon = process->find(':');
  if (colon == std::string_view::npos) return std::nullopt;
  const auto pid = parse_u64(process->substr(0, colon));
  const auto start = parse_u64(process->substr(colon + 1));
  auto name = unhex(*cls);
  if (!pid || *pid > std::numeric_limits<std::uint32_t>::max() || !start || !name) return std::nullopt;
  return WindowIdentity{static_cast<std::uint32_t>(*pid), *start, std::move(*name)};
}

}  // namespace

std::vector<std::int64_t> parse_hidden_line(std::string_view line) {
  std::vector<std::int64_t> out;
  for (auto t : tokens_of(line)) {
    if (auto v = parse_i64(t)) out.push_back(*v);
  }
  return out;
}

std::string format_hidden_line(const HiddenListEntry& entry) {
  const LayeredAttributes la = entry.layered.value_or(LayeredAttributes{});
  std::string line = fmt::format("{} {} {} {} {} {}", entry.window, entry.ex_style, entry.layered ? 1 : 0,
                                 la.colour_key, static_cast<unsigned>(la.alpha), la.flags);
  if (entry.identity) {
    line += fmt::format(" {}{}:{} {}", kProcessWord, entry.identity->process_id, entry.identity->process_start,
                        kClassWord);
    for (unsigned char c : entry.identity->class_name) line += fmt::format("{:02x}", c);
  }
  line += '\n';
  return line;
}

std::optional<std::vector<HiddenListEntry>> parse_hidden_list(std::string_view text) {
  if (!is_valid_utf8(text)) return std::nullopt;
  std::vector<HiddenListEntry> out;
  std::size_t pos = 0;
  while (pos <= text.size()) {
    const std::size_t end = text.find('\n', pos);
    std::string_view line = text.substr(pos, end == std::string_view::npos ? std::string_view::npos : end - pos);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    const auto tokens = tokens_of(line);
    std::vector<std::int64_t> numbers;
    for (auto t : tokens) {
      if (auto v = parse_i64(t)) numbers.push_back(*v);
    }
    if (numbers.size() == 6) {
      HiddenListEntry e;
      e.window = numbers[0];
      e.ex_style = numbers[1];
      if (numbers[2] == 1) {
        e.layered = LayeredAttributes{static_cast<std::uint32_t>(static_cast<std::uint64_t>(numbers[3])),
                                      static_cast<std::uint8_t>(static_cast<std::uint64_t>(numbers[4])),
                                      static_cast<std::uint32_t>(static_cast<std::uint64_t>(numbers[5]))};
      }
      e.identity = identity_of(tokens);
      out.push_back(std::move(e));
    }
    if (end == std::string_view::npos) break;
    pos = end + 1;
  }
  return out;
}

bool may_restyle_from_list(std::optional<std::uint32_t> user_level, std::optional<std::uint32_t> window_level) {
  if (!user_level) return true;
  return window_level && *window_level <= *user_level;
}

}  // namespace tndl::win

#include "tndl/win/install/portable/firewall_logic.hpp"

#include <fmt/format.h>

#include "tndl/proto/base/utf8.hpp"
#include "tndl/proto/files/fs.hpp"

namespace tndl::win {
namespace {

constexpr std::uint32_t kTcp = 6;
constexpr std::uint32_t kAnyProtocol = 256;

std::string_view trim_ascii_space(std::string_view s) {
  const auto space = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f'; };
  while (!s.empty() && space(s.front())) s.remove_prefix(1);
  while (!s.empty() && space(s.back())) s.remove_suffix(1);
  return s;
}

// A port as Windows writes one: decimal digits with an optional leading "+", at most 65535.
std::optional<std::uint16_t> read_port(std::string_view s) {
  s = trim_ascii_space(s);
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  std::uint32_t value = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<std::uint32_t>(c - '0');
    if (value > 65535) return std::nullopt;
  }
  return static_cast<std::uint16_t>(value);
}

// The simple lower case of one code point in the scripts the portable table knows.
char32_t lower_of(char32_t c) {
  const auto in = [c](char32_t lo, char32_t hi) { return c >= lo && c <= hi; };
  // Upper case at even code points, lower case right after them.
  const auto even_pair = [c] { return (c % 2 == 0) ? c + 1 : c; };
  const auto odd_pair = [c] { return (c % 2 == 1) ? c + 1 : c; };
  if (in('A', 'Z')) return c + 32;
  if (c < 0xC0) return c;
  if (in(0xC0, 0xDE) && c != 0xD7) return c + 32;
  if (c == 0x130) return 'i';
  if (c == 0x178) return 0xFF;
  if (in(0x100, 0x137) || in(0x14A, 0x177)) return even_pair();
  if (in(0x139, 0x148) || in(0x179, 0x17E)) return odd_pair();
  if (c == 0x386) return 0x3AC;
  if (in(0x388, 0x38A)) return c + 37;
  if (c == 0x38C) return 0x3CC;
  if (in(0x38E, 0x38F)) return c + 63;
  if (in(0x391, 0x3AB) && c != 0x3A2) return c + 32;
  if (in(0x400, 0x40F)) return c + 80;
  if (in(0x410, 0x42F)) return c + 32;
  if (in(0x460, 0x481) || in(0x48A, 0x4BF) || in(0x4D0, 0x52F)) return even_pair();
  if (c == 0x4C0) return 0x4CF;
  if (in(0x4C1, 0x4CE)) return odd_pair();
  if (in(0x531, 0x556)) return c + 48;
  if (in(0x1E00, 0x1E95) || in(0x1EA0, 0x1EFF)) return even_pair();
  if (in(0xFF21, 0xFF3A)) return c + 32;
  return c;
}

}  // namespace

std::string unicode_lower(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) append_utf8(out, lower_of(next_utf8_char(text, i)));
  return out;
}

bool port_in_list(std::string_view ports, std::uint16_t port) {
  ports = trim_ascii_space(ports);
  if (ports.empty() || ports == "*") return true;
  std::size_t start = 0;
  for (;;) {
    const std::size_t comma = ports.find(',', start);
    const std::string_view item =
        trim_ascii_space(ports.substr(start, comma == std::string_view::npos ? std::string_view::npos : comma - start));
    if (item == "*") return true;
    if (const std::size_t dash = item.find('-'); dash != std::string_view::npos) {
      const auto low = read_port(item.substr(0, dash));
      const auto high = read_port(item.substr(dash + 1));
      if (low && high && *low <= port && port <= *high) return true;
    } else if (const auto single = read_port(item); single && *single == port) {
      return true;
    }
    if (comma == std::string_view::npos) return false;
    start = comma + 1;
  }
}

std::vector<FirewallRule> rules_for_program(const FirewallState& state, const std::filesystem::path& program,
                                            std::uint16_t port, const LowerCase& lower) {
  const std::string path = lower(path_display(program));
  std::vector<FirewallRule> out;
  for (const FirewallRule& rule : state.rules) {
    if (!rule.enabled || !rule.inbound || rule.restricted || (rule.profiles & kPublicProfile) == 0) continue;
    if (!rule.application.empty() && lower(rule.application) != path) continue;
    if (rule.protocol != kTcp && rule.protocol != kAnyProtocol) continue;
    if (!port_in_list(rule.local_ports, port)) continue;
    out.push_back(rule);
  }
  return out;
}

bool public_profile_blocks(const FirewallState& state, const std::filesystem::path& program, std::uint16_t port,
                           const LowerCase& lower) {
  if (!state.public_enabled) return false;
  if (state.block_all_inbound) return true;
  const auto rules = rules_for_program(state, program, port, lower);
  if (rules.empty()) return !state.default_inbound_allow;
  for (const FirewallRule& rule : rules) {
    if (!rule.allow) return true;
  }
  return false;
}

std::vector<std::string> firewall_lines(const FirewallState& state, const std::filesystem::path& program,
                                        std::uint16_t port, const LowerCase& lower) {
  std::vector<std::string> lines;
  lines.push_back(fmt::format("Public profile: firewall {}, block all inbound {}, default inbound {}",
                              state.public_enabled ? "on" : "off", state.block_all_inbound ? "yes" : "no",
                              state.default_inbound_allow ? "allow" : "block"));
  for (const FirewallRule& rule : rules_for_program(state, program, port, lower)) {
    lines.push_back(fmt::format("{} \"{}\" ({}, protocol {}, ports {})", rule.allow ? "Allow" : "Block", rule.name,
                                rule.application.empty() ? std::string("every program") : rule.application, rule.protocol,
                                rule.local_ports.empty() ? std::string("*") : rule.local_ports));
  }
  return lines;
}

}  // namespace tndl::win

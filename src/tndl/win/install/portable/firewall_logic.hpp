#pragma once
// The decisions about Public networks and the firewall, apart from the Windows calls that read
// them: which firewall rules concern this program's TCP port, whether the Public profile keeps
// the other PCs away from it, and the diagnostics lines about it. Nothing here calls Windows.

#include <array>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace tndl::win {

// One firewall rule as read (a property that cannot be read takes the value given here).
struct FirewallRule {
  std::string name;
  std::string application;  // environment variables expanded; empty: every program
  std::string local_ports;  // as Windows writes them: "*", "47322", "5000-5010,6000"
  std::uint32_t profiles = 0;
  std::uint32_t protocol = 256;  // 6 TCP, 17 UDP, 256 any
  bool inbound = false;
  bool enabled = false;
  bool allow = false;
  bool restricted = false;  // limited to a service, an app package or one user's programs
};

// The Public profile and every rule that includes it, in the firewall's order.
struct FirewallState {
  std::vector<FirewallRule> rules;
  bool public_enabled = false;
  bool block_all_inbound = false;
  bool default_inbound_allow = false;
};

// The connected networks Windows treats as Public, and whether the firewall's Public profile
// keeps the other PCs away from the program's TCP port on them.
struct PublicNetworks {
  std::vector<std::string> names;  // an unreadable name is empty
  std::vector<std::array<std::uint8_t, 16>> ids;
  bool blocked = false;
};

// The Public profile's bit in a rule's profiles.
inline constexpr std::uint32_t kPublicProfile = 4;

// Whether a port list as Windows writes it holds the port: empty and "*" hold every port;
// items are separated by ","; "low-high" ranges and single numbers count, names (RPC, IPHTTPS)
// and what does not read as a port hold nothing.
bool port_in_list(std::string_view ports, std::uint16_t port);

// Lower case of a whole UTF-8 text. The portable one knows the letters of the Latin, Greek,
// Cyrillic and Armenian scripts (and the full-width Latin ones); the Windows layer passes the
// system's own.
using LowerCase = std::function<std::string(std::string_view)>;
std::string unicode_lower(std::string_view text);

// The enabled inbound rules on the Public profile, not restricted, for every program or this
// one (paths compared in lower case), for TCP or any protocol, and for the port; in order.
std::vector<FirewallRule> rules_for_program(const FirewallState& state, const std::filesystem::path& program,
                                            std::uint16_t port, const LowerCase& lower = unicode_lower);

// Whether the Public profile keeps the other PCs away from the program's port: not when the
// firewall is off for it; always when it blocks all inbound connections; otherwise when any
// rule for the program blocks, none allows it, or, with no rule at all, the default blocks.
bool public_profile_blocks(const FirewallState& state, const std::filesystem::path& program, std::uint16_t port,
                           const LowerCase& lower = unicode_lower);

// The diagnostics lines: the Public profile, then one line per rule for the program.
std::vector<std::string> firewall_lines(const FirewallState& state, const std::filesystem::path& program,
                                        std::uint16_t port, const LowerCase& lower = unicode_lower);

}  // namespace tndl::win

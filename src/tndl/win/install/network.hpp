#pragma once
// Public networks and the firewall: the connected networks Windows treats as Public, whether
// the firewall's Public profile keeps the other PCs away from this program's TCP port there,
// switching networks to Private, the diagnostics lines about the Public profile, and the
// Windows network settings. Every function opens COM for its own use on the calling thread.

#include <windows.h>
#include <netlistmgr.h>

#include <array>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "tndl/proto/base/error.hpp"
#include "tndl/win/base/com.hpp"
#include "tndl/win/install/portable/firewall_logic.hpp"

struct INetFwRule;

namespace tndl::win {

// The connected networks, in the Network List Manager's order, with the manager they came
// from, which outlives them (some implementations take their networks along when it goes).
struct NetworkList {
  ComRef<INetworkListManager> manager;
  std::vector<ComRef<INetwork>> networks;
};
// (COM is open on the thread.)
Result<NetworkList> list_networks();

// The connected Public networks and whether the firewall keeps the other PCs away from the
// program's TCP port on them. No Public network: empty lists, not blocked, the firewall not
// read. The error is Windows' message.
Result<PublicNetworks> public_network_check(const std::filesystem::path& program, std::uint16_t port);

// The Public profile and every rule that includes it (COM is open on the thread).
Result<FirewallState> program_firewall_rules();

// Whether a rule is limited to a service, an app package or (when it names no program) one
// user's programs.
bool rule_is_restricted(INetFwRule* rule);

// The text with its environment variables expanded (at most 1024 UTF-16 units); unchanged
// without "%" or when it cannot be expanded.
std::string expand_env_vars(std::string_view text);

// Makes the connected Public networks among `ids` Private; their names. Needs an
// administrator. A network that left or is no longer Public is skipped.
Result<std::vector<std::string>> make_network_private(const std::vector<std::array<std::uint8_t, 16>>& ids);

// The diagnostics lines about the Public profile and the program's rules on it.
Result<std::vector<std::string>> firewall_status_lines(const std::filesystem::path& program, std::uint16_t port);

// Opens the Windows network settings ("ms-settings:network-status" through Explorer).
void open_network_settings();

// Lower case as Windows maps it (the invariant locale).
std::string windows_lower(std::string_view text);

}  // namespace tndl::win

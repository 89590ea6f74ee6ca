#pragma once
// The facts of the diagnostics file that this PC's Windows gives: the Network section.

#include <cstdint>
#include <filesystem>
#include <string>
#include <variant>

#include "tndl/app/portable/diag.hpp"

namespace tndl::app {

// The Public networks, the firewall's verdict and its lines for the program's TCP port, or the
// error text of the check; on the calling thread, which waits for Windows' answers.
std::variant<std::string, PublicNetworks> network_diagnostics(const std::filesystem::path& program,
                                                              std::uint16_t port);

}  // namespace tndl::app

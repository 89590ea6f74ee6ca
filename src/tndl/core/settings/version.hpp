#pragma once
// This program's version: what Hello, beacons, update offers and the diagnostics give.

#include <string_view>

namespace tndl {

// This program's version text ("0.9.4" in this build) as the running program file holds it:
// the one source of Hello, beacons, update offers and the version checks. (A copy of the
// program file can be made to say another version: the update tests make such copies.)
inline constexpr std::string_view kProgramVersion = "0.9.4";
std::string_view program_version();

}  // namespace tndl

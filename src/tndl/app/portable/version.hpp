#pragma once
// The program's version, where the app and its diagnostics show it.

#include <string_view>

namespace tndl::app {

inline constexpr std::string_view kVersion = "0.9.4";

}  // namespace tndl::app

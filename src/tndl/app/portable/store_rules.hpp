#pragma once
// What the program's entry does differently in the Microsoft Store version: Windows installs,
// updates and removes it, so the setup roles, the agent service and the update push tool are
// refused; and a start by the package's startup task goes to the notification area. Nothing
// here calls Windows.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tndl/app/portable/cli.hpp"

namespace tndl::app {

inline constexpr std::string_view kStoreSetupRefusal =
    "This is the Microsoft Store version: it is installed, updated and removed by the Store.";
inline constexpr std::string_view kStoreRoleRefusal = "Not in the Microsoft Store version of Tandrel.";

// The refusal of a role the Store version does not have: --service, --agent and --push-update.
// None when the role may run (always outside a Store package).
std::optional<std::string_view> store_role_refusal(const CliOptions& options, bool packaged);

// Whether the app starts hidden in the notification area as with --minimized: a Store package
// started without arguments by its startup task.
bool started_minimized_by_store(bool packaged, bool no_arguments, bool startup_task);

}  // namespace tndl::app

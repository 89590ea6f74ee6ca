#pragma once
// The user's folders as the system keeps them for this process's user, never as the
// environment says: an elevated copy runs with the environment of whoever started it.

#include <filesystem>
#include <optional>

namespace tndl::win {

// The user's roaming application data folder ("…\AppData\Roaming").
std::optional<std::filesystem::path> roaming_app_data_folder();
// The user's own temporary folder ("…\AppData\Local\Temp").
std::optional<std::filesystem::path> user_temp_folder();
// The temporary folder this process's user has set for the programs they start (TEMP in the
// user's environment as the system keeps it, not as this process's environment says); none
// when it cannot be learnt.
std::optional<std::filesystem::path> user_environment_temp_folder();
// The machine's folder of program data ("C:\ProgramData"), which the machine's settings name,
// not a user's.
std::optional<std::filesystem::path> program_data_folder();

}  // namespace tndl::win

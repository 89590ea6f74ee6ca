#pragma once
// Where one start of the program keeps its things: the data folder with the settings, the
// hidden-window list and the logs, the log file of its role, the received-files and clipboard
// folders, and the PC name of a test instance. Test instances 1 to 3 run beside the real
// one on one PC, so each gets folders of its own, marked by a suffix.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "tndl/app/portable/cli.hpp"

namespace tndl::app {

// "" for instance 0; "-N" for instance N.
std::string folder_suffix(std::uint16_t instance);

// The data folder: --config-dir as typed when given; otherwise APPDATA (or ".") joined with
// "Tandrel" and the suffix.
std::filesystem::path data_folder(const CliOptions& options, const std::optional<std::filesystem::path>& appdata);

// The name under which an elevated app records the settings it writes in the data folder
// `data`: "instance N" for the usual folder of an instance, whatever the environment or the
// user's folder settings make of its path (code without elevation can change those), and
// "folder " with the folder's absolute path for one given with --config-dir.
std::string settings_place_name(const CliOptions& options, const std::filesystem::path& data);

// The log file's name for the process's role: "screen.log" for the full-screen viewer and the
// modes test, "dnd-helper.log" for the file-drag helper, "tools.log" for the other tools,
// "tndl.log" for the app, the view test and the remote viewer.
std::string log_file_name(const CliOptions& options);

// The PC name the engine uses while the settings have none: the computer name, followed by
// " #N" on test instance N.
std::string default_pc_name(const std::string& computer_name, std::uint16_t instance);

// USERPROFILE (or ".") \ "Downloads" \ "Tandrel" and the suffix.
std::filesystem::path default_receive_folder(const std::optional<std::filesystem::path>& user_profile,
                                             std::uint16_t instance);

// The temporary folder \ "Tandrel" \ "clipboard" and the suffix.
std::filesystem::path clipboard_folder(const std::filesystem::path& temp, std::uint16_t instance);

}  // namespace tndl::app

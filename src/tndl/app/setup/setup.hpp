#pragma once
// The setup roles of tandrel.exe ("--setup", "--uninstall", a program file named like a setup
// program): the silent installer and uninstaller with their exit codes and setup error log,
// the wizard, the elevated copy, and the small operations the wizard shares with them.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tndl/app/setup/install.hpp"
#include "tndl/app/setup/portable/folder_check.hpp"
#include "tndl/app/setup/portable/options.hpp"
#include "tndl/app/setup/portable/wizard_logic.hpp"

namespace tndl::app::setup {

// The whole setup role; gives the process's exit code.
int run_setup(bool uninstall, const std::vector<std::string>& args);
// The silent install or uninstall of parsed options, in a process that has administrator
// rights, with the install's sources (the tests give their own folder facts and program).
int run_silent_setup(bool uninstall, const SetupOptions& options, const InstallSources& sources);

// Where setup's error log "Tandrel-setup.log" goes. An elevated setup (or one that runs as
// SYSTEM) writes it only where only administrators can write: in the Logs folder of Windows
// (that folder from the system, never from the environment), when that folder passes setup's
// folder rules through `facts` (no link, only administrators can change it); none when it
// does not. Without elevation: the temporary folder.
std::optional<std::filesystem::path> setup_log_path(bool elevated, FolderFacts& facts);

// Appends the text to the log file at `path` (made when missing), never through a link: a
// link, or a file with more than one name (a hard link, which can be a name of any file), is
// refused and nothing is written.
Status append_setup_log(const std::filesystem::path& path, std::string_view text);

// Standard error, and a line of "Tandrel-setup.log" (setup_log_path, with the folder rules
// asking `facts`, or the system when none are given).
void report_setup_error(std::string_view message, FolderFacts* facts = nullptr);

// Starts the program elevated ("runas") with the arguments and waits for it; the prompt
// belongs to the window of that title when one is found.
ElevationResult run_elevated(const std::filesystem::path& program, const std::vector<std::string>& args,
                             const std::optional<std::string>& owner_title);

// The folder that holds the installed program: "--dir", else the recorded one, else the
// running program's; only with "tandrel.exe" as a file in it. A folder the record does not name
// only where this process may act with its own rights (HeldFolder::own_rights_fit). It is held
// from its check on (hold_program_folder), for the uninstall to remove from; and only when
// every folder above it is one only administrators may change (check_folders_above, by the
// facts given, else by Windows's own).
struct InstalledFolder {
  std::string text;  // as named
  HeldFolder held;
};
std::optional<InstalledFolder> installed_program_folder(const SetupOptions& options, FolderFacts* facts = nullptr);
// The same folder's path as named, its hold ended.
std::optional<std::string> installed_program_path(const SetupOptions& options);
// The folders of this process's user that hold the program's settings and its temporary
// folder, as the system keeps them for the user (an elevated copy runs with the environment of
// whoever started it, who could point it at any folder).
struct UserFolders {
  std::optional<std::filesystem::path> appdata;  // roaming application data
  // The user's temporary folders: the one of the user's local application data and, when the
  // user set another, that one too, where the app keeps the clipboard's cache.
  std::vector<std::filesystem::path> temps;
};
UserFolders users_folders();
// Deletes the program's settings folders of this user and its temporary folder (of the given
// folders: tests give their own).
void delete_settings_folders();
void delete_settings_folders(const UserFolders& folders);
// Shows the running copy, or starts the installed one and waits up to 15 s for its window.
void start_installed_program(const std::string& folder);

}  // namespace tndl::app::setup

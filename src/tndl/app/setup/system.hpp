#pragma once
// What setup learns from and asks of this PC: the folder rules' facts, the user, the recorded
// install, the copies of the program that run from a folder, and the local time.

#include <windows.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "tndl/app/setup/portable/folder_check.hpp"
#include "tndl/app/setup/portable/options.hpp"

namespace tndl::app::setup {

// The folder rules' facts from Windows itself.
class WinFolderFacts : public FolderFacts {
 public:
  std::optional<std::string> system_value(std::string_view name) override;
  std::uint32_t drive_type(const std::string& drive) override;
  std::optional<std::uint32_t> volume_flags(const std::string& drive) override;
  Kind kind(const std::string& path) override;
  bool is_reparse_point(const std::string& path) override;
  std::optional<bool> folder_is_empty(const std::string& folder) override;
  Result<FolderSecurity> security(const std::string& path) override;
  std::string account_name(const std::string& sid) override;
  std::optional<std::uint64_t> free_space(const std::string& path) override;
};

// An environment variable as UTF-8; none when missing or not Unicode.
std::optional<std::string> env_text(std::string_view name);
std::filesystem::path path_of(std::string_view utf8);
std::string text_of(const std::filesystem::path& path);

// DOMAIN\user of this process, from USERDOMAIN and USERNAME.
std::string current_user_name();
// DOMAIN\user signed in at the console; none when nobody is.
std::optional<std::string> active_console_session();

// Where and with which choices the program is installed: the uninstall entry, else the agent
// service, else the scheduled task starting the program in the default folder.
std::optional<InstalledCopy> read_install_state();
// Keeps the uninstall entry's version equal to the running program's, when it is the
// installed one.
void installed_copy(std::string_view version);
// The program file the installed agent service runs.
std::optional<std::string> agent_service_state();

// Every process but this one and its parent whose program file lies directly in the folder.
std::vector<DWORD> find_running_copies(const std::string& folder);
// Asks the app running from the folder to quit (6 s), then ends every copy still running
// from it (3 s each).
void ask_running_copy_to_quit(const std::string& folder);

// "Windows 11 Pro 23H2 (build 22631.2861)", for the diagnostics file.
std::string windows_version_text();

LocalTime local_time_now();
// Whether a plain file (not a folder, not a link) is at the path.
bool is_plain_file(const std::filesystem::path& path);

}  // namespace tndl::app::setup

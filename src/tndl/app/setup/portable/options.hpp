#pragma once
// The setup roles' command line and the small rules around it: which role a command line
// chooses, the setup options, how an argument is written on a Windows command line, whom and
// with which choices an install is for, and the lines of the setup error log.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace tndl::app::setup {

// Exit codes of the setup roles.
inline constexpr int kExitOk = 0;
inline constexpr int kExitFailed = 1;
inline constexpr int kExitOptionError = 2;
inline constexpr int kExitFolderRefused = 3;
inline constexpr int kExitNotInstalled = 4;
inline constexpr int kExitNobodySignedIn = 5;
inline constexpr int kExitPromptRefused = 1223;

// A yes/no choice that may be left to the earlier install or the default.
enum class Choice : std::uint8_t { NotGiven, Yes, No };

struct SetupOptions {
  std::optional<std::string> dir;
  std::optional<std::string> for_user;
  bool silent = false;
  bool from_wizard = false;
  bool start = false;
  bool purge = false;
  Choice autostart = Choice::NotGiven;
  Choice service = Choice::NotGiven;
  Choice start_menu = Choice::NotGiven;
  Choice desktop_icon = Choice::NotGiven;
  friend bool operator==(const SetupOptions&, const SetupOptions&) = default;
};

// What an earlier install left recorded (the uninstall entry, the service or the task).
struct InstalledCopy {
  std::string location;
  std::optional<std::string> version;
  Choice autostart = Choice::NotGiven;
  Choice service = Choice::NotGiven;
  Choice start_menu = Choice::NotGiven;
  Choice desktop_icon = Choice::NotGiven;
  friend bool operator==(const InstalledCopy&, const InstalledCopy&) = default;
};

// What one install is asked to do.
struct InstallPlan {
  std::string folder;
  std::string user;  // DOMAIN\user
  bool autostart = true;
  bool service = true;
  bool start_menu = true;
  bool desktop_icon = true;
  friend bool operator==(const InstallPlan&, const InstallPlan&) = default;
};

// The setup options, or the error text. Every argument must be a setup option.
std::variant<SetupOptions, std::string> parse_setup_args(const std::vector<std::string>& args);

enum class Role : std::uint8_t { None, Setup, Uninstall };
// The role the arguments (after the program path) choose; `program_stem` is the program
// file's name without its extension.
Role setup_role(const std::vector<std::string>& args, std::string_view program_stem);
// Whether one argument is the silent switch.
bool is_silent_switch(std::string_view arg);

// One argument as written on a Windows command line, read back by the usual rules.
std::string quote_command_arg(std::string_view arg);
// The arguments, each quoted, joined with single spaces.
std::string command_line_of(const std::vector<std::string>& args);

// The user an install is for and its four choices: the option, else the recorded choice,
// else yes; the user given, else the one signed in at the console, else the caller.
InstallPlan resolve_for_user(const SetupOptions& options, const std::optional<InstalledCopy>& installed,
                             std::string folder, const std::optional<std::string>& console_user,
                             const std::string& current_user);
// The folder a silent install or the wizard uses: "--dir", else the recorded one, else the
// default.
std::string chosen_folder(const SetupOptions& options, const std::optional<InstalledCopy>& installed,
                          const std::string& default_folder);

// DOMAIN\user from the values of USERDOMAIN and USERNAME (none: missing or not Unicode).
std::string user_name_from(const std::optional<std::string>& domain, const std::optional<std::string>& user);
// The process counts as the machine account when USERNAME ends with "$".
bool is_machine_account(const std::optional<std::string>& user);

// A local time with milliseconds.
struct LocalTime {
  int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0, millisecond = 0;
};
// "2026-03-05 09:04:07.012"
std::string time_stamp(const LocalTime& t);
// One line of the setup error log "Tandrel-setup.log", with its CR LF.
std::string setup_log_line(const LocalTime& t, std::string_view message);

// Whether a folder of the user's application data is one of the program's own settings
// folders: "Tandrel", or "Tandrel-<n>" of a further instance.
bool is_own_settings_folder(std::string_view name);

}  // namespace tndl::app::setup

#pragma once
// The fixed texts and pure decisions of the install and uninstall procedures: which files of
// the program folder are setup's own, the delete-at-restart list, the install log's lines,
// the scheduled task's XML, the uninstall entry's values, the command that deletes the
// running program after it ended, and the readings of a service's or a task's command.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "tndl/app/setup/portable/options.hpp"

namespace tndl::app::setup {

inline constexpr std::string_view kProductName = "Tandrel";
inline constexpr std::string_view kProgramFile = "tandrel.exe";
inline constexpr std::string_view kInstallLog = "install.log";
inline constexpr std::string_view kSetupTemp = "tandrel.setup.tmp";
inline constexpr std::string_view kUninstallKey = "SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\Tandrel";
inline constexpr std::string_view kTaskName = "Tandrel";
inline constexpr std::string_view kServiceName = "Tandrel-Agent";
inline constexpr std::string_view kServiceDisplayName = "Tandrel Agent";
inline constexpr std::string_view kServiceDescription =
    "Lets the office main PC and phones use the lock screen, the sign-in screen and UAC questions of this PC "
    "(Tandrel).";
inline constexpr std::string_view kFolderSddl = "O:BAD:PAI(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)(A;OICI;0x1200a9;;;BU)";
inline constexpr std::string_view kShortcutDescription = "One keyboard and mouse for every PC in the office";

// Step labels of the two procedures.
namespace label {
inline constexpr std::string_view kStopping = "Stopping Tandrel";
inline constexpr std::string_view kPreparing = "Preparing the folder";
inline constexpr std::string_view kCopying = "Copying the program";
inline constexpr std::string_view kFirewall = "Firewall rules (Private and Domain networks)";
inline constexpr std::string_view kStartAtSignIn = "Start when you sign in";
inline constexpr std::string_view kStartFromShortcuts = "Start from the shortcuts";
inline constexpr std::string_view kService = "Agent service (lock screen, sign-in, UAC)";
inline constexpr std::string_view kShortcuts = "Shortcuts";
inline constexpr std::string_view kEntry = "Entry in Settings > Apps";
inline constexpr std::string_view kDone = "Done";
inline constexpr std::string_view kUninstallTask = "Start at sign-in";
inline constexpr std::string_view kUninstallFirewall = "Firewall rules";
inline constexpr std::string_view kProgramFiles = "Program files";
}  // namespace label

// Whether a lower-cased name in the program folder is one under which the agent put aside an
// agent folder it could not trust: "agent.untrusted", "agent.untrusted-2", ...
bool is_put_aside_agent_folder(std::string_view lower_name);
// Whether an entry of the program folder (its lower-cased name) is one setup puts there.
bool is_setup_file(std::string_view lower_name, bool is_directory);
// Whether a file is a leftover of an earlier version that an install deletes.
bool is_leftover_file(std::string_view name);
// The error of a folder that holds something setup did not put there.
std::string foreign_entry_error(std::string_view name);
// The error of an install whose own program file is not the image that runs: another file
// was put under its name after it started.
inline constexpr std::string_view kProgramChangedError = "the program file was changed since setup started";

// UTF-8 of UTF-16 units; unpaired surrogates become U+FFFD.
std::string utf8_of_units(std::u16string_view units);

// PendingFileRenameOperations without the pairs whose source lies in the folder: none when no
// pair was dropped (nothing to write); else the new value's units (an empty text: delete it).
std::optional<std::u16string> pending_renames_without(std::u16string_view value, std::string_view folder);

// One line of the install log: "{time}  {text}".
std::string install_log_line(const LocalTime& t, std::string_view text);
// The log file's bytes: the lines joined and ended with CR LF.
std::string install_log_bytes(const std::vector<std::string>& lines);
// The first line: "Tandrel {version} setup, for {user}".
std::string install_log_header(std::string_view version, std::string_view user);

std::string xml_escape(std::string_view text);
// The scheduled task "Tandrel" that starts the program with the user's highest rights.
std::string logon_trigger_xml(std::string_view program, std::string_view folder, std::string_view user,
                              bool at_sign_in);

struct EntryValue {
  std::string name;
  std::variant<std::string, std::uint32_t> value;
  friend bool operator==(const EntryValue&, const EntryValue&) = default;
};
// The program file's size in KiB, rounded up.
std::uint32_t estimated_size_kib(std::uint64_t bytes);
// "20260305"
std::string install_date_text(const LocalTime& t);
// The 16 values of the uninstall entry, in their order.
std::vector<EntryValue> uninstall_entry_values(const InstallPlan& plan, std::string_view version,
                                               std::uint32_t size_kib, std::string_view install_date);
// A recorded choice from a registry value: a 4-byte REG_DWORD, else not recorded.
Choice recorded_choice(std::optional<std::uint32_t> dword);

// The arguments of cmd.exe that delete the ended program and its folder; none when the
// program's path holds a character the command interpreter would read ("^", "!", "%").
std::optional<std::string> self_delete_arguments(std::string_view program, std::string_view folder,
                                                 std::string_view ping);

// The program file of a service command line.
std::optional<std::string> service_program_path(std::string_view command_line);
// The command of a task's XML, as setup compares it with the program file.
std::string task_command(std::string_view xml);

// "Windows 11 Pro 23H2 (build 22631.2861)" from the registry's texts.
std::string windows_version_text(const std::optional<std::string>& build, const std::optional<std::string>& product,
                                 const std::optional<std::string>& display_version, std::optional<std::uint32_t> ubr);

}  // namespace tndl::app::setup

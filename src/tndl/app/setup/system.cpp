#include "tndl/app/setup/system.hpp"

#include <wtsapi32.h>

#include <algorithm>

#include "tndl/app/setup/portable/install_rules.hpp"
#include "tndl/proto/base/log.hpp"
#include "tndl/proto/os/process.hpp"
#include "tndl/win/base/win_util.hpp"
#include "tndl/win/setup/processes.hpp"
#include "tndl/win/setup/registry.hpp"
#include "tndl/win/setup/security.hpp"
#include "tndl/win/setup/service.hpp"
#include "tndl/win/setup/shortcuts.hpp"
#include "tndl/win/setup/task.hpp"

namespace tndl::app::setup {
namespace {

constexpr LogTarget kInstallLogTarget{"tndl_win::install"};

std::optional<std::string> session_text(DWORD session, WTS_INFO_CLASS what) {
  LPWSTR buffer = nullptr;
  DWORD bytes = 0;
  if (!WTSQuerySessionInformationW(WTS_CURRENT_SERVER_HANDLE, session, what, &buffer, &bytes) || buffer == nullptr) {
    return std::nullopt;
  }
  auto text = win::from_wide(buffer);
  WTSFreeMemory(buffer);
  if (!text || text->empty()) return std::nullopt;
  return text;
}

}  // namespace

std::optional<std::string> env_text(std::string_view name) {
  auto value = win::env_value(win::to_wide(name).c_str());
  if (!value) return std::nullopt;
  return win::from_wide(*value);
}

std::filesystem::path path_of(std::string_view utf8) { return std::filesystem::path(win::to_wide(utf8)); }
std::string text_of(const std::filesystem::path& path) { return win::from_wide_lossy(path.native()); }

std::optional<std::string> WinFolderFacts::system_value(std::string_view name) {
  if (name == "SystemRoot" || name == "SystemDrive") {
    wchar_t buffer[MAX_PATH + 1] = {};
    const UINT n = GetSystemWindowsDirectoryW(buffer, MAX_PATH + 1);
    if (n == 0 || n > MAX_PATH) return std::nullopt;
    const std::wstring windows(buffer, n);
    if (name == "SystemRoot") return win::from_wide(windows);
    if (windows.size() < 2 || windows[1] != L':') return std::nullopt;
    return win::from_wide(windows.substr(0, 2));
  }
  std::optional<std::filesystem::path> folder;
  if (name == "PUBLIC") folder = win::public_folder();
  // This 64-bit program's own Program Files folder is the 64-bit one.
  if (name == "ProgramW6432" || name == "ProgramFiles") folder = win::program_files_folder();
  if (!folder) return std::nullopt;
  return win::from_wide(folder->native());
}

std::uint32_t WinFolderFacts::drive_type(const std::string& drive) { return GetDriveTypeW(win::to_wide(drive).c_str()); }

std::optional<std::uint32_t> WinFolderFacts::volume_flags(const std::string& drive) {
  DWORD flags = 0;
  if (!GetVolumeInformationW(win::to_wide(drive).c_str(), nullptr, 0, nullptr, nullptr, &flags, nullptr, 0)) {
    return std::nullopt;
  }
  return flags;
}

FolderFacts::Kind WinFolderFacts::kind(const std::string& path) {
  std::error_code ec;
  const auto st = std::filesystem::status(path_of(path), ec);
  if (ec || !std::filesystem::exists(st)) return Kind::Missing;
  return std::filesystem::is_directory(st) ? Kind::Folder : Kind::File;
}

bool WinFolderFacts::is_reparse_point(const std::string& path) {
  const DWORD a = GetFileAttributesW(win::to_wide(path).c_str());
  return a != INVALID_FILE_ATTRIBUTES && (a & FILE_ATTRIBUTE_REPARSE_POINT) != 0;
}

std::optional<bool> WinFolderFacts::folder_is_empty(const std::string& folder) {
  std::error_code ec;
  std::filesystem::directory_iterator it(path_of(folder), ec);
  if (ec) return std::nullopt;
  return it == std::filesystem::directory_iterator();
}

Result<FolderSecurity> WinFolderFacts::security(const std::string& path) {
  auto read = win::read_owner_and_access(path_of(path));
  if (!read) return fail(read.error());
  FolderSecurity out;
  out.owner = read->owner;
  for (const win::AllowEntry& e : read->entries) out.entries.push_back({e.sid, e.mask, e.inherit_only});
  return out;
}

std::string WinFolderFacts::account_name(const std::string& sid) { return win::account_name_of(sid); }

std::optional<std::uint64_t> WinFolderFacts::free_space(const std::string& path) {
  const auto drive = drive_text(path);
  if (!drive) return std::nullopt;
  ULARGE_INTEGER free{};
  if (!GetDiskFreeSpaceExW(win::to_wide(*drive).c_str(), &free, nullptr, nullptr)) return std::nullopt;
  return free.QuadPart;
}

std::string current_user_name() { return user_name_from(env_text("USERDOMAIN"), env_text("USERNAME")); }

std::optional<std::string> active_console_session() {
  const DWORD session = WTSGetActiveConsoleSessionId();
  if (session == 0xFFFFFFFF) return std::nullopt;
  auto user = session_text(session, WTSUserName);
  if (!user) return std::nullopt;
  auto domain = session_text(session, WTSDomainName);
  return domain ? *domain + "\\" + *user : *user;
}

bool is_plain_file(const std::filesystem::path& path) {
  const DWORD a = GetFileAttributesW(path.c_str());
  return a != INVALID_FILE_ATTRIBUTES && (a & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT)) == 0;
}

std::optional<std::string> agent_service_state() {
  auto line = win::service_command_line(kServiceName);
  if (!line) return std::nullopt;
  return service_program_path(*line);
}

std::optional<InstalledCopy> read_install_state() {
  const std::string key(kUninstallKey);
  if (auto location = win::read_reg_string(key, "InstallLocation");
      location && is_plain_file(path_of(join_path(*location, kProgramFile)))) {
    InstalledCopy c;
    c.location = *location;
    c.version = win::read_reg_string(key, "DisplayVersion");
    c.autostart = recorded_choice(win::read_reg_dword(key, "TNDLAutostart"));
    c.service = recorded_choice(win::read_reg_dword(key, "TNDLService"));
    c.start_menu = recorded_choice(win::read_reg_dword(key, "TNDLStartMenu"));
    c.desktop_icon = recorded_choice(win::read_reg_dword(key, "TNDLDesktop"));
    return c;
  }
  if (auto program = agent_service_state()) {
    const std::string folder = parent_of(*program);
    if (!folder.empty() && is_plain_file(path_of(join_path(folder, kProgramFile)))) {
      InstalledCopy c;
      c.location = folder;
      c.service = Choice::Yes;
      return c;
    }
  }
  WinFolderFacts facts;
  const std::string folder = default_install_folder(facts);
  const std::string program = join_path(folder, kProgramFile);
  if (is_plain_file(path_of(program))) {
    if (auto xml = win::task_xml(kTaskName)) {
      const std::string command = task_command(*xml);
      if (!command.empty() && normalized_path_text(command) == normalized_path_text(program)) {
        InstalledCopy c;
        c.location = folder;
        c.service = agent_service_state() ? Choice::Yes : Choice::No;
        return c;
      }
    }
  }
  return std::nullopt;
}

void installed_copy(std::string_view version) {
  auto exe = current_executable();
  auto location = win::read_reg_string(kUninstallKey, "InstallLocation");
  if (!exe || !location) return;
  if (normalized_path_text(text_of(exe->parent_path())) != normalized_path_text(*location)) return;
  if (win::read_reg_string(kUninstallKey, "DisplayVersion") == std::string(version)) return;
  (void)win::write_reg_values(kUninstallKey, {{"DisplayVersion", std::string(version)}});
}

std::vector<DWORD> find_running_copies(const std::string& folder) {
  const auto list = win::process_list();
  const DWORD self = GetCurrentProcessId();
  DWORD parent = 0;
  for (const win::ProcessEntry& p : list) {
    if (p.id == self) parent = p.parent;
  }
  const std::string wanted = normalized_path_text(folder);
  std::vector<DWORD> out;
  for (const win::ProcessEntry& p : list) {
    if (p.id == self || p.id == parent || p.id == 0) continue;
    auto image = win::process_image(p.id);
    if (image && normalized_path_text(text_of(image->parent_path())) == wanted) out.push_back(p.id);
  }
  return out;
}

void ask_running_copy_to_quit(const std::string& folder) {
  const auto copies = find_running_copies(folder);
  if (!copies.empty()) {
    // Only a tray window of a copy from this folder is asked: another folder's copy (a test
    // instance, another install) keeps running.
    for (const win::TrayWindow& tray : win::tray_windows()) {
      if (std::ranges::find(copies, tray.process) == copies.end()) continue;
      (void)win::post_quit_and_wait(tray, 6000, [] { kInstallLogTarget.info("asking Tandrel to quit"); });
      break;
    }
  }
  for (DWORD id : find_running_copies(folder)) win::terminate_and_wait(id, 3000);
}

std::string windows_version_text() {
  constexpr std::string_view key = "SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion";
  return setup::windows_version_text(win::read_reg_string(key, "CurrentBuild"), win::read_reg_string(key, "ProductName"),
                                     win::read_reg_string(key, "DisplayVersion"), win::read_reg_dword(key, "UBR"));
}

LocalTime local_time_now() {
  SYSTEMTIME t{};
  GetLocalTime(&t);
  return {t.wYear, t.wMonth, t.wDay, t.wHour, t.wMinute, t.wSecond, t.wMilliseconds};
}

}  // namespace tndl::app::setup

#include "tndl/app/setup/setup.hpp"

#include <windows.h>
#include <shellapi.h>

#include <algorithm>
#include <chrono>
#include <thread>

#include <fmt/format.h>

#include "tndl/app/portable/version.hpp"
#include "tndl/app/setup/portable/own_folders.hpp"
#include "tndl/app/setup/system.hpp"
#include "tndl/app/setup/wizard.hpp"
#include "tndl/proto/files/folder.hpp"
#include "tndl/proto/files/fs.hpp"
#include "tndl/proto/os/process.hpp"
#include "tndl/win/base/known_folders.hpp"
#include "tndl/win/base/lib.hpp"
#include "tndl/win/base/win_util.hpp"
#include "tndl/win/setup/security.hpp"
#include "tndl/win/setup/task.hpp"
#include "tndl/win/tray/running_copy.hpp"

namespace tndl::app::setup {
namespace {

std::filesystem::path temp_path() {
  wchar_t buffer[MAX_PATH + 2];
  const DWORD n = GetTempPathW(MAX_PATH + 2, buffer);
  if (n == 0 || n > MAX_PATH + 1) return std::filesystem::path(L".");
  return std::filesystem::path(std::wstring(buffer, n));
}

void progress_to_stderr(std::string_view line) { win::write_stderr(fmt::format("{}\n", line)); }

int rerun_elevated(const std::vector<std::string>& args) {
  auto exe = current_executable();
  if (!exe) return kExitFailed;
  const ElevationResult r = run_elevated(*exe, args, std::nullopt);
  if (const auto* exited = std::get_if<ElevationExited>(&r)) return static_cast<int>(exited->code);
  if (std::holds_alternative<ElevationRefused>(r)) return kExitPromptRefused;
  win::write_stderr(fmt::format("cannot get administrator rights: {}\n", std::get<ElevationError>(r).text));
  return kExitFailed;
}

}  // namespace

std::optional<std::filesystem::path> setup_log_path(bool elevated, FolderFacts& facts) {
  if (!elevated) return temp_path() / L"Tandrel-setup.log";
  // Windows' Temp folder and the user's are open to code of the user (who may plant the name
  // there first); the Logs folder of Windows is not.
  const auto windows = facts.system_value("SystemRoot");
  if (!windows) return std::nullopt;
  const std::string logs = join_path(*windows, "Logs");
  if (facts.kind(logs) != FolderFacts::Kind::Folder) return std::nullopt;
  if (examine_existing_folder(logs, false, facts)) return std::nullopt;
  return path_of(logs) / L"Tandrel-setup.log";
}

Status append_setup_log(const std::filesystem::path& path, std::string_view text) {
  win::UniqueHandle file(CreateFileW(path.c_str(), FILE_APPEND_DATA | FILE_READ_ATTRIBUTES,
                                     FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_ALWAYS,
                                     FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
  if (file.get() == INVALID_HANDLE_VALUE) {
    file.release();
    return fail(win::last_error());
  }
  BY_HANDLE_FILE_INFORMATION info{};
  if (!GetFileInformationByHandle(file.get(), &info)) return fail(win::last_error());
  if ((info.dwFileAttributes & (FILE_ATTRIBUTE_REPARSE_POINT | FILE_ATTRIBUTE_DIRECTORY)) != 0) {
    return fail(Error(ErrorKind::PermissionDenied, "the setup log is a link or a folder"));
  }
  if (info.nNumberOfLinks > 1) return fail(Error(ErrorKind::PermissionDenied, "the setup log has more than one name"));
  std::size_t done = 0;
  while (done < text.size()) {
    DWORD written = 0;
    if (!WriteFile(file.get(), text.data() + done, static_cast<DWORD>(text.size() - done), &written, nullptr)) {
      if (GetLastError() == ERROR_OPERATION_ABORTED) continue;
      return fail(win::last_error());
    }
    done += written;
  }
  return {};
}

void report_setup_error(std::string_view message, FolderFacts* facts) {
  win::write_stderr(fmt::format("{}\n", message));
  WinFolderFacts own_facts;
  const auto log = setup_log_path(win::is_elevated(), facts != nullptr ? *facts : own_facts);
  // Nothing else is told when the log cannot be written: the message went to standard error.
  if (log) (void)append_setup_log(*log, setup_log_line(local_time_now(), message));
}

ElevationResult run_elevated(const std::filesystem::path& program, const std::vector<std::string>& args,
                             const std::optional<std::string>& owner_title) {
  const std::wstring parameters = win::to_wide(command_line_of(args));
  HWND owner = owner_title ? FindWindowW(nullptr, win::to_wide(*owner_title).c_str()) : nullptr;
  SHELLEXECUTEINFOW info{};
  info.cbSize = sizeof info;
  info.fMask = SEE_MASK_NOCLOSEPROCESS;
  info.hwnd = owner;
  info.lpVerb = L"runas";
  info.lpFile = program.c_str();
  info.lpParameters = parameters.c_str();
  info.nShow = SW_SHOWNORMAL;
  if (!ShellExecuteExW(&info)) {
    const DWORD code = GetLastError();
    if (code == ERROR_CANCELLED) return ElevationRefused{};
    return ElevationError{win::error_of(code).text()};
  }
  if (info.hProcess == nullptr) return ElevationError{"Windows did not start the program"};
  win::UniqueHandle process(info.hProcess);
  WaitForSingleObject(process.get(), INFINITE);
  DWORD code = 1;
  if (!GetExitCodeProcess(process.get(), &code)) code = 1;
  return ElevationExited{code};
}

std::optional<InstalledFolder> installed_program_folder(const SetupOptions& options, FolderFacts* facts) {
  const auto state = read_install_state();
  std::optional<std::string> candidate = options.dir;
  // A folder named on the command line that this PC's record does not name is removed only
  // where this process may act with its own rights: only administrators may change it and it
  // was named by its own path, with no link on the way. A process of the user could start this
  // uninstall and name a folder of its own, or a junction of its own to the installed folder,
  // which it could point elsewhere once the check passed.
  bool checked = candidate && !(state && normalized_path_text(*candidate) == normalized_path_text(state->location));
  if (!candidate && state) candidate = state->location;
  // Nothing recorded: the program's own folder, on the same condition. In a folder the user may
  // change (a copy run from Downloads) the user could put a junction or another file in place
  // of what the uninstall deletes: it is not an installed copy, and nothing is removed there.
  if (!candidate) {
    auto exe = current_executable();
    const auto parent = exe ? parent_folder(*exe) : std::nullopt;
    if (!parent) return std::nullopt;
    candidate = text_of(*parent);
    checked = true;
  }
  // What the uninstall leaves to be deleted once it has ended goes by path: every folder on the
  // way must be one the user cannot rename, as setup demanded of the recorded folder.
  if (checked) {
    WinFolderFacts own_facts;
    if (check_folders_above(*candidate, facts != nullptr ? *facts : own_facts)) return std::nullopt;
  }
  // Held from here to the end of the uninstall: the folder checked is the one removed from.
  auto held = hold_program_folder(path_of(*candidate));
  if (!held) return std::nullopt;
  if (checked) {
    auto fit = held->own_rights_fit();
    if (!fit || !*fit) return std::nullopt;
  }
  auto program = held->info(path_of(kProgramFile));
  if (!program || program->type != std::filesystem::file_type::regular) return std::nullopt;
  return InstalledFolder{std::move(*candidate), std::move(*held)};
}

std::optional<std::string> installed_program_path(const SetupOptions& options) {
  auto folder = installed_program_folder(options);
  if (!folder) return std::nullopt;
  return std::move(folder->text);
}

UserFolders users_folders() {
  UserFolders folders{win::roaming_app_data_folder(), {}};
  if (auto local = win::user_temp_folder()) folders.temps.push_back(std::move(*local));
  if (auto set = win::user_environment_temp_folder()) {
    const auto same = [&](const std::filesystem::path& p) {
      return normal_path_text(extended_absolute(p).native()) == normal_path_text(extended_absolute(*set).native());
    };
    if (std::none_of(folders.temps.begin(), folders.temps.end(), same)) folders.temps.push_back(std::move(*set));
  }
  return folders;
}

void delete_settings_folders(const UserFolders& folders) {
  const std::string self = win::process_user_sid();
  const auto ours = [&](const HeldFolder& folder) {
    auto owner = folder.owner();
    return owner && owned_by_us_or_admins(*owner, self);
  };
  delete_settings_folders_in(folders.appdata, folders.temps, *system_file_hooks(), ours);
}

void delete_settings_folders() { delete_settings_folders(users_folders()); }

void start_installed_program(const std::string& folder) {
  if (win::show_running_copy()) return;
  if (!win::run_task(kTaskName)) {
    const std::filesystem::path dir = path_of(folder);
    const std::filesystem::path program = dir / win::to_wide(kProgramFile);
    std::wstring line = L"\"" + program.native() + L"\"";
    STARTUPINFOW si{};
    si.cb = sizeof si;
    PROCESS_INFORMATION pi{};
    if (CreateProcessW(program.c_str(), line.data(), nullptr, nullptr, FALSE, 0, nullptr, dir.c_str(), &si, &pi)) {
      CloseHandle(pi.hThread);
      CloseHandle(pi.hProcess);
    }
  }
  for (int i = 0; i < 75; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    if (win::show_running_copy()) return;
  }
}

int run_silent_setup(bool uninstall, const SetupOptions& o, const InstallSources& sources) {
  if (uninstall) {
    auto folder = installed_program_folder(o, sources.facts);
    if (!folder) {
      win::write_stderr("Tandrel is not installed here\n");
      return kExitNotInstalled;
    }
    if (auto st = uninstall_program(std::move(folder->held), folder->text, progress_to_stderr); !st) {
      win::write_stderr(fmt::format("uninstall failed: {}\n", st.error().text()));
      return kExitFailed;
    }
    if (o.purge) delete_settings_folders();
    return kExitOk;
  }
  WinFolderFacts own_facts;
  FolderFacts& facts = sources.facts != nullptr ? *sources.facts : own_facts;
  const auto installed = read_install_state();
  const std::string folder = chosen_folder(o, installed, default_install_folder(facts));
  const auto console = active_console_session();
  if (!o.for_user && !console && is_machine_account(env_text("USERNAME"))) {
    report_setup_error("nobody is signed in: say whose PC it is with --for-user DOMAIN\\user", &facts);
    return kExitNobodySignedIn;
  }
  const InstallPlan plan = resolve_for_user(o, installed, folder, console, current_user_name());
  const std::optional<std::string> location = installed ? std::optional(installed->location) : std::nullopt;
  if (auto refusal = check_install_folder(plan.folder, location, facts)) {
    report_setup_error(*refusal, &facts);
    return kExitFolderRefused;
  }
  if (auto st = install_with_log(plan, kVersion, program_documents(), progress_to_stderr, sources); !st) {
    report_setup_error(fmt::format("setup failed: {}", st.error().text()), &facts);
    return kExitFailed;
  }
  if (o.start) start_installed_program(plan.folder);
  return kExitOk;
}

int run_setup(bool uninstall, const std::vector<std::string>& args) {
  const bool silent = std::ranges::any_of(args, [](const std::string& a) { return is_silent_switch(a); });
  if (silent) win::attach_console();
  auto parsed = parse_setup_args(args);
  if (const auto* error = std::get_if<std::string>(&parsed)) {
    if (silent) {
      report_setup_error(*error);
    } else {
      win::error_box("Tandrel Setup", *error);
    }
    return kExitOptionError;
  }
  const SetupOptions o = std::get<SetupOptions>(std::move(parsed));
  if (!o.silent) return run_setup_wizard(uninstall, o);
  if (!win::is_elevated()) return rerun_elevated(args);
  return run_silent_setup(uninstall, o, InstallSources{});
}

}  // namespace tndl::app::setup

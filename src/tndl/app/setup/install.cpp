#include "tndl/app/setup/install.hpp"

#include <windows.h>

#include <fmt/format.h>

#include <algorithm>
#include <mutex>
#include <span>

#include "tndl/app/setup/portable/install_rules.hpp"
#include "tndl/app/setup/portable/own_folders.hpp"
#include "tndl/app/setup/portable/program_image.hpp"
#include "tndl/app/setup/system.hpp"
#include "tndl/proto/files/fs.hpp"
#include "tndl/proto/os/process.hpp"
#include "tndl/win/base/win_util.hpp"
#include "tndl/win/setup/firewall.hpp"
#include "tndl/win/setup/registry.hpp"
#include "tndl/win/setup/security.hpp"
#include "tndl/win/setup/service.hpp"
#include "tndl/win/setup/shortcuts.hpp"
#include "tndl/win/setup/task.hpp"

namespace tndl::app::setup {
namespace {

constexpr std::string_view kSessionManager = "SYSTEM\\CurrentControlSet\\Control\\Session Manager";
constexpr std::uint16_t kTcpPort = 47322;
constexpr std::uint16_t kUdpPort = 47321;

struct Entry {
  std::wstring name;
  bool directory = false;  // a real folder; a link or junction counts as a file
  bool plain_file = false;
};

Result<std::vector<Entry>> list_folder(const std::filesystem::path& folder) {
  WIN32_FIND_DATAW data{};
  HANDLE find = FindFirstFileW((folder / L"*").c_str(), &data);
  if (find == INVALID_HANDLE_VALUE) return fail(win::last_error());
  std::vector<Entry> out;
  do {
    const std::wstring name = data.cFileName;
    if (name == L"." || name == L"..") continue;
    const bool link = (data.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0;
    const bool dir = (data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
    out.push_back({name, dir && !link, !dir && !link});
  } while (FindNextFileW(find, &data));
  const DWORD last = GetLastError();
  FindClose(find);
  if (last != ERROR_NO_MORE_FILES) return fail(win::error_of(last));
  return out;
}

std::string lower_name(const std::wstring& name) { return lower_text(win::from_wide_lossy(name)); }

// Makes the program folder's levels with setup's descriptor and sets it on the folder itself.
class WinFolderMaker final : public FolderMaker {
 public:
  explicit WinFolderMaker(const win::SddlDescriptor& sd) : sd_(sd) {}
  Result<Made> make(const std::string& folder) override {
    auto created = win::create_folder_with(path_of(folder), sd_);
    if (!created) return fail(created.error());
    return *created ? Made::Created : Made::Existed;
  }
  Status secure(const std::string& folder) override { return win::apply_owner_and_access(path_of(folder), sd_); }

 private:
  const win::SddlDescriptor& sd_;
};

// The system folder as the system reports it: never from the environment, which the user who
// starts an elevated removal controls.
std::filesystem::path system_folder() {
  wchar_t buffer[MAX_PATH + 1];
  const UINT n = GetSystemDirectoryW(buffer, MAX_PATH + 1);
  if (n == 0 || n > MAX_PATH) return std::filesystem::path(L"C:\\Windows\\System32");
  return std::filesystem::path(std::wstring(buffer, n));
}

void clean_pending_renames(const std::string& folder) {
  auto value = win::read_reg_multi_sz(kSessionManager, "PendingFileRenameOperations");
  if (!value) return;
  if (auto kept = pending_renames_without(*value, folder)) {
    win::replace_reg_multi_sz(kSessionManager, "PendingFileRenameOperations", *kept);
  }
}

// Reads the whole held file from its start.
Result<std::vector<std::uint8_t>> read_held(HANDLE file) {
  LARGE_INTEGER size{};
  if (!GetFileSizeEx(file, &size)) return fail(win::last_error());
  if (size.QuadPart > (1ll << 30)) return fail("the program file is too large");
  if (!SetFilePointerEx(file, LARGE_INTEGER{}, nullptr, FILE_BEGIN)) return fail(win::last_error());
  std::vector<std::uint8_t> bytes(static_cast<std::size_t>(size.QuadPart));
  std::size_t at = 0;
  while (at < bytes.size()) {
    DWORD got = 0;
    const auto want = static_cast<DWORD>(std::min<std::size_t>(bytes.size() - at, 1 << 20));
    if (!ReadFile(file, bytes.data() + at, want, &got, nullptr)) return fail(win::last_error());
    if (got == 0) return fail("the program file ended early");
    at += got;
  }
  return bytes;
}

// The running program's own file, held from the start of setup (see hold_own_program_file).
std::mutex own_program_mutex;
std::optional<Result<win::UniqueHandle>>& own_program() {
  static std::optional<Result<win::UniqueHandle>> held;
  return held;
}

Result<HANDLE> held_own_program() {
  hold_own_program_file();
  std::lock_guard lock(own_program_mutex);
  const Result<win::UniqueHandle>& held = *own_program();
  if (!held) return fail(held.error());
  return held->get();
}

Status copy_program(HANDLE in, const std::filesystem::path& folder, const std::filesystem::path& target) {
  if (!SetFilePointerEx(in, LARGE_INTEGER{}, nullptr, FILE_BEGIN)) return fail(win::last_error());
  const std::filesystem::path temp = folder / win::to_wide(kSetupTemp);
  win::UniqueHandle out(CreateFileW(temp.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr));
  if (out.get() == INVALID_HANDLE_VALUE) {
    out.release();
    return fail(win::last_error());
  }
  std::vector<std::uint8_t> buffer(1 << 20, 0);
  while (true) {
    DWORD got = 0;
    if (!ReadFile(in, buffer.data(), static_cast<DWORD>(buffer.size()), &got, nullptr)) return fail(win::last_error());
    if (got == 0) break;
    DWORD written = 0;
    if (!WriteFile(out.get(), buffer.data(), got, &written, nullptr) || written != got) return fail(win::last_error());
  }
  if (!FlushFileBuffers(out.get())) return fail(win::last_error());
  out.reset();
  if (!MoveFileExW(temp.c_str(), target.c_str(), MOVEFILE_REPLACE_EXISTING)) return fail(win::last_error());
  return {};
}

Status write_file(const std::filesystem::path& path, std::string_view bytes) {
  win::UniqueHandle out(CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr));
  if (out.get() == INVALID_HANDLE_VALUE) {
    out.release();
    return fail(win::last_error());
  }
  DWORD written = 0;
  if (!WriteFile(out.get(), bytes.data(), static_cast<DWORD>(bytes.size()), &written, nullptr) || written != bytes.size()) {
    return fail(win::last_error());
  }
  return {};
}

bool same_file(const std::filesystem::path& a, const std::filesystem::path& b) {
  std::error_code ec;
  if (!std::filesystem::exists(b, ec)) return false;
  const auto ca = std::filesystem::canonical(a, ec);
  if (ec) return false;
  const auto cb = std::filesystem::canonical(b, ec);
  if (ec) return false;
  return normalized_path_text(text_of(ca)) == normalized_path_text(text_of(cb));
}

std::vector<win::NewFirewallRule> program_rules(const std::string& program) {
  return {
      {fmt::format("{} (TCP-In {})", kProductName, kTcpPort), "Tandrel control and file links (encrypted, office key required).",
       program, 6, std::to_string(kTcpPort), std::string(kProductName), 3},
      {fmt::format("{} (UDP-In {})", kProductName, kUdpPort), "Tandrel discovery beacons (signed with the office key).",
       program, 17, std::to_string(kUdpPort), std::string(kProductName), 3},
  };
}

struct ShortcutPaths {
  std::optional<std::filesystem::path> start_menu;
  std::optional<std::filesystem::path> desktop;
};
ShortcutPaths shortcut_paths() {
  const std::wstring file = win::to_wide(fmt::format("{}.lnk", kProductName));
  ShortcutPaths p;
  if (auto f = win::common_programs_folder()) p.start_menu = *f / file;
  if (auto f = win::public_desktop_folder()) p.desktop = *f / file;
  return p;
}

Status create_shortcuts(bool start_menu, bool desktop, const std::filesystem::path& program) {
  const ShortcutPaths paths = shortcut_paths();
  const std::pair<const std::optional<std::filesystem::path>*, bool> wanted[] = {{&paths.start_menu, start_menu},
                                                                                {&paths.desktop, desktop}};
  for (const auto& [path, want] : wanted) {
    if (!*path) continue;
    if (!want) {
      DeleteFileW((*path)->c_str());
      continue;
    }
    if (auto st = win::create_shortcut(**path, program, kShortcutDescription); !st) return st;
  }
  return {};
}

// Whether the program file `running` is in the held folder, by the folders' identities: the two
// may be named by different paths (a junction on the way to one).
bool runs_from(const HeldFolder& folder, const std::filesystem::path& running) {
  const auto parent = parent_folder(running);
  if (!parent) return false;
  auto held = HeldFolder::open(*parent);
  if (!held) return false;
  const auto mine = held->identity();
  const auto theirs = folder.identity();
  return mine && theirs && *mine == *theirs;
}

}  // namespace

Result<win::UniqueHandle> hold_program_file(const std::filesystem::path& path) {
  // Others may read it, as the system does to run it; nobody may write, rename or delete it.
  win::UniqueHandle file(
      CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
  if (file.get() == INVALID_HANDLE_VALUE) {
    file.release();
    return fail(win::last_error());
  }
  return file;
}

Result<bool> is_running_image(HANDLE file) {
  auto bytes = read_held(file);
  if (!bytes) return fail(bytes.error());
  const auto* base = reinterpret_cast<const std::uint8_t*>(GetModuleHandleW(nullptr));
  const auto* dos = reinterpret_cast<const IMAGE_DOS_HEADER*>(base);
  const auto* nt = reinterpret_cast<const IMAGE_NT_HEADERS*>(base + dos->e_lfanew);
  const std::span<const std::uint8_t> image(base, nt->OptionalHeader.SizeOfImage);
  return is_same_program_image(*bytes, image, reinterpret_cast<std::uintptr_t>(base));
}

void hold_own_program_file() {
  std::lock_guard lock(own_program_mutex);
  if (own_program()) return;
  auto exe = current_executable();
  if (!exe) {
    own_program() = Result<win::UniqueHandle>(fail(exe.error()));
  } else {
    own_program() = hold_program_file(*exe);
  }
}

void install_log_line(InstallLog& log, std::string_view text) {
  if (log.progress) log.progress(text);
  log.lines.push_back(setup::install_log_line(local_time_now(), text));
  (void)write_install_log(log);
}

Status write_install_log(const InstallLog& log) {
  if (!log.path) return {};
  return write_file(*log.path, install_log_bytes(log.lines));
}

Status install_with_log(const InstallPlan& plan, std::string_view version, const std::vector<Document>& documents,
                        const Progress& progress, const InstallSources& sources) {
  InstallLog log;
  log.progress = progress;
  log.lines.push_back(setup::install_log_line(local_time_now(), install_log_header(version, plan.user)));
  auto st = install_program(plan, version, documents, log, sources);
  if (!st) install_log_line(log, fmt::format("ERROR: {}", st.error().text()));
  return st;
}

Status install_program(const InstallPlan& plan, std::string_view version, const std::vector<Document>& documents,
                       InstallLog& log, const InstallSources& sources) {
  WinFolderFacts own_facts;
  FolderFacts& facts = sources.facts != nullptr ? *sources.facts : own_facts;
  const auto installed = read_install_state();
  const std::optional<std::string> location = installed ? std::optional(installed->location) : std::nullopt;
  if (auto refusal = check_install_folder(plan.folder, location, facts)) return fail(*refusal);
  const std::filesystem::path folder = path_of(plan.folder);
  const std::filesystem::path target = folder / win::to_wide(kProgramFile);

  install_log_line(log, label::kStopping);
  win::stop_service(kServiceName);
  std::error_code ec;
  if (std::filesystem::exists(folder, ec)) ask_running_copy_to_quit(plan.folder);

  install_log_line(log, label::kPreparing);
  clean_pending_renames(plan.folder);
  auto sd = win::SddlDescriptor::make(kFolderSddl);
  if (!sd) return fail(sd.error());
  WinFolderMaker maker(*sd);
  if (auto st = prepare_program_folder(plan.folder, facts, maker); !st) return st;
  DeleteFileW((folder / win::to_wide(kInstallLog)).c_str());
  log.path = folder / win::to_wide(kInstallLog);
  (void)write_install_log(log);
  auto entries = list_folder(folder);
  if (!entries) return fail(entries.error());
  for (const Entry& e : *entries) {
    if (!is_setup_file(lower_name(e.name), e.directory)) return fail(foreign_entry_error(win::from_wide_lossy(e.name)));
  }

  install_log_line(log, label::kCopying);
  // The file copied is read from a handle held so that nobody can change or rename it: the
  // running program's own, held since setup started and checked to be the image that runs; or
  // the one the caller names (only tests name one), held from here on.
  std::filesystem::path own;
  win::UniqueHandle named;
  HANDLE program_file = nullptr;
  if (sources.program) {
    own = *sources.program;
    auto held = hold_program_file(own);
    if (!held) return fail(held.error());
    named = std::move(*held);
    program_file = named.get();
  } else {
    auto exe = current_executable();
    if (!exe) return fail(exe.error());
    own = *exe;
    auto held = held_own_program();
    if (!held) return fail(held.error());
    auto running = is_running_image(*held);
    if (!running) return fail(running.error());
    if (!*running) return fail(std::string(kProgramChangedError));
    program_file = *held;
  }
  const bool is_target = same_file(own, target);
  entries = list_folder(folder);
  if (!entries) return fail(entries.error());
  for (const Entry& e : *entries) {
    if (!e.directory && is_leftover_file(win::from_wide_lossy(e.name))) DeleteFileW((folder / e.name).c_str());
  }
  remove_agent_folders(folder, *system_file_hooks(), false);
  if (!is_target) {
    if (auto st = copy_program(program_file, folder, target); !st) return st;
  }
  for (const Document& d : documents) {
    const std::filesystem::path path = folder / win::to_wide(d.name);
    DeleteFileW(path.c_str());
    if (auto st = write_file(path, d.bytes); !st) return st;
  }
  const auto size = std::filesystem::file_size(target, ec);
  if (ec) return fail(Error(ec.message()));
  const std::uint32_t size_kib = estimated_size_kib(size);

  install_log_line(log, label::kFirewall);
  const std::string program = text_of(target);
  Status rules = win::remove_firewall_rules(kProductName, [](std::string_view) { return false; });
  if (rules) rules = win::add_firewall_rules(program_rules(program));
  if (!rules) {
    install_log_line(log, fmt::format("WARNING: the firewall rules could not be set ({}): other PCs may not reach this one",
                                      rules.error().text()));
  }

  install_log_line(log, plan.autostart ? label::kStartAtSignIn : label::kStartFromShortcuts);
  if (auto st = win::register_task(kTaskName, logon_trigger_xml(program, plan.folder, plan.user, plan.autostart)); !st) {
    return st;
  }

  if (plan.service) {
    install_log_line(log, label::kService);
    const win::ServiceSpec spec{std::string(kServiceName), std::string(kServiceDisplayName),
                                std::string(kServiceDescription), fmt::format("\"{}\" --service", program)};
    if (auto st = win::install_service(spec); !st) return st;
  } else {
    (void)win::delete_service(kServiceName);
  }

  install_log_line(log, label::kShortcuts);
  if (auto st = create_shortcuts(plan.start_menu, plan.desktop_icon, target); !st) return st;

  install_log_line(log, label::kEntry);
  std::vector<win::RegSetting> values;
  for (const EntryValue& v : uninstall_entry_values(plan, version, size_kib, install_date_text(local_time_now()))) {
    values.push_back({v.name, v.value});
  }
  if (auto st = win::write_reg_values(kUninstallKey, values); !st) return st;

  install_log_line(log, label::kDone);
  return {};
}

Status hand_on_deletion(const std::filesystem::path& program, const std::string& folder_text) {
  const std::filesystem::path folder = path_of(folder_text);
  const std::filesystem::path system = system_folder();
  bool started = false;
  if (auto args = self_delete_arguments(text_of(program), folder_text, text_of(system / L"PING.EXE"))) {
    const std::filesystem::path cmd = system / L"cmd.exe";
    std::wstring line = L"\"" + cmd.native() + L"\" " + win::to_wide(*args);
    STARTUPINFOW si{};
    si.cb = sizeof si;
    PROCESS_INFORMATION pi{};
    if (CreateProcessW(cmd.c_str(), line.data(), nullptr, nullptr, FALSE, CREATE_NO_WINDOW, nullptr, nullptr, &si, &pi)) {
      CloseHandle(pi.hThread);
      CloseHandle(pi.hProcess);
      started = true;
    }
  }
  // Windows deletes them at the next restart too, should the interpreter not get to it.
  const bool marked = MoveFileExW(program.c_str(), nullptr, MOVEFILE_DELAY_UNTIL_REBOOT);
  const Error mark_error = marked ? Error() : win::last_error();
  MoveFileExW(folder.c_str(), nullptr, MOVEFILE_DELAY_UNTIL_REBOOT);
  if (!started && !marked) return fail(mark_error);
  return {};
}

Status uninstall_program(HeldFolder folder, const std::string& folder_text, const Progress& progress) {
  const std::filesystem::path path = path_of(folder_text);
  const std::string program = text_of(path / win::to_wide(kProgramFile));

  progress(label::kStopping);
  (void)win::delete_service(kServiceName);
  ask_running_copy_to_quit(folder_text);

  progress(label::kUninstallTask);
  win::delete_task(kTaskName);

  progress(label::kUninstallFirewall);
  const std::string wanted = normalized_path_text(program);
  if (auto st = win::remove_firewall_rules(
          kProductName, [&](std::string_view app) { return normalized_path_text(app) == wanted; });
      !st) {
    progress(fmt::format("WARNING: the firewall rules could not be removed ({})", st.error().text()));
  }

  progress(label::kShortcuts);
  const ShortcutPaths paths = shortcut_paths();
  if (paths.start_menu) DeleteFileW(paths.start_menu->c_str());
  if (paths.desktop) DeleteFileW(paths.desktop->c_str());

  progress(label::kEntry);
  win::delete_reg_key(kUninstallKey);

  progress(label::kProgramFiles);
  // The running file, when this uninstall runs from the folder it removes (whatever path each was
  // named by): it is handed on for deletion once this process has ended.
  const auto running = current_executable();
  const bool from_folder = running && runs_from(folder, *running);
  const std::optional<std::filesystem::path> running_name =
      from_folder ? std::optional(running->filename()) : std::nullopt;
  remove_agent_folders(folder, *system_file_hooks(), true);
  Error target_error("it is still there");
  if (auto failed = remove_setup_files(folder, running_name)) target_error = std::move(*failed);
  // The program's folder by its own path, every link on the way resolved, for the deletion
  // handed on: what this process held is what the interpreter deletes.
  const std::filesystem::path own = normal_path(folder.path());
  bool handed_on = false;
  if (from_folder) {
    if (auto st = hand_on_deletion(own / *running_name, text_of(own)); st) {
      handed_on = true;
    } else {
      target_error = st.error();
    }
  }
  // The program file must be gone, or be the running file handed on: a silent uninstall that
  // leaves it behind does not report success.
  const bool target_is_running = running_name && lower_text(text_of(*running_name)) == kProgramFile;
  const auto left = folder.info(path_of(kProgramFile));
  const bool still_there = left && left->type == std::filesystem::file_type::regular;
  if (still_there && !(target_is_running && handed_on)) {
    return fail(fmt::format("{} could not be deleted: {}", program, target_error.text()));
  }
  if (!from_folder) remove_held_folder(std::move(folder));

  progress(label::kDone);
  return {};
}

}  // namespace tndl::app::setup

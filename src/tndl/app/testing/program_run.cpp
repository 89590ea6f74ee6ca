#include "tndl/app/testing/program_run.hpp"

#include <tlhelp32.h>

#include <cstdio>
#include <memory>
#include <mutex>
#include <set>
#include <thread>

#include "tndl/app/portable/start_paths.hpp"
#include "tndl/proto/files/fs.hpp"
#include "tndl/proto/os/process.hpp"
#include "tndl/win/base/integrity.hpp"
#include "tndl/win/base/win_util.hpp"
#include "tndl/win/testing/win_test_util.hpp"
#include "tndl/win/tray/tray.hpp"

namespace tndl::testing {

std::filesystem::path tandrel_exe() {
  wchar_t buffer[MAX_PATH * 2] = {};
  GetModuleFileNameW(nullptr, buffer, MAX_PATH * 2);
  return std::filesystem::path(buffer).parent_path() / L"tandrel.exe";
}

namespace {

// The copies started by this test program that may still run, for their kills (ProgramRun::kill).
std::mutex& runs_mutex() {
  static std::mutex m;
  return m;
}
std::set<const ProgramRun*>& live_runs() {
  static std::set<const ProgramRun*> runs;
  return runs;
}

// Every thread of a process, suspended while this is alive.
class HeldProcess {
 public:
  explicit HeldProcess(DWORD pid) {
    win::UniqueHandle snap(CreateToolhelp32Snapshot(TH32CS_SNAPTHREAD, 0));
    if (snap.get() == INVALID_HANDLE_VALUE) {
      snap.release();
      return;
    }
    THREADENTRY32 t{};
    t.dwSize = sizeof t;
    for (BOOL more = Thread32First(snap.get(), &t); more; more = Thread32Next(snap.get(), &t)) {
      if (t.th32OwnerProcessID != pid) continue;
      win::UniqueHandle thread(OpenThread(THREAD_SUSPEND_RESUME, FALSE, t.th32ThreadID));
      if (thread && SuspendThread(thread.get()) != static_cast<DWORD>(-1)) threads_.push_back(std::move(thread));
    }
  }
  ~HeldProcess() {
    for (auto& thread : threads_) ResumeThread(thread.get());
  }
  HeldProcess(const HeldProcess&) = delete;
  HeldProcess& operator=(const HeldProcess&) = delete;

 private:
  std::vector<win::UniqueHandle> threads_;
};

HANDLE inheritable_file(const std::filesystem::path& p) {
  SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, TRUE};
  return CreateFileW(p.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, &sa,
                     CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
}

}  // namespace

std::expected<PROCESS_INFORMATION, DWORD> start_once_more_if_failed(const StartTry& start, const std::string& what,
                                                                     const std::function<void(const std::string&)>& tell) {
  auto first = start();
  if (first) return first;
  const DWORD error = first.error();
  if (error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND) return first;
  tell("program_run: " + what + " could not be started (error " + std::to_string(error) + "); starting it once more");
  auto second = start();
  if (!second) {
    tell("program_run: " + what + " could not be started again (error " + std::to_string(second.error()) + ")");
  }
  return second;
}

ProgramRun::ProgramRun(const std::vector<std::string>& args, const std::filesystem::path& folder,
                       const std::filesystem::path& exe, const std::optional<std::string>& input) {
  std::error_code ec;
  std::filesystem::create_directories(folder, ec);
  static int counter = 0;
  const int n = ++counter;
  err_ = folder / (L"stderr-" + std::to_wstring(n) + L".txt");
  out_ = folder / (L"stdout-" + std::to_wstring(n) + L".txt");
  win::UniqueHandle err(inheritable_file(err_));
  win::UniqueHandle out(inheritable_file(out_));
  SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, TRUE};
  win::UniqueHandle in;
  if (input) {
    // The input waits in a pipe that ends once it is read.
    HANDLE read_end = nullptr;
    HANDLE write_end = nullptr;
    if (CreatePipe(&read_end, &write_end, &sa, 65536)) {
      SetHandleInformation(write_end, HANDLE_FLAG_INHERIT, 0);
      DWORD written = 0;
      if (!input->empty()) WriteFile(write_end, input->data(), static_cast<DWORD>(input->size()), &written, nullptr);
      CloseHandle(write_end);
      in.reset(read_end);
    }
  } else {
    in.reset(CreateFileW(L"NUL", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, &sa, OPEN_EXISTING, 0, nullptr));
  }
  const std::filesystem::path program = exe.empty() ? tandrel_exe() : exe;
  std::wstring line = L"\"" + program.native() + L"\"";
  for (const auto& a : args) line += L" " + win::to_wide(quote_windows_arg(a));
  STARTUPINFOW si{};
  si.cb = sizeof si;
  si.dwFlags = STARTF_USESTDHANDLES;
  si.hStdInput = in.get();
  si.hStdOutput = out.get();
  si.hStdError = err.get();
  const auto started = start_once_more_if_failed(
      [&]() -> std::expected<PROCESS_INFORMATION, DWORD> {
        PROCESS_INFORMATION pi{};
        if (!CreateProcessW(nullptr, line.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr, &si, &pi)) {
          return std::unexpected(GetLastError());
        }
        return pi;
      },
      win::from_wide_lossy(program.filename().native()),
      [](const std::string& text) { std::fprintf(stderr, "%s\n", text.c_str()); });
  if (started) {
    CloseHandle(started->hThread);
    process_ = started->hProcess;
    pid_ = started->dwProcessId;
    std::lock_guard lock(runs_mutex());
    live_runs().insert(this);
  }
}

ProgramRun::~ProgramRun() {
  if (process_ == nullptr) return;
  kill();
  {
    std::lock_guard lock(runs_mutex());
    live_runs().erase(this);
  }
  CloseHandle(process_);
}

std::optional<DWORD> ProgramRun::wait_exit(std::chrono::milliseconds timeout) {
  if (process_ == nullptr) return std::nullopt;
  if (WaitForSingleObject(process_, static_cast<DWORD>(timeout.count())) != WAIT_OBJECT_0) return std::nullopt;
  DWORD code = 0;
  GetExitCodeProcess(process_, &code);
  return code;
}

void ProgramRun::kill() {
  if (process_ == nullptr || WaitForSingleObject(process_, 0) != WAIT_TIMEOUT) return;
  std::vector<std::unique_ptr<HeldProcess>> held;
  bool was_held = false;
  {
    std::lock_guard lock(runs_mutex());
    was_held = was_held_;
    for (const ProgramRun* other : live_runs()) {
      if (other != this && WaitForSingleObject(other->process_, 0) == WAIT_TIMEOUT) {
        held.push_back(std::make_unique<HeldProcess>(other->pid_));
        other->was_held_ = true;
      }
    }
  }
  // What the others sent before they were held is taken in; and a copy held at an earlier
  // kill takes in what came while it was held (the end of the copy killed then, at least).
  if (!held.empty() || was_held) Sleep(100);
  TerminateProcess(process_, 99);
  WaitForSingleObject(process_, INFINITE);
}

void ProgramRun::stop(std::chrono::milliseconds wait) {
  if (process_ == nullptr || WaitForSingleObject(process_, 0) != WAIT_TIMEOUT) return;
  HWND tray = nullptr;
  const auto tray_or_end = [&] {
    tray = window_of_process(pid_, win::kTrayClass);
    return tray != nullptr || wait_exit(std::chrono::milliseconds(0)).has_value();
  };
  if (wait_until(tray_or_end, wait) && tray != nullptr) {
    PostMessageW(tray, win::kTrayMsgQuit, 0, 0);
    if (wait_exit(wait)) return;
  }
  kill();
}

std::string ProgramRun::stderr_text() const { return file_text(err_); }

std::string ProgramRun::stdout_text() const { return file_text(out_); }

std::string file_text(const std::filesystem::path& file) {
  auto bytes = read_file(file);
  return bytes ? *bytes : std::string();
}

namespace {

struct Search {
  DWORD pid;
  const wchar_t* class_name;
  const wchar_t* title;
  HWND found = nullptr;
};

BOOL CALLBACK find_window(HWND hwnd, LPARAM param) {
  auto* s = reinterpret_cast<Search*>(param);
  DWORD pid = 0;
  GetWindowThreadProcessId(hwnd, &pid);
  if (pid != s->pid) return TRUE;
  wchar_t text[256] = {};
  GetClassNameW(hwnd, text, 256);
  if (std::wstring_view(text) != s->class_name) return TRUE;
  if (s->title != nullptr) {
    GetWindowTextW(hwnd, text, 256);
    if (std::wstring_view(text) != s->title) return TRUE;
  }
  s->found = hwnd;
  return FALSE;
}

}  // namespace

HWND window_of_process(DWORD pid, const wchar_t* class_name) {
  Search s{pid, class_name, nullptr};
  EnumWindows(find_window, reinterpret_cast<LPARAM>(&s));
  return s.found;
}

std::optional<std::string> close_next_box(DWORD pid, std::chrono::milliseconds timeout, const wchar_t* title) {
  HWND box = nullptr;
  wait_until(
      [&] {
        Search s{pid, L"#32770", title};
        EnumWindows(find_window, reinterpret_cast<LPARAM>(&s));
        box = s.found;
        return box != nullptr;
      },
      timeout);
  if (box == nullptr) return std::nullopt;
  // The message of a message box is its static control 0xFFFF.
  wchar_t text[4096] = {};
  GetDlgItemTextW(box, 0xFFFF, text, 4096);
  PostMessageW(box, WM_COMMAND, IDOK, 0);
  return win::from_wide_lossy(text);
}

bool wait_for_log(const std::filesystem::path& file, const std::string& text, std::chrono::milliseconds timeout) {
  return wait_until([&] { return file_text(file).find(text) != std::string::npos; }, timeout);
}

bool record_settings_as_saved(const std::filesystem::path& folder) {
  const auto bytes = read_file(folder / "config.json");
  const auto place = win::system_settings_record_place();
  if (!bytes || !place) return false;
  // The name the program gives the place of --config-dir as the tests pass it.
  app::CliOptions options;
  options.config_dir = win::from_wide_lossy(folder.native());
  const std::string name = app::settings_place_name(options, path_from_utf8(*options.config_dir));
  return win::record_settings_write(*place, name, *bytes).has_value();
}

}  // namespace tndl::testing

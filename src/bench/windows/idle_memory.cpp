// The memory an idle app holds: starts `tandrel.exe --headless` (the one beside this program,
// as test instance 3 with settings of its own in a temporary folder), waits until its working
// set has settled, and prints its working set and private bytes beside those of a trivial
// program (a second copy of this one that only waits), with the difference and its goal.
// Google Benchmark is not built for Windows, so this is a plain program without options:
//
//   win-idle-memory.exe
//
// Goal: the idle app at most 40 MiB above the trivial program.

#include <windows.h>
#include <psapi.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <system_error>
#include <thread>

namespace {

using namespace std::chrono_literals;

constexpr double kGoalMiB = 40.0;
constexpr const wchar_t* kTrivialVariable = L"TNDL_IDLE_MEMORY_TRIVIAL";

struct Memory {
  double working_mib = 0;
  double private_mib = 0;
};

std::optional<Memory> memory_of(HANDLE process) {
  PROCESS_MEMORY_COUNTERS_EX c{};
  c.cb = sizeof c;
  if (!GetProcessMemoryInfo(process, reinterpret_cast<PROCESS_MEMORY_COUNTERS*>(&c), sizeof c)) return std::nullopt;
  return Memory{static_cast<double>(c.WorkingSetSize) / (1024.0 * 1024.0),
                static_cast<double>(c.PrivateUsage) / (1024.0 * 1024.0)};
}

// A started program that is ended with this object.
class Child {
 public:
  explicit Child(std::wstring command) {
    STARTUPINFOW si{};
    si.cb = sizeof si;
    if (!CreateProcessW(nullptr, command.data(), nullptr, nullptr, FALSE, CREATE_NO_WINDOW, nullptr, nullptr, &si,
                        &pi_)) {
      pi_ = {};
    }
    if (pi_.hThread) CloseHandle(pi_.hThread);
  }
  ~Child() {
    if (!pi_.hProcess) return;
    TerminateProcess(pi_.hProcess, 0);
    WaitForSingleObject(pi_.hProcess, 5000);
    CloseHandle(pi_.hProcess);
  }
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  bool started() const { return pi_.hProcess != nullptr; }
  bool running() const { return started() && WaitForSingleObject(pi_.hProcess, 0) == WAIT_TIMEOUT; }
  // The working set once it changed by less than 1% over 3 s (at most 90 s from now).
  std::optional<Memory> settled() const {
    std::optional<Memory> last;
    int steady = 0;
    for (auto waited = 0ms; waited < 90s; waited += 500ms) {
      std::this_thread::sleep_for(500ms);
      if (!running()) return std::nullopt;
      auto now = memory_of(pi_.hProcess);
      if (!now) return std::nullopt;
      const bool same = last && std::abs(now->working_mib - last->working_mib) <= last->working_mib * 0.01;
      steady = same ? steady + 1 : 0;
      last = now;
      if (steady >= 6) return last;
    }
    return last;
  }

 private:
  PROCESS_INFORMATION pi_{};
};

std::filesystem::path own_path() {
  std::wstring buffer(32768, L'\0');
  const DWORD n = GetModuleFileNameW(nullptr, buffer.data(), static_cast<DWORD>(buffer.size()));
  buffer.resize(n);
  return buffer;
}

}  // namespace

int main() {
  if (GetEnvironmentVariableW(kTrivialVariable, nullptr, 0) != 0) {
    // The trivial program: nothing but a wait, until it is ended.
    Sleep(INFINITE);
    return 0;
  }
  const std::filesystem::path self = own_path();
  const std::filesystem::path app = self.parent_path() / L"tandrel.exe";
  std::error_code ec;
  if (!std::filesystem::exists(app, ec)) {
    std::printf("figure  resident memory of an idle tandrel.exe --headless: not measured (no tandrel.exe beside %ls)\n",
                self.c_str());
    return 1;
  }
  const std::filesystem::path dir =
      std::filesystem::temp_directory_path(ec) / (L"tndl-idle-memory-" + std::to_wstring(GetCurrentProcessId()));
  std::filesystem::create_directories(dir, ec);

  std::optional<Memory> base;
  std::optional<Memory> held;
  {
    SetEnvironmentVariableW(kTrivialVariable, L"1");
    Child trivial(L"\"" + self.wstring() + L"\"");
    SetEnvironmentVariableW(kTrivialVariable, nullptr);
    Child idle(L"\"" + app.wstring() + L"\" --headless --instance 3 --config-dir \"" + dir.wstring() + L"\"");
    base = trivial.settled();
    held = idle.settled();
  }  // both end here, before their folder goes
  std::filesystem::remove_all(dir, ec);
  if (!base || !held) {
    std::printf("figure  resident memory of an idle tandrel.exe --headless: not measured (%s ended or could not start)\n",
                base ? "tandrel.exe" : "the trivial program");
    return 1;
  }
  const double above = held->working_mib - base->working_mib;
  std::printf("idle tandrel.exe --headless: working set %.1f MiB, private bytes %.1f MiB\n", held->working_mib,
              held->private_mib);
  std::printf("a trivial program:           working set %.1f MiB, private bytes %.1f MiB\n", base->working_mib,
              base->private_mib);
  std::printf("figure  resident memory of an idle tandrel.exe --headless: %.1f MiB beside %.1f MiB = %.1f MiB above "
              "(goal at most %.0f MiB above): %s\n",
              held->working_mib, base->working_mib, above, kGoalMiB, above <= kGoalMiB ? "met" : "SHORT");
  std::fflush(stdout);
  return 0;
}

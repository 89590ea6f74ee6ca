#pragma once
// Test helpers that run the real tandrel.exe: a started copy with its standard output and
// error in files, ended by the test (also when the test fails); its message boxes, read and
// closed as a user would; and its log file.

#include <windows.h>

#include <chrono>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace tndl::testing {

// tandrel.exe, beside the test executable.
std::filesystem::path tandrel_exe();

// One try to start a process: the process, or the system's error.
using StartTry = std::function<std::expected<PROCESS_INFORMATION, DWORD>()>;

// Starts a process with `start`, and once more when that fails for another reason than a
// program that is not there. Under Wine a program sometimes ends while Wine loads it, before
// its main() runs, and its start then fails although the same program starts at once after:
// that says nothing of the program under test. The failed try is told through `tell` with its
// error, as is a second failure.
std::expected<PROCESS_INFORMATION, DWORD> start_once_more_if_failed(const StartTry& start, const std::string& what,
                                                                     const std::function<void(const std::string&)>& tell);

// One started copy of tandrel.exe. The destructor kills it when it still runs.
class ProgramRun {
 public:
  // Starts the program (tandrel.exe unless another is named) with the arguments; its standard
  // output and error go to files in `folder` (made when missing). Its standard input is empty,
  // or `input` followed by the end.
  ProgramRun(const std::vector<std::string>& args, const std::filesystem::path& folder,
             const std::filesystem::path& exe = {}, const std::optional<std::string>& input = std::nullopt);
  ~ProgramRun();
  ProgramRun(const ProgramRun&) = delete;
  ProgramRun& operator=(const ProgramRun&) = delete;

  bool started() const { return process_ != nullptr; }
  DWORD pid() const { return pid_; }
  // The exit code once the program has ended within the time, else none.
  std::optional<DWORD> wait_exit(std::chrono::milliseconds timeout);
  std::string stderr_text() const;
  std::string stdout_text() const;
  // Ends the program now (TerminateProcess) and waits for it. Under Wine a process killed just
  // as data came for one of its sockets leaves that socket bound in the Wine server for as
  // long as the server runs (the completion waits for a thread that is gone), which holds a
  // test instance's port for every test after it. So while other copies that this test
  // program started still run, they are held (every thread suspended) around the kill, after
  // a pause in which this one takes in what they sent: nothing then comes for its sockets as
  // it ends. The ones held go on afterwards, and are given the same pause before their own
  // kill to take in what came meanwhile.
  void kill();
  // Ends a copy that runs with its tray as setup asks a running copy to quit, through the tray
  // window (waited for within `wait`): its engine then stops its network threads before the
  // process ends. A copy that shows no tray or does not end within `wait` is killed. Under
  // Wine a thread killed in the middle of a socket operation leaves its socket bound until
  // the server stops, so a kill can hold a test instance's port for every test after it.
  void stop(std::chrono::milliseconds wait = std::chrono::seconds(20));

 private:
  HANDLE process_ = nullptr;
  DWORD pid_ = 0;
  std::filesystem::path err_;
  std::filesystem::path out_;
  mutable bool was_held_ = false;  // held at the kill of another copy (under the runs' lock)
};

// The text of the next message box titled "Tandrel" (or the title given) that the process
// shows within the time; the box is closed with its OK button.
std::optional<std::string> close_next_box(DWORD pid, std::chrono::milliseconds timeout,
                                          const wchar_t* title = L"Tandrel");

// A top-level window of the process with the class, or null.
HWND window_of_process(DWORD pid, const wchar_t* class_name);

// Records the settings file of `folder` as a copy of the program running elevated records what
// it saves in a folder named with --config-dir, so that such a copy started with that folder
// trusts the file (a folder of the command line that was never recorded is not trusted). Every
// process runs elevated here. False when the file cannot be read or recorded.
bool record_settings_as_saved(const std::filesystem::path& folder);

// Whether the file holds a line containing `text`, looked at until the time has passed.
bool wait_for_log(const std::filesystem::path& file, const std::string& text, std::chrono::milliseconds timeout);
std::string file_text(const std::filesystem::path& file);

}  // namespace tndl::testing

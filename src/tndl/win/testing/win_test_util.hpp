#pragma once
// Test helpers for the Windows tests: waiting for a condition, a real window on a thread of
// its own that pumps its messages, input injected the way another program injects it, and
// copies of a program file that say another version.

#include <windows.h>

#include <array>
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

namespace tndl::testing {

// Looks at `pred` every 10 ms until it holds or `timeout` has passed; its last answer.
bool wait_until(const std::function<bool()>& pred, std::chrono::milliseconds timeout = std::chrono::seconds(10));

// Waits until the window's place, size and state (maximised, minimised) have not changed for
// `quiet`, at most `timeout`; false when they kept changing. Under Wine the display reports a
// window's state late and may still apply an older one after a change asked for now.
bool wait_window_still(HWND window, std::chrono::milliseconds quiet = std::chrono::milliseconds(300),
                       std::chrono::milliseconds timeout = std::chrono::seconds(5));

// A window made and pumped on a thread of its own: `make` runs on that thread and gives the
// window (or none); the loop runs until stop (or the object goes), and the window is destroyed
// on its thread while the loop still runs.
class WindowThread {
 public:
  explicit WindowThread(const std::function<HWND()>& make);
  ~WindowThread() { stop(); }
  WindowThread(const WindowThread&) = delete;
  WindowThread& operator=(const WindowThread&) = delete;

  HWND hwnd() const { return hwnd_; }
  void stop();

 private:
  HWND hwnd_ = nullptr;
  DWORD thread_id_ = 0;
  std::thread thread_;
};

// Registers a window class of this process with a plain background (again is harmless).
void register_window_class(const wchar_t* name, WNDPROC proc);

// A top-level window on a thread of its own that pumps messages (so other threads and
// processes may change its styles, which sends it messages). With a class of its own it
// counts the WM_CLOSE it receives without closing; a system class ("EDIT") is used as it is.
// Destroyed with the object.
class TestWindow {
 public:
  TestWindow(std::wstring class_name, std::wstring title, DWORD ex_style = 0, RECT place = {100, 100, 500, 400},
             bool own_class = true);

  HWND hwnd() const { return window_.hwnd(); }
  int close_requests() const { return closes_.load(); }
  LONG_PTR ex_style() const { return GetWindowLongPtrW(hwnd(), GWL_EXSTYLE); }

 private:
  static LRESULT CALLBACK proc(HWND hwnd, UINT msg, WPARAM wparam, LPARAM lparam);
  std::wstring class_name_;
  std::atomic<int> closes_{0};
  WindowThread window_;  // last: the window goes before what its procedure uses
};

// A window like TestWindow whose thread can be made to stop answering, as a program that
// hangs does: until release, nothing sent to the window is handled. Released when it goes.
class HangingWindow {
 public:
  explicit HangingWindow(std::wstring class_name, RECT place = {100, 100, 500, 400});
  ~HangingWindow();
  HangingWindow(const HangingWindow&) = delete;
  HangingWindow& operator=(const HangingWindow&) = delete;

  HWND hwnd() const { return window_.hwnd(); }
  LONG_PTR ex_style() const { return GetWindowLongPtrW(hwnd(), GWL_EXSTYLE); }
  // Returns once the window's thread has stopped handling messages.
  void hang();
  void release();

 private:
  static constexpr UINT kHang = WM_APP + 7;
  static LRESULT CALLBACK proc(HWND hwnd, UINT msg, WPARAM wparam, LPARAM lparam);
  std::wstring class_name_;
  HANDLE released_ = nullptr;  // manual-reset events
  HANDLE hanging_ = nullptr;
  WindowThread window_;
};

// Input as another program sends it: untagged (the hooks take it for the user's only with
// --test-input), or tagged as this program's own.
void inject_move_to(int x, int y, ULONG_PTR extra = 0);
void inject_key(WORD vk, WORD scan, bool up, ULONG_PTR extra = 0);
void inject_button(DWORD flags, ULONG_PTR extra = 0);

// Counts the presses of the left mouse button that reach this desktop from any program (a
// helper process, a window that presses its own button), from its making on, through a
// low-level mouse hook on a thread of its own. One at a time.
class LeftPresses {
 public:
  LeftPresses();
  ~LeftPresses();
  LeftPresses(const LeftPresses&) = delete;
  LeftPresses& operator=(const LeftPresses&) = delete;
  // Whether `n` presses have come, waiting as long as a busy machine may take.
  bool wait_for(int n, std::chrono::milliseconds timeout = std::chrono::seconds(20)) const;

 private:
  static LRESULT CALLBACK hook(int code, WPARAM wp, LPARAM lp);
  std::thread thread_;
  std::atomic<DWORD> thread_id_{0};
};

POINT cursor();

// A copy of a program file that says another version: the file version of its version
// resource becomes a.b.c.d, and (when `record` is given) the program's version record says that
// text instead. False when the file has no version resource (or no record) or cannot be
// copied. With `break_signature` the version resource's signature is spoilt instead.
bool copy_program_with_version(const std::filesystem::path& from, const std::filesystem::path& to,
                               std::array<std::uint16_t, 4> version, std::optional<std::string> record = std::nullopt,
                               bool break_signature = false);

}  // namespace tndl::testing

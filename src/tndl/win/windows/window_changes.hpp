#pragma once
// Changes to real windows made for streaming and window moves, each on the right thread: a
// window of this program's GUI thread is changed only by that thread (the change is queued, the
// GUI is woken and runs the queue at the start of its next frame, and the asking thread waits
// at most 150 ms); every other window is changed at once on the calling thread, moved with a
// request that does not wait for it, and changed in ways that wait for its program (styles)
// on a thread of that window's own. And the input that a viewer on another PC sends back,
// played into a real window or onto a monitor.

#include <windows.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include "tndl/proto/wire/msg.hpp"
#include "tndl/proto/wire/types.hpp"
#include "tndl/win/windows/portable/window_logic.hpp"

namespace tndl::win {

// Asks the GUI for a new frame; callable from any thread.
using RepaintHook = std::function<void()>;

// The calling thread is the GUI thread; the first hook handed over stays for the whole run.
void set_gui_thread(RepaintHook hook);
// Runs the changes queued for the GUI thread's windows, in order; called by the GUI thread at
// the start of every frame. Changes queued meanwhile wait for the next frame.
void run_queued_window_changes();

// Runs `change` on the window's thread when that is this program's GUI thread and the caller
// is another thread (waiting at most 150 ms for it), else at once.
void run_on_window_thread(HWND window, std::function<void()> change);

// A change of a window that was started and may not have been made yet.
class WindowChange {
 public:
  struct Done;
  WindowChange() = default;  // nothing to wait for
  explicit WindowChange(std::shared_ptr<Done> done) : done_(std::move(done)) {}
  // Waits until the change was made or the deadline passed; true when it was made.
  bool wait_until(std::chrono::steady_clock::time_point deadline) const;

 private:
  std::shared_ptr<Done> done_;
};

// Starts a change that sends the window messages (SetWindowLongPtrW does), without waiting
// for it; the changes of one window are made in the order they were started. A window of the
// calling thread (or a handle that names no window) is changed at once; this program's GUI
// windows on the GUI thread, as run_on_window_thread does; every other window on a thread that
// makes that window's changes ("tndl-win-call"), because such a change waits until the
// window's program answers, and a program that hangs must hold up nobody but that thread.
// The caller may hold a lock while it starts changes; it waits for them after letting go.
WindowChange start_window_change(HWND window, std::function<void()> change);

// The window's visible frame (what the window manager draws, without the invisible resize
// borders), or its window rectangle when the window manager cannot tell; none for no window.
std::optional<RECT> visible_frame(HWND window);
inline Rect to_rect(const RECT& r) { return Rect{r.left, r.top, r.right - r.left, r.bottom - r.top}; }

// Moves the window so that its visible frame's top-left is at (x, y); a window of another
// thread is asked to move (SWP_ASYNCWINDOWPOS), so that one that hangs holds up nobody.
void move_window_on_its_thread(std::uint64_t window, std::int32_t x, std::int32_t y);
// Brings the window to the foreground.
void focus_window_on_its_thread(std::uint64_t window);

// Plays one viewer input: into the window whose visible frame is `box` (points from its
// top-left), or onto the monitor `box` (window 0).
void play_input(const ScreenBox& box, bool into_window, std::uint64_t window, const WindowInput& input);

// Window handles as log lines show them: "0x" and lower-case hexadecimal digits.
std::string window_text(std::uint64_t window);

}  // namespace tndl::win

#pragma once
// Changes to real windows made for streaming and window moves, each on the right thread: a
// window of this program's GUI thread is changed only by that thread (the change is queued, the
// GUI is woken and runs the queue at the start of its next frame, and the asking thread waits
// at most 150 ms); every other window is changed at once on the calling thread. And the input
// that a viewer on another PC sends back, played into a real window or onto a monitor.

#include <windows.h>

#include <cstdint>
#include <functional>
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

// The window's visible frame (what the window manager draws, without the invisible resize
// borders), or its window rectangle when the window manager cannot tell; none for no window.
std::optional<RECT> visible_frame(HWND window);
inline Rect to_rect(const RECT& r) { return Rect{r.left, r.top, r.right - r.left, r.bottom - r.top}; }

// Moves the window so that its visible frame's top-left is at (x, y).
void move_window_on_its_thread(std::uint64_t window, std::int32_t x, std::int32_t y);
// Brings the window to the foreground.
void focus_window_on_its_thread(std::uint64_t window);

// Plays one viewer input: into the window whose visible frame is `box` (points from its
// top-left), or onto the monitor `box` (window 0).
void play_input(const ScreenBox& box, bool into_window, std::uint64_t window, const WindowInput& input);

// Window handles as log lines show them: "0x" and lower-case hexadecimal digits.
std::string window_text(std::uint64_t window);

}  // namespace tndl::win

#pragma once
// Windows dragged by their title bar. The window-move watcher ("tndl-moves") reports which
// top-level window the user is moving or sizing, and where its visible frame is, to the engine,
// which decides whether part of it reaches over to a neighbouring PC. And a window that comes
// back from another PC while the user still drags it is put under the cursor, held by its
// caption and checked to follow the mouse.

#include <windows.h>

#include <cstdint>
#include <optional>

#include "tndl/core/contracts/platform.hpp"
#include "tndl/core/engine/events.hpp"

namespace tndl::win {

// Starts the watcher once per process; a second call changes nothing. Reports nothing back:
// when the system refuses the event hooks, a warning says that windows will not span two PCs.
void spawn_moves_thread(EventSender events);

// The window now in a move or size loop, with its title, where the cursor holds it and its
// frame size; none when no titled window is being moved.
std::optional<MovingWindow> window_in_move_loop();

// Moves the window (of any process, without waiting for it) so that its visible frame's
// top-left is at (x, y).
void place_window_frame(std::uint64_t window, std::int32_t x, std::int32_t y);

// Puts the window's frame at (x, y), remembers it for the next keep_dragging and waits up to
// 200 ms for it to stand there.
void wait_window_settled(std::uint64_t window, std::int32_t x, std::int32_t y);

// Takes the window remembered by wait_window_settled (none after that).
std::uint64_t take_remembered_window();

// Makes sure that the cursor point (x, y) lies on the window's caption, moving the window when
// it does not. Its hit tests together take at most about 400 ms, so a window that answers
// slowly cannot hold up the caller for long.
void hold_window_by_title_bar(std::uint64_t window, std::int32_t x, std::int32_t y);

// Checks on a thread of its own, 150 ms after the press at (x, y), that a window follows the
// mouse, and logs what it finds.
void start_drag_check(std::int32_t x, std::int32_t y);

}  // namespace tndl::win

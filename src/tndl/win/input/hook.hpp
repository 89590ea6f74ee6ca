#pragma once
// The low-level keyboard and mouse hooks of this PC on the thread "tndl-hook", with the
// cursor-hider window and the thread messages that the Platform operations post. The
// decisions are hook_logic's; this file connects them to Windows.

#include <cstdint>
#include <optional>

#include "tndl/core/contracts/platform.hpp"
#include "tndl/core/engine/events.hpp"
#include "tndl/proto/base/error.hpp"

namespace tndl::win {

// Starts "tndl-hook" and waits until it has installed the hooks: once per process ("input
// hooks already started" after that). Fails with "Windows refused the keyboard/mouse
// hooks: {}" when Windows refuses them, or "the hook thread stopped".
Status start_input_hooks(EventSender events);

// Ends the hook thread: both hooks are removed and the hider window goes. Waits at most 2 s;
// true when the thread has ended. The hooks cannot be started again in this process.
bool stop_input_hooks();

// The operations of the Platform object; each does nothing before the hooks started.
void hook_capture_input();
void hook_keep_alive();
void hook_set_edge_options(const EdgeOptions& options);
// Posts one thread message (kHookMsg...) to the hook thread.
void hook_post(unsigned message, std::int32_t x = 0, std::int32_t y = 0);
// The left release of Platform::release_left_button is this program's own.
void hook_note_left_released_by_us();
// Platform::hide_cursor and show_cursor set and clear the flag before posting.
void hook_set_cursor_hidden(bool hidden);
bool hook_cursor_hidden();

// Read by the file catcher, the drag operations and the window input player.
bool hook_captured();
std::optional<Point> hook_park_point();
void hook_set_player_holds_button(bool holds);

}  // namespace tndl::win

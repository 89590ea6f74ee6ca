#pragma once
// Windows hidden on this PC while they are shown on another PC. A moved window keeps running
// here and is streamed to the other PC; here it is made nearly transparent and click-through.
// The table of hidden windows remembers how each looked before, so that it can be shown again
// exactly as it was, and mirrors itself in a list file, so that a run after a crash or a kill
// shows again what the earlier run left hidden. The thread "tndl-hide" makes a window
// click-through again 1.5 s after the last click or wheel turn played into it.

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <optional>

#include "tndl/win/windows/portable/hidden_list.hpp"
#include "tndl/win/windows/window_changes.hpp"

namespace tndl::win {

// Once per process, at start: shows the windows the list file names (only where the handle
// still names a window of the same process and class), deletes the file, then keeps the
// table's list in that file from now on and starts "tndl-hide".
void start_hide(const std::filesystem::path& list_file);

// At the program's end, before it ends the process: "tndl-hide" stops (it could otherwise be
// in the middle of a call into the system when the process ends). Nothing happens without it.
void stop_hide();

// At the program's end: every hidden window is shown again and the list file deleted; logs
// "{} moved window(s) shown here again" when the table held any. A window whose program does
// not answer within 2 s stays in the list file, for the next run to show.
void show_moved_windows();

// Shows again every window hidden on behalf of the moved window `owner`.
void unhide_windows_of(std::uint64_t owner);

// Input is about to be played into the moved window `owner`: it and its hidden popups take
// mouse input for the next 1.5 s.
void extend_hide_deadline(std::uint64_t owner);

// Whether the window is in the table.
bool is_hidden_window(std::uint64_t window);

// Hides a window for a move and records it: true when it is hidden now (also when it was
// already), false when the handle names no window or its layered look cannot be read. Waits
// at most 150 ms for a window whose program does not answer; it is hidden once it does.
bool set_window_alpha_on_its_thread(std::uint64_t window, std::uint64_t owner);

// Starts giving a hidden window its saved extended style and layered look back and redrawing it.
WindowChange set_window_alpha_redraw_on_its_thread(std::uint64_t window, std::int64_t ex_style,
                                                   const std::optional<LayeredAttributes>& layered);

// Starts setting or clearing WS_EX_TRANSPARENT, the other style bits unchanged.
WindowChange set_window_long_on_its_thread(std::uint64_t window, bool click_through);

// The mouse buttons that input played into a window holds down (bit n: button n).
std::atomic<std::uint8_t>& played_buttons_mask();

// Whose window this is now: its process (id and start time) and its class; none when it
// cannot be read.
std::optional<WindowIdentity> window_identity(std::uint64_t window);

}  // namespace tndl::win

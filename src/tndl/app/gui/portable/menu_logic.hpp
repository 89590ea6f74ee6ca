#pragma once
// The decisions of the screen menu, the selected PC's side panel and the Windows page that are
// not drawing: which entries and actions a PC offers, how often a screen's display modes are
// asked for, the wake-up notice, the texts of screens, modes and moved windows, and the badge
// of a window's program.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "tndl/app/gui/portable/desk_logic.hpp"
#include "tndl/app/gui/portable/palette.hpp"
#include "tndl/core/engine/engine.hpp"

namespace tndl::app::gui {

using SteadyTime = std::chrono::steady_clock::time_point;

// A restart or shut down that waits for the user's confirmation.
struct PendingPower {
  std::string name;
  NodeId node;
  std::uint8_t action = 3;  // 2 Restart; anything else shuts down
  friend bool operator==(const PendingPower&, const PendingPower&) = default;
};

inline constexpr std::uint8_t kPowerLock = 0;
inline constexpr std::uint8_t kPowerSleep = 1;
inline constexpr std::uint8_t kPowerRestart = 2;
inline constexpr std::uint8_t kPowerShutDown = 3;

// ---- The screen menu ----------------------------------------------------------------------

struct MenuEntry {
  bool shown = false;
  bool enabled = true;
  friend bool operator==(const MenuEntry&, const MenuEntry&) = default;
};

// The entries of the menu of one screen of a PC with `screens_on_desk` screens on the desk.
// A PC is linked when it is this PC or its status is Connected.
struct ScreenMenu {
  bool this_pc = false;
  bool linked = false;
  MenuEntry open_full_screen;
  MenuEntry resolution;
  MenuEntry cursor_here;
  MenuEntry line_up;
  MenuEntry send_files;
  MenuEntry its_windows;
  MenuEntry wake;
  MenuEntry power;
  MenuEntry make_main;
  MenuEntry remove;
};
ScreenMenu screen_menu(const EngineStatus& status, NodeId node, std::size_t screens_on_desk);

// Whether the display modes of a screen are asked for again: never asked, or more than 10 s
// ago; never while the clock reads earlier than the last question.
bool mode_query_due(std::optional<SteadyTime> last, SteadyTime now);

// "{w} × {h}" of the PC's own screen k, with "  ·  primary" for the first; none when the list
// has no such PC or screen.
std::optional<std::string> screen_size_line(const EngineStatus& status, NodeId node, std::size_t k);

// "{w} × {h}   ·   {hz} Hz".
std::string mode_label(const DisplayMode& mode);
// "Now: {w} × {h} at {hz} Hz".
std::string current_mode_line(const DisplayMode& mode);

// ---- The side panel -----------------------------------------------------------------------

// The selected PC when the list has it, else this PC; none when the list has neither.
std::optional<PcView> panel_pc(const EngineStatus& status, std::optional<NodeId> selected);

// "Main PC" (accent) or "Client" (muted).
std::pair<std::string, Rgba> role_pill(const EngineStatus& status, const PcView& pc);

// The notice after Wake was sent: a sentence for the first 90 s, then the box; nothing, and the
// entry is forgotten, once the PC is no longer Offline or after 600 s.
enum class WakeNotice : std::uint8_t { None, Sentence, Box };
struct WakeDecision {
  WakeNotice notice = WakeNotice::None;
  bool forget = false;
  friend bool operator==(const WakeDecision&, const WakeDecision&) = default;
};
WakeDecision wake_notice(PcStatus status, SteadyTime sent, SteadyTime now);

// The Screens row: "unknown"; "{w} × {h}"; "{n} × {w}×{h}" for several of one size; else each
// "{w} × {h}" joined by " + ".
std::string screens_text(const std::vector<Rect>& screens);

// The live picture's size in points for a picture of tw × th pixels and the width available:
// as wide as the width, at most 170 high.
Vec2 live_picture_size(std::uint32_t tw, std::uint32_t th, float width);

// What the Actions card offers for the PC.
struct PanelActions {
  std::optional<std::string> sentence;  // shown at 12.5 in dim
  bool make_main = false;
  bool send = false;  // Send files…, Send a folder…, Its windows
  bool cursor_there = false;
  bool remove = false;
  friend bool operator==(const PanelActions&, const PanelActions&) = default;
};
PanelActions panel_actions(const EngineStatus& status, const PcView& pc);

// ---- The Windows page ---------------------------------------------------------------------

// The one line the page shows instead of its contents when windows cannot be moved: window
// streaming missing on this PC, or streaming that does not work here; none when they can.
std::optional<std::string_view> windows_page_notice(const EngineStatus& status);

// The PCs the page offers: This PC, Connected, Connecting or Online, in list order.
std::vector<PcView> windows_page_pcs(const EngineStatus& status);
// Those PCs without the listed one.
std::vector<PcView> move_targets(const std::vector<PcView>& pcs, std::optional<NodeId> listed);

// The window list card's height: what is available less the moved windows' rows (at most 5),
// never below 160.
float window_list_height(float available, std::size_t moved_windows);

// The program badge: the colour's index (0 to 5) and the letter.
std::size_t badge_index(std::string_view program);
std::string badge_letter(std::string_view program);
Rgba badge_colour(std::size_t index);

// The first `n` characters (Unicode scalar values) of a text.
std::string first_chars(std::string_view text, std::size_t n);

// "{w}×{h}  ·  {fps:.0} fps  ·  {kbit} kbit/s" of a live moved window.
std::string moved_window_stats(const StreamStatus& stream);

}  // namespace tndl::app::gui

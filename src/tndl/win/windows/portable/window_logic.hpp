#pragma once
// The decisions behind the window work of the Windows layer, kept free of Windows calls so
// that they run natively too: which windows a window list shows, which display modes a monitor
// offers and in what order, whether a shown window lies mostly off the monitors, where a
// window's caption may be looked for under the cursor, what a title-bar hit test means to a
// viewer, which input records play one viewer input into a window or onto a monitor, and how
// the window-move watcher thins its reports.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "tndl/proto/wire/msg.hpp"
#include "tndl/proto/wire/types.hpp"
#include "tndl/win/input/portable/input_records.hpp"

namespace tndl::win {

// ----- Window list -----------------------------------------------------------------------

// What the window list asks about one top-level window, read once per window.
struct WindowFacts {
  bool visible = false;
  bool owned = false;        // it has an owner window
  bool tool_window = false;  // WS_EX_TOOLWINDOW
  bool cloaked = false;      // hidden by the window manager (another virtual desktop, a suspended app)
  int title_length = 0;
  bool own_process = false;  // a window of this program
  std::string class_name;
  std::int32_t frame_width = 0;
  std::int32_t frame_height = 0;
};

// Whether a user would call it an open window that can be moved or viewed: visible, unowned,
// not a tool window, not cloaked, titled, not this program's, not the taskbar or the desktop,
// and at least 80 × 50.
bool window_listed(const WindowFacts& facts);

// The file name of a program path: the part after its last backslash.
std::string program_file_name(std::string_view path);

// ----- Display modes ---------------------------------------------------------------------

// One mode as the display driver lists it.
struct RawDisplayMode {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::uint32_t hz = 0;
  std::uint32_t bits_per_pixel = 0;
};

// The modes a user may pick: 32 bits per pixel and at least 640 × 480; more pixels first, then
// wider, then a higher refresh rate; no mode twice in a row.
std::vector<DisplayMode> usable_display_modes(const std::vector<RawDisplayMode>& raw);

// ----- Placement -------------------------------------------------------------------------

// Whether less than half of the frame lies on the monitors (the areas of its overlap with each
// monitor added up, so overlapping monitors count twice). A frame without area never does.
bool mostly_off_monitors(const std::vector<Rect>& monitors, const Rect& frame);

// ----- Title bar -------------------------------------------------------------------------

// A point of a window's frame, from its top-left corner, where a press may grab the caption.
struct GrabPoint {
  std::int32_t ox = 0;
  std::int32_t dy = 0;
  friend bool operator==(const GrabPoint&, const GrabPoint&) = default;
};

// The points to hit-test, in order, for a frame `width` wide held at (gx, gy0): the rows gy0,
// 14, 10, 20 and 26 (a row above 4 is skipped), in each the cursor's own column and a few
// columns that a caption usually covers and that keep clear of the caption buttons.
std::vector<GrabPoint> title_bar_candidates(std::int32_t width, std::int32_t gx, std::int32_t gy0);

// What a press at a hit-test code means to a viewer: 1 caption or window menu, 2 minimise,
// 3 maximise, 4 close, 0 everything else.
std::uint8_t title_bar_answer(std::int64_t hit_code);

// ----- Input played into a window or onto a monitor ---------------------------------------

// A target rectangle in screen pixels, right and bottom excluded.
struct ScreenBox {
  std::int32_t left = 0;
  std::int32_t top = 0;
  std::int32_t right = 0;
  std::int32_t bottom = 0;
};

// The state a played input starts from.
struct PlayState {
  bool captured = false;             // this PC's input is captured: the cursor is parked
  std::uint8_t played_buttons = 0;   // buttons held by played input (bit n: button n)
  std::optional<Point> parked_point; // where the hook keeps the cursor meanwhile
};

// What playing one input takes.
struct PlayPlan {
  std::vector<InputRecord> records;  // one SendInput batch
  bool focus = false;                // bring the window to the foreground first
  std::uint8_t played_buttons = 0;   // the held buttons afterwards
  bool set_button_held = false;      // tell the hook not to re-park while a played button is held
  bool clear_button_held = false;    // no played button is held any more
  std::optional<window_input::Resize> resize;  // resize the window instead of sending input
  bool extend_hidden_input = false;  // a click or wheel turn: a hidden window takes input for a while
};

PlayPlan plan_played_input(const WindowInput& input, const ScreenBox& box, bool into_window,
                           const PlayState& state, const VirtualDesk& desk);

// The form log lines show: Move { x: 1, y: 2 }, Button { button: Left, down: true, x: 1, y: 2 },
// Wheel { delta: 120, horizontal: false, x: 1, y: 2 }, Key(KeyEvent { ... }), Resize { w: 800, h: 600 }.
std::string window_input_debug_text(const WindowInput& input);

// ----- Move reports ----------------------------------------------------------------------

// Thins the location changes of a moved window: at most one report every 4 ms, and a 5 ms
// timer that reports the last change of a burst. Owned by the watcher's thread.
class MoveThrottle {
 public:
  using Clock = std::chrono::steady_clock;
  enum class Step : std::uint8_t { Report, StartTimer, Nothing };

  // A move starts: report now.
  void start();
  // A location change of the tracked window.
  Step location_changed(Clock::time_point now);
  // The timer fired: whether the pending change is to be reported now.
  bool timer_fired();
  // A report was sent at `now`.
  void reported(Clock::time_point now);
  // The move ended.
  void reset();
  bool timer_running() const { return timer_; }

 private:
  std::optional<Clock::time_point> last_report_;
  bool pending_ = false;
  bool timer_ = false;
};

}  // namespace tndl::win

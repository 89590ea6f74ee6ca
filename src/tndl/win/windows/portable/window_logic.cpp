#include "tndl/win/windows/portable/window_logic.hpp"

#include <algorithm>
#include <array>
#include <string_view>
#include <type_traits>

#include <fmt/format.h>

namespace tndl::win {

// ----- Window list -----------------------------------------------------------------------

bool window_listed(const WindowFacts& f) {
  if (!f.visible || f.owned) return false;
  if (f.tool_window) return false;
  if (f.cloaked) return false;
  if (f.title_length == 0) return false;
  if (f.own_process) return false;
  static constexpr std::array<std::string_view, 4> kShell = {"Shell_TrayWnd", "Shell_SecondaryTrayWnd", "Progman",
                                                             "WorkerW"};
  if (std::find(kShell.begin(), kShell.end(), f.class_name) != kShell.end()) return false;
  return f.frame_width > 79 && f.frame_height > 49;
}

std::string program_file_name(std::string_view path) {
  const auto slash = path.rfind('\\');
  return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

// ----- Display modes ---------------------------------------------------------------------

std::vector<DisplayMode> usable_display_modes(const std::vector<RawDisplayMode>& raw) {
  std::vector<DisplayMode> modes;
  for (const auto& m : raw) {
    if (m.bits_per_pixel != 32 || m.width < 640 || m.height < 480) continue;
    modes.push_back(DisplayMode{m.width, m.height, m.hz});
  }
  std::stable_sort(modes.begin(), modes.end(), [](const DisplayMode& a, const DisplayMode& b) {
    const std::uint64_t pa = std::uint64_t{a.width} * a.height;
    const std::uint64_t pb = std::uint64_t{b.width} * b.height;
    if (pa != pb) return pa > pb;
    if (a.width != b.width) return a.width > b.width;
    return a.hz > b.hz;
  });
  modes.erase(std::unique(modes.begin(), modes.end()), modes.end());
  return modes;
}

// ----- Placement -------------------------------------------------------------------------

bool mostly_off_monitors(const std::vector<Rect>& monitors, const Rect& frame) {
  if (frame.w < 1 || frame.h < 1 || monitors.empty()) return false;
  std::int64_t on = 0;
  for (const auto& m : monitors) {
    const std::int64_t w = std::min<std::int64_t>(std::int64_t{frame.x} + frame.w, std::int64_t{m.x} + m.w) -
                            std::max<std::int64_t>(frame.x, m.x);
    const std::int64_t h = std::min<std::int64_t>(std::int64_t{frame.y} + frame.h, std::int64_t{m.y} + m.h) -
                            std::max<std::int64_t>(frame.y, m.y);
    on += std::max<std::int64_t>(w, 0) * std::max<std::int64_t>(h, 0);
  }
  return 2 * on < std::int64_t{frame.w} * frame.h;
}

// ----- Title bar -------------------------------------------------------------------------

std::vector<GrabPoint> title_bar_candidates(std::int32_t width, std::int32_t gx, std::int32_t gy0) {
  std::vector<GrabPoint> out;
  if (width <= 0) return out;
  const std::int32_t w = width;
  // The last 150 pixels hold the caption buttons; no column is tried there.
  const std::int32_t limit = w - 150;
  struct Column {
    std::int32_t ox;
    bool when;
  };
  const std::array<Column, 8> columns = {{
      {gx, gx >= 40 && gx <= limit},
      {80, w >= 230},
      {w / 2, w >= 80 && w / 2 <= limit},
      {w / 3, w >= 120 && w / 3 <= limit},
      {2 * w / 3, 2 * w >= 120 && 2 * w / 3 <= limit},
      {140, w >= 290},
      {220, w >= 370},
      {w - 220, w >= 260},
  }};
  for (const std::int32_t dy : {gy0, 14, 10, 20, 26}) {
    if (dy < 4) continue;
    for (const auto& c : columns) {
      if (!c.when) continue;
      const GrabPoint p{c.ox, dy};
      // The same point twice would only ask the window the same question again.
      if (std::find(out.begin(), out.end(), p) == out.end()) out.push_back(p);
    }
  }
  return out;
}

std::uint8_t title_bar_answer(std::int64_t hit_code) {
  switch (hit_code) {
    case 2:  // HTCAPTION
    case 3:  // HTSYSMENU
      return 1;
    case 8:  // HTMINBUTTON
      return 2;
    case 9:  // HTMAXBUTTON
      return 3;
    case 20:  // HTCLOSE
      return 4;
    default:
      return 0;
  }
}

// ----- Input played into a window or onto a monitor ---------------------------------------

namespace {

InputRecord move_record(std::int32_t x, std::int32_t y, const VirtualDesk& desk) {
  return input_to_send_inputs(InjectInput::MoveAbs{x, y}, desk).front();
}

std::uint8_t pointer_button_bit(PointerButton b) { return static_cast<std::uint8_t>(1u << static_cast<unsigned>(b)); }

}  // namespace

PlayPlan plan_played_input(const WindowInput& input, const ScreenBox& box, bool into_window, const PlayState& state,
                           const VirtualDesk& desk) {
  PlayPlan plan;
  plan.played_buttons = state.played_buttons;
  const auto park = [&] {
    if (state.captured && plan.played_buttons == 0 && state.parked_point) {
      plan.records.push_back(move_record(state.parked_point->x, state.parked_point->y, desk));
    }
  };
  std::visit(
      [&](const auto& v) {
        using V = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<V, WindowInput::Move>) {
          // While captured the cursor stays parked unless a played button drags something.
          if (state.captured && state.played_buttons == 0) return;
          plan.records.push_back(move_record(box.left + v.x, box.top + v.y, desk));
        } else if constexpr (std::is_same_v<V, WindowInput::Button>) {
          plan.extend_hidden_input = into_window;
          plan.focus = v.down && into_window;
          if (v.down) {
            plan.played_buttons = static_cast<std::uint8_t>(plan.played_buttons | pointer_button_bit(v.button));
          } else {
            plan.played_buttons = static_cast<std::uint8_t>(plan.played_buttons & ~pointer_button_bit(v.button));
          }
          plan.set_button_held = v.down && state.captured;
          // Both negative: no position (the releases a viewer makes up when it loses the focus).
          if (!(v.x < 0 && v.y < 0)) plan.records.push_back(move_record(box.left + v.x, box.top + v.y, desk));
          const auto button = input_to_send_inputs(InjectInput::Button{v.button, v.down}, desk);
          plan.records.insert(plan.records.end(), button.begin(), button.end());
          park();
          plan.clear_button_held = plan.played_buttons == 0;
        } else if constexpr (std::is_same_v<V, WindowInput::Wheel>) {
          plan.extend_hidden_input = into_window;
          plan.records.push_back(move_record(box.left + v.x, box.top + v.y, desk));
          const auto wheel = input_to_send_inputs(InjectInput::Wheel{v.delta, v.horizontal}, desk);
          plan.records.insert(plan.records.end(), wheel.begin(), wheel.end());
          park();
        } else if constexpr (std::is_same_v<V, WindowInput::Key>) {
          plan.focus = into_window && !v.event.up;
          plan.records = input_to_send_inputs(InjectInput::Key{v.event}, desk);
        } else {
          if (into_window) plan.resize = v;
        }
      },
      static_cast<const WindowInput::variant&>(input));
  return plan;
}

std::string window_input_debug_text(const WindowInput& input) {
  return std::visit(
      [](const auto& v) -> std::string {
        using V = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<V, WindowInput::Move>) {
          return fmt::format("Move {{ x: {}, y: {} }}", v.x, v.y);
        } else if constexpr (std::is_same_v<V, WindowInput::Button>) {
          return fmt::format("Button {{ button: {}, down: {}, x: {}, y: {} }}", mouse_button_name(v.button), v.down,
                             v.x, v.y);
        } else if constexpr (std::is_same_v<V, WindowInput::Wheel>) {
          return fmt::format("Wheel {{ delta: {}, horizontal: {}, x: {}, y: {} }}", v.delta, v.horizontal, v.x, v.y);
        } else if constexpr (std::is_same_v<V, WindowInput::Key>) {
          return fmt::format("Key(KeyEvent {{ scan: {}, vk: {}, extended: {}, up: {} }})", v.event.scan, v.event.vk,
                             v.event.extended, v.event.up);
        } else {
          return fmt::format("Resize {{ w: {}, h: {} }}", v.w, v.h);
        }
      },
      static_cast<const WindowInput::variant&>(input));
}

// ----- Move reports ----------------------------------------------------------------------

namespace {
constexpr auto kReportGap = std::chrono::milliseconds(4);
}

void MoveThrottle::start() {
  last_report_.reset();
  pending_ = false;
}

MoveThrottle::Step MoveThrottle::location_changed(Clock::time_point now) {
  if (!last_report_ || now - *last_report_ >= kReportGap) return Step::Report;
  if (pending_) return Step::Nothing;
  pending_ = true;
  if (timer_) return Step::Nothing;
  timer_ = true;
  return Step::StartTimer;
}

bool MoveThrottle::timer_fired() {
  timer_ = false;
  return pending_;
}

void MoveThrottle::reported(Clock::time_point now) {
  last_report_ = now;
  pending_ = false;
}

void MoveThrottle::reset() {
  last_report_.reset();
  pending_ = false;
  timer_ = false;
}

}  // namespace tndl::win

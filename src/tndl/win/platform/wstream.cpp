#include "tndl/win/platform/wstream.hpp"

#include <windows.h>

#include <algorithm>
#include <mutex>
#include <set>

#include "tndl/core/stream/spans.hpp"
#include "tndl/proto/base/log.hpp"
#include "tndl/win/base/win_util.hpp"
#include "tndl/win/capture/capture.hpp"
#include "tndl/win/viewer/viewer_window.hpp"
#include "tndl/win/windows/hide.hpp"
#include "tndl/win/windows/monitors.hpp"
#include "tndl/win/windows/moves.hpp"
#include "tndl/win/windows/portable/window_logic.hpp"
#include "tndl/win/windows/window_changes.hpp"
#include "tndl/win/windows/window_list.hpp"

namespace tndl::win {
namespace {

constexpr LogTarget kWindowStreamLog{"tndl_win::wstream"};

// The windows place_window has shown; the hidden-window table's lock may be taken under this
// one, never the other way round.
struct Placed {
  std::mutex mu;
  std::set<std::uint64_t> windows;
};

Placed& placed() {
  static Placed p;
  return p;
}

// Moves a window that lies mostly off the monitors wholly onto the one it overlaps most.
void bring_onto_monitors(std::uint64_t window, const Rect& frame, bool log) {
  if (frame.w < 1 || frame.h < 1) return;
  const auto monitors = monitor_rects();
  if (monitors.empty() || !mostly_off_monitors(monitors, frame)) return;
  const auto point = keep_rect_on_screen(monitors, frame);
  if (!point) return;
  if (log) kWindowStreamLog.info("window {} was off the screen: back onto it at ({}, {})", window_text(window), point->x, point->y);
  move_window_on_its_thread(window, point->x, point->y);
}

Rect frame_of(std::uint64_t window) {
  const auto frame = visible_frame(window_of(window));
  return frame ? to_rect(*frame) : Rect{};
}

}  // namespace

bool is_placed_window(std::uint64_t window) {
  std::lock_guard lock(placed().mu);
  return placed().windows.contains(window);
}

bool WinStream::is_available() const { return true; }

std::vector<WindowEntry> WinStream::list_windows() const { return ::tndl::win::list_windows(); }

Result<std::unique_ptr<Capturer>> WinStream::make_window_capturer(std::uint64_t window, bool no_border) const {
  return capture_window_picture(window_of(window), no_border);
}

Result<std::shared_ptr<Viewer>> WinStream::open_viewer(const std::string& title, std::uint32_t width,
                                                       std::uint32_t height, ViewerEventSender events,
                                                       std::optional<DragArrival> drag,
                                                       const ViewerOptions& options) const {
  return open_viewer_window(title, width, height, std::move(events), drag, options);
}

void WinStream::play_into_window(std::uint64_t window, const WindowInput& input) const {
  if (dry_run_) {
    kWindowStreamLog.debug("dry-run: would play {} into window {}", window_input_debug_text(input), window_text(window));
    return;
  }
  HWND h = window_of(window);
  if (!IsWindow(h)) return;
  note_played_input();
  const auto frame = visible_frame(h);
  if (!frame) return;
  play_input(ScreenBox{frame->left, frame->top, frame->right, frame->bottom}, true, window, input);
}

void WinStream::set_window_hidden(std::uint64_t window, bool hidden) const {
  if (dry_run_) {
    kWindowStreamLog.info("dry-run: would {} window {}", hidden ? "hide" : "show", window_text(window));
    return;
  }
  if (hidden) {
    if (!set_window_alpha_on_its_thread(window, window)) {
      kWindowStreamLog.warn("that window paints its own transparency: it stays visible on its PC");
    }
    return;
  }
  // Moved while still transparent, made visible afterwards.
  bring_onto_monitors(window, frame_of(window), true);
  unhide_windows_of(window);
}

void WinStream::place_window(std::uint64_t window, std::int32_t x, std::int32_t y, bool visible) const {
  if (dry_run_) {
    kWindowStreamLog.debug("dry-run: would put window {} at ({}, {}), visible {}", window_text(window), x, y, visible);
    return;
  }
  std::lock_guard lock(placed().mu);
  auto& set = placed().windows;
  if (visible) {
    place_window_frame(window, x, y);
    if (set.insert(window).second) unhide_windows_of(window);
    return;
  }
  if (set.erase(window) == 0) return;
  (void)set_window_alpha_on_its_thread(window, window);
  bring_onto_monitors(window, frame_of(window), false);
}

std::uint8_t WinStream::title_bar_hit(std::uint64_t window, std::int32_t x, std::int32_t y) const {
  HWND h = window_of(window);
  const auto frame = visible_frame(h);
  if (!frame) return 0;
  const std::int32_t px = frame->left + x;
  const std::int32_t py = frame->top + y;
  const LPARAM point =
      static_cast<LPARAM>((static_cast<std::uint32_t>(py) << 16) | (static_cast<std::uint32_t>(px) & 0xFFFF));
  DWORD_PTR answer = 0;
  if (SendMessageTimeoutW(h, WM_NCHITTEST, 0, point, SMTO_ABORTIFHUNG, 150, &answer) == 0) return 0;
  return title_bar_answer(static_cast<LRESULT>(answer));
}

Result<std::unique_ptr<Capturer>> WinStream::make_screen_capturer(std::uint8_t monitor) const {
  return open_screen_capture(monitor);
}

void WinStream::play_on_screen(std::uint8_t monitor, const WindowInput& input) const {
  if (dry_run_) {
    kWindowStreamLog.debug("dry-run: would play {} on screen {}", window_input_debug_text(input), unsigned{monitor} + 1);
    return;
  }
  const auto monitors = monitor_list();
  if (monitor >= monitors.size()) return;
  const Rect& r = monitors[monitor].rect;
  play_input(ScreenBox{r.x, r.y, r.x + r.w, r.y + r.h}, false, 0, input);
}

Result<ScreenModes> WinStream::list_screen_modes(std::uint8_t monitor) const { return list_display_modes(monitor); }

Result<DisplayMode> WinStream::set_screen_mode(std::uint8_t monitor, const DisplayMode& mode) const {
  if (dry_run_) {
    kWindowStreamLog.info("dry-run: would set screen {} to {} x {}", unsigned{monitor} + 1, mode.width, mode.height);
    auto now = list_display_modes(monitor);
    if (!now) return fail(std::move(now).error());
    return now->current;
  }
  return set_display_mode(monitor, mode);
}

void WinStream::keep_screen_mode(std::uint8_t monitor) const {
  if (dry_run_) return;
  if (auto st = keep_display_mode(monitor); !st) {
    kWindowStreamLog.warn("screen {} keeps its mode only until the next restart: {}", unsigned{monitor} + 1, st.error());
  }
}

Result<std::unique_ptr<Capturer>> WinStream::make_desktop_thumbnail_capturer(std::uint32_t max_width,
                                                                            std::uint32_t max_height) const {
  return open_desktop_thumbnail_capture(std::max<std::uint32_t>(max_width, 2), std::max<std::uint32_t>(max_height, 2));
}

}  // namespace tndl::win

#include "tndl/win/windows/moves.hpp"

#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>

#include "tndl/proto/base/log.hpp"
#include "tndl/proto/os/thread.hpp"
#include "tndl/win/base/win_util.hpp"
#include "tndl/win/viewer/viewer_window.hpp"
#include "tndl/win/windows/portable/window_logic.hpp"
#include "tndl/win/windows/window_changes.hpp"
#include "tndl/win/windows/window_list.hpp"

namespace tndl::win {
namespace {

constexpr LogTarget kMovesLog{"tndl_win::moves"};
constexpr LogTarget kDragLog{"tndl_win::drag"};

using Clock = std::chrono::steady_clock;

// ----- The watcher ------------------------------------------------------------------------

// The engine's channel, set once by the first start.
struct MovesSink {
  std::once_flag once;
  std::optional<EventSender> events;
};

MovesSink& sink() {
  static MovesSink s;
  return s;
}

void send_move_event(PlatformEvent event) {
  auto& s = sink();
  if (s.events) (void)s.events->send(EngineEvent::Platform{std::move(event)});
}

// The window being moved; touched only by "tndl-moves" (the hooks and the timer run there).
struct Tracked {
  std::string title;
  HWND window = nullptr;
  UINT_PTR timer = 0;
  MoveThrottle throttle;
};

Tracked& tracked() {
  static Tracked t;
  return t;
}

HWND root_of(HWND h) {
  HWND root = GetAncestor(h, GA_ROOT);
  return root != nullptr ? root : h;
}

Rect frame_rect(HWND h) {
  const auto frame = visible_frame(h);
  return frame ? to_rect(*frame) : Rect{};
}

bool blank(const std::string& text) { return text.find_first_not_of(" \t\r\n\f\v") == std::string::npos; }

void report_now() {
  Tracked& t = tracked();
  t.throttle.reported(Clock::now());
  send_move_event(PlatformEvent::WindowMoving{t.title, handle_value(t.window), frame_rect(t.window)});
}

void CALLBACK on_timer(HWND, UINT, UINT_PTR id, DWORD) {
  KillTimer(nullptr, id);
  Tracked& t = tracked();
  t.timer = 0;
  if (t.throttle.timer_fired() && t.window != nullptr) report_now();
}

void CALLBACK on_move_size_event(HWINEVENTHOOK, DWORD event, HWND window, LONG object, LONG child, DWORD, DWORD) {
  if (window == nullptr) return;
  Tracked& t = tracked();
  switch (event) {
    case EVENT_SYSTEM_MOVESIZESTART: {
      HWND root = root_of(window);
      std::string title = window_title(root);
      if (blank(title)) return;
      wchar_t cls[64] = {};
      GetClassNameW(root, cls, 64);
      if (std::wstring_view(cls) == kViewerClass) return;
      // A timer of an earlier window runs out by itself and finds nothing pending.
      t.title = std::move(title);
      t.window = root;
      t.timer = 0;
      t.throttle.start();
      report_now();
      return;
    }
    case EVENT_OBJECT_LOCATIONCHANGE: {
      if (object != OBJID_WINDOW || child != CHILDID_SELF || window != t.window) return;
      switch (t.throttle.location_changed(Clock::now())) {
        case MoveThrottle::Step::Report:
          report_now();
          break;
        case MoveThrottle::Step::StartTimer:
          t.timer = SetTimer(nullptr, 0, 5, on_timer);
          break;
        case MoveThrottle::Step::Nothing:
          break;
      }
      return;
    }
    case EVENT_SYSTEM_MOVESIZEEND: {
      HWND root = root_of(window);
      if (t.window == nullptr || root != t.window) return;
      if (t.timer != 0) KillTimer(nullptr, t.timer);
      t.title.clear();
      t.window = nullptr;
      t.timer = 0;
      t.throttle.reset();
      send_move_event(PlatformEvent::WindowMoveEnded{frame_rect(root), handle_value(root)});
      return;
    }
    default:
      return;
  }
}

void moves_thread_main() {
  HWINEVENTHOOK moves = SetWinEventHook(EVENT_SYSTEM_MOVESIZESTART, EVENT_SYSTEM_MOVESIZEEND, nullptr,
                                        on_move_size_event, 0, 0, WINEVENT_OUTOFCONTEXT);
  HWINEVENTHOOK places = SetWinEventHook(EVENT_OBJECT_LOCATIONCHANGE, EVENT_OBJECT_LOCATIONCHANGE, nullptr,
                                         on_move_size_event, 0, 0, WINEVENT_OUTOFCONTEXT);
  if (moves == nullptr || places == nullptr) {
    kMovesLog.warn("window moves cannot be watched: windows will not span two PCs");
    if (moves != nullptr) UnhookWinEvent(moves);
    if (places != nullptr) UnhookWinEvent(places);
    return;
  }
  MSG msg;
  while (GetMessageW(&msg, nullptr, 0, 0) > 0) {
    TranslateMessage(&msg);
    DispatchMessageW(&msg);
  }
}

// ----- Keeping a moved window dragged ------------------------------------------------------

std::atomic<HWND> g_remembered{nullptr};

// Every hit test of one hold together: a hung or slow window cannot keep the engine's thread
// (and with it the hook's keep-alive and the links' pings) waiting for long.
constexpr auto kHoldBudget = std::chrono::milliseconds(400);
constexpr UINT kHitTimeoutMs = 150;

// Whether a press at the screen point lands on the window's caption; false when the window
// does not answer in time.
bool on_caption(HWND h, std::int32_t x, std::int32_t y, Clock::time_point deadline) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
  if (left <= 0) return false;
  const UINT timeout = static_cast<UINT>(std::min<long long>(left, kHitTimeoutMs));
  const LPARAM point = static_cast<LPARAM>((static_cast<std::uint32_t>(y) << 16) | (static_cast<std::uint32_t>(x) & 0xFFFF));
  DWORD_PTR answer = 0;
  if (SendMessageTimeoutW(h, WM_NCHITTEST, 0, point, SMTO_ABORTIFHUNG, timeout, &answer) == 0) return false;
  return static_cast<LRESULT>(answer) == HTCAPTION;
}

void drag_check(std::int32_t x, std::int32_t y) {
  std::this_thread::sleep_for(std::chrono::milliseconds(150));
  std::string title;
  if (HWND under = WindowFromPoint(POINT{x, y})) title = window_title(root_of(under));
  const bool down = (GetAsyncKeyState(VK_LBUTTON) & 0x8000) != 0;
  if (auto moving = window_in_move_loop()) {
    kDragLog.info("the drag goes on here: \"{}\" follows the mouse", moving->title);
  } else {
    kDragLog.warn("pressed at ({}, {}) on \"{}\", but no window follows the mouse (button down: {})", x, y, title,
                  down);
  }
}

}  // namespace

void spawn_moves_thread(EventSender events) {
  auto& s = sink();
  bool first = false;
  std::call_once(s.once, [&] {
    s.events = std::move(events);
    first = true;
  });
  if (!first) return;
  (void)spawn_detached_thread("tndl-moves", moves_thread_main);
}

std::optional<MovingWindow> window_in_move_loop() {
  GUITHREADINFO info{};
  info.cbSize = sizeof info;
  if (!GetGUIThreadInfo(0, &info) || (info.flags & GUI_INMOVESIZE) == 0 || info.hwndMoveSize == nullptr) {
    return std::nullopt;
  }
  HWND root = root_of(info.hwndMoveSize);
  if (blank(window_title(root))) return std::nullopt;
  const auto frame = visible_frame(root);
  POINT cursor{};
  if (!frame || !GetCursorPos(&cursor)) return std::nullopt;
  std::string title = window_title(root);
  if (title.empty()) return std::nullopt;  // the window was renamed meanwhile
  return MovingWindow{std::move(title), handle_value(root), cursor.x - frame->left, cursor.y - frame->top,
                      std::max<std::int32_t>(frame->right - frame->left, 0),
                      std::max<std::int32_t>(frame->bottom - frame->top, 0)};
}

void place_window_frame(std::uint64_t window, std::int32_t x, std::int32_t y) {
  HWND h = window_of(window);
  if (!IsWindow(h)) return;
  RECT outer{};
  if (!GetWindowRect(h, &outer)) return;
  const auto frame = visible_frame(h);
  if (!frame) return;
  SetWindowPos(h, nullptr, x - frame->left + outer.left, y - frame->top + outer.top, 0, 0,
               SWP_ASYNCWINDOWPOS | SWP_NOACTIVATE | SWP_NOZORDER | SWP_NOSIZE);
}

void wait_window_settled(std::uint64_t window, std::int32_t x, std::int32_t y) {
  HWND h = window_of(window);
  g_remembered.store(h);
  move_window_on_its_thread(window, x, y);
  place_window_frame(window, x, y);
  const auto start = Clock::now();
  std::optional<Clock::time_point> stable_since;
  while (Clock::now() - start < std::chrono::milliseconds(200)) {
    const auto frame = visible_frame(h);
    if (frame && frame->left == x && frame->top == y) {
      const auto now = Clock::now();
      if (!stable_since) stable_since = now;
      if (now - *stable_since >= std::chrono::milliseconds(20)) return;
    } else {
      stable_since.reset();
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(4));
  }
  kDragLog.debug("window {} did not settle at ({}, {}) in 200 ms", window_text(window), x, y);
}

std::uint64_t take_remembered_window() { return handle_value(g_remembered.exchange(nullptr)); }

void hold_window_by_title_bar(std::uint64_t window, std::int32_t x, std::int32_t y) {
  HWND h = window_of(window);
  if (!IsWindow(h)) return;
  const auto frame = visible_frame(h);
  if (!frame) return;
  const std::int32_t width = frame->right - frame->left;
  if (width <= 0) return;
  const auto deadline = Clock::now() + kHoldBudget;
  if (x >= frame->left && x < frame->right && on_caption(h, x, y, deadline)) return;
  const std::int32_t gx = x - frame->left;
  const std::int32_t gy0 = y - frame->top;
  for (const GrabPoint p : title_bar_candidates(width, gx, gy0)) {
    if (Clock::now() >= deadline) break;
    if (!on_caption(h, frame->left + p.ox, frame->top + p.dy, deadline)) continue;
    wait_window_settled(window, x - p.ox, y - p.dy);
    if (p.ox != gx || p.dy != gy0) {
      kDragLog.info("held by the title bar at ({}, {}) of the window instead of ({}, {})", p.ox, p.dy, gx, gy0);
    }
    return;
  }
}

void start_drag_check(std::int32_t x, std::int32_t y) {
  (void)spawn_detached_thread("tndl-drag-check", [x, y] { drag_check(x, y); });
}

}  // namespace tndl::win

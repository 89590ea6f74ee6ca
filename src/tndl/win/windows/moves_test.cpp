// The window-move watcher with real windows under Windows (Wine), driven with NotifyWinEvent
// where Wine's own move loop raises no events: the reports of a move, their thinning, the end
// of the move, and the windows that are never reported. The watcher starts once per process.
// TNDL_TEST_USES_DESKTOP: it makes windows that the watcher of another test would report.

#include <gtest/gtest.h>

#include <functional>

#include "tndl/proto/base/chan.hpp"
#include "tndl/win/base/win_util.hpp"
#include "tndl/win/testing/win_test_util.hpp"
#include "tndl/win/windows/moves.hpp"
#include "tndl/win/windows/window_changes.hpp"

namespace tndl::win {
namespace {

using namespace std::chrono_literals;
using testing::TestWindow;

RECT frame(HWND h) { return visible_frame(h).value_or(RECT{}); }

// ----- The window-move watcher ------------------------------------------------------------

// The watcher runs once per process; every test reads the same channel.
Receiver<EngineEvent>& move_events() {
  static auto channel = [] {
    auto [tx, rx] = unbounded_channel<EngineEvent>();
    spawn_moves_thread(tx);
    return std::make_pair(tx, std::move(rx));
  }();
  return channel.second;
}

std::vector<PlatformEvent> events_for(std::chrono::milliseconds wait) {
  std::vector<PlatformEvent> out;
  const auto deadline = std::chrono::steady_clock::now() + wait;
  for (;;) {
    std::optional<EngineEvent> e;
    if (move_events().recv_until(deadline, e) != RecvStatus::Value) break;
    if (auto* p = std::get_if<EngineEvent::Platform>(&*e)) out.push_back(p->event);
  }
  return out;
}

void notify(DWORD event, HWND h, LONG object = OBJID_WINDOW) { NotifyWinEvent(event, h, object, CHILDID_SELF); }

// The watcher takes the events in the order they were raised. The reports up to and including
// the first that `last` accepts, waiting for it as long as a busy machine may take; none when
// it never came. An event raised before one that is sure to be reported is known to have been
// taken once that report is here: what it would have reported came before.
std::optional<std::vector<PlatformEvent>> events_until(const std::function<bool(const PlatformEvent&)>& last) {
  std::vector<PlatformEvent> out;
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  for (;;) {
    std::optional<EngineEvent> e;
    if (move_events().recv_until(deadline, e) != RecvStatus::Value) return std::nullopt;
    if (auto* p = std::get_if<EngineEvent::Platform>(&*e)) {
      out.push_back(p->event);
      if (last(out.back())) return out;
    }
  }
}

bool ended(const PlatformEvent& e, std::uint64_t window) {
  const auto* end = std::get_if<PlatformEvent::WindowMoveEnded>(&e);
  return end != nullptr && end->window == window;
}
bool moving(const PlatformEvent& e, std::uint64_t window) {
  const auto* m = std::get_if<PlatformEvent::WindowMoving>(&e);
  return m != nullptr && m->window == window;
}

// Waits until the watcher reports the start of a move of `h` (its hooks may take a moment to
// be in place), and gives that first report.
std::optional<PlatformEvent::WindowMoving> start_move(HWND h) {
  (void)move_events();
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (std::chrono::steady_clock::now() < deadline) {
    notify(EVENT_SYSTEM_MOVESIZESTART, h);
    for (const auto& e : events_for(100ms)) {
      if (const auto* m = std::get_if<PlatformEvent::WindowMoving>(&e)) return *m;
    }
  }
  return std::nullopt;
}

TEST(MoveWatcher, AMoveOfATitledWindowIsReportedThinnedAndEndsWithItsLastFrame) {
  TestWindow w(L"TndlMoveA", L"Moving window");
  TestWindow marker(L"TndlMoveMarker", L"Marker");
  const auto id = handle_value(w.hwnd());
  const auto started = start_move(w.hwnd());
  ASSERT_TRUE(started) << "the watcher reported no move";
  EXPECT_EQ(started->title, "Moving window");
  EXPECT_EQ(started->window, id);
  EXPECT_EQ(started->rect, to_rect(frame(w.hwnd())));
  std::this_thread::sleep_for(10ms);
  for (int i = 1; i <= 3; ++i) {
    SetWindowPos(w.hwnd(), nullptr, 100 + 10 * i, 100, 0, 0, SWP_NOSIZE | SWP_NOZORDER | SWP_NOACTIVATE);
    notify(EVENT_OBJECT_LOCATIONCHANGE, w.hwnd());
  }
  // However the changes fell, a report shows where the window ended up; the end of the move
  // comes after every report of it.
  const Rect last_frame = to_rect(frame(w.hwnd()));
  const auto at_last_frame = events_until([&](const PlatformEvent& e) {
    return moving(e, id) && std::get<PlatformEvent::WindowMoving>(e).rect == last_frame;
  });
  ASSERT_TRUE(at_last_frame) << "no report of the last frame";
  notify(EVENT_SYSTEM_MOVESIZEEND, w.hwnd());
  auto rest = events_until([&](const PlatformEvent& e) { return ended(e, id); });
  ASSERT_TRUE(rest) << "no end of the move";
  std::vector<PlatformEvent> reports = *at_last_frame;
  reports.insert(reports.end(), rest->begin(), rest->end() - 1);
  for (const auto& e : reports) ASSERT_TRUE(moving(e, id));
  EXPECT_EQ(std::get<PlatformEvent::WindowMoving>(reports.back()).rect, last_frame);
  EXPECT_LE(reports.size(), 5u);
  const auto& end = std::get<PlatformEvent::WindowMoveEnded>(rest->back());
  EXPECT_EQ(end.rect, last_frame);

  // A child of the tracked window is not the window: nothing comes of it before the end.
  notify(EVENT_SYSTEM_MOVESIZESTART, w.hwnd());
  ASSERT_TRUE(events_until([&](const PlatformEvent& e) { return moving(e, id); }));
  HWND child = CreateWindowExW(0, L"STATIC", L"child", WS_CHILD | WS_VISIBLE, 0, 0, 10, 10, w.hwnd(), nullptr,
                               nullptr, nullptr);
  notify(EVENT_OBJECT_LOCATIONCHANGE, child);
  std::this_thread::sleep_for(100ms);  // room for a report it should not make
  notify(EVENT_SYSTEM_MOVESIZEEND, w.hwnd());
  auto child_moved = events_until([&](const PlatformEvent& e) { return ended(e, id); });
  ASSERT_TRUE(child_moved);
  EXPECT_EQ(child_moved->size(), 1u);

  // After the end nothing of that window is reported any more: the next report is another
  // window's.
  notify(EVENT_OBJECT_LOCATIONCHANGE, w.hwnd());
  std::this_thread::sleep_for(100ms);
  notify(EVENT_SYSTEM_MOVESIZESTART, marker.hwnd());
  const auto marker_id = handle_value(marker.hwnd());
  auto after_end = events_until([&](const PlatformEvent& e) { return moving(e, marker_id); });
  ASSERT_TRUE(after_end);
  EXPECT_EQ(after_end->size(), 1u);
  notify(EVENT_SYSTEM_MOVESIZEEND, marker.hwnd());
  EXPECT_TRUE(events_until([&](const PlatformEvent& e) { return ended(e, marker_id); }));
  DestroyWindow(child);
}

TEST(MoveWatcher, UntitledWindowsAndViewerWindowsAreNeverReported) {
  TestWindow ready(L"TndlMoveReady", L"Ready");
  const auto ready_id = handle_value(ready.hwnd());
  ASSERT_TRUE(start_move(ready.hwnd())) << "the watcher reported no move";
  notify(EVENT_SYSTEM_MOVESIZEEND, ready.hwnd());
  ASSERT_TRUE(events_until([&](const PlatformEvent& e) { return ended(e, ready_id); }));
  TestWindow blank(L"TndlMoveBlank", L"   ");
  TestWindow viewer(L"TNDL_Viewer", L"A viewer");
  for (HWND h : {blank.hwnd(), viewer.hwnd()}) {
    notify(EVENT_SYSTEM_MOVESIZESTART, h);
    notify(EVENT_OBJECT_LOCATIONCHANGE, h);
    notify(EVENT_SYSTEM_MOVESIZEEND, h);
  }
  // The next report is that of a titled window's move started after them.
  notify(EVENT_SYSTEM_MOVESIZESTART, ready.hwnd());
  auto got = events_until([&](const PlatformEvent& e) { return moving(e, ready_id); });
  ASSERT_TRUE(got);
  EXPECT_EQ(got->size(), 1u);
  notify(EVENT_SYSTEM_MOVESIZEEND, ready.hwnd());
  EXPECT_TRUE(events_until([&](const PlatformEvent& e) { return ended(e, ready_id); }));
}

}  // namespace
}  // namespace tndl::win

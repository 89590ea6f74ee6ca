// The window-move watcher with real windows under Windows (Wine), driven with NotifyWinEvent
// where Wine's own move loop raises no events: the reports of a move, their thinning, the end
// of the move, and the windows that are never reported. The watcher starts once per process.
// TNDL_TEST_USES_DESKTOP: it makes windows that the watcher of another test would report.

#include <gtest/gtest.h>

#include "tndl/proto/base/chan.hpp"
#include "tndl/win/system/win_util.hpp"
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
  const auto moving = events_for(300ms);
  ASSERT_FALSE(moving.empty());
  // However the changes fell, the last report shows where the window ended up.
  const auto* last = std::get_if<PlatformEvent::WindowMoving>(&moving.back());
  ASSERT_TRUE(last);
  EXPECT_EQ(last->rect, to_rect(frame(w.hwnd())));
  EXPECT_LE(moving.size(), 5u);

  // A child of the tracked window is not the window.
  HWND child = CreateWindowExW(0, L"STATIC", L"child", WS_CHILD | WS_VISIBLE, 0, 0, 10, 10, w.hwnd(), nullptr,
                               nullptr, nullptr);
  notify(EVENT_OBJECT_LOCATIONCHANGE, child);
  EXPECT_TRUE(events_for(100ms).empty());

  notify(EVENT_SYSTEM_MOVESIZEEND, w.hwnd());
  const auto ended = events_for(300ms);
  ASSERT_EQ(ended.size(), 1u);
  const auto* end = std::get_if<PlatformEvent::WindowMoveEnded>(&ended[0]);
  ASSERT_TRUE(end);
  EXPECT_EQ(end->window, id);
  EXPECT_EQ(end->rect, to_rect(frame(w.hwnd())));

  // After the end nothing of that window is reported any more.
  notify(EVENT_OBJECT_LOCATIONCHANGE, w.hwnd());
  EXPECT_TRUE(events_for(100ms).empty());
  DestroyWindow(child);
}

TEST(MoveWatcher, UntitledWindowsAndViewerWindowsAreNeverReported) {
  TestWindow ready(L"TndlMoveReady", L"Ready");
  ASSERT_TRUE(start_move(ready.hwnd())) << "the watcher reported no move";
  notify(EVENT_SYSTEM_MOVESIZEEND, ready.hwnd());
  (void)events_for(100ms);
  TestWindow blank(L"TndlMoveBlank", L"   ");
  TestWindow viewer(L"TNDL_Viewer", L"A viewer");
  for (HWND h : {blank.hwnd(), viewer.hwnd()}) {
    notify(EVENT_SYSTEM_MOVESIZESTART, h);
    notify(EVENT_OBJECT_LOCATIONCHANGE, h);
    notify(EVENT_SYSTEM_MOVESIZEEND, h);
  }
  EXPECT_TRUE(events_for(200ms).empty());
}

}  // namespace
}  // namespace tndl::win

// The Windows platform object under Windows (Wine): what a dry run says instead of acting,
// and real injection into a real window.
// TNDL_TEST_USES_DESKTOP: it moves the cursor and types.

#include <gtest/gtest.h>

#include "tndl/proto/testing/log_capture.hpp"
#include "tndl/win/input/portable/hook_logic.hpp"
#include "tndl/win/platform/platform.hpp"
#include "tndl/win/testing/win_test_util.hpp"

namespace tndl::win {
namespace {

using namespace std::chrono_literals;
using testing::LogCapture;
using testing::wait_until;

TEST(PlatformDryRunTest, EveryChangeOfThePcBecomesALine) {
  LogCapture log;
  WinPlatform p(true);
  const POINT start = testing::cursor();
  p.inject(InjectInput::Key{KeyEvent{0x1E, 0x41, false, false}});
  p.inject(InjectInput::Key{KeyEvent{0x4B, 0x25, true, true}});
  p.inject(InjectInput::MoveAbs{10, 20});
  p.inject(InjectInput::Button{MouseButton::Left, true});
  p.inject(InjectInput::Wheel{-120, false});
  p.inject(InjectInput::Text{"hi \"you\""});
  p.set_cursor_pos(30, 40);
  p.power(PowerAction::ShutDown);
  p.set_clipboard(ClipboardData::Text{"h\xC3\xA9llo"});
  p.set_clipboard(ClipboardData::Files{{"a", "b"}});
  p.lift_files(5, 6, {"a", "b", "c"}, DragReady::pending(), std::nullopt);
  p.recycle_files({"a"});
  p.keep_dragging(7, 8);
  const std::vector<std::string> info{
      "dry-run: would press key scan=0x1E vk=0x41",
      "dry-run: would release key scan=0x4B (E0) vk=0x25",
      "dry-run: would inject Button { button: Left, down: true }",
      "dry-run: would inject Wheel { delta: -120, horizontal: false }",
      "dry-run: would inject Text(\"hi \\\"you\\\"\")",
      "dry-run: would ShutDown this PC",
      "dry-run: would set the clipboard to 5 characters of text",
      "dry-run: would put 2 file(s) on the clipboard",
      "dry-run: would drag 3 file(s) from (5, 6)",
      "dry-run: would put 1 moved file(s) in the Recycle Bin",
      "dry-run: would press the left button at (7, 8) to keep dragging",
  };
  EXPECT_EQ(log.messages(Level::Info, "tndl_win"), info);
  const std::vector<std::string> debug{"dry-run: would move the mouse to (10, 20)",
                                       "dry-run: would put the cursor at (30, 40)"};
  EXPECT_EQ(log.messages(Level::Debug, "tndl_win"), debug);
  const POINT now = testing::cursor();
  EXPECT_EQ(now.x, start.x);  // nothing moved
  EXPECT_EQ(now.y, start.y);
}

TEST(PlatformTest, ALeftReleaseForgetsTheHeldDragButtonAndKeepDraggingThenPressesNothing) {
  LogCapture log;
  WinPlatform p(false);
  p.mark_drag_button_held();
  p.inject(InjectInput::Button{MouseButton::Right, false});
  EXPECT_TRUE(drag_button_held_flag().load());
  p.inject(InjectInput::Button{MouseButton::Left, false});
  EXPECT_FALSE(drag_button_held_flag().load());
  p.keep_dragging(100, 100);
  EXPECT_EQ(log.count(Level::Info, "the button was released before the window arrived: it stays where it is"), 1);
  EXPECT_EQ(GetAsyncKeyState(VK_LBUTTON) & 0x8000, 0);
}

TEST(PlatformTest, ForegroundIsUnchangedWhileNothingIsRemembered) {
  WinPlatform p(false);
  EXPECT_TRUE(p.foreground_unchanged());
  p.restore_foreground();  // nothing remembered: nothing happens
  EXPECT_TRUE(p.foreground_unchanged());
}

TEST(PlatformTest, ScreensAreThisPcsMonitorsPrimaryFirst) {
  WinPlatform p(false);
  const auto screens = p.screens();
  ASSERT_FALSE(screens.empty());
  EXPECT_EQ(screens[0], (Rect{0, 0, GetSystemMetrics(SM_CXSCREEN), GetSystemMetrics(SM_CYSCREEN)}));
  EXPECT_TRUE(p.can_be_main());
  // Read into a list that held something else: the same monitors, in the same order.
  std::vector<Rect> into(5, Rect{1, 2, 3, 4});
  p.read_screens(into);
  EXPECT_EQ(into, screens);
}

TEST(PlatformTest, InjectionMovesTheCursorAndTypesIntoTheFocusedWindow) {
  WinPlatform p(false);
  p.inject(InjectInput::MoveAbs{123, 234});
  EXPECT_TRUE(wait_until([] {
    const POINT c = testing::cursor();
    return c.x == 123 && c.y == 234;
  }));

  testing::TestWindow edit(L"EDIT", L"", 0, {200, 200, 700, 300}, false);
  SetForegroundWindow(edit.hwnd());
  ASSERT_TRUE(wait_until([&] { return GetForegroundWindow() == edit.hwnd(); }));
  auto text = [&] {
    wchar_t buffer[64] = {};
    GetWindowTextW(edit.hwnd(), buffer, 64);
    return std::wstring(buffer);
  };
  p.inject(InjectInput::Text{"h\xC3\xA9llo \xF0\x9F\x98\x80"});
  EXPECT_TRUE(wait_until([&] { return text() == L"h\u00E9llo \U0001F600"; })) << text().size();
  // (Keys by scan code are not tried here: Wine turns no scan code without a virtual key into
  // a key. Their records are checked by the input records' own tests.)
}

}  // namespace
}  // namespace tndl::win

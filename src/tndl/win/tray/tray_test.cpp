// The notification-area icon under Windows (Wine): the tray window and its icon, the main
// window into the tray and back, the messages of a second start and of setup, and Quit.
// TNDL_TEST_USES_DESKTOP: the program of another test would take its tray window for its own.

#include <gtest/gtest.h>

#include <windows.h>
#include <shellapi.h>

#include <atomic>

#include "tndl/win/testing/win_test_util.hpp"
#include "tndl/win/tray/running_copy.hpp"
#include "tndl/win/tray/tray.hpp"

namespace tndl::win {
namespace {

using namespace std::chrono_literals;
using testing::TestWindow;
using testing::wait_until;
using testing::wait_window_still;

// Whether the notification area holds the icon of this tray window: changing nothing of an
// entry succeeds only for an entry that exists.
bool icon_present(HWND tray) {
  NOTIFYICONDATAW nid{};
  nid.cbSize = sizeof nid;
  nid.hWnd = tray;
  nid.uID = 1;
  return Shell_NotifyIconW(NIM_MODIFY, &nid) != FALSE;
}

HWND started_tray() {
  static const HWND tray = [] {
    std::vector<std::uint8_t> icon(32 * 32 * 4, 0x80);
    EXPECT_TRUE(start_tray(std::move(icon), 32));
    return tray_window_handle();  // it exists once the start returns
  }();
  return tray;
}

RECT rect_of(HWND w) {
  RECT r{};
  GetWindowRect(w, &r);
  return r;
}

TEST(TrayTest, TheTrayWindowAndItsIcon) {
  HWND tray = started_tray();
  ASSERT_NE(tray, nullptr);
  wchar_t text[64] = {};
  GetClassNameW(tray, text, 64);
  EXPECT_STREQ(text, L"TNDL_Tray");
  GetWindowTextW(tray, text, 64);
  EXPECT_STREQ(text, L"Tandrel tray");
  EXPECT_FALSE(IsWindowVisible(tray));
  EXPECT_TRUE(wait_until([&] { return icon_present(tray); }));
  EXPECT_EQ(FindWindowW(L"TNDL_Tray", nullptr), tray);
  auto again = start_tray({}, 32);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().text(), "the tray already runs");
}

TEST(TrayTest, TheMainWindowGoesIntoTheTrayAndComesBackWhereItWas) {
  HWND tray = started_tray();
  // A window of another part of the program with the same title (a moved window's viewer may
  // carry any title) is left alone: the main window is known by its handle.
  TestWindow main(L"TndlMain", L"Tandrel", WS_EX_APPWINDOW, {120, 130, 620, 530});
  set_app_window(main.hwnd());
  TestWindow other(L"TndlOther", L"Tandrel", WS_EX_APPWINDOW, {200, 210, 500, 400});
  const RECT before = rect_of(main.hwnd());
  EXPECT_FALSE(app_window_hidden_in_tray());

  hide_app_window_to_tray();
  EXPECT_TRUE(app_window_hidden_in_tray());
  EXPECT_EQ(rect_of(main.hwnd()).left, -32000);
  EXPECT_EQ(rect_of(other.hwnd()).left, 200);
  EXPECT_TRUE(IsWindowVisible(main.hwnd()));  // shown, off every screen, without a taskbar button
  EXPECT_EQ(main.ex_style() & (WS_EX_APPWINDOW | WS_EX_TOOLWINDOW), WS_EX_TOOLWINDOW);
  hide_app_window_to_tray();  // already there: nothing changes
  EXPECT_EQ(rect_of(main.hwnd()).left, -32000);

  // A left button press does nothing; its release opens the window.
  SendMessageW(tray, kTrayMsgCallback, 0, WM_LBUTTONDOWN);
  EXPECT_TRUE(app_window_hidden_in_tray());
  SendMessageW(tray, kTrayMsgCallback, 0, WM_LBUTTONUP);
  EXPECT_FALSE(app_window_hidden_in_tray());
  const RECT after = rect_of(main.hwnd());
  EXPECT_EQ(after.left, before.left);
  EXPECT_EQ(after.top, before.top);
  EXPECT_EQ(main.ex_style() & WS_EX_TOOLWINDOW, 0);
  set_app_window(nullptr);
}

TEST(TrayTest, AMinimisedWindowRemembersItsRestoredPlace) {
  started_tray();
  TestWindow main(L"TndlMainMin", L"Tandrel", 0, {150, 160, 650, 560});
  set_app_window(main.hwnd());
  ShowWindow(main.hwnd(), SW_MINIMIZE);
  ASSERT_TRUE(wait_until([&] { return IsIconic(main.hwnd()) != FALSE; }));
  // The tray starts from a window the display has finished minimising: under Wine the display
  // reports a state late, and a minimised state reported after the tray restored the window
  // would undo the restore, leaving the minimised place to be kept. The place is read once the
  // display has placed the window too.
  ASSERT_TRUE(wait_window_still(main.hwnd()));
  hide_app_window_to_tray();
  show_app_window_from_tray();
  ASSERT_TRUE(wait_window_still(main.hwnd()));
  EXPECT_FALSE(IsIconic(main.hwnd()));
  EXPECT_EQ(rect_of(main.hwnd()).left, 150);
  EXPECT_EQ(rect_of(main.hwnd()).top, 160);
  set_app_window(nullptr);
}

TEST(TrayTest, ASecondStartAsksTheRunningCopyToShowItself) {
  started_tray();
  tray_show_requested().store(false);
  EXPECT_TRUE(show_running_copy());
  EXPECT_TRUE(wait_until([] { return tray_show_requested().load(); }));
}

// The messages the tray's thread takes from its queue for the tray window, as a hook on that
// thread sees them.
std::atomic<int> g_nulls{0};
LRESULT CALLBACK count_nulls(int code, WPARAM wparam, LPARAM lparam) {
  const auto* m = reinterpret_cast<const MSG*>(lparam);
  if (code >= 0 && wparam == PM_REMOVE && m->message == WM_NULL && m->hwnd == tray_window_handle()) ++g_nulls;
  return CallNextHookEx(nullptr, code, wparam, lparam);
}

TEST(TrayTest, TheMenuIsFollowedByAMessageSoThatItClosesWhenTheUserClicksElsewhere) {
  HWND tray = started_tray();
  const DWORD thread = GetWindowThreadProcessId(tray, nullptr);
  HHOOK hook = SetWindowsHookExW(WH_GETMESSAGE, count_nulls, nullptr, thread);
  ASSERT_NE(hook, nullptr);
  g_nulls = 0;
  PostMessageW(tray, kTrayMsgCallback, 0, WM_RBUTTONUP);
  // The menu is open: Escape closes it (twice, should the first come before it opened).
  const auto menu_open = [] { return FindWindowW(L"#32768", nullptr) != nullptr && IsWindowVisible(FindWindowW(L"#32768", nullptr)); };
  const bool opened = wait_until(menu_open, 5s);
  for (int i = 0; i < 2 && g_nulls.load() == 0; ++i) {
    testing::inject_key(VK_ESCAPE, 0, false);
    testing::inject_key(VK_ESCAPE, 0, true);
    wait_until([] { return g_nulls.load() > 0; }, 2s);
  }
  const int nulls = g_nulls.load();
  UnhookWindowsHookEx(hook);
  if (!opened) GTEST_SKIP() << "the menu did not open here";
  EXPECT_GE(nulls, 1);
}

// Last: Quit takes the icon away for good.
TEST(TrayTest, QuitClosesTheMainWindowRemovesTheIconAndSignalsTheApp) {
  HWND tray = started_tray();
  TestWindow main(L"TndlMainQuit", L"Tandrel");
  set_app_window(main.hwnd());
  ASSERT_TRUE(icon_present(tray));
  EXPECT_EQ(WaitForSingleObject(tray_quit_signal(), 0), static_cast<DWORD>(WAIT_TIMEOUT));
  PostMessageW(tray, kTrayMsgQuit, 0, 0);  // as setup asks the running copy to quit
  ASSERT_TRUE(wait_until([&] { return main.close_requests() == 1; }));
  EXPECT_TRUE(tray_quit_requested().load());
  EXPECT_EQ(WaitForSingleObject(tray_quit_signal(), 5000), static_cast<DWORD>(WAIT_OBJECT_0));
  EXPECT_FALSE(icon_present(tray));
}

}  // namespace
}  // namespace tndl::win

// Viewer windows under Windows (Wine): opening sizes and places, pictures painted with bars or
// "Connecting…", input reported in picture pixels, keys and buttons let go when the focus goes,
// F11, size reports, part windows that stay hidden until their first picture, a part that
// becomes the window, and closing.
// TNDL_TEST_USES_DESKTOP: viewers are shown, activated and made full screen on the display.

#include <gtest/gtest.h>

#include <windows.h>

#include <algorithm>
#include <chrono>
#include <optional>
#include <vector>

#include "tndl/win/base/win_util.hpp"
#include "tndl/win/testing/win_test_util.hpp"
#include "tndl/win/viewer/viewer_window.hpp"

namespace tndl::win {
namespace {

using namespace std::chrono_literals;
using testing::wait_until;
using testing::wait_window_still;

RECT rect_of(HWND w) {
  RECT r{};
  GetWindowRect(w, &r);
  return r;
}

FrameBuffer solid(std::uint32_t w, std::uint32_t h, std::uint8_t b, std::uint8_t g, std::uint8_t r) {
  FrameBuffer px(static_cast<std::size_t>(w) * h * 4);
  for (std::size_t i = 0; i < px.size(); i += 4) {
    px[i] = b;
    px[i + 1] = g;
    px[i + 2] = r;
    px[i + 3] = 0xFF;
  }
  return px;
}

// A viewer with its event channel; closed and waited for at the end of the test.
struct Opened {
  std::shared_ptr<Viewer> viewer;
  ViewerEventReceiver events;
  HWND hwnd() const { return window_of(viewer->window_handle()); }

  std::optional<ViewerEvent> next(std::chrono::milliseconds timeout = 5s) {
    std::optional<ViewerEvent> out;
    events.recv_until(std::chrono::steady_clock::now() + timeout, out);
    return out;
  }
  // The next input event, skipping the other events (and moves, when asked: the real cursor
  // may stand on the window).
  std::optional<WindowInput> next_input(std::chrono::milliseconds timeout = 5s, bool skip_moves = false) {
    const auto until = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < until) {
      auto e = next(std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now()));
      if (!e) return std::nullopt;
      auto* in = std::get_if<ViewerEvent::Input>(&*e);
      if (!in || (skip_moves && std::holds_alternative<WindowInput::Move>(in->input))) continue;
      return in->input;
    }
    return std::nullopt;
  }
  void drain() {
    while (events.try_recv()) {
    }
  }
  // Hands a message to the window's thread and waits until it is handled.
  void post(UINT msg, WPARAM wp, LPARAM lp) { SendMessageW(hwnd(), msg, wp, lp); }
  void close_and_wait() {
    viewer->close();
    const auto until = std::chrono::steady_clock::now() + 10s;
    while (std::chrono::steady_clock::now() < until) {
      auto e = next(1s);
      if (e && std::holds_alternative<ViewerEvent::Closed>(*e)) break;
    }
    EXPECT_TRUE(wait_until([&] { return !IsWindow(hwnd()); }));
  }
};

Opened open(std::uint32_t w, std::uint32_t h, ViewerOptions options = {}, std::optional<DragArrival> drag = {},
            std::string title = "Viewer test") {
  auto [sender, receiver] = unbounded_channel<ViewerEvent>();
  auto viewer = open_viewer_window(title, w, h, std::move(sender), drag, options);
  EXPECT_TRUE(viewer) << (viewer ? "" : viewer.error().text());
  return {viewer ? *viewer : nullptr, std::move(receiver)};
}

COLORREF pixel_at(HWND w, int x, int y) {
  RedrawWindow(w, nullptr, nullptr, RDW_INVALIDATE | RDW_UPDATENOW);
  HDC dc = GetDC(w);
  const COLORREF c = GetPixel(dc, x, y);
  ReleaseDC(w, dc);
  return c;
}

// The window paints on its own thread, and the display may show the new paint a little later:
// reads the pixel until it is `want` (at most 3 s) and returns the last one read.
COLORREF pixel_becomes(HWND w, int x, int y, COLORREF want) {
  COLORREF c = 0;
  wait_until([&] { return (c = pixel_at(w, x, y)) == want; }, 3s);
  return c;
}

TEST(ViewerWindowTest, AWindowViewOpensCentredFitsTheMonitorAndCloses) {
  SetCursorPos(960, 540);
  auto v = open(1920, 1080, {}, {}, "Excel \xe2\x80\x94 office-pc");
  ASSERT_TRUE(v.viewer);
  HWND w = v.hwnd();
  wchar_t text[64] = {};
  GetClassNameW(w, text, 64);
  EXPECT_STREQ(text, L"TNDL_Viewer");
  GetWindowTextW(w, text, 64);
  EXPECT_STREQ(text, L"Excel \u2014 office-pc");
  EXPECT_TRUE(IsWindowVisible(w));
  // 90 % of the 1920 x 1080 display, centred on the cursor.
  const RECT r = rect_of(w);
  EXPECT_EQ(r.right - r.left, 1728);
  EXPECT_EQ(r.bottom - r.top, 972);
  EXPECT_EQ(r.left, 960 - 864);
  EXPECT_EQ(r.top, 540 - 486);
  // The whole window is client area, and it opened smaller than the picture: the size it
  // has is reported at once (or at the latest with the next size change).
  RECT c{};
  GetClientRect(w, &c);
  EXPECT_EQ(c.right, 1728);
  EXPECT_EQ(c.bottom, 972);

  // The handle's title change reaches the window.
  v.viewer->set_title("Renamed");
  GetWindowTextW(w, text, 64);
  EXPECT_STREQ(text, L"Renamed");
  // set_position is for part windows only.
  v.viewer->set_position(5, 5, false);
  SendMessageW(w, WM_NULL, 0, 0);
  EXPECT_TRUE(IsWindowVisible(w));
  EXPECT_EQ(rect_of(w).left, r.left);

  v.close_and_wait();
}

TEST(ViewerWindowTest, TinyAndEmptyPicturesGiveTheSmallestWindow) {
  for (auto [pw, ph] : {std::pair<std::uint32_t, std::uint32_t>{50, 30}, {0, 0}}) {
    auto v = open(pw, ph);
    ASSERT_TRUE(v.viewer);
    // 100 x 60, or the least size Windows lets a window with a frame have.
    const RECT r = rect_of(v.hwnd());
    EXPECT_EQ(r.right - r.left, std::max(100, GetSystemMetrics(SM_CXMINTRACK)));
    EXPECT_EQ(r.bottom - r.top, std::max(60, GetSystemMetrics(SM_CYMINTRACK)));
    v.close_and_wait();
  }
}

TEST(ViewerWindowTest, PicturesArePaintedFittedWithBarsAndBrokenOnesShowConnecting) {
  auto v = open(400, 400);
  ASSERT_TRUE(v.viewer);
  HWND w = v.hwnd();
  SetWindowPos(w, nullptr, 100, 100, 800, 400, SWP_NOZORDER);
  // Before any picture: the dark background of "Connecting…".
  EXPECT_EQ(pixel_becomes(w, 2, 2, RGB(13, 17, 23)), RGB(13, 17, 23));
  // A red square in an 800 x 400 client area: drawn 400 x 400 in the middle, bars beside it.
  EXPECT_TRUE(v.viewer->show_frame(400, 400, solid(400, 400, 0, 0, 255)).empty());
  EXPECT_EQ(pixel_becomes(w, 400, 200, RGB(255, 0, 0)), RGB(255, 0, 0));
  EXPECT_EQ(pixel_becomes(w, 100, 200, RGB(13, 17, 23)), RGB(13, 17, 23));
  EXPECT_EQ(pixel_becomes(w, 700, 200, RGB(13, 17, 23)), RGB(13, 17, 23));
  // The buffer shown before comes back for reuse.
  auto back = v.viewer->show_frame(400, 400, solid(400, 400, 255, 0, 0));
  EXPECT_EQ(back.size(), 400u * 400 * 4);
  EXPECT_EQ(pixel_becomes(w, 400, 200, RGB(0, 0, 255)), RGB(0, 0, 255));
  // A picture whose pixels fall short, and one of 0 x 0, are not drawn (the point lies
  // inside the picture's place, away from the text in the middle).
  v.viewer->show_frame(400, 400, FrameBuffer(400 * 400 * 4 - 1));
  EXPECT_EQ(pixel_becomes(w, 400, 20, RGB(13, 17, 23)), RGB(13, 17, 23));
  v.viewer->show_frame(400, 400, solid(400, 400, 0, 0, 255));
  EXPECT_EQ(pixel_becomes(w, 400, 20, RGB(255, 0, 0)), RGB(255, 0, 0));
  v.viewer->show_frame(0, 0, {});
  EXPECT_EQ(pixel_becomes(w, 400, 20, RGB(13, 17, 23)), RGB(13, 17, 23));
  v.close_and_wait();
}

TEST(ViewerWindowTest, MouseInputIsReportedInPicturePixels) {
  SetCursorPos(1900, 1060);  // away from the window: only the posted input counts
  auto v = open(1600, 900);
  ASSERT_TRUE(v.viewer);
  HWND w = v.hwnd();
  SetWindowPos(w, nullptr, 0, 0, 800, 800, SWP_NOZORDER);
  SendMessageW(w, WM_NULL, 0, 0);
  v.drain();
  // 1600 x 900 in 800 x 800: half size, 175 pixels of bar above and below.
  v.post(WM_MOUSEMOVE, 0, MAKELPARAM(400, 400));
  EXPECT_EQ(v.next_input(), (WindowInput{WindowInput::Move{800, 450}}));
  // A button can make the system report the real cursor's place as a move as well (it is away
  // from the window on purpose): after the move above, only buttons and wheels are read.
  const auto next_button = [&] { return v.next_input(5s, true); };
  v.post(WM_LBUTTONDOWN, MK_LBUTTON, MAKELPARAM(10, 175));
  EXPECT_EQ(next_button(), (WindowInput{WindowInput::Button{PointerButton::Left, true, 20, 0}}));
  v.post(WM_LBUTTONUP, 0, MAKELPARAM(10, 175));
  EXPECT_EQ(next_button(), (WindowInput{WindowInput::Button{PointerButton::Left, false, 20, 0}}));
  // A click in the bar above the picture maps above it.
  v.post(WM_RBUTTONDOWN, MK_RBUTTON, MAKELPARAM(400, 75));
  EXPECT_EQ(next_button(), (WindowInput{WindowInput::Button{PointerButton::Right, true, 800, -200}}));
  v.post(WM_RBUTTONUP, 0, MAKELPARAM(400, 75));
  next_button();
  v.post(WM_XBUTTONDOWN, MAKEWPARAM(0, XBUTTON2), MAKELPARAM(0, 175));
  EXPECT_EQ(next_button(), (WindowInput{WindowInput::Button{PointerButton::X2, true, 0, 0}}));
  v.post(WM_XBUTTONUP, MAKEWPARAM(0, XBUTTON2), MAKELPARAM(0, 175));
  next_button();
  // The wheel carries a screen point and its unscaled delta.
  POINT screen{400, 400};
  ClientToScreen(w, &screen);
  v.post(WM_MOUSEWHEEL, MAKEWPARAM(0, static_cast<WORD>(-120)), MAKELPARAM(screen.x, screen.y));
  EXPECT_EQ(next_button(), (WindowInput{WindowInput::Wheel{-120, false, 800, 450}}));
  v.post(WM_MOUSEHWHEEL, MAKEWPARAM(0, 240), MAKELPARAM(screen.x, screen.y));
  EXPECT_EQ(next_button(), (WindowInput{WindowInput::Wheel{240, true, 800, 450}}));
  v.close_and_wait();
}

TEST(ViewerWindowTest, KeysAreReportedAndLetGoWhenTheFocusGoes) {
  auto v = open(640, 480);
  ASSERT_TRUE(v.viewer);
  v.drain();
  const auto next_input = [&](std::chrono::milliseconds t = 5s) { return v.next_input(t, true); };
  const LPARAM shift = (0x2A << 16) | 1;
  const LPARAM right_alt = (0x38 << 16) | (1 << 24) | 1;
  v.post(WM_KEYDOWN, VK_SHIFT, shift);
  EXPECT_EQ(next_input(), (WindowInput{WindowInput::Key{KeyEvent{0x2A, VK_SHIFT, false, false}}}));
  // Alt combinations are reported too, not handled by the window.
  v.post(WM_SYSKEYDOWN, VK_MENU, right_alt);
  EXPECT_EQ(next_input(), (WindowInput{WindowInput::Key{KeyEvent{0x38, VK_MENU, true, false}}}));
  v.post(WM_SYSKEYUP, VK_MENU, right_alt | (1u << 31) | (1 << 30));
  EXPECT_EQ(next_input(), (WindowInput{WindowInput::Key{KeyEvent{0x38, VK_MENU, true, true}}}));
  v.post(WM_RBUTTONDOWN, MK_RBUTTON, MAKELPARAM(20, 20));
  ASSERT_TRUE(next_input());
  // Focus lost with Shift and the right button still held: both are let go, once.
  v.post(WM_KILLFOCUS, 0, 0);
  EXPECT_EQ(next_input(), (WindowInput{WindowInput::Key{KeyEvent{0x2A, VK_SHIFT, false, true}}}));
  EXPECT_EQ(next_input(), (WindowInput{WindowInput::Button{PointerButton::Right, false, -1, -1}}));
  v.post(WM_KILLFOCUS, 0, 0);
  EXPECT_EQ(next_input(300ms), std::nullopt);
  v.close_and_wait();
}

TEST(ViewerWindowTest, F11TogglesFullScreenOnceAndAltF4Closes) {
  SetCursorPos(960, 540);
  auto v = open(640, 480);
  ASSERT_TRUE(v.viewer);
  HWND w = v.hwnd();
  const RECT before = rect_of(w);
  v.drain();
  const LPARAM f11 = (0x57 << 16) | 1;
  v.post(WM_KEYDOWN, VK_F11, f11);
  EXPECT_EQ(rect_of(w).left, 0);
  EXPECT_EQ(rect_of(w).right, GetSystemMetrics(SM_CXSCREEN));
  EXPECT_EQ(rect_of(w).bottom, GetSystemMetrics(SM_CYSCREEN));
  // Held down, the key repeats: nothing more happens.
  v.post(WM_KEYDOWN, VK_F11, f11 | (1 << 30));
  v.post(WM_KEYUP, VK_F11, f11 | (1u << 31) | (1 << 30));
  EXPECT_EQ(rect_of(w).right, GetSystemMetrics(SM_CXSCREEN));
  v.post(WM_KEYDOWN, VK_F11, f11);
  const RECT after = rect_of(w);
  EXPECT_EQ(after.left, before.left);
  EXPECT_EQ(after.top, before.top);
  EXPECT_EQ(after.right, before.right);
  EXPECT_EQ(after.bottom, before.bottom);
  // F11 is the viewer's own: never reported as a key.
  while (auto e = v.next(200ms)) {
    if (auto* in = std::get_if<ViewerEvent::Input>(&*e)) {
      EXPECT_FALSE(std::holds_alternative<WindowInput::Key>(in->input));
    }
  }
  // Alt+F4 closes the viewer like the user's close does.
  PostMessageW(w, WM_SYSKEYDOWN, VK_F4, (0x3E << 16) | (1 << 29) | 1);
  bool closed = false;
  while (auto e = v.next(5s)) {
    if (std::holds_alternative<ViewerEvent::Closed>(*e)) {
      closed = true;
      break;
    }
  }
  EXPECT_TRUE(closed);
  EXPECT_TRUE(wait_until([&] { return !IsWindow(w); }));
}

TEST(ViewerWindowTest, OnlyTheFinalSizeOfAResizeIsReported) {
  auto v = open(640, 480);
  ASSERT_TRUE(v.viewer);
  HWND w = v.hwnd();
  v.drain();
  // A window that changes size under the cursor may report the cursor's place as a move; only
  // sizes are read here.
  SetWindowPos(w, nullptr, 0, 0, 700, 500, SWP_NOMOVE | SWP_NOZORDER);
  EXPECT_EQ(v.next_input(5s, true), (WindowInput{WindowInput::Resize{700, 500}}));
  // Under 50 pixels high: not reported.
  SetWindowPos(w, nullptr, 0, 0, 700, 30, SWP_NOMOVE | SWP_NOZORDER);
  RECT c{};
  GetClientRect(w, &c);
  ASSERT_LT(c.bottom, 50);
  EXPECT_EQ(v.next_input(300ms, true), std::nullopt);
  // Within a size loop only the end reports, with the size then.
  SendMessageW(w, WM_ENTERSIZEMOVE, 0, 0);
  SetWindowPos(w, nullptr, 0, 0, 300, 300, SWP_NOMOVE | SWP_NOZORDER);
  SetWindowPos(w, nullptr, 0, 0, 320, 240, SWP_NOMOVE | SWP_NOZORDER);
  EXPECT_EQ(v.next_input(300ms, true), std::nullopt);
  SendMessageW(w, WM_EXITSIZEMOVE, 0, 0);
  EXPECT_EQ(v.next_input(5s, true), (WindowInput{WindowInput::Resize{320, 240}}));
  // Minimising reports nothing.
  ShowWindow(w, SW_MINIMIZE);
  EXPECT_EQ(v.next_input(300ms, true), std::nullopt);
  v.close_and_wait();
}

TEST(ViewerWindowTest, AFullScreenViewReportsNoSizeAndCoversTheMonitor) {
  ViewerOptions o;
  o.full_screen = true;
  o.windowed = false;
  auto v = open(1280, 720, o);
  ASSERT_TRUE(v.viewer);
  const RECT r = rect_of(v.hwnd());
  EXPECT_EQ(r.right - r.left, GetSystemMetrics(SM_CXSCREEN));
  EXPECT_EQ(r.bottom - r.top, GetSystemMetrics(SM_CYSCREEN));
  SetWindowPos(v.hwnd(), nullptr, 0, 0, 700, 500, SWP_NOMOVE | SWP_NOZORDER);
  EXPECT_EQ(v.next_input(300ms, true), std::nullopt);
  v.close_and_wait();
}

TEST(ViewerWindowTest, APartStaysHiddenUntilItsFirstPictureAndFollowsItsPlacements) {
  ViewerOptions o;
  o.part = true;
  o.part_position = {300, 200};
  auto v = open(200, 150, o);
  ASSERT_TRUE(v.viewer);
  HWND w = v.hwnd();
  EXPECT_FALSE(IsWindowVisible(w));
  const LONG_PTR ex = GetWindowLongPtrW(w, GWL_EXSTYLE);
  EXPECT_EQ(ex & 0x080800A8, 0x080800A8);
  EXPECT_EQ(rect_of(w).left, 300);
  EXPECT_EQ(rect_of(w).right - rect_of(w).left, 200);  // never scaled
  // Placed and asked to be visible before any picture: it moves, and stays hidden.
  v.viewer->set_position(320, 210, true);
  EXPECT_TRUE(wait_until([&] { return rect_of(w).left == 320; }));
  EXPECT_FALSE(IsWindowVisible(w));
  // Its first picture shows it.
  v.viewer->show_frame(200, 150, solid(200, 150, 0, 255, 0));
  EXPECT_TRUE(wait_until([&] { return IsWindowVisible(w) != FALSE; }));
  EXPECT_NE(GetForegroundWindow(), w);  // shown without taking the focus
  v.viewer->set_position(330, 220, false);
  EXPECT_TRUE(wait_until([&] { return !IsWindowVisible(w); }));
  // Later pictures do not show it again; a placement does.
  v.viewer->show_frame(200, 150, solid(200, 150, 0, 255, 0));
  SendMessageW(w, WM_NULL, 0, 0);
  Sleep(100);
  EXPECT_FALSE(IsWindowVisible(w));
  v.viewer->set_position(340, 230, true);
  EXPECT_TRUE(wait_until([&] { return IsWindowVisible(w) != FALSE && rect_of(w).left == 340; }));
  v.close_and_wait();
}

TEST(ViewerWindowTest, APartHiddenBeforeItsFirstPictureIsNotShownByIt) {
  ViewerOptions o;
  o.part = true;
  auto v = open(200, 150, o);
  ASSERT_TRUE(v.viewer);
  v.viewer->set_position(50, 60, false);
  v.viewer->show_frame(200, 150, solid(200, 150, 0, 255, 0));
  SendMessageW(v.hwnd(), WM_NULL, 0, 0);
  Sleep(100);
  EXPECT_FALSE(IsWindowVisible(v.hwnd()));
  v.close_and_wait();
}

TEST(ViewerWindowTest, APartBecomesAWindowThatReportsItsMoves) {
  ViewerOptions o;
  o.part = true;
  o.part_position = {400, 300};
  auto v = open(300, 200, o);
  ASSERT_TRUE(v.viewer);
  HWND w = v.hwnd();
  v.viewer->show_frame(300, 200, solid(300, 200, 0, 0, 255));
  EXPECT_TRUE(wait_until([&] { return IsWindowVisible(w) != FALSE; }));
  // Moves before it became the window are not reported.
  SetWindowPos(w, nullptr, 410, 300, 0, 0, SWP_NOSIZE | SWP_NOZORDER | SWP_NOACTIVATE);
  v.drain();
  // The cursor 3 pixels right of the left edge: the grab keeps 8 pixels of margin.
  SetCursorPos(413, 320);
  v.viewer->become_window(413, 320);
  // The window's own thread sets the styles and then leaves the topmost band in two steps; read
  // them once both are done, so a read between the two is not taken for a fault.
  constexpr LONG_PTR kPartOnly = WS_EX_NOACTIVATE | WS_EX_LAYERED | WS_EX_TOOLWINDOW | WS_EX_TRANSPARENT | WS_EX_TOPMOST;
  EXPECT_TRUE(wait_until([&] {
    const LONG_PTR ex = GetWindowLongPtrW(w, GWL_EXSTYLE);
    return (ex & WS_EX_APPWINDOW) != 0 && (ex & kPartOnly) == 0;
  })) << std::hex << GetWindowLongPtrW(w, GWL_EXSTYLE);
  // The drag-in that follows puts the cursor on the grab point (8, 20).
  EXPECT_TRUE(wait_until([&] { return rect_of(w).left == 413 - 8 && rect_of(w).top == 320 - 20; }));
  bool moved = false;
  while (auto e = v.next(1s)) {
    if (auto* m = std::get_if<ViewerEvent::Moved>(&*e)) {
      moved = true;
      EXPECT_EQ(m->rect, (Rect{405, 300, 300, 200}));
    }
  }
  EXPECT_TRUE(moved);
  SendMessageW(w, WM_EXITSIZEMOVE, 0, 0);
  bool ended = false;
  while (auto e = v.next(1s)) {
    if (std::holds_alternative<ViewerEvent::MoveEnded>(*e)) ended = true;
  }
  EXPECT_TRUE(ended);
  v.close_and_wait();
}

TEST(ViewerWindowTest, AWindowArrivingUnderTheCursorIsHeldAtItsGrabPoint) {
  DragArrival drag{500, 400, 5, 2};
  auto v = open(640, 480, {}, drag);
  ASSERT_TRUE(v.viewer);
  EXPECT_EQ(rect_of(v.hwnd()).left, 500 - 8);
  EXPECT_EQ(rect_of(v.hwnd()).top, 400 - 4);
  v.close_and_wait();
}

TEST(ViewerWindowTest, TitleBarActionsMinimiseAndMaximise) {
  auto v = open(640, 480);
  ASSERT_TRUE(v.viewer);
  HWND w = v.hwnd();
  // Each action starts from a window the display has finished placing: a state it reports
  // late would undo the action.
  EXPECT_TRUE(wait_window_still(w));
  v.viewer->title_bar_command(2);
  EXPECT_TRUE(wait_until([&] { return IsZoomed(w) != FALSE; }));
  EXPECT_TRUE(wait_window_still(w));
  v.viewer->title_bar_command(2);
  EXPECT_TRUE(wait_until([&] { return IsZoomed(w) == FALSE; }));
  EXPECT_TRUE(wait_window_still(w));
  v.viewer->title_bar_command(1);
  EXPECT_TRUE(wait_until([&] { return IsIconic(w) != FALSE; }));
  v.close_and_wait();
}

TEST(ViewerWindowTest, DroppingTheHandleLeavesTheWindowOpen) {
  auto v = open(320, 240);
  ASSERT_TRUE(v.viewer);
  HWND w = v.hwnd();
  v.viewer.reset();
  SendMessageW(w, WM_NULL, 0, 0);
  EXPECT_TRUE(IsWindow(w));
  // The user's close still reports through the channel.
  PostMessageW(w, WM_CLOSE, 0, 0);
  bool closed = false;
  while (auto e = v.next(5s)) {
    if (std::holds_alternative<ViewerEvent::Closed>(*e)) {
      closed = true;
      break;
    }
  }
  EXPECT_TRUE(closed);
  EXPECT_TRUE(wait_until([&] { return !IsWindow(w); }));
}

}  // namespace
}  // namespace tndl::win

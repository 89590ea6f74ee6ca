// Capture of real windows and of the desktop under Windows (Wine): PrintWindow pictures of a
// window cut to its frame, with the popups its program shows over it drawn in (and only those
// the window owns), pictures that come only when something changed, the desktop thumbnail,
// the cursor drawn into a picture, and the fallbacks where the system offers no duplication,
// no capture sessions and no hardware encoder.
// TNDL_TEST_USES_DESKTOP: makes windows that stand over each other and moves the cursor.

#include <gtest/gtest.h>

#include <windows.h>

#include <chrono>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <thread>

#include "tndl/proto/testing/log_capture.hpp"
#include "tndl/proto/testing/scratch_dir.hpp"
#include "tndl/win/base/win_util.hpp"
#include "tndl/win/capture/capture.hpp"
#include "tndl/win/capture/portable/picture_ops.hpp"
#include "tndl/win/testing/win_test_util.hpp"
#include "tndl/win/windows/hide.hpp"
#include "tndl/win/windows/monitors.hpp"

namespace tndl::win {
namespace {

using namespace std::chrono_literals;

// A window of one colour on a thread of its own that pumps its messages, as a program's
// window is; its colour can change, and it repaints when printed.
class ColourWindow {
 public:
  ColourWindow(RECT place, COLORREF colour, HWND owner = nullptr, DWORD ex_style = 0, const wchar_t* title = L"colour") {
    std::promise<HWND> made;
    auto ready = made.get_future();
    thread_ = std::thread([&, place, colour, owner, ex_style] {
      static const ATOM atom = [] {
        WNDCLASSW wc{};
        wc.lpfnWndProc = proc;
        wc.hInstance = GetModuleHandleW(nullptr);
        wc.lpszClassName = L"TndlCaptureColour";
        wc.hCursor = LoadCursorW(nullptr, IDC_ARROW);
        return RegisterClassW(&wc);
      }();
      (void)atom;
      HWND h = CreateWindowExW(ex_style, L"TndlCaptureColour", title, WS_POPUP, place.left, place.top,
                               place.right - place.left, place.bottom - place.top, owner, nullptr,
                               GetModuleHandleW(nullptr), nullptr);
      set(h, colour);
      ShowWindow(h, SW_SHOWNOACTIVATE);
      UpdateWindow(h);
      made.set_value(h);
      MSG m;
      while (GetMessageW(&m, nullptr, 0, 0) > 0) {
        if (m.message == kDestroy) {
          DestroyWindow(h);
          break;
        }
        DispatchMessageW(&m);
      }
    });
    hwnd_ = ready.get();
  }
  ~ColourWindow() { destroy(); }
  ColourWindow(const ColourWindow&) = delete;
  ColourWindow& operator=(const ColourWindow&) = delete;

  HWND hwnd() const { return hwnd_; }
  void set_colour(COLORREF c) {
    set(hwnd_, c);
    InvalidateRect(hwnd_, nullptr, TRUE);
  }
  void destroy() {
    if (!thread_.joinable()) return;
    PostThreadMessageW(GetWindowThreadProcessId(hwnd_, nullptr), kDestroy, 0, 0);
    thread_.join();
  }

 private:
  static constexpr UINT kDestroy = WM_APP + 1;
  static std::mutex& mu() {
    static std::mutex m;
    return m;
  }
  static std::map<HWND, COLORREF>& colours() {
    static std::map<HWND, COLORREF> map;
    return map;
  }
  static void set(HWND h, COLORREF c) {
    std::lock_guard lock(mu());
    colours()[h] = c;
  }
  static void fill(HWND hwnd, HDC dc) {
    COLORREF c;
    {
      std::lock_guard lock(mu());
      c = colours()[hwnd];
    }
    RECT r;
    GetClientRect(hwnd, &r);
    HBRUSH b = CreateSolidBrush(c);
    FillRect(dc, &r, b);
    DeleteObject(b);
  }
  static LRESULT CALLBACK proc(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp) {
    switch (msg) {
      case WM_ERASEBKGND:
      case WM_PRINTCLIENT:
        fill(hwnd, reinterpret_cast<HDC>(wp));
        return 1;
      case WM_PAINT: {
        PAINTSTRUCT ps;
        HDC dc = BeginPaint(hwnd, &ps);
        fill(hwnd, dc);
        EndPaint(hwnd, &ps);
        return 0;
      }
      default:
        return DefWindowProcW(hwnd, msg, wp, lp);
    }
  }
  HWND hwnd_ = nullptr;
  std::thread thread_;
};

// The BGRA pixel at (x, y) as a COLORREF, and its alpha.
COLORREF colour_at(const Picture& p, std::uint32_t x, std::uint32_t y) {
  const std::uint8_t* q = &p.bgra[(std::size_t{y} * p.width + x) * 4];
  return RGB(q[2], q[1], q[0]);
}
std::uint8_t alpha_at(const Picture& p, std::uint32_t x, std::uint32_t y) {
  return p.bgra[(std::size_t{y} * p.width + x) * 4 + 3];
}

std::unique_ptr<Capturer> print_capturer(HWND window) {
  auto c = capture_window_picture(window, true);
  EXPECT_TRUE(c) << (c ? "" : c.error().text());
  return c ? std::move(*c) : nullptr;
}

std::optional<Picture> frame(Capturer& c, std::chrono::milliseconds timeout = 300ms) {
  auto f = c.next_frame(timeout);
  EXPECT_TRUE(f) << (f ? "" : f.error().text());
  return f ? std::move(*f) : std::nullopt;
}

struct WindowCaptureTest : ::testing::Test {
  testing::ScratchDir dir;
  void SetUp() override { start_hide(dir / "hidden-windows.txt"); }
  void TearDown() override { show_moved_windows(); }
};

TEST_F(WindowCaptureTest, PrintsTheWindowAgainOnlyWhenItChanged) {
  testing::LogCapture log;
  ColourWindow w({200, 150, 520, 390}, RGB(200, 30, 40), nullptr, 0, L"Ledger \u00e9");
  auto c = print_capturer(w.hwnd());
  ASSERT_TRUE(c);
  EXPECT_TRUE(log.contains(Level::Info, "capture: PrintWindow (no yellow frame on this Windows)"));
  EXPECT_EQ(c->title(), "Ledger \xC3\xA9");
  print_capturer(w.hwnd()).reset();  // dropped before its first picture
  EXPECT_EQ(log.count(Level::Info, "capture: 0 pictures from Windows in 0 s (0.0/s), 0.0 ms to copy, 0.0 ms for popups"), 1);

  auto first = frame(*c);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->width, 320u);
  EXPECT_EQ(first->height, 240u);
  ASSERT_TRUE(first->complete());
  EXPECT_EQ(colour_at(*first, 0, 0), RGB(200, 30, 40));
  EXPECT_EQ(colour_at(*first, 319, 239), RGB(200, 30, 40));
  EXPECT_EQ(alpha_at(*first, 160, 120), 255);

  // A still window without popups: nothing until the timeout.
  EXPECT_FALSE(frame(*c, 150ms));

  w.set_colour(RGB(10, 220, 90));
  auto changed = frame(*c);
  ASSERT_TRUE(changed);
  EXPECT_EQ(colour_at(*changed, 100, 100), RGB(10, 220, 90));

  // Closed: the next call ends the capture.
  w.destroy();
  auto gone = c->next_frame(50ms);
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().text(), "the window was closed");
  c.reset();
  EXPECT_TRUE(log.contains(Level::Info, "capture: 2 pictures from Windows in "));
}

TEST_F(WindowCaptureTest, AWindowThatIsGoneCannotBeCaptured) {
  HWND gone;
  {
    ColourWindow w({0, 0, 50, 50}, RGB(1, 2, 3));
    gone = w.hwnd();
  }
  for (bool no_border : {true, false}) {
    auto c = capture_window_picture(gone, no_border);
    ASSERT_FALSE(c);
    EXPECT_EQ(c.error().text(), "that window does not exist any more");
  }
}

// Popups are drawn where they stand over the window, topmost last; a menu of the program's
// other window is neither drawn nor hidden with the captured window.
TEST_F(WindowCaptureTest, PopupsOwnedByTheWindowAreDrawnAndHiddenWithIt) {
  ColourWindow w({100, 100, 400, 300}, RGB(200, 200, 200));
  ColourWindow other({450, 100, 700, 300}, RGB(50, 50, 50));
  auto c = print_capturer(w.hwnd());
  ASSERT_TRUE(c);
  auto plain = frame(*c);
  ASSERT_TRUE(plain);

  ColourWindow menu({150, 150, 250, 250}, RGB(0, 0, 250), w.hwnd(), WS_EX_TOOLWINDOW);
  ColourWindow submenu({230, 160, 300, 200}, RGB(250, 0, 0), menu.hwnd(), WS_EX_TOPMOST);
  ColourWindow foreign_menu({300, 120, 380, 180}, RGB(0, 250, 0), other.hwnd(), WS_EX_TOOLWINDOW);
  ColourWindow sliver({120, 260, 123, 290}, RGB(250, 250, 0), w.hwnd());  // 3 pixels wide

  auto drawn = frame(*c);  // the window did not change: the popups alone make a picture
  ASSERT_TRUE(drawn);
  EXPECT_EQ(colour_at(*drawn, 60, 60), RGB(0, 0, 250));     // the menu
  EXPECT_EQ(colour_at(*drawn, 140, 70), RGB(250, 0, 0));    // the submenu over it
  EXPECT_EQ(colour_at(*drawn, 120, 90), RGB(0, 0, 250));    // the menu beside the submenu
  EXPECT_EQ(colour_at(*drawn, 250, 50), RGB(200, 200, 200));  // not the other window's menu
  EXPECT_EQ(colour_at(*drawn, 21, 170), RGB(200, 200, 200));  // not the sliver
  EXPECT_EQ(colour_at(*drawn, 10, 10), RGB(200, 200, 200));

  // The window moves to another PC: its popups go with it, the other window's menu stays.
  ASSERT_TRUE(set_window_alpha_on_its_thread(handle_value(w.hwnd()), handle_value(w.hwnd())));
  auto hidden = frame(*c);
  ASSERT_TRUE(hidden);
  EXPECT_EQ(colour_at(*hidden, 60, 60), RGB(0, 0, 250));  // still drawn into the pictures sent there
  EXPECT_TRUE(is_hidden_window(handle_value(menu.hwnd())));
  EXPECT_TRUE(is_hidden_window(handle_value(submenu.hwnd())));
  EXPECT_FALSE(is_hidden_window(handle_value(foreign_menu.hwnd())));
  unhide_windows_of(handle_value(w.hwnd()));

  // The popups close: one more picture without them, then nothing.
  submenu.destroy();
  menu.destroy();
  auto after = frame(*c);
  ASSERT_TRUE(after);
  EXPECT_EQ(colour_at(*after, 60, 60), RGB(200, 200, 200));
  EXPECT_FALSE(frame(*c, 100ms));
}

// A popup's picture is kept for a while; a popup that moved is printed again at once, one that
// stayed is printed again once its picture is old.
TEST_F(WindowCaptureTest, PopupPicturesAreTakenAgainWhenMovedOrOld) {
  ColourWindow w({100, 100, 400, 300}, RGB(200, 200, 200));
  ColourWindow menu({150, 150, 250, 250}, RGB(0, 0, 250), w.hwnd(), WS_EX_TOOLWINDOW);
  auto c = print_capturer(w.hwnd());
  ASSERT_TRUE(c);
  auto first = frame(*c);
  ASSERT_TRUE(first);
  EXPECT_EQ(colour_at(*first, 60, 60), RGB(0, 0, 250));

  menu.set_colour(RGB(250, 0, 250));
  SetWindowPos(menu.hwnd(), nullptr, 151, 150, 0, 0, SWP_NOSIZE | SWP_NOZORDER | SWP_NOACTIVATE);
  auto moved = frame(*c);
  ASSERT_TRUE(moved);
  EXPECT_EQ(colour_at(*moved, 51, 60), RGB(250, 0, 250));
  EXPECT_EQ(colour_at(*moved, 50, 60), RGB(200, 200, 200));  // the column it left

  menu.set_colour(RGB(0, 250, 250));
  std::this_thread::sleep_for(200ms);  // older than the kept picture may be
  auto old = frame(*c);
  ASSERT_TRUE(old);
  EXPECT_EQ(colour_at(*old, 60, 60), RGB(0, 250, 250));
}

TEST(DesktopThumbnailTest, TheWholeDesktopScaledToFitWithEvenSides) {
  const auto monitors = monitor_rects();
  ASSERT_FALSE(monitors.empty());
  const DesktopBox box = desktop_box(monitors);
  struct Case {
    std::uint32_t mw, mh;
  };
  for (const Case c : {Case{640, 360}, Case{0, 1}, Case{100000, 100000}}) {
    auto t = open_desktop_thumbnail_capture(c.mw, c.mh);
    ASSERT_TRUE(t);
    EXPECT_EQ((*t)->title(), "");
    auto f = (*t)->next_frame(0ms);
    ASSERT_TRUE(f);
    ASSERT_TRUE(*f);
    const PictureSize want = thumbnail_size(box.width, box.height, std::max(c.mw, 2u), std::max(c.mh, 2u));
    EXPECT_EQ((*f)->width, want.width);
    EXPECT_EQ((*f)->height, want.height);
    EXPECT_TRUE((*f)->complete());
  }
}

TEST(DesktopThumbnailTest, ShowsWhatIsOnTheScreenAndKeepsItsSpacing) {
  ColourWindow w({40, 40, 240, 200}, RGB(30, 160, 220));
  SetCursorPos(600, 500);  // away from the window
  // The display may show the window's paint a little after it was made.
  EXPECT_TRUE(testing::wait_until(
      [] {
        HDC screen = GetDC(nullptr);
        const COLORREF c = GetPixel(screen, 140, 120);
        ReleaseDC(nullptr, screen);
        return c == RGB(30, 160, 220);
      },
      std::chrono::seconds(3)));
  auto t = open_desktop_thumbnail_capture(100000, 100000);  // full size
  ASSERT_TRUE(t);
  const DesktopBox box = desktop_box(monitor_rects());
  const auto asked = std::chrono::steady_clock::now();
  auto f = (*t)->next_frame(200ms);
  ASSERT_TRUE(f && *f);
  const auto x = static_cast<std::uint32_t>(140 - box.x);
  const auto y = static_cast<std::uint32_t>(120 - box.y);
  EXPECT_EQ(colour_at(**f, x, y), RGB(30, 160, 220));
  EXPECT_EQ(alpha_at(**f, x, y), 255);

  // Every call answers, but a capture begins no sooner than the interval after the one before
  // began: counted from before the first call, however long that capture took.
  auto second = (*t)->next_frame(200ms);
  ASSERT_TRUE(second && *second);
  EXPECT_GE(std::chrono::steady_clock::now() - asked, 200ms);
}

TEST(CursorDrawingTest, TheCursorIsDrawnAtItsPlaceRelativeToTheOrigin) {
  HDC dc = CreateCompatibleDC(nullptr);
  ASSERT_TRUE(dc);
  BITMAPINFO bi{};
  bi.bmiHeader.biSize = sizeof(BITMAPINFOHEADER);
  bi.bmiHeader.biWidth = 200;
  bi.bmiHeader.biHeight = -200;
  bi.bmiHeader.biPlanes = 1;
  bi.bmiHeader.biBitCount = 32;
  bi.bmiHeader.biCompression = BI_RGB;
  void* bits = nullptr;
  HBITMAP dib = CreateDIBSection(dc, &bi, DIB_RGB_COLORS, &bits, nullptr, 0);
  ASSERT_TRUE(dib && bits);
  HGDIOBJ old = SelectObject(dc, dib);
  auto count_changed = [&] {
    GdiFlush();
    int n = 0;
    const auto* p = static_cast<const std::uint32_t*>(bits);
    for (int i = 0; i < 200 * 200; ++i) n += (p[i] & 0xFFFFFF) != 0x808080;
    return n;
  };
  auto clear = [&] {
    auto* p = static_cast<std::uint32_t*>(bits);
    for (int i = 0; i < 200 * 200; ++i) p[i] = 0x808080;
  };
  // This thread's window is in front and this thread sets the cursor, so the cursor shown is
  // one of this program (another program's cursor cannot be read here).
  HWND front = CreateWindowExW(0, L"STATIC", L"front", WS_POPUP | WS_VISIBLE, 250, 250, 100, 100, nullptr, nullptr,
                               GetModuleHandleW(nullptr), nullptr);
  SetForegroundWindow(front);
  SetCursor(LoadCursorW(nullptr, IDC_ARROW));
  SetCursorPos(300, 300);
  const bool shown = testing::wait_until(
      [] {
        CURSORINFO ci{};
        ci.cbSize = sizeof ci;
        ICONINFO ii{};
        if (!GetCursorInfo(&ci) || !(ci.flags & CURSOR_SHOWING) || ci.ptScreenPos.x != 300 || !GetIconInfo(ci.hCursor, &ii)) {
          return false;
        }
        if (ii.hbmMask) DeleteObject(ii.hbmMask);
        if (ii.hbmColor) DeleteObject(ii.hbmColor);
        return true;
      },
      3s);
  ASSERT_TRUE(shown) << "the cursor over this program's window cannot be read";

  clear();
  draw_cursor_into_picture(dc, 200, 200);  // the cursor at (100, 100) of the picture
  EXPECT_GT(count_changed(), 0);
  clear();
  draw_cursor_into_picture(dc, 1000, 1000);  // far away from this picture
  EXPECT_EQ(count_changed(), 0);
  SelectObject(dc, old);
  DeleteObject(dib);
  DeleteDC(dc);
  DestroyWindow(front);
}

// Wine has no Desktop Duplication, no capture sessions and no hardware encoder: the screen
// capturer tries duplication, then a session, and reports why; the encoder factory answers none.
TEST(CaptureFallbackTest, WithoutDuplicationAndSessionsTheErrorsAreReported) {
  testing::LogCapture log;
  auto none = open_screen_capture(monitor_rects().size());
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().text(), "no such screen");

  auto screen = open_screen_capture(0);
  if (screen) GTEST_SKIP() << "this system can capture screens";
  EXPECT_TRUE(log.contains(Level::Info, "capture: screen 1 with Windows.Graphics.Capture (no duplication: "));
  EXPECT_FALSE(screen.error().text().empty());

  // Without no_border a window is captured with a session even where the border stays: here
  // that fails with the system's reason instead of falling back to PrintWindow.
  ColourWindow w({0, 0, 100, 100}, RGB(1, 2, 3));
  auto window = capture_window_picture(w.hwnd(), false);
  ASSERT_FALSE(window);
  EXPECT_FALSE(window.error().text().empty());
  EXPECT_FALSE(log.contains(Level::Info, "capture: PrintWindow"));
}

TEST(HardwareEncoderTest, NoHardwareEncoderMeansNoneAndALogLine) {
  testing::LogCapture log;
  for (std::uint8_t fps : {30, 0}) {
    auto e = open_hardware_encoder(1920, 1080, fps, 8'000'000);
    if (e) GTEST_SKIP() << "this system has " << e->name();
  }
  // fps 0 opens (or fails) like any other rate, without a division by zero.
  const std::string line = "video: no hardware encoder for 1920 x 1080 (no hardware H.264 encoder on this PC): OpenH264 on the CPU";
  EXPECT_EQ(log.messages(Level::Info, "tndl_win::mfenc"), (std::vector<std::string>{line, line}));
}

}  // namespace
}  // namespace tndl::win

// The Windows stream platform with real windows under Windows (Wine): the window list, input
// played into a window, hiding, showing and placing a moved window, title-bar hit tests,
// display modes, the window-move watcher and holding a window that comes back by its caption.
// TNDL_TEST_USES_DESKTOP: it moves the cursor, clicks, types and makes windows.

#include <gtest/gtest.h>

#include <atomic>
#include <deque>
#include <future>
#include <mutex>

#include "tndl/proto/base/chan.hpp"
#include "tndl/proto/testing/log_capture.hpp"
#include "tndl/proto/testing/scratch_dir.hpp"
#include "tndl/win/base/win_util.hpp"
#include "tndl/win/platform/wstream.hpp"
#include "tndl/win/testing/win_test_util.hpp"
#include "tndl/win/windows/hide.hpp"
#include "tndl/win/windows/monitors.hpp"
#include "tndl/win/windows/moves.hpp"
#include "tndl/win/windows/window_changes.hpp"
#include "tndl/win/windows/window_list.hpp"

namespace tndl::win {
namespace {

using namespace std::chrono_literals;
using testing::LogCapture;
using testing::TestWindow;
using testing::wait_until;

// A window with a caption on a thread of its own that records the input it gets.
class InputWindow {
 public:
  struct Got {
    UINT message;
    WPARAM wparam;
    POINT client;  // for mouse messages
  };

  explicit InputWindow(const wchar_t* title, RECT place = {200, 150, 700, 550}, const wchar_t* cls = L"TndlInputWnd")
      : window_([&]() -> HWND {
          testing::register_window_class(cls, proc);
          HWND h = CreateWindowExW(0, cls, title, WS_OVERLAPPEDWINDOW, place.left, place.top,
                                   place.right - place.left, place.bottom - place.top, nullptr, nullptr,
                                   GetModuleHandleW(nullptr), nullptr);
          SetWindowLongPtrW(h, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(this));
          ShowWindow(h, SW_SHOW);
          return h;
        }) {}

  HWND hwnd() const { return window_.hwnd(); }
  std::uint64_t id() const { return handle_value(hwnd()); }
  // The window's thread stops answering for a while, as a busy program's does.
  void stall(std::chrono::milliseconds time) const {
    PostMessageW(hwnd(), kStall, static_cast<WPARAM>(time.count()), 0);
  }
  // Whether the window's thread is in such a stall now.
  bool stalling() const { return stalling_.load(); }
  // How many stalls the window's thread has begun: a count that stays once reached.
  int stalls_begun() const { return stalls_begun_.load(); }
  std::vector<Got> got() const {
    std::lock_guard lock(mu_);
    return got_;
  }
  std::optional<Got> find(UINT message) const {
    for (const auto& g : got()) {
      if (g.message == message) return g;
    }
    return std::nullopt;
  }

 private:
  static constexpr UINT kStall = WM_APP + 5;
  static LRESULT CALLBACK proc(HWND h, UINT msg, WPARAM w, LPARAM l) {
    auto* self = reinterpret_cast<InputWindow*>(GetWindowLongPtrW(h, GWLP_USERDATA));
    if (msg == kStall) {
      if (self != nullptr) {
        self->stalling_.store(true);
        ++self->stalls_begun_;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(w));
      if (self != nullptr) self->stalling_.store(false);
      return 0;
    }
    const bool mouse = msg >= WM_LBUTTONDOWN && msg <= WM_MOUSEHWHEEL;
    const bool key = msg == WM_KEYDOWN || msg == WM_KEYUP || msg == WM_CHAR;
    if (self != nullptr && (mouse || key)) {
      POINT p{static_cast<short>(LOWORD(l)), static_cast<short>(HIWORD(l))};
      std::lock_guard lock(self->mu_);
      self->got_.push_back({msg, w, p});
    }
    return DefWindowProcW(h, msg, w, l);
  }

  mutable std::mutex mu_;
  std::vector<Got> got_;
  std::atomic<bool> stalling_{false};
  std::atomic<int> stalls_begun_{0};
  testing::WindowThread window_;  // last: the window goes before what its procedure uses
};

RECT frame(HWND h) { return visible_frame(h).value_or(RECT{}); }

// Where the window's client area starts, from its visible frame.
POINT client_offset(HWND h) {
  POINT origin{0, 0};
  ClientToScreen(h, &origin);
  const RECT f = frame(h);
  return POINT{origin.x - f.left, origin.y - f.top};
}

struct WStream : ::testing::Test {
  testing::ScratchDir dir;
  WinStream stream{false};
  void SetUp() override { start_hide(dir / "hidden-windows.txt"); }
  void TearDown() override { show_moved_windows(); }
};

// ----- Window list -----------------------------------------------------------------------

TEST_F(WStream, TheListShowsOtherProgramsWindowsWithTheirProgramButNeverThisProgramsOwn) {
  InputWindow mine(L"A window of the test itself");
  STARTUPINFOW si{};
  si.cb = sizeof si;
  PROCESS_INFORMATION pi{};
  wchar_t cmd[] = L"notepad.exe";
  ASSERT_TRUE(CreateProcessW(nullptr, cmd, nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si, &pi));
  UniqueHandle process(pi.hProcess);
  UniqueHandle thread(pi.hThread);
  std::optional<WindowEntry> notepad;
  EXPECT_TRUE(wait_until([&] {
    for (const auto& e : stream.list_windows()) {
      if (e.program == "notepad.exe") notepad = e;
    }
    return notepad.has_value();
  }));
  for (const auto& e : stream.list_windows()) EXPECT_NE(e.window, mine.id()) << e.title;
  if (notepad) {
    EXPECT_FALSE(notepad->title.empty());
    const RECT f = frame(window_of(notepad->window));
    EXPECT_EQ(notepad->width, f.right - f.left);
    EXPECT_EQ(notepad->height, f.bottom - f.top);
    DWORD pid = 0;
    GetWindowThreadProcessId(window_of(notepad->window), &pid);
    EXPECT_EQ(pid, pi.dwProcessId);
  }
  EXPECT_TRUE(process_file_name(GetCurrentProcessId()).ends_with(".exe"));
  EXPECT_EQ(process_file_name(0xFFFFFFF0), "");
  TerminateProcess(process.get(), 0);
  WaitForSingleObject(process.get(), 5000);
}

// ----- Input played into windows ----------------------------------------------------------

TEST_F(WStream, AClickPlayedIntoAWindowLandsAtThePointOfItsFrameAndFocusesIt) {
  InputWindow w(L"Click target");
  // Under Wine the window may still be settling where the display put it; the click is aimed
  // at the frame once it stands still.
  RECT was = frame(w.hwnd());
  ASSERT_TRUE(wait_until([&] {
    std::this_thread::sleep_for(50ms);
    const RECT now = frame(w.hwnd());
    const bool still = now.left == was.left && now.top == was.top;
    was = now;
    return still;
  }, 3s));
  const POINT off = client_offset(w.hwnd());
  stream.play_into_window(w.id(), WindowInput::Button{PointerButton::Left, true, off.x + 30, off.y + 40});
  stream.play_into_window(w.id(), WindowInput::Button{PointerButton::Left, false, off.x + 31, off.y + 41});
  ASSERT_TRUE(wait_until([&] { return w.find(WM_LBUTTONUP).has_value(); }, 5s));
  const auto down = w.find(WM_LBUTTONDOWN);
  ASSERT_TRUE(down);
  EXPECT_EQ(down->client.x, 30);
  EXPECT_EQ(down->client.y, 40);
  // The release goes to its own point, one pixel on. Wine now and then reports a release
  // played right after its press at the press's point although the move to the new point
  // came first (the window stands still meanwhile), so one pixel either way is allowed.
  EXPECT_NEAR(w.find(WM_LBUTTONUP)->client.x, 31, 1);
  EXPECT_EQ(GetForegroundWindow(), w.hwnd());
  EXPECT_EQ(played_buttons_mask().load(), 0);
}

TEST_F(WStream, KeysPlayedIntoAWindowFocusItAndTypeThereByKeyAndAsUnicodeText) {
  InputWindow w(L"Type target");
  InputWindow other(L"Other window", RECT{600, 300, 900, 500}, L"TndlOtherWnd");
  SetForegroundWindow(other.hwnd());
  // A press focuses the window first. (Wine's keyboard under Xvfb maps no scan codes to keys,
  // so the key goes by its virtual key here; the records for scan codes are checked natively.)
  stream.play_into_window(w.id(), WindowInput::Key{{0, 0x41, false, false}});
  EXPECT_EQ(GetForegroundWindow(), w.hwnd());
  stream.play_into_window(w.id(), WindowInput::Key{{0, 0x41, false, true}});
  stream.play_into_window(w.id(), WindowInput::Key{{0xE9, 0xE7, false, false}});
  stream.play_into_window(w.id(), WindowInput::Key{{0xE9, 0xE7, false, true}});
  ASSERT_TRUE(wait_until(
      [&] {
        int chars = 0;
        for (const auto& g : w.got()) chars += g.message == WM_CHAR;
        return chars >= 2;
      },
      5s));
  std::vector<WPARAM> chars;
  for (const auto& g : w.got()) {
    if (g.message == WM_CHAR) chars.push_back(g.wparam);
  }
  EXPECT_EQ(chars, (std::vector<WPARAM>{L'a', 0xE9}));
}

TEST_F(WStream, InputForAWindowThatIsGoneOrAScreenPastTheLastDoesNothing) {
  const POINT before = testing::cursor();
  HWND gone = nullptr;
  {
    TestWindow w(L"TndlGone", L"gone");
    gone = w.hwnd();
  }
  stream.play_into_window(handle_value(gone), WindowInput::Move{5, 5});
  stream.play_on_screen(static_cast<std::uint8_t>(monitor_list().size()), WindowInput::Move{5, 5});
  std::this_thread::sleep_for(100ms);
  const POINT after = testing::cursor();
  EXPECT_EQ(after.x, before.x);
  EXPECT_EQ(after.y, before.y);
}

TEST_F(WStream, InputOnAScreenIsPlayedFromItsTopLeftCorner) {
  const auto monitors = monitor_list();
  ASSERT_FALSE(monitors.empty());
  stream.play_on_screen(0, WindowInput::Move{17, 23});
  ASSERT_TRUE(wait_until([&] {
    const POINT p = testing::cursor();
    return p.x == monitors[0].rect.x + 17 && p.y == monitors[0].rect.y + 23;
  }, 3s));
}

TEST_F(WStream, AResizeRestoresAMaximisedWindowAndKeepsAtLeastTheSmallestSize) {
  InputWindow w(L"Resize target");
  ShowWindow(w.hwnd(), SW_MAXIMIZE);
  ASSERT_TRUE(wait_until([&] { return IsZoomed(w.hwnd()) != 0; }, 3s));
  stream.play_into_window(w.id(), WindowInput::Resize{40, 20});
  EXPECT_FALSE(IsZoomed(w.hwnd()));
  RECT outer{};
  GetWindowRect(w.hwnd(), &outer);
  EXPECT_GE(outer.right - outer.left, 100);
  EXPECT_GE(outer.bottom - outer.top, 60);

  stream.play_into_window(w.id(), WindowInput::Resize{420, 310});
  const RECT f = frame(w.hwnd());
  EXPECT_EQ(f.right - f.left, 420);
  EXPECT_EQ(f.bottom - f.top, 310);
}

// ----- Hiding, showing and placing --------------------------------------------------------

constexpr LONG_PTR kHiddenBits = WS_EX_LAYERED | WS_EX_TRANSPARENT;

TEST_F(WStream, AHiddenWindowIsShownAgainAndComesBackOntoTheScreenWhenMostlyOffIt) {
  const auto monitors = monitor_rects();
  ASSERT_FALSE(monitors.empty());
  const Rect m = monitors[0];
  TestWindow w(L"TndlWsHide", L"Hide me", 0, RECT{m.x + m.w - 100, 100, m.x + m.w + 300, 400});
  const LONG_PTR before = w.ex_style();
  stream.set_window_hidden(handle_value(w.hwnd()), true);
  EXPECT_TRUE(is_hidden_window(handle_value(w.hwnd())));
  EXPECT_TRUE(wait_until([&] { return w.ex_style() == (before | kHiddenBits); }, 3s));

  LogCapture logs;
  stream.set_window_hidden(handle_value(w.hwnd()), false);
  EXPECT_FALSE(is_hidden_window(handle_value(w.hwnd())));
  // The window's own thread takes both changes, soon.
  EXPECT_TRUE(wait_until([&] { return w.ex_style() == before && frame(w.hwnd()).right == m.x + m.w; }, 3s))
      << "a window only a quarter on the screen is brought wholly onto it";
  const RECT f = frame(w.hwnd());
  EXPECT_EQ(logs.messages(Level::Info, "tndl_win::wstream"),
            (std::vector<std::string>{fmt::format("window {} was off the screen: back onto it at ({}, {})",
                                                  window_text(handle_value(w.hwnd())), f.left, f.top)}));
}

TEST_F(WStream, AWindowHalfOnTheScreenStaysWhereItIsWhenShown) {
  const Rect m = monitor_rects().at(0);
  TestWindow w(L"TndlWsHalf", L"Half", 0, RECT{m.x + m.w - 200, 100, m.x + m.w + 200, 400});
  const RECT at = frame(w.hwnd());
  stream.set_window_hidden(handle_value(w.hwnd()), true);
  stream.set_window_hidden(handle_value(w.hwnd()), false);
  const RECT now = frame(w.hwnd());
  EXPECT_EQ(now.left, at.left);
  EXPECT_EQ(now.top, at.top);
}

TEST_F(WStream, PlacingShowsAWindowOnceMovesItEachTimeAndHidingOnlyAPlacedWindow) {
  TestWindow w(L"TndlWsPlace", L"Place me");
  const auto id = handle_value(w.hwnd());
  const LONG_PTR before = w.ex_style();
  // Hidden for a window never placed visible: nothing happens.
  stream.place_window(id, 300, 200, false);
  EXPECT_EQ(w.ex_style(), before);
  EXPECT_FALSE(is_placed_window(id));

  stream.set_window_hidden(id, true);
  stream.place_window(id, 150, 120, true);
  ASSERT_TRUE(wait_until([&] { return frame(w.hwnd()).left == 150 && frame(w.hwnd()).top == 120; }, 3s));
  EXPECT_TRUE(wait_until([&] { return w.ex_style() == before; }, 3s)) << "the first visible placement shows it";
  EXPECT_TRUE(is_placed_window(id));

  // Hidden meanwhile by someone else: a second visible placement only moves it.
  ASSERT_TRUE(set_window_alpha_on_its_thread(id, id));
  stream.place_window(id, 160, 130, true);
  ASSERT_TRUE(wait_until([&] { return frame(w.hwnd()).left == 160; }, 3s));
  EXPECT_TRUE(wait_until([&] { return w.ex_style() == (before | kHiddenBits); }, 3s));
  unhide_windows_of(id);

  stream.place_window(id, 0, 0, false);
  EXPECT_TRUE(wait_until([&] { return w.ex_style() == (before | kHiddenBits); }, 3s));
  EXPECT_FALSE(is_placed_window(id));
}

TEST(WStreamDryRun, ChangesAreOnlyLoggedAndTheModeInForceIsAnswered) {
  WinStream dry{true};
  TestWindow w(L"TndlWsDry", L"Dry");
  const auto id = handle_value(w.hwnd());
  const LONG_PTR before = w.ex_style();
  LogCapture logs;
  dry.set_window_hidden(id, true);
  dry.place_window(id, 10, 20, true);
  dry.play_into_window(id, WindowInput::Move{1, 2});
  dry.play_on_screen(0, WindowInput::Resize{800, 600});
  EXPECT_EQ(w.ex_style(), before);
  const auto now = list_display_modes(0);
  ASSERT_TRUE(now.has_value()) << now.error().text();
  const auto previous = dry.set_screen_mode(0, DisplayMode{640, 480, 60});
  ASSERT_TRUE(previous.has_value());
  EXPECT_EQ(*previous, now->current);
  const auto missing = dry.set_screen_mode(static_cast<std::uint8_t>(monitor_list().size()), DisplayMode{640, 480, 60});
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().text(), "no such screen");
  const std::string text = window_text(id);
  EXPECT_EQ(logs.messages(Level::Info, "tndl_win::wstream"),
            (std::vector<std::string>{"dry-run: would hide window " + text, "dry-run: would set screen 1 to 640 x 480",
                                      fmt::format("dry-run: would set screen {} to 640 x 480",
                                                  monitor_list().size() + 1)}));
  EXPECT_EQ(logs.messages(Level::Debug, "tndl_win::wstream"),
            (std::vector<std::string>{"dry-run: would put window " + text + " at (10, 20), visible true",
                                      "dry-run: would play Move { x: 1, y: 2 } into window " + text,
                                      "dry-run: would play Resize { w: 800, h: 600 } on screen 1"}));
}

// ----- Title bar --------------------------------------------------------------------------

TEST_F(WStream, TitleBarHitsTellTheCaptionTheCloseButtonAndTheClientArea) {
  InputWindow w(L"Hit target");
  const RECT f = frame(w.hwnd());
  const POINT off = client_offset(w.hwnd());
  const int width = f.right - f.left;
  EXPECT_EQ(stream.title_bar_hit(w.id(), width / 2, off.y / 2 + 1), 1);
  EXPECT_EQ(stream.title_bar_hit(w.id(), off.x + 50, off.y + 50), 0);
  bool close = false;
  for (int x = width - 1; x > width / 2 && !close; --x) close = stream.title_bar_hit(w.id(), x, off.y / 2 + 1) == 4;
  EXPECT_TRUE(close) << "no close button along the caption";
  HWND gone = nullptr;
  {
    TestWindow t(L"TndlGoneHit", L"gone");
    gone = t.hwnd();
  }
  EXPECT_EQ(stream.title_bar_hit(handle_value(gone), 5, 5), 0);
}

// ----- Display modes ----------------------------------------------------------------------

TEST(DisplayModesHere, TheMonitorsAreListedAndTheModeInForceIsSetWithoutAChange) {
  const auto list = monitor_list();
  ASSERT_FALSE(list.empty());
  EXPECT_EQ(list.size(), monitor_rects().size());
  for (std::size_t i = 0; i < list.size(); ++i) {
    EXPECT_EQ(list[i].rect, monitor_rects()[i]);
    EXPECT_FALSE(list[i].device_name.empty());
  }
  const auto modes = list_display_modes(0);
  ASSERT_TRUE(modes.has_value()) << modes.error().text();
  for (const auto& m : modes->modes) {
    EXPECT_GE(m.width, 640u);
    EXPECT_GE(m.height, 480u);
  }
  LogCapture logs;
  const auto same = set_display_mode(0, modes->current);
  ASSERT_TRUE(same.has_value()) << same.error().text();
  EXPECT_EQ(*same, modes->current);
  EXPECT_TRUE(logs.messages(Level::Info, "tndl_win::display").empty());

  const auto past = static_cast<std::uint8_t>(list.size());
  EXPECT_EQ(display_device_name(past).error().text(), "no such screen");
  EXPECT_EQ(list_display_modes(past).error().text(), "no such screen");
  EXPECT_EQ(set_display_mode(past, modes->current).error().text(), "no such screen");
}

// ----- A window that comes back while dragged ---------------------------------------------

TEST_F(WStream, AWindowIsPlacedAndRememberedOnceForTheDragThatFollows) {
  TestWindow w(L"TndlSettle", L"Settle");
  const auto id = handle_value(w.hwnd());
  wait_window_settled(id, 240, 170);
  EXPECT_EQ(frame(w.hwnd()).left, 240);
  EXPECT_EQ(frame(w.hwnd()).top, 170);
  EXPECT_EQ(take_remembered_window(), id);
  EXPECT_EQ(take_remembered_window(), 0u);
}

TEST_F(WStream, AWindowHeldOnItsClientAreaMovesSoThatTheCursorHoldsItsCaption) {
  InputWindow w(L"Hold target", RECT{100, 100, 600, 500}, L"TndlHoldWnd");
  const RECT f = frame(w.hwnd());
  const POINT off = client_offset(w.hwnd());
  const int gx = 200;
  const int gy0 = off.y + 100;
  const int x = f.left + gx;
  const int y = f.top + gy0;
  LogCapture logs;
  hold_window_by_title_bar(w.id(), x, y);
  const RECT now = frame(w.hwnd());
  // The cursor point lies 14 pixels below the frame's top now, in the same column.
  EXPECT_EQ(now.left, x - gx);
  EXPECT_EQ(now.top, y - 14);
  EXPECT_EQ(stream.title_bar_hit(w.id(), x - now.left, y - now.top), 1);
  EXPECT_EQ(logs.messages(Level::Info, "tndl_win::drag"),
            (std::vector<std::string>{fmt::format("held by the title bar at ({}, 14) of the window instead of ({}, {})",
                                                  gx, gx, gy0)}));
  EXPECT_EQ(take_remembered_window(), w.id());

  // Held on the caption already: nothing moves and nothing is logged.
  LogCapture again;
  hold_window_by_title_bar(w.id(), x, y);
  EXPECT_EQ(frame(w.hwnd()).top, now.top);
  EXPECT_TRUE(again.messages(Level::Info, "tndl_win::drag").empty());
}

TEST_F(WStream, AWindowThatDoesNotAnswerHoldsTheCallerBackOnlyBriefly) {
  InputWindow w(L"Busy window", RECT{100, 100, 1100, 600}, L"TndlBusyWnd");
  const RECT f = frame(w.hwnd());
  const POINT off = client_offset(w.hwnd());
  w.stall(3s);
  ASSERT_TRUE(wait_until([&] { return w.stalls_begun() == 1; }, 20s));
  hold_window_by_title_bar(w.id(), f.left + 500, f.top + off.y + 200);
  // Forty hit tests of 150 ms each would take six seconds: the caller is back while the
  // window still does not answer.
  EXPECT_TRUE(w.stalling());
  EXPECT_EQ(stream.title_bar_hit(w.id(), 500, 5), 0) << "a window that does not answer has no caption";
}

TEST_F(WStream, AMovedWindowWhoseProgramHangsComesHomeWithoutHoldingUpTheEngine) {
  // Hidden while it was on another PC, and left mostly off the screens there.
  testing::HangingWindow w(L"TndlHomeHung", RECT{100, 100, 500, 400});
  const std::uint64_t id = handle_value(w.hwnd());
  const LONG_PTR before = w.ex_style();
  stream.set_window_hidden(id, true);
  SetWindowPos(w.hwnd(), nullptr, -350, 100, 0, 0, SWP_NOSIZE | SWP_NOZORDER | SWP_NOACTIVATE);
  ASSERT_TRUE(testing::wait_window_still(w.hwnd()));
  w.hang();
  // It comes home: shown again, brought onto the screens and put under the cursor.
  auto home = std::async(std::launch::async, [&] {
    stream.set_window_hidden(id, false);
    wait_window_settled(id, 240, 170);
  });
  const bool returned = home.wait_for(10s) == std::future_status::ready;
  w.release();
  home.wait();
  EXPECT_TRUE(returned) << "a window whose program hangs held up its coming home";
  // Once its program answers again, the window is shown where it was put.
  EXPECT_TRUE(wait_until([&] { return w.ex_style() == before; }, 5s)) << w.ex_style();
  EXPECT_TRUE(wait_until([&] { return frame(w.hwnd()).left == 240 && frame(w.hwnd()).top == 170; }, 5s));
  (void)take_remembered_window();
}

TEST_F(WStream, AWindowWithoutACaptionStaysWhereItIs) {
  TestWindow w(L"TndlNoCaption", L"No caption");
  const RECT f = frame(w.hwnd());
  LogCapture logs;
  hold_window_by_title_bar(handle_value(w.hwnd()), f.left + 150, f.top + 150);
  EXPECT_EQ(frame(w.hwnd()).left, f.left);
  EXPECT_EQ(frame(w.hwnd()).top, f.top);
  EXPECT_TRUE(logs.messages(Level::Info, "tndl_win::drag").empty());
}

TEST_F(WStream, NoWindowFollowingTheMouseAfterAPressIsReported) {
  LogCapture logs;
  start_drag_check(5, 5);
  ASSERT_TRUE(wait_until([&] { return !logs.messages(Level::Warn, "tndl_win::drag").empty(); }, 3s));
  EXPECT_TRUE(logs.messages(Level::Warn, "tndl_win::drag")[0].starts_with("pressed at (5, 5) on \""));
  EXPECT_FALSE(window_in_move_loop().has_value());
}

}  // namespace
}  // namespace tndl::win

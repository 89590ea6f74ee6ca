// Windows hidden while shown on another PC, with real windows under Windows (Wine): the hidden
// look and the saved look, the list file, input that makes a window take clicks for a while,
// showing everything again at the end, and what a later run does with the list.
// TNDL_TEST_USES_DESKTOP: its windows stand on the shared display and take the clicks meant for
// the windows of other tests below them (a played click keeps them so for seconds).

#include <gtest/gtest.h>

#include <fstream>
#include <future>

#include "tndl/proto/files/fs.hpp"
#include "tndl/proto/testing/log_capture.hpp"
#include "tndl/proto/testing/scratch_dir.hpp"
#include "tndl/win/base/win_util.hpp"
#include "tndl/win/testing/win_test_util.hpp"
#include "tndl/win/windows/hide.hpp"

namespace tndl::win {
namespace {

using namespace std::chrono_literals;
using testing::TestWindow;
using testing::wait_until;

constexpr LONG_PTR kHiddenBits = WS_EX_LAYERED | WS_EX_TRANSPARENT;

std::uint64_t id(const TestWindow& w) { return handle_value(w.hwnd()); }

std::optional<LayeredAttributes> look(const TestWindow& w) {
  COLORREF key = 0;
  BYTE alpha = 0;
  DWORD flags = 0;
  if (!GetLayeredWindowAttributes(w.hwnd(), &key, &alpha, &flags)) return std::nullopt;
  return LayeredAttributes{key, alpha, flags};
}

std::string file_text(const std::filesystem::path& p) {
  auto bytes = read_file(p);
  return bytes ? *bytes : std::string("<missing>");
}

// Each test keeps its own list file and leaves the process-wide table empty.
struct Hide : ::testing::Test {
  testing::ScratchDir dir;
  std::filesystem::path list = dir / "hidden-windows.txt";
  void SetUp() override { start_hide(list); }
  void TearDown() override { show_moved_windows(); }
};

TEST_F(Hide, HidingSavesTheLookOnceAndMirrorsTheTableInTheListFile) {
  TestWindow w(L"TndlHideA", L"A");
  const LONG_PTR before = w.ex_style();
  ASSERT_TRUE(set_window_alpha_on_its_thread(id(w), id(w)));
  EXPECT_TRUE(is_hidden_window(id(w)));
  // The window's own thread makes the change, soon.
  EXPECT_TRUE(wait_until([&] { return w.ex_style() == (before | kHiddenBits); }, 3s)) << w.ex_style();
  EXPECT_EQ(look(w), (LayeredAttributes{0, 1, LWA_ALPHA}));

  const auto identity = window_identity(id(w));
  ASSERT_TRUE(identity);
  EXPECT_EQ(identity->process_id, GetCurrentProcessId());
  EXPECT_EQ(identity->class_name, "TndlHideA");
  const std::string line =
      format_hidden_line(HiddenListEntry{static_cast<std::int64_t>(id(w)), before, std::nullopt, identity});
  EXPECT_EQ(file_text(list), line);

  // A second hide keeps the look from before the first and leaves the file alone.
  std::filesystem::remove(list);
  ASSERT_TRUE(set_window_alpha_on_its_thread(id(w), id(w)));
  EXPECT_FALSE(std::filesystem::exists(list));

  unhide_windows_of(id(w));
  EXPECT_FALSE(is_hidden_window(id(w)));
  EXPECT_FALSE(std::filesystem::exists(list));  // an empty table has no file
  EXPECT_TRUE(wait_until([&] { return w.ex_style() == before; }, 3s)) << w.ex_style();
}

TEST_F(Hide, ALayeredWindowGetsItsOwnTransparencyBack) {
  TestWindow w(L"TndlHideLayered", L"L", WS_EX_LAYERED);
  ASSERT_TRUE(SetLayeredWindowAttributes(w.hwnd(), RGB(1, 2, 3), 200, LWA_ALPHA | LWA_COLORKEY));
  const LONG_PTR before = w.ex_style();
  ASSERT_TRUE(set_window_alpha_on_its_thread(id(w), id(w)));
  EXPECT_TRUE(wait_until([&] { return look(w) == LayeredAttributes{0, 1, LWA_ALPHA}; }, 3s));
  EXPECT_NE(file_text(list).find(" 1 197121 200 3 "), std::string::npos) << file_text(list);
  unhide_windows_of(id(w));
  EXPECT_TRUE(wait_until([&] { return look(w) == LayeredAttributes{RGB(1, 2, 3), 200, LWA_ALPHA | LWA_COLORKEY}; },
                         3s));
  EXPECT_EQ(w.ex_style(), before);
}

TEST_F(Hide, AWindowThatIsGoneIsRefused) {
  HWND gone = nullptr;
  {
    TestWindow w(L"TndlHideGone", L"G");
    gone = w.hwnd();
  }
  EXPECT_FALSE(set_window_alpha_on_its_thread(handle_value(gone), handle_value(gone)));
  EXPECT_FALSE(std::filesystem::exists(list));
}

TEST_F(Hide, PlayedClicksMakeTheWindowTakeInputUntilTheyStop) {
  TestWindow w(L"TndlHideInput", L"I");
  TestWindow popup(L"TndlHidePopup", L"P");
  ASSERT_TRUE(set_window_alpha_on_its_thread(id(w), id(w)));
  ASSERT_TRUE(set_window_alpha_on_its_thread(id(popup), id(w)));  // a popup drawn into w's stream

  extend_hide_deadline(id(w));  // waits for windows that answer: the click comes next
  EXPECT_EQ(w.ex_style() & WS_EX_TRANSPARENT, 0);
  EXPECT_EQ(popup.ex_style() & WS_EX_TRANSPARENT, 0);
  // 1.5 s after the last click both are click-through again.
  EXPECT_TRUE(wait_until([&] { return (w.ex_style() & WS_EX_TRANSPARENT) && (popup.ex_style() & WS_EX_TRANSPARENT); },
                         5s));

  // While a played button is held nothing turns back, however old the deadline.
  played_buttons_mask().store(1);
  extend_hide_deadline(id(w));
  const auto until = std::chrono::steady_clock::now() + 2100ms;  // the deadline and two passes
  while (std::chrono::steady_clock::now() < until) {
    ASSERT_EQ(w.ex_style() & WS_EX_TRANSPARENT, 0);
    std::this_thread::sleep_for(50ms);
  }
  played_buttons_mask().store(0);
  EXPECT_TRUE(wait_until([&] { return (w.ex_style() & WS_EX_TRANSPARENT) != 0; }, 2s));
}

TEST_F(Hide, AtTheEndEveryWindowIsShownAgainAndCounted) {
  testing::LogCapture log;
  auto a = std::make_unique<TestWindow>(L"TndlHideEndA", L"A");
  TestWindow b(L"TndlHideEndB", L"B");
  const LONG_PTR b_before = b.ex_style();
  ASSERT_TRUE(set_window_alpha_on_its_thread(id(*a), id(*a)));
  ASSERT_TRUE(set_window_alpha_on_its_thread(id(b), id(b)));
  a.reset();  // closed while hidden: counted, not shown
  show_moved_windows();
  EXPECT_EQ(b.ex_style(), b_before);
  EXPECT_FALSE(std::filesystem::exists(list));
  EXPECT_EQ(log.count(Level::Info, "2 moved window(s) shown here again"), 1);

  show_moved_windows();  // nothing left: no line
  EXPECT_EQ(log.messages(Level::Info, "tndl_win::hide").size(), 1u);
}

TEST_F(Hide, UnhidingAnOwnerWithoutWindowsRewritesTheList) {
  TestWindow w(L"TndlHideKeep", L"K");
  ASSERT_TRUE(set_window_alpha_on_its_thread(id(w), id(w)));
  const std::string written = file_text(list);
  std::filesystem::remove(list);
  unhide_windows_of(12345);
  EXPECT_EQ(file_text(list), written);
  EXPECT_TRUE(is_hidden_window(id(w)));
}

TEST_F(Hide, AProgramThatHangsHoldsUpNobodyWhoChangesItsWindowsOrAsksTheTable) {
  testing::HangingWindow w(L"TndlHideHung");
  TestWindow other(L"TndlHideOther", L"O");
  const std::uint64_t hung = handle_value(w.hwnd());
  const LONG_PTR before = w.ex_style();
  ASSERT_TRUE(set_window_alpha_on_its_thread(hung, hung));  // while it still answers
  w.hang();
  // What the stream threads, the engine and the hooks do meanwhile: a click played into it,
  // asking the table, hiding another window, and the window coming home.
  auto calls = std::async(std::launch::async, [&] {
    extend_hide_deadline(hung);
    EXPECT_TRUE(is_hidden_window(hung));
    EXPECT_TRUE(set_window_alpha_on_its_thread(id(other), id(other)));
    unhide_windows_of(hung);
  });
  const bool returned = calls.wait_for(10s) == std::future_status::ready;
  w.release();
  calls.wait();
  EXPECT_TRUE(returned) << "a window whose program hangs held up the callers";
  EXPECT_EQ(other.ex_style() & kHiddenBits, kHiddenBits);
  EXPECT_FALSE(is_hidden_window(hung));
  // Once its program answers again, the window has its own look back.
  EXPECT_TRUE(wait_until([&] { return w.ex_style() == before; }, 5s)) << w.ex_style();
}

TEST_F(Hide, AtTheEndAWindowWhoseProgramHangsStaysInTheListForTheNextRun) {
  testing::HangingWindow w(L"TndlHideHungEnd");
  TestWindow shown(L"TndlHideShownEnd", L"S");
  const std::uint64_t hung = handle_value(w.hwnd());
  const LONG_PTR before = shown.ex_style();
  const std::string hung_line = format_hidden_line(
      HiddenListEntry{static_cast<std::int64_t>(hung), w.ex_style(), std::nullopt, window_identity(hung)});
  ASSERT_TRUE(set_window_alpha_on_its_thread(hung, hung));
  ASSERT_TRUE(set_window_alpha_on_its_thread(id(shown), id(shown)));
  w.hang();
  auto ending = std::async(std::launch::async, [] { show_moved_windows(); });
  const bool returned = ending.wait_for(10s) == std::future_status::ready;
  w.release();
  ending.wait();
  EXPECT_TRUE(returned) << "the end waited for a window whose program hangs";
  EXPECT_EQ(shown.ex_style(), before);
  EXPECT_EQ(file_text(list), hung_line);
}

// A window hidden the way a run hides it, as that run would have left it after a crash.
LONG_PTR hide_by_hand(const TestWindow& w) {
  const LONG_PTR before = w.ex_style();
  SetWindowLongPtrW(w.hwnd(), GWL_EXSTYLE, before | kHiddenBits);
  SetLayeredWindowAttributes(w.hwnd(), 0, 1, LWA_ALPHA);
  return before;
}

TEST(HideStartTest, WindowsLeftHiddenByAnEarlierRunAreShownAgainWhenTheyAreStillTheirs) {
  testing::ScratchDir dir;
  const auto list = dir / "hidden-windows.txt";
  TestWindow mine(L"TndlEarlierA", L"A");
  TestWindow reused(L"TndlEarlierB", L"B");
  TestWindow unnamed(L"TndlEarlierC", L"C");
  TestWindow restarted(L"TndlEarlierD", L"D");
  const LONG_PTR before = hide_by_hand(mine);
  hide_by_hand(reused);
  hide_by_hand(unnamed);
  hide_by_hand(restarted);
  const auto me = window_identity(id(mine));
  ASSERT_TRUE(me);
  WindowIdentity other_class = *me;
  other_class.class_name = "Notepad";  // the handle now names another program's window
  WindowIdentity other_start = *window_identity(id(restarted));
  other_start.process_start += 1;  // the same process id, but a process started since
  std::string text;
  text += format_hidden_line({static_cast<std::int64_t>(id(mine)), before, std::nullopt, me});
  text += format_hidden_line({static_cast<std::int64_t>(id(reused)), before, std::nullopt, other_class});
  text += format_hidden_line({static_cast<std::int64_t>(id(unnamed)), before, std::nullopt, std::nullopt});
  text += format_hidden_line({static_cast<std::int64_t>(id(restarted)), before, std::nullopt, other_start});
  text += "garbage line\n1 2 3\n";
  ASSERT_TRUE(write_file(list, text));

  testing::LogCapture log;
  start_hide(list);
  EXPECT_EQ(mine.ex_style(), before);
  EXPECT_EQ(reused.ex_style() & kHiddenBits, kHiddenBits);
  EXPECT_EQ(unnamed.ex_style() & kHiddenBits, kHiddenBits);
  EXPECT_EQ(restarted.ex_style() & kHiddenBits, kHiddenBits);
  EXPECT_EQ(log.count(Level::Warn, "1 window(s) left hidden by an earlier run were shown again"), 1);
  EXPECT_FALSE(std::filesystem::exists(list));
  EXPECT_FALSE(is_hidden_window(id(mine)));  // shown, not taken into the table
}

TEST(HideStartTest, AListThatIsNotUtf8StaysAndShowsNothing) {
  testing::ScratchDir dir;
  const auto list = dir / "hidden-windows.txt";
  TestWindow w(L"TndlEarlierE", L"E");
  const LONG_PTR before = hide_by_hand(w);
  const std::string line =
      format_hidden_line({static_cast<std::int64_t>(id(w)), before, std::nullopt, window_identity(id(w))});
  ASSERT_TRUE(write_file(list, line + "\xFF\n"));
  testing::LogCapture log;
  start_hide(list);
  EXPECT_EQ(w.ex_style() & kHiddenBits, kHiddenBits);
  EXPECT_TRUE(std::filesystem::exists(list));
  EXPECT_TRUE(log.messages(Level::Warn, "tndl_win::hide").empty());
}

}  // namespace
}  // namespace tndl::win

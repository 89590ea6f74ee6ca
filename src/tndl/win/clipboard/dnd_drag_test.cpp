// The drag module's windows under Windows (Wine): a catch over which nothing comes, a drag
// whose button was already released, and a real OLE drag started by the drag window's own
// press and ended by a release over no drop target.
// TNDL_TEST_USES_DESKTOP: it shows windows under the cursor, moves it and presses its button.

#include <gtest/gtest.h>

#include <windows.h>

#include <thread>

#include "tndl/proto/testing/log_capture.hpp"
#include "tndl/win/clipboard/dnd.hpp"
#include "tndl/win/input/portable/hook_logic.hpp"
#include "tndl/win/testing/win_test_util.hpp"

namespace tndl::win {
namespace {

using namespace std::chrono_literals;
using testing::LogCapture;

class DragWindowsTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    auto [tx, rx] = unbounded_channel<EngineEvent>();
    start_file_drag_thread(std::move(tx));
    events_ = new Receiver<EngineEvent>(std::move(rx));
    // The module answers at once until both of its windows exist.
    ASSERT_TRUE(testing::wait_until([] { return own_drag_windows() == 2; }, 10s));
    std::this_thread::sleep_for(200ms);
  }
  static int own_drag_windows() {
    int n = 0;
    HWND w = nullptr;
    while ((w = FindWindowExW(nullptr, w, L"TNDL_FileDrag", nullptr)) != nullptr) {
      DWORD pid = 0;
      GetWindowThreadProcessId(w, &pid);
      if (pid == GetCurrentProcessId()) ++n;
    }
    return n;
  }
  void SetUp() override {
    drag_flags().helper_mode.store(false);
    drag_button_held_flag().store(false);
    // The windows exist once a catch is answered later than at once.
    events(100ms);
  }
  void TearDown() override {
    drag_flags().helper_mode.store(false);
    testing::inject_button(MOUSEEVENTF_LEFTUP);
  }
  // The platform events that come within `wait`.
  static std::vector<PlatformEvent> events(std::chrono::milliseconds wait) {
    std::vector<PlatformEvent> out;
    std::optional<EngineEvent> e;
    const auto until = std::chrono::steady_clock::now() + wait;
    while (events_->recv_until(until, e) == RecvStatus::Value) {
      if (auto* p = std::get_if<EngineEvent::Platform>(&*e)) out.push_back(std::move(p->event));
    }
    return out;
  }
  static Receiver<EngineEvent>* events_;
};

Receiver<EngineEvent>* DragWindowsTest::events_ = nullptr;

TEST_F(DragWindowsTest, CatchOverWhichNothingComesAnswersOnceWithNothing) {
  LogCapture log;
  const auto start = std::chrono::steady_clock::now();
  post_catch(200, 0);
  std::optional<EngineEvent> first;
  ASSERT_EQ(events_->recv_until(start + 5s, first), RecvStatus::Value);
  EXPECT_GE(std::chrono::steady_clock::now() - start, 550ms);
  ASSERT_TRUE(std::holds_alternative<EngineEvent::Platform>(*first));
  EXPECT_EQ(std::get<EngineEvent::Platform>(*first).event, PlatformEvent(PlatformEvent::FilesCaught{}));
  EXPECT_TRUE(events(1s).empty());  // exactly one answer
  EXPECT_TRUE(log.contains(Level::Debug, "file catcher: nothing came over it"));
  // The cursor was nudged off the top edge and back onto the point.
  EXPECT_TRUE(testing::wait_until([] { return testing::cursor().x == 200 && testing::cursor().y == 0; }, 2s));
}

TEST_F(DragWindowsTest, ButtonReleasedBeforeTheFilesCameDropsNothing) {
  LogCapture log;
  post_drag_request(300, 300, drag_request::Files{{L"C:\\a.txt"}, std::nullopt, DragReady::pending()});
  std::optional<EngineEvent> first;
  ASSERT_EQ(events_->recv_until(std::chrono::steady_clock::now() + 20s, first), RecvStatus::Value);
  ASSERT_TRUE(std::holds_alternative<EngineEvent::Platform>(*first));
  EXPECT_EQ(std::get<EngineEvent::Platform>(*first).event, PlatformEvent(PlatformEvent::FileDragEnded{false, false}));
  EXPECT_TRUE(events(1s).empty());  // exactly one answer
  EXPECT_TRUE(log.contains(Level::Info, "the button was released before the files arrived: nothing to drop"));
  EXPECT_FALSE(drag_flags().armed.load());
}

TEST_F(DragWindowsTest, HelperDragStartsAtOnceAndReleaseOverNothingDropsNothing) {
  drag_flags().helper_mode.store(true);
  const testing::LeftPresses presses;
  post_drag_request(320, 240, drag_request::Text{"dragged text"});
  // The drag window presses its own button; the drag then runs until the button goes up.
  ASSERT_TRUE(testing::wait_until([] { return drag_flags().armed.load(); }, 5s));
  // Released once its own press came, not before it.
  EXPECT_TRUE(presses.wait_for(1));
  testing::inject_move_to(330, 250);
  testing::inject_button(MOUSEEVENTF_LEFTUP);
  const auto got = events(10s);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0], PlatformEvent(PlatformEvent::FileDragEnded{false, false}));
  EXPECT_FALSE(drag_flags().armed.load());
  // A catch is taken again once the drag is over: it answers, once (however late a busy
  // machine lets it).
  post_catch(100, 100);
  std::optional<EngineEvent> answer;
  ASSERT_EQ(events_->recv_until(std::chrono::steady_clock::now() + 10s, answer), RecvStatus::Value);
  EXPECT_TRUE(std::holds_alternative<EngineEvent::Platform>(*answer));
  EXPECT_TRUE(events(1s).empty());
}

}  // namespace
}  // namespace tndl::win

// The real low-level hooks under Windows (Wine): input that another program injects counts as
// the user's only with --test-input, this program's own input always passes, and the capture
// parks the cursor, reports motion and keys and gives the cursor back.
// TNDL_TEST_USES_DESKTOP: no other test that moves the cursor or presses keys runs meanwhile.

#include <gtest/gtest.h>

#include <optional>

#include "tndl/win/input/hook.hpp"
#include "tndl/win/input/portable/hook_logic.hpp"
#include "tndl/win/testing/win_test_util.hpp"

namespace tndl::win {
namespace {

using namespace std::chrono_literals;
using testing::inject_key;
using testing::inject_move_to;
using testing::wait_until;

// The hooks of this test process, started once; they report into this channel.
struct Rig {
  std::pair<EventSender, EventReceiver> channel = unbounded_channel<EngineEvent>();
  Status started;
  Rig() { started = start_input_hooks(channel.first); }

  void drain() {
    while (channel.second.try_recv()) {
    }
  }
  // The next platform event of kind T within the time limit, skipping every other event.
  template <class T>
  std::optional<T> next(std::chrono::milliseconds timeout = 5000ms) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
      std::optional<EngineEvent> ev;
      if (channel.second.recv_until(deadline, ev) != RecvStatus::Value) return std::nullopt;
      const auto* p = ev->get_if<EngineEvent::Platform>();
      if (p == nullptr) continue;
      if (const auto* hit = std::get_if<T>(&static_cast<const PlatformEvent::variant&>(p->event))) return *hit;
    }
  }
};

Rig& rig() {
  static Rig r;
  return r;
}

int screen_w() { return GetSystemMetrics(SM_CXSCREEN); }
int screen_h() { return GetSystemMetrics(SM_CYSCREEN); }

EdgeOptions right_edge() {
  EdgeOptions o;
  o.edges = 2;
  o.block_while_button = true;
  o.hotkeys = true;
  return o;
}

TEST(HookTest, StartsOnceAndIsRefusedASecondTime) {
  ASSERT_TRUE(rig().started) << rig().started.error().text();
  auto again = start_input_hooks(rig().channel.first);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().text(), "input hooks already started");
}

TEST(HookTest, HooksSeeInjectedInputWithTestInputAndIgnoreItWithout) {
  ASSERT_TRUE(rig().started);
  hook_set_edge_options(right_edge());
  const int edge_x = screen_w() - 1;
  inject_move_to(200, 200);
  ASSERT_TRUE(wait_until([] { return testing::cursor().x == 200; }));
  rig().drain();

  test_input_flag().store(false);
  inject_move_to(edge_x, 300);  // another program's input: not the user's
  ASSERT_TRUE(wait_until([] { return testing::cursor().y == 300; }));
  test_input_flag().store(true);
  inject_move_to(edge_x, 400);  // with --test-input it is
  auto hit = rig().next<PlatformEvent::EdgeHit>();
  ASSERT_TRUE(hit);
  EXPECT_EQ(*hit, (PlatformEvent::EdgeHit{edge_x, 400, 1}));

  // This program's own input passes untouched, --test-input or not.
  inject_move_to(edge_x, 500, static_cast<ULONG_PTR>(kInjectTag));
  inject_move_to(edge_x, 600);
  hit = rig().next<PlatformEvent::EdgeHit>();
  ASSERT_TRUE(hit);
  EXPECT_EQ(hit->y, 600);
  test_input_flag().store(false);
}

TEST(HookTest, TheCaptureParksTheCursorReportsMotionAndKeysAndGivesTheCursorBack) {
  ASSERT_TRUE(rig().started);
  test_input_flag().store(true);
  hook_set_edge_options(right_edge());
  rig().drain();
  const POINT centre{screen_w() / 2, screen_h() / 2};

  hook_capture_input();
  ASSERT_TRUE(wait_until([&] {
    const POINT c = testing::cursor();
    return c.x == centre.x && c.y == centre.y;
  }));
  HWND hider = FindWindowW(L"TNDL_CursorHider", nullptr);
  ASSERT_NE(hider, nullptr);
  EXPECT_TRUE(IsWindowVisible(hider));
  EXPECT_TRUE(hook_captured());
  // The park is over only when the hook thread has noted its time, a moment after the cursor is
  // on its spot; a move stamped before that counts as an old one and is swallowed. The thread
  // takes a message sent to its window once it is back in its loop, so the park is whole then.
  ASSERT_NE(SendMessageTimeoutW(hider, WM_NULL, 0, 0, SMTO_NORMAL, 5000, nullptr), 0);

  hook_keep_alive();
  inject_move_to(centre.x + 30, centre.y - 20);
  auto delta = rig().next<PlatformEvent::MouseDelta>();
  ASSERT_TRUE(delta);
  EXPECT_EQ(*delta, (PlatformEvent::MouseDelta{30, -20}));

  // Keys go to the engine and not to Windows; this program's own pass by.
  inject_key('B', 0x30, false, static_cast<ULONG_PTR>(kInjectTag));
  inject_key('B', 0x30, true, static_cast<ULONG_PTR>(kInjectTag));
  inject_key('A', 0x1E, false);
  auto key = rig().next<PlatformEvent::Key>();
  ASSERT_TRUE(key);
  EXPECT_EQ(key->event, (KeyEvent{0x1E, 'A', false, false}));
  EXPECT_EQ(GetAsyncKeyState('A') & 0x8000, 0);  // swallowed: Windows never saw it go down
  inject_key('A', 0x1E, true);
  key = rig().next<PlatformEvent::Key>();
  ASSERT_TRUE(key);
  EXPECT_TRUE(key->event.up);

  hook_post(kHookMsgRelease, 200, 300);
  ASSERT_TRUE(wait_until([] {
    const POINT c = testing::cursor();
    return c.x == 200 && c.y == 300 && !hook_captured();
  }));
  EXPECT_FALSE(IsWindowVisible(hider));
  // At home the mouse moves as usual again.
  inject_move_to(250, 320);
  EXPECT_TRUE(wait_until([] { return testing::cursor().x == 250; }));
  test_input_flag().store(false);
}

TEST(HookTest, CtrlAltHomeEndsTheCaptureAtOnce) {
  ASSERT_TRUE(rig().started);
  test_input_flag().store(true);
  hook_set_edge_options(right_edge());
  hook_capture_input();
  ASSERT_TRUE(wait_until([] { return hook_captured() && testing::cursor().x == screen_w() / 2; }));
  rig().drain();
  hook_keep_alive();
  inject_key(VK_LCONTROL, 0x1D, false);
  inject_key(VK_LMENU, 0x38, false);
  inject_key(VK_HOME, 0x47, false);
  auto hot = rig().next<PlatformEvent::Hotkey>();
  ASSERT_TRUE(hot);
  EXPECT_EQ(*hot, (PlatformEvent::Hotkey{0, 0}));
  EXPECT_FALSE(hook_captured());
  inject_key(VK_HOME, 0x47, true);
  inject_key(VK_LMENU, 0x38, true);
  inject_key(VK_LCONTROL, 0x1D, true);
  EXPECT_TRUE(wait_until([] { return (GetAsyncKeyState(VK_CONTROL) & 0x8000) == 0; }));
  test_input_flag().store(false);
}

// Last: the hooks cannot come back in this process.
TEST(HookTest, StoppingRemovesTheHooksAndTheHider) {
  ASSERT_TRUE(rig().started);
  EXPECT_TRUE(stop_input_hooks());
  EXPECT_EQ(FindWindowW(L"TNDL_CursorHider", nullptr), nullptr);
  EXPECT_FALSE(hook_captured());
  test_input_flag().store(true);  // nothing swallows the input any more
  inject_move_to(321, 123);
  EXPECT_TRUE(wait_until([] { return testing::cursor().x == 321; }));
  test_input_flag().store(false);
}

}  // namespace
}  // namespace tndl::win

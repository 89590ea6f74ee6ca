#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "tndl/core/contracts/platform.hpp"
#include "tndl/proto/os/fs.hpp"
#include "tndl/proto/testing/child_args.hpp"
#include "tndl/proto/testing/log_capture.hpp"
#include "tndl/proto/testing/scratch_dir.hpp"

// The test executable is the program that spawn_program starts: see child_args.hpp.
int main(int argc, char** argv) { return tndl::testing::main_with_args_dump(argc, argv); }

namespace tndl {
namespace {

using namespace std::chrono_literals;

enum class HookMode { Succeed, Fail, Throw };

std::atomic<HookMode> g_mode{HookMode::Succeed};
std::mutex g_mu;
std::vector<std::vector<std::string>> g_hook_calls;

Status test_hook(const std::vector<std::string>& args) {
  {
    std::lock_guard lock(g_mu);
    g_hook_calls.push_back(args);
  }
  switch (g_mode.load()) {
    case HookMode::Succeed: return {};
    case HookMode::Fail: return fail("refused by the test");
    case HookMode::Throw: throw std::runtime_error("boom");
  }
  return {};
}

std::vector<std::vector<std::string>> hook_calls() {
  std::lock_guard lock(g_mu);
  return g_hook_calls;
}

// The start hook is process-wide and once-only, so its whole life is one test.
TEST(SpawnProgramTest, DirectWithoutHookThenThroughTheHookWithFallBack) {
  testing::ScratchDir dir;
  testing::LogCapture cap;
  auto dump_args = [&](const char* name, std::vector<std::string> rest) {
    std::vector<std::string> args = {testing::kDumpArgsFlag, *path_to_utf8(dir / name)};
    args.insert(args.end(), rest.begin(), rest.end());
    return args;
  };

  // No hook: the running program is started directly, and nothing is logged.
  ASSERT_TRUE(spawn_program(dump_args("direct", {"a b", "say \"hi\"", ""})));
  auto direct = testing::wait_for_args_dump(dir / "direct", 60s);
  ASSERT_TRUE(direct);
  EXPECT_EQ(direct->args, (std::vector<std::string>{"a b", "say \"hi\"", ""}));
  EXPECT_TRUE(cap.records().empty());

  EXPECT_FALSE(set_program_start_hook(ProgramStartHook()));  // an empty hook is not stored
  ASSERT_TRUE(set_program_start_hook(&test_hook));

  // The hook succeeds: it alone starts the program.
  const auto through_hook = dump_args("through-hook", {"x"});
  ASSERT_TRUE(spawn_program(through_hook));
  ASSERT_EQ(hook_calls().size(), 1u);
  EXPECT_EQ(hook_calls()[0], through_hook);
  EXPECT_TRUE(cap.records().empty());

  // The hook fails: its error is logged and the program is started the usual way.
  g_mode = HookMode::Fail;
  ASSERT_TRUE(spawn_program(dump_args("fallback", {"y z"})));
  auto fallback = testing::wait_for_args_dump(dir / "fallback", 60s);
  ASSERT_TRUE(fallback);
  EXPECT_EQ(fallback->args, std::vector<std::string>{"y z"});
  EXPECT_EQ(cap.messages(Level::Info, "tndl_core::platform"),
            std::vector<std::string>{"starting it the usual way (refused by the test)"});

  // A hook that throws counts as failed.
  g_mode = HookMode::Throw;
  ASSERT_TRUE(spawn_program(dump_args("thrown", {"w"})));
  ASSERT_TRUE(testing::wait_for_args_dump(dir / "thrown", 60s));
  EXPECT_EQ(cap.count(Level::Info, "starting it the usual way (the start hook failed: boom)"), 1);

  // The hook cannot be replaced.
  EXPECT_FALSE(set_program_start_hook([](const std::vector<std::string>&) -> Status { return {}; }));
  g_mode = HookMode::Succeed;
  const auto first_hook_again = dump_args("first-hook-again", {});
  ASSERT_TRUE(spawn_program(first_hook_again));
  EXPECT_EQ(hook_calls().size(), 4u);
  EXPECT_EQ(hook_calls().back(), first_hook_again);

  // The programs of the succeeding hook calls were never started (the children started
  // after the first of them have long finished).
  EXPECT_FALSE(std::filesystem::exists(dir / "through-hook"));
  EXPECT_FALSE(std::filesystem::exists(dir / "first-hook-again"));
}

}  // namespace
}  // namespace tndl

namespace tndl {
namespace {

TEST(InjectDebugTextTest, EachVariantInItsLogForm) {
  const std::pair<InjectInput, std::string> cases[] = {
      {InjectInput::MoveAbs{10, -20}, "MoveAbs { x: 10, y: -20 }"},
      {InjectInput::Button{MouseButton::Left, true}, "Button { button: Left, down: true }"},
      {InjectInput::Button{MouseButton::X2, false}, "Button { button: X2, down: false }"},
      {InjectInput::Wheel{-120, false}, "Wheel { delta: -120, horizontal: false }"},
      {InjectInput::Key{KeyEvent{30, 65, false, false}},
       "Key(KeyEvent { scan: 30, vk: 65, extended: false, up: false })"},
      {InjectInput::Key{KeyEvent{0x1D, 0x11, true, true}},
       "Key(KeyEvent { scan: 29, vk: 17, extended: true, up: true })"},
      {InjectInput::Text{"héllo"}, "Text(\"héllo\")"},
      {InjectInput::Text{"a\"b\\c\nd\te\x01"}, "Text(\"a\\\"b\\\\c\\nd\\te\\u{1}\")"},
      {InjectInput::Text{""}, "Text(\"\")"},
  };
  for (const auto& [input, text] : cases) EXPECT_EQ(inject_debug_text(input), text);
}

TEST(DragReadyTest, SetOnceWakesWaitersAndTimesOut) {
  auto ready = DragReady::pending();
  EXPECT_EQ(ready->wait_until(std::chrono::steady_clock::now() + 20ms), DragReady::State::Pending);

  std::atomic<int> woken{0};
  std::thread waiter([&] {
    if (ready->wait_until(std::chrono::steady_clock::now() + 10s) == DragReady::State::Failed) ++woken;
  });
  ready->set(DragReady::State::Failed);
  waiter.join();
  EXPECT_EQ(woken.load(), 1);
  ready->set(DragReady::State::Ready);  // set once: the first outcome stays
  EXPECT_EQ(ready->state(), DragReady::State::Failed);
  EXPECT_EQ(DragReady::ready()->state(), DragReady::State::Ready);
}

}  // namespace
}  // namespace tndl

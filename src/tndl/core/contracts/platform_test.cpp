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
#include "tndl/core/testing/engine_rig.hpp"
#include "tndl/proto/files/fs.hpp"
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
std::vector<SpawnCommand> g_hook_calls;

Status test_hook(const SpawnCommand& command) {
  {
    std::lock_guard lock(g_mu);
    g_hook_calls.push_back(command);
  }
  switch (g_mode.load()) {
    case HookMode::Succeed: return {};
    case HookMode::Fail: return fail("refused by the test");
    case HookMode::Throw: throw std::runtime_error("boom");
  }
  return {};
}

std::vector<SpawnCommand> hook_calls() {
  std::lock_guard lock(g_mu);
  return g_hook_calls;
}

// The start hook is process-wide and once-only, so its whole life is one test.
TEST(SpawnProgramTest, DirectWithoutHookThenThroughTheHookWithFallBackButNeverWithThisProcesssRights) {
  testing::ScratchDir dir;
  testing::LogCapture cap;
  auto dump_args = [&](const char* name, std::vector<std::string> rest) {
    std::vector<std::string> args = {testing::kDumpArgsFlag, *path_to_utf8(dir / name)};
    args.insert(args.end(), rest.begin(), rest.end());
    return args;
  };

  auto exe = current_executable();
  ASSERT_TRUE(exe);
  // A program that must not get this process's rights, with its input.
  auto with_input = [&](const char* name) {
    return SpawnCommand{*exe,
                        {testing::kDumpArgsAndInputFlag, *path_to_utf8(dir / name), "--remote", "7"},
                        {{"TNDL_REMOTE_PASSWORD", std::nullopt}},
                        std::string("pass word")};
  };

  // No hook: the running program is started directly, and nothing is logged.
  ASSERT_TRUE(spawn_program(dump_args("direct", {"a b", "say \"hi\"", ""})));
  auto direct = testing::wait_for_args_dump(dir / "direct", 60s);
  ASSERT_TRUE(direct);
  EXPECT_EQ(direct->args, (std::vector<std::string>{"a b", "say \"hi\"", ""}));
  // A process without a hook has no rights to hand on: such a program starts directly too.
  ASSERT_TRUE(spawn_with_user_rights(with_input("direct-user")));
  auto direct_user = testing::wait_for_args_dump(dir / "direct-user", 60s);
  ASSERT_TRUE(direct_user);
  EXPECT_EQ(direct_user->args, (std::vector<std::string>{"--remote", "7"}));
  EXPECT_EQ(direct_user->input, "pass word");
  EXPECT_TRUE(cap.records().empty());

  EXPECT_FALSE(set_program_start_hook(ProgramStartHook()));  // an empty hook is not stored
  ASSERT_TRUE(set_program_start_hook(&test_hook));

  // The hook succeeds: it alone starts the program.
  const auto through_hook = dump_args("through-hook", {"x"});
  ASSERT_TRUE(spawn_program(through_hook));
  ASSERT_EQ(hook_calls().size(), 1u);
  EXPECT_EQ(hook_calls()[0].program, *exe);
  EXPECT_EQ(hook_calls()[0].args, through_hook);
  EXPECT_TRUE(cap.records().empty());

  // A program with the user's rights goes to the hook whole: its environment and its input.
  ASSERT_TRUE(spawn_with_user_rights(with_input("user-through-hook")));
  ASSERT_EQ(hook_calls().size(), 2u);
  EXPECT_EQ(hook_calls()[1].args, with_input("user-through-hook").args);
  ASSERT_EQ(hook_calls()[1].env.size(), 1u);
  EXPECT_FALSE(hook_calls()[1].env[0].value);
  EXPECT_EQ(hook_calls()[1].input, "pass word");

  // The engine starts the far-away viewer that way: through the hook, with the password on
  // its input only.
  {
    testing::EngineRig rig;
    rig.command(Command::ConnectRemote{7, std::string("far pass")});
  }
  ASSERT_EQ(hook_calls().size(), 3u);
  EXPECT_EQ(hook_calls()[2].program, *exe);
  EXPECT_EQ(hook_calls()[2].args,
            (std::vector<std::string>{"--remote", "7", "--name", "Remote PC 000 000 007", "--password-stdin"}));
  EXPECT_EQ(hook_calls()[2].input, "far pass");

  // The hook fails: its error is logged and the program is started the usual way.
  g_mode = HookMode::Fail;
  // But never a program that must not get this process's rights: its start fails.
  const Status refused = spawn_with_user_rights(with_input("user-refused"));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text(), "refused by the test");
  EXPECT_TRUE(cap.messages(Level::Info, "tndl_core::platform").empty());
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
  EXPECT_FALSE(set_program_start_hook([](const SpawnCommand&) -> Status { return {}; }));
  g_mode = HookMode::Succeed;
  const auto first_hook_again = dump_args("first-hook-again", {});
  ASSERT_TRUE(spawn_program(first_hook_again));
  EXPECT_EQ(hook_calls().size(), 7u);
  EXPECT_EQ(hook_calls().back().args, first_hook_again);

  // The programs of the succeeding hook calls, and the refused one, were never started (the
  // children started after the first of them have long finished).
  EXPECT_FALSE(std::filesystem::exists(dir / "through-hook"));
  EXPECT_FALSE(std::filesystem::exists(dir / "user-through-hook"));
  EXPECT_FALSE(std::filesystem::exists(dir / "user-refused"));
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

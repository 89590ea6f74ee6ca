// The file-drag helper role of the real tandrel.exe under Windows (Wine), linked to this test
// as the app: it takes its secret from the app's pipe, proves itself on the loopback link,
// answers a Catch with a Caught, shrugs off orders that do not apply, runs file and text drags
// on the app's orders and reports how they ended, and ends with the link
// or with the app.
// TNDL_TEST_USES_DESKTOP: the catcher window is shown under the cursor and moves it.

#include <gtest/gtest.h>

#include <windows.h>

#include <sstream>
#include <thread>

#include "tndl/app/testing/program_run.hpp"
#include "tndl/proto/testing/scratch_dir.hpp"
#include "tndl/win/clipboard/dndhelper.hpp"
#include "tndl/win/testing/win_test_util.hpp"

namespace tndl::testing {
namespace {

using namespace std::chrono_literals;

std::vector<std::string> words_of(const std::string& text) {
  std::istringstream in(text);
  std::vector<std::string> out;
  for (std::string w; in >> w;) out.push_back(w);
  return out;
}

TEST(DndHelperRoleTest, LinkedHelperAnswersCatchAndEndsWithTheLink) {
  ScratchDir dir;
  auto [tx, rx] = unbounded_channel<EngineEvent>();
  std::unique_ptr<ProgramRun> helper;
  const win::HelperStarter start = [&](const std::string& args) -> Result<std::uint32_t> {
    auto words = words_of(args);
    words.push_back("--config-dir");
    words.push_back((dir / "data").string());
    helper = std::make_unique<ProgramRun>(words, dir / "out");
    if (!helper->started()) return fail("the helper did not start");
    return static_cast<std::uint32_t>(helper->pid());
  };
  std::optional<Status> cycle;
  std::thread link([&] { cycle = win::run_dnd_link_cycle(tx, start); });
  ASSERT_TRUE(wait_until([] { return win::dnd_helper_linked(); }, 20s));

  // Orders that do not apply now change nothing; then a catch over which nothing comes is
  // answered with an empty list after about half a second.
  EXPECT_TRUE(win::write_helper_message(win::to_helper::Ready{true, 99}));
  EXPECT_TRUE(win::write_helper_message(win::to_helper::Cancel{}));
  const POINT at = cursor();
  EXPECT_TRUE(win::write_helper_message(win::to_helper::Catch{at.x, at.y}));
  std::optional<PlatformEvent> answer;
  std::optional<EngineEvent> e;
  while (!answer && rx.recv_until(std::chrono::steady_clock::now() + 10s, e) == RecvStatus::Value) {
    if (auto* p = std::get_if<EngineEvent::Platform>(&*e)) answer = p->event;
  }
  ASSERT_TRUE(answer);
  EXPECT_EQ(*answer, PlatformEvent(PlatformEvent::FilesCaught{}));

  // A file drag and a text drag start there at once with the helper's own press; released
  // over no drop target, each ends as not dropped.
  auto next_event = [&]() -> std::optional<PlatformEvent> {
    std::optional<EngineEvent> ev;
    while (rx.recv_until(std::chrono::steady_clock::now() + 15s, ev) == RecvStatus::Value) {
      if (auto* p = std::get_if<EngineEvent::Platform>(&*ev)) return p->event;
    }
    return std::nullopt;
  };
  const LeftPresses presses;
  auto ready = DragReady::pending();
  ASSERT_TRUE(win::spawn_dnd_ready_thread(300, 300, {L"C:\\a.txt"}, ready, FileThumb{2, 2, Bytes(16, 0x80)}));
  ready->set(DragReady::State::Ready);
  // Each drag is released once the helper's own press came, not before it.
  EXPECT_TRUE(presses.wait_for(1));
  inject_button(MOUSEEVENTF_LEFTUP);
  EXPECT_EQ(next_event(), PlatformEvent(PlatformEvent::FileDragEnded{false, false}));
  EXPECT_TRUE(win::write_helper_message(win::to_helper::Text{320, 320, "some text"}));
  EXPECT_TRUE(presses.wait_for(2));
  inject_button(MOUSEEVENTF_LEFTUP);
  EXPECT_EQ(next_event(), PlatformEvent(PlatformEvent::FileDragEnded{false, false}));

  // The app hangs up: the helper ends with 0, and the cycle ends without an error.
  win::close_dnd_helper_link();
  EXPECT_EQ(helper->wait_exit(10s), std::optional<DWORD>(0));
  link.join();
  ASSERT_TRUE(cycle);
  EXPECT_TRUE(*cycle) << (*cycle ? "" : cycle->error().text());
  EXPECT_FALSE(win::dnd_helper_linked());
}

TEST(DndHelperRoleTest, ExitCodesWithoutAnApp) {
  ScratchDir dir;
  // No pipe with its secret: the helper says why in its log and ends with 1.
  ProgramRun orphan({"--dnd-helper", "1", "0123456789abcdef0123456789abcdef", "0", "--config-dir", (dir / "a").string()},
                    dir / "out-a");
  ASSERT_TRUE(orphan.started());
  EXPECT_EQ(orphan.wait_exit(20s), std::optional<DWORD>(1));
  EXPECT_TRUE(wait_for_log(dir / "a" / "logs" / "dnd-helper.log", "file-drag helper: ", 2s));

  // The app's process is gone: the helper ends with 0 at once, while it still waits for its
  // secret on a pipe that never gives it.
  HANDLE pipe = CreateNamedPipeW(L"\\\\.\\pipe\\tandrel-dnd-fedcba9876543210fedcba9876543210", PIPE_ACCESS_OUTBOUND,
                                 PIPE_TYPE_BYTE | PIPE_WAIT, 1, 256, 256, 0, nullptr);
  ASSERT_NE(pipe, INVALID_HANDLE_VALUE);
  ProgramRun late({"--dnd-helper", "1", "fedcba9876543210fedcba9876543210", "4294967292", "--config-dir",
                   (dir / "b").string()},
                  dir / "out-b");
  ASSERT_TRUE(late.started());
  EXPECT_EQ(late.wait_exit(10s), std::optional<DWORD>(0));
  CloseHandle(pipe);
}

}  // namespace
}  // namespace tndl::testing

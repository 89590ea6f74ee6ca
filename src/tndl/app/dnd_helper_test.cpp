// The file-drag helper role of the real tandrel.exe under Windows (Wine), linked to this test
// as the app: it takes its secret from the app's pipe, proves itself on the loopback link,
// answers a Catch with a Caught, shrugs off orders that do not apply, runs file and text drags
// on the app's orders and reports how they ended, does the shell's work of an elevated app in
// its own process, and ends with the link or with the app.
// TNDL_TEST_USES_DESKTOP: the catcher window is shown under the cursor and moves it.

#include <gtest/gtest.h>

#include <windows.h>

#include <atomic>
#include <fstream>
#include <sstream>
#include <thread>

#include "tndl/app/testing/program_run.hpp"
#include "tndl/proto/testing/log_capture.hpp"
#include "tndl/proto/testing/scratch_dir.hpp"
#include "tndl/win/clipboard/dndhelper.hpp"
#include "tndl/win/clipboard/files.hpp"
#include "tndl/win/clipboard/portable/dnd_logic.hpp"
#include "tndl/win/clipboard/shellwork.hpp"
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

// The app's side of one helper: the link cycle on its own thread, the helper the cycle starts,
// and the events the helper reports.
class LinkedHelper {
 public:
  LinkedHelper() {
    auto [tx, rx] = unbounded_channel<EngineEvent>();
    rx_.emplace(std::move(rx));
    const win::HelperStarter start = [this](const std::string& args) -> Result<std::uint32_t> {
      auto words = words_of(args);
      words.push_back("--config-dir");
      words.push_back((dir_ / "data").string());
      helper_ = std::make_unique<ProgramRun>(words, dir_ / "out");
      if (!helper_->started()) return fail("the helper did not start");
      return static_cast<std::uint32_t>(helper_->pid());
    };
    link_ = std::thread([this, tx = std::move(tx), start] { cycle_ = win::run_dnd_link_cycle(tx, start); });
  }
  ~LinkedHelper() {
    win::close_dnd_helper_link();
    if (link_.joinable()) link_.join();
  }

  std::optional<PlatformEvent> next_event(std::chrono::seconds limit = std::chrono::seconds(15)) {
    std::optional<EngineEvent> ev;
    while (rx_->recv_until(std::chrono::steady_clock::now() + limit, ev) == RecvStatus::Value) {
      if (auto* p = std::get_if<EngineEvent::Platform>(&*ev)) return p->event;
    }
    return std::nullopt;
  }

  // The app hangs up: the helper ends with 0, and the cycle ends without an error.
  void expect_clean_end() {
    win::close_dnd_helper_link();
    EXPECT_EQ(helper_->wait_exit(10s), std::optional<DWORD>(0));
    link_.join();
    ASSERT_TRUE(cycle_);
    EXPECT_TRUE(*cycle_) << (*cycle_ ? "" : cycle_->error().text());
    EXPECT_FALSE(win::dnd_helper_linked());
  }

 private:
  ScratchDir dir_;
  std::optional<Receiver<EngineEvent>> rx_;
  std::unique_ptr<ProgramRun> helper_;
  std::optional<Status> cycle_;
  std::thread link_;
};

TEST(DndHelperRoleTest, LinkedHelperAnswersCatchAndEndsWithTheLink) {
  LinkedHelper helper;
  ASSERT_TRUE(wait_until([] { return win::dnd_helper_linked(); }, 20s));

  // Orders that do not apply now change nothing; then a catch over which nothing comes is
  // answered with an empty list after about half a second.
  EXPECT_TRUE(win::write_helper_message(win::to_helper::Ready{true, 99}));
  EXPECT_TRUE(win::write_helper_message(win::to_helper::Cancel{}));
  const POINT at = cursor();
  EXPECT_TRUE(win::write_helper_message(win::to_helper::Catch{at.x, at.y}));
  EXPECT_EQ(helper.next_event(10s), PlatformEvent(PlatformEvent::FilesCaught{}));

  // A file drag and a text drag start there at once with the helper's own press; released
  // over no drop target, each ends as not dropped.
  const LeftPresses presses;
  auto ready = DragReady::pending();
  ASSERT_TRUE(win::spawn_dnd_ready_thread(300, 300, {L"C:\\a.txt"}, ready, FileThumb{2, 2, Bytes(16, 0x80)}));
  ready->set(DragReady::State::Ready);
  // Each drag is released once the helper's own press came, not before it.
  EXPECT_TRUE(presses.wait_for(1));
  inject_button(MOUSEEVENTF_LEFTUP);
  EXPECT_EQ(helper.next_event(), PlatformEvent(PlatformEvent::FileDragEnded{false, false}));
  EXPECT_TRUE(win::write_helper_message(win::to_helper::Text{320, 320, "some text"}));
  EXPECT_TRUE(presses.wait_for(2));
  inject_button(MOUSEEVENTF_LEFTUP);
  EXPECT_EQ(helper.next_event(), PlatformEvent(PlatformEvent::FileDragEnded{false, false}));

  helper.expect_clean_end();
}

TEST(DndHelperRoleTest, DragOrderedTheMomentTheHelperIsLinkedStartsWithItsPress) {
  // The helper proves itself on the link only once its drag windows exist: the app's first
  // order, sent the moment the link is up, is played and not answered as failed untried.
  const LeftPresses presses;
  LinkedHelper helper;
  ASSERT_TRUE(wait_until([] { return win::dnd_helper_linked(); }, 20s));
  ASSERT_TRUE(win::write_helper_message(win::to_helper::Text{310, 310, "first"}));
  EXPECT_TRUE(presses.wait_for(1));
  inject_button(MOUSEEVENTF_LEFTUP);
  EXPECT_EQ(helper.next_event(), PlatformEvent(PlatformEvent::FileDragEnded{false, false}));
  helper.expect_clean_end();
}

// An elevated app's Recycle Bin and pictures run in the helper: the moved files go all together
// or stay all together (one of them missing), and the picture has the shell's shape; this process
// never asks the shell itself.
TEST(DndHelperRoleTest, TheHelperDoesTheShellsWorkOfAnElevatedApp) {
  std::atomic<int> shell_here{0};
  win::files_detail::set_shell_work_observer([&] { ++shell_here; });
  const win::ShellWorkRoutes elevated{[] { return true; }, 20s};
  ScratchDir dir;
  const auto make = [&](std::vector<std::string> names) {
    std::vector<std::filesystem::path> out;
    for (const auto& name : names) {
      out.push_back(dir / name);
      std::ofstream(out.back()) << name;
    }
    return out;
  };
  LinkedHelper helper;
  ASSERT_TRUE(wait_until([] { return win::dnd_helper_linked(); }, 20s));

  auto kept = make({"k1.txt", "k2.txt"});
  kept.push_back(dir / "missing.txt");
  const auto moved = make({"m1.txt", "m2.txt", "m3.txt"});
  std::vector<std::string> warned;
  {
    LogCapture log;
    win::recycle_moved_files(kept, elevated);
    win::recycle_moved_files(moved, elevated);
    warned = log.messages(Level::Warn, "tndl_win::files");
    if (log.count(Level::Info, "3 moved file(s) went to the Recycle Bin here") == 1) {
      for (const auto& f : moved) EXPECT_FALSE(std::filesystem::exists(f)) << f;
    } else {
      // This system's shell has no Recycle Bin operation: the helper says why, nothing goes.
      ASSERT_EQ(warned.size(), 2u);
      for (const auto& f : moved) EXPECT_TRUE(std::filesystem::exists(f)) << f;
    }
  }
  ASSERT_FALSE(warned.empty());
  EXPECT_TRUE(warned[0].starts_with("the moved files could not go to the Recycle Bin (")) << warned[0];
  EXPECT_EQ(warned[0].find("no file-drag helper"), std::string::npos) << warned[0];
  for (const auto& f : {kept[0], kept[1]}) EXPECT_TRUE(std::filesystem::exists(f)) << f;

  const auto picture = win::file_thumbnail_as_user(kept[0], 20s, elevated);
  if (picture) {
    EXPECT_TRUE(win::thumb_fits(*picture));
  }
  EXPECT_FALSE(win::file_thumbnail_as_user(dir / "missing.txt", 20s, elevated));
  EXPECT_EQ(shell_here.load(), 0);
  win::files_detail::set_shell_work_observer(nullptr);
  helper.expect_clean_end();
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

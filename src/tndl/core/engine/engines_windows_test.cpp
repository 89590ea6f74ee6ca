// Windows between whole engines of two PCs in one process, each on the ports of a test
// instance with its real listener and discovery, a fake platform and a fake stream platform:
// a window list fetched from the other PC, and a window dragged over the edge to the other PC
// and back home again.
// TNDL_TEST_USES_INSTANCE_PORTS: no other test may run at the same time.

#include <gtest/gtest.h>

#include <algorithm>
#include <thread>

#include "tndl/core/engine/state.hpp"
#include "tndl/core/net/net.hpp"
#include "tndl/core/settings/layout.hpp"
#include "tndl/core/stream/thumbs.hpp"
#include "tndl/core/testing/fake_platform.hpp"
#include "tndl/core/testing/fake_stream_platform.hpp"
#include "tndl/core/testing/live_pc.hpp"
#include "tndl/core/testing/stream_rig.hpp"
#include "tndl/proto/base/hex.hpp"
#include "tndl/proto/testing/log_capture.hpp"
#include "tndl/proto/testing/scratch_dir.hpp"

namespace tndl {
namespace {

using namespace std::chrono_literals;
using testing::FakePlatform;
using testing::FakeStreamPlatform;
using testing::FakeViewer;
using testing::eventually;
using testing::LivePc;
using testing::LogCapture;

constexpr const char* kKey = "ABCD-EFGH-JKMN-PQRS";
constexpr auto kWait = 20s;
constexpr std::uint64_t kWindow = 0x5150;

bool has_action(const FakePlatform& p, std::string_view prefix) {
  const auto actions = p.actions();
  return std::any_of(actions.begin(), actions.end(), [&](const std::string& a) { return a.starts_with(prefix); });
}

// One PC with a fake stream platform that outlives its engine.
struct WindowPc {
  std::shared_ptr<FakeStreamPlatform> fake_streams = std::make_shared<FakeStreamPlatform>();
  LivePc pc;

  WindowPc(unsigned instance, std::string name, Role role)
      : pc(instance, std::move(name), std::string(kKey), role, Rect{0, 0, 1920, 1080}, fake_streams) {}

  NodeId node() const { return pc.node(); }
  FakePlatform& platform() { return pc.platform(); }
  FakeStreamPlatform& streams() { return *fake_streams; }
  EngineStatus status() const { return pc.status(); }
  void command(Command c) { pc.command(std::move(c)); }
  void input(PlatformEvent e) { pc.input(std::move(e)); }
};

struct TwoPcs {
  WindowPc main{1, "PC-1", Role::Main};
  WindowPc two{2, "PC-2", Role::Client};

  bool linked() {
    return eventually([&] {
      const auto st = main.status();
      const bool connected = std::any_of(st.pcs.begin(), st.pcs.end(), [&](const PcView& v) {
        return v.node == two.node() && v.status == PcStatus::Connected;
      });
      return connected && two.status().main_pc == "PC-1" && find_cell(st.layout.cells, two.node()) != nullptr;
    });
  }
};

TEST(EnginesWindowsTest, TheMainPcListsTheWindowsOfAClient) {
  TwoPcs o;
  ASSERT_TRUE(o.linked());
  o.two.streams().add_window(7, "Mail", testing::busy_picture(120, 80));
  o.main.command(Command::ListWindows{o.two.node()});
  ASSERT_TRUE(eventually([&] { return o.main.status().window_lists.contains(o.two.node()); }));
  const auto lists = o.main.status().window_lists;
  const auto* list = std::get_if<std::vector<WindowEntry>>(&lists.at(o.two.node()));
  ASSERT_NE(list, nullptr) << std::get<std::string>(lists.at(o.two.node()));
  ASSERT_EQ(list->size(), 1u);
  EXPECT_EQ((*list)[0].title, "Mail");
}

// This PC's own preview takes pictures of its screen as long as the desk shows previews; it
// is over once the engine has ended, so that no picture is being taken when the program ends.
TEST(EnginesWindowsTest, TheEngineEndsTheFetchOfThisPcsOwnPreviewWithItself) {
  WindowPc pc{1, "PC-1", Role::Main};
  auto desktop = pc.streams().set_desktop(testing::busy_picture(160, 90));
  PreviewStore& store = *pc.pc.shared()->previews;
  ASSERT_TRUE(eventually(
      [&] {
        preview_store_mark_shown(store);
        return !preview_store_keys(store).empty();
      },
      kWait));
  EXPECT_EQ(desktop->open_capturers(), 1);
  preview_store_mark_shown(store);  // still wanted when the engine ends
  pc.pc.quit();
  EXPECT_EQ(desktop->open_capturers(), 0) << "this PC's preview still takes pictures after the engine ended";
}

TEST(EnginesWindowsTest, AWindowDraggedOverTheEdgeGoesOnThereAndComesHomeWhenDraggedBack) {
  LogCapture logs;
  TwoPcs o;
  ASSERT_TRUE(o.linked());
  const auto picture = testing::busy_picture(240, 160, 3);
  o.main.streams().add_window(kWindow, "Editor", picture);

  // Where PC-2 lies on the desk from the main PC's screen.
  const Layout desk = o.main.status().layout;
  const Rect mine = placed_rects(*find_cell(desk.cells, o.main.node())).front();
  const Rect theirs = placed_rects(*find_cell(desk.cells, o.two.node())).front();
  ASSERT_GE(theirs.x, mine.x + mine.w) << "PC-2 is expected to the right of the main PC";
  const std::int32_t y = (std::max(mine.y, theirs.y) + std::min(mine.y + mine.h, theirs.y + theirs.h)) / 2 - mine.y;

  // The window is dragged by its title bar against the right edge of the main PC.
  o.main.platform().set_window_being_moved(MovingWindow{"Editor", kWindow, 60, 10, 240, 160});
  o.main.input(PlatformEvent::DragEdgeHit{1919, y, 1});

  // PC-2 shows it in a viewer window that arrived with the drag; at home it is hidden.
  auto viewer = o.two.streams().wait_for_viewer(0, kWait);
  ASSERT_NE(viewer, nullptr);
  ASSERT_TRUE(viewer->drag.has_value());
  EXPECT_EQ(viewer->drag->grab_dx, 60);
  EXPECT_TRUE(viewer->wait_until(
      [&](const FakeViewer& v) {
        auto shown = v.last_frame();
        return shown && testing::same_bgr(*shown, picture);
      },
      kWait));
  EXPECT_TRUE(o.main.streams().wait_until([](const auto& p) { return p.is_hidden(kWindow); }, kWait));
  EXPECT_TRUE(has_action(o.main.platform(), fmt::format("cancel_window_mode {}", kWindow)));
  EXPECT_TRUE(has_action(o.main.platform(), "release_left_button"));
  ASSERT_TRUE(eventually([&] { return o.main.status().cursor_node == o.two.node(); }));

  // The viewer window is dragged on PC-2 back over its left edge: the main PC asks PC-2 what is
  // dragged and takes the window home.
  o.main.platform().set_window_being_moved(std::nullopt);
  o.two.platform().set_window_being_moved(
      MovingWindow{"Editor \u2014 PC-1", viewer->window_handle(), 60, 10, 240, 160});
  std::this_thread::sleep_for(500ms);  // past the pause after a move
  ASSERT_TRUE(eventually(
      [&] {
        o.main.input(PlatformEvent::MouseDelta{-400, 0});
        return o.main.status().cursor_node == o.main.node();
      },
      kWait));
  EXPECT_TRUE(eventually([&] { return has_action(o.main.platform(), "keep_dragging"); }));
  EXPECT_TRUE(has_action(o.main.platform(), fmt::format("place_arrived_window {}", kWindow)));
  EXPECT_TRUE(o.main.streams().wait_until([](const auto& p) { return !p.is_hidden(kWindow); }, kWait));
  EXPECT_TRUE(viewer->wait_until([](const FakeViewer& v) { return v.is_closed(); }, kWait));
  EXPECT_TRUE(has_action(o.two.platform(), "cancel_window_mode"));
  EXPECT_TRUE(eventually([&] { return logs.contains(Level::Info, "\"Editor \u2014 PC-1\" is back on this PC"); }));
}

}  // namespace
}  // namespace tndl

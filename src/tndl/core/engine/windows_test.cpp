// The engine's windows: window lists, showing a window of one PC on another, the stream list,
// a window dragged on this PC that reaches over to a neighbour, windows carried over an edge
// and their arrival, and the live-preview fetches of the tick. The engine runs on the test's
// thread; the other PCs are real data-link servers on loopback.

#include <gtest/gtest.h>

#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "tndl/core/contracts/platform.hpp"
#include "tndl/core/stream/thumbs.hpp"
#include "tndl/core/testing/engine_rig.hpp"
#include "tndl/core/testing/stream_rig.hpp"
#include "tndl/proto/testing/log_capture.hpp"

namespace tndl {
namespace {

using namespace std::chrono_literals;
using testing::busy_picture;
using testing::EngineRig;
using testing::FakeLink;
using testing::FakePlatform;
using testing::FakeStreamPlatform;
using testing::FakeViewer;
using testing::LogCapture;
using testing::peer_hello;
using testing::settings_with_key;
using testing::StreamPc;
using testing::TestLinkServer;

constexpr NodeId kB{0xB};
constexpr NodeId kC{0xC};
constexpr Rect kScreen{0, 0, 1920, 1080};
constexpr std::uint64_t kWindow = 0x7701;

// The next event of kind T the engine's threads sent, skipping others.
template <class T>
std::optional<T> own_event(EngineRig& rig, std::chrono::milliseconds timeout = 10s) {
  return testing::wait_event<T>(rig.own_events(), timeout);
}

// A beacon of `node` with this office's key, heard from 127.0.0.1 naming `port` for data links.
void beacon_at(EngineRig& rig, NodeId node, std::string name, std::uint16_t port) {
  Beacon b;
  b.protocol = 13;
  b.node = node;
  b.name = std::move(name);
  b.tcp_port = port;
  b.role = Role::Client;
  b.screens = {kScreen};
  b.version = "0.9.4";
  b.fingerprint = "AAAA-BBBB";
  rig.event(EngineEvent::BeaconHeard{std::move(b), SocketAddr(IpAddr::loopback_v4(), 47321), true});
}

// The main PC with a fake stream platform; B is the PC to its right on the desk.
struct Office {
  EngineRig rig{{.settings = settings_with_key(FakePlatform())}};
  std::shared_ptr<FakeStreamPlatform> streams = std::make_shared<FakeStreamPlatform>();

  Office() {
    rig->shared->streams.set_platform(streams);
    rig->layout.cells = {Cell{rig->node_id(), "This PC", {kScreen}, {Point{0, 0}}},
                         Cell{kB, "B", {kScreen}, {Point{1920, 0}}}};
    rig->publish_layout();
  }
};

// A data link server that records the first message of each link and answers it.
class RecordingPc {
 public:
  explicit RecordingPc(Msg answer = Msg::Bye{"ok"})
      : pc_("Recorder"), server_(pc_.shared, [this, answer](Channel link, Msg::Hello, SocketAddr, LinkAccess) -> Status {
          (void)set_socket_timeout(link, 5s);
          auto first = recv_msg(link);
          if (!first) return fail(first.error());
          firsts_.send(std::move(*first));
          return send_msg(link, answer);
        }) {
    auto [tx, rx] = unbounded_channel<Msg>();
    firsts_ = std::move(tx);
    received_ = std::move(rx);
  }
  std::uint16_t port() const { return server_.address().port(); }
  std::optional<Msg> next(std::chrono::milliseconds timeout = 10s) {
    std::optional<Msg> out;
    received_.recv_until(std::chrono::steady_clock::now() + timeout, out);
    return out;
  }

 private:
  StreamPc pc_;
  Sender<Msg> firsts_;
  Receiver<Msg> received_;
  TestLinkServer server_;
};

// ----- Window lists, showing windows, streams ------------------------------------------------------

TEST(EngineWindowsTest, WindowListsComeFromThisPcOrOverADataLink) {
  LogCapture logs;
  Office o;
  o.streams->add_window(kWindow, "Editor", busy_picture(300, 200));
  o.rig.command(Command::ListWindows{o.rig->node_id()});
  ASSERT_TRUE(std::holds_alternative<std::vector<WindowEntry>>(o.rig->window_lists.at(o.rig->node_id())));
  EXPECT_EQ(std::get<std::vector<WindowEntry>>(o.rig->window_lists.at(o.rig->node_id())).size(), 1u);

  // B answers on its data link.
  StreamPc b("B");
  b.platform->add_window(5, "Mail", busy_picture(120, 80));
  TestLinkServer b_server(b.shared, testing::dispatcher(b.shared));
  beacon_at(o.rig, kB, "B", b_server.address().port());
  o.rig.command(Command::ListWindows{kB});
  auto got = own_event<EngineEvent::WindowList>(o.rig);
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->node, kB);
  o.rig.event(EngineEvent::WindowList{got->result, got->node});
  const auto& list = std::get<std::vector<WindowEntry>>(o.rig->window_lists.at(kB));
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0].title, "Mail");

  // A PC that cannot be reached, and one whose answer is an error.
  o.rig.command(Command::ListWindows{kC});
  EXPECT_EQ(std::get<std::string>(o.rig->window_lists.at(kC)), "that PC cannot be reached");
  o.rig.event(EngineEvent::WindowList{std::string("connection refused"), kB});
  EXPECT_EQ(std::get<std::string>(o.rig->window_lists.at(kB)), "connection refused");
  EXPECT_EQ(logs.count(Level::Warn, "cannot list the windows of B: connection refused"), 1);
  EXPECT_TRUE(o.rig->changed);
}

TEST(EngineWindowsTest, ThisPcsListIsEmptyWithoutStreaming) {
  EngineRig rig{{.settings = settings_with_key(FakePlatform())}};
  rig.command(Command::ListWindows{rig->node_id()});
  EXPECT_EQ(std::get<std::vector<WindowEntry>>(rig->window_lists.at(rig->node_id())), std::vector<WindowEntry>{});
}

TEST(EngineWindowsTest, MovingAWindowAsksThePcThatIsToShowIt) {
  LogCapture logs;
  Office o;
  // To the PC that has it: nothing.
  o.rig.command(Command::MoveWindow{kB, kWindow, "Editor", kB, true});
  EXPECT_EQ(logs.count(Level::Info, "that window is already on B"), 1);
  // To a PC that cannot be reached.
  o.rig.command(Command::MoveWindow{o.rig->node_id(), kWindow, "Editor", kC, true});
  EXPECT_EQ(logs.count(Level::Warn, fmt::format("{} cannot be reached", node_hex(kC))), 1);

  // A window of this PC to B: no address, this PC's link port.
  RecordingPc b;
  beacon_at(o.rig, kB, "B", b.port());
  o.rig.command(Command::MoveWindow{o.rig->node_id(), kWindow, "Editor", kB, true});
  auto asked = b.next();
  ASSERT_TRUE(asked.has_value());
  const auto* open = asked->get_if<Msg::OpenViewer>();
  ASSERT_NE(open, nullptr);
  EXPECT_EQ(*open, (Msg::OpenViewer{o.rig->node_id(), "This PC", std::nullopt, o.rig->shared->net.link_port, kWindow,
                                    "Editor", true}));
  EXPECT_EQ(logs.count(Level::Info, "asking B to show \"Editor\" from This PC"), 1);

  // A window of C, linked, to B: C's address as text with its port.
  FakeLink c = o.rig.link_up(peer_hello(kC, "C", Role::Client, {kScreen}), false);
  const auto c_address = o.rig->peer_data_address(o.rig->peers.at(kC));
  ASSERT_TRUE(c_address.has_value());
  o.rig.command(Command::MoveWindow{kC, 9, "Notes", kB, false});
  asked = b.next();
  ASSERT_TRUE(asked.has_value());
  EXPECT_EQ(*asked, Msg(Msg::OpenViewer{kC, "C", std::string("127.0.0.1"), c_address->port(), 9, "Notes", false}));
  (void)c;
}

TEST(EngineWindowsTest, AWindowOfAnotherPcIsShownHereByAViewOfIt) {
  Office o;
  StreamPc b("B");
  const auto picture = busy_picture(160, 90, 2);
  b.platform->add_window(kWindow, "Editor", picture);
  TestLinkServer b_server(b.shared, testing::dispatcher(b.shared));
  beacon_at(o.rig, kB, "B", b_server.address().port());
  o.rig.command(Command::MoveWindow{kB, kWindow, "Editor", o.rig->node_id(), true});
  auto viewer = o.streams->wait_for_viewer(0);
  ASSERT_NE(viewer, nullptr);
  EXPECT_EQ(viewer->opened_title, "Editor \u2014 B");
  EXPECT_TRUE(viewer->wait_until([&](const FakeViewer& v) {
    auto shown = v.last_frame();
    return shown && testing::same_bgr(*shown, picture);
  }));
  EXPECT_TRUE(b.platform->wait_until([](const auto& p) { return p.is_hidden(kWindow); }));  // it moved here

  // Its statuses reach the engine's stream list; Stop on the Windows page ends it.
  auto live = testing::wait_status(o.rig.own_events(), testing::is_live);
  ASSERT_TRUE(live.has_value());
  o.rig.event(EngineEvent::StreamsChanged{*live});
  ASSERT_EQ(o.rig->streams.size(), 1u);
  ASSERT_TRUE(testing::eventually([&] { return o.rig->shared->streams.has_stream_closer(live->stream_id); }));
  o.rig.command(Command::StopStream{live->stream_id});
  auto ended = testing::wait_status(o.rig.own_events(), testing::is_ended);
  ASSERT_TRUE(ended.has_value());
  EXPECT_EQ(testing::ended_text(*ended), "closed");
  o.rig.event(EngineEvent::StreamsChanged{*ended});
  ASSERT_EQ(o.rig->streams.size(), 1u);
  EXPECT_EQ(o.rig->streams[0], *ended);
  o.rig.command(Command::StopStream{12345});  // not running: nothing
}

TEST(EngineWindowsTest, TheStreamListKeepsRunningStreamsAndTheLastFiveEnded) {
  EngineRig rig;
  const auto status = [](std::uint64_t id, bool ended) {
    StreamStatus s;
    s.stream_id = id;
    s.state = ended ? StreamState(StreamState::Ended{"done"}) : StreamState(StreamState::Live{});
    return s;
  };
  rig.event(EngineEvent::StreamsChanged{status(1, false)});
  for (std::uint64_t id = 2; id <= 8; ++id) rig.event(EngineEvent::StreamsChanged{status(id, true)});
  rig.event(EngineEvent::StreamsChanged{status(1, false)});  // an update in place
  std::vector<std::uint64_t> ids;
  for (const auto& s : rig->streams) ids.push_back(s.stream_id);
  EXPECT_EQ(ids, (std::vector<std::uint64_t>{1, 4, 5, 6, 7, 8}));
}

// ----- A window dragged on this PC --------------------------------------------------------------

TEST(EngineWindowsTest, AWindowThatReachesOverMakesTheNeighbourReadyOnceThenSendsPlacements) {
  LogCapture logs;
  Office o;
  RecordingPc b;
  beacon_at(o.rig, kB, "B", b.port());
  // A span stream of the window to B, as B's part viewer would have asked for it.
  auto [near, far] = testing::channel_pair();
  auto link = std::make_shared<StreamLinkWriter>(std::move(near.writer));
  const testing::ServedSpan span(link);
  o.rig->shared->streams.add_running_stream(1, span.entry(std::make_shared<std::atomic<bool>>(false), kWindow, kB));
  (void)set_socket_timeout(far, 5s);
  const auto next_place = [&far]() -> std::optional<Msg::StreamPlace> {
    while (auto msg = recv_msg(far)) {
      if (auto* p = msg->get_if<Msg::StreamPlace>()) return *p;
    }
    return std::nullopt;
  };

  o.rig.platform_event(PlatformEvent::WindowMoving{"Editor", kWindow, Rect{1600, 100, 400, 300}});
  auto asked = b.next();
  ASSERT_TRUE(asked.has_value());
  EXPECT_EQ(*asked, Msg(Msg::SpanShow{o.rig->shared->net.link_port, kWindow, "Editor", 400, 300, -320, 100}));
  o.rig.platform_event(PlatformEvent::WindowMoving{"Editor", kWindow, Rect{1700, 100, 400, 300}});
  EXPECT_EQ(next_place(), (Msg::StreamPlace{-220, 100, true}));
  o.rig.platform_event(PlatformEvent::WindowMoving{"Editor", kWindow, Rect{1000, 100, 400, 300}});
  EXPECT_EQ(next_place(), (Msg::StreamPlace{-32000, -32000, false}));
  EXPECT_FALSE(b.next(300ms).has_value());  // B was asked once
  EXPECT_EQ(logs.count(Level::Debug, "span: \"Editor\" may reach over to B: ready there"), 1);

  // Let go while reaching over: the span ends and the window comes back wholly onto this PC.
  auto closed = std::make_shared<bool>(false);
  o.rig->shared->streams.register_stream_closer(1, [closed] { *closed = true; });
  o.rig.platform_event(PlatformEvent::WindowMoveEnded{Rect{1700, 100, 400, 300}, kWindow});
  EXPECT_TRUE(*closed);
  const auto actions = o.rig.platform().actions();
  EXPECT_NE(std::find(actions.begin(), actions.end(), fmt::format("place_arrived_window {} 1520 100", kWindow)),
            actions.end());
  EXPECT_FALSE(o.rig->spans.contains(kWindow));
}

TEST(EngineWindowsTest, AWindowDraggedOverTheEdgeGoesOnOnTheNeighbour) {
  LogCapture logs;
  Office o;
  FakeLink b = o.rig.link_up(peer_hello(kB, "B", Role::Client, {kScreen}), false);
  o.rig->update_edge_mask();
  b.drain();
  // B shows the window's part, whose stream this PC serves.
  o.rig->spans[kWindow] = {kB};
  auto moved = std::make_shared<std::atomic<bool>>(false);
  auto [near, far] = testing::channel_pair();
  const testing::ServedSpan span(std::make_shared<StreamLinkWriter>(std::move(near.writer)));
  o.rig->shared->streams.add_running_stream(1, span.entry(moved, kWindow, kB));
  o.rig.platform().set_window_being_moved(MovingWindow{"Editor", kWindow, 100, 10, 800, 600});
  o.rig.platform().clear_records();

  o.rig.platform_event(PlatformEvent::DragEdgeHit{1919, 500, 1});
  EXPECT_TRUE(moved->load());
  EXPECT_TRUE(o.streams->is_hidden(kWindow));
  EXPECT_EQ(logs.count(Level::Info, "span: the part on B goes on as the window"), 1);
  EXPECT_EQ(logs.count(Level::Info, "moving \"Editor\" from This PC to B"), 1);
  const auto actions = o.rig.platform().actions();
  EXPECT_NE(std::find(actions.begin(), actions.end(), fmt::format("cancel_window_mode {}", kWindow)), actions.end());
  EXPECT_NE(std::find(actions.begin(), actions.end(), "release_left_button"), actions.end());
  const auto sent = b.drain();
  ASSERT_EQ(sent.size(), 2u);
  const auto* enter = sent[1].get_if<Msg::Enter>();
  ASSERT_NE(enter, nullptr);
  EXPECT_EQ(sent[0], Msg(Msg::ReceiveWindow{o.rig->node_id(), "This PC", std::nullopt, o.rig->shared->net.link_port,
                                            kWindow, "Editor", enter->x, enter->y, 100, 10, 800, 600}));
  EXPECT_TRUE(o.rig->away);
  EXPECT_EQ(o.rig->held_buttons, 1);
  EXPECT_TRUE(o.rig->moved_windows.contains(kWindow));

  // Its move events are ignored now.
  o.rig.platform_event(PlatformEvent::WindowMoving{"Editor", kWindow, Rect{1600, 100, 400, 300}});
  EXPECT_FALSE(o.rig->spans.contains(kWindow));
}

TEST(EngineWindowsTest, AViewerThatStopsReadingHoldsUpNeitherTheDragNorTheInput) {
  Office o;
  FakeLink b = o.rig.link_up(peer_hello(kB, "B", Role::Client, {kScreen}), false);
  o.rig->update_edge_mask();
  b.drain();
  // B shows the part of the window being dragged. Its viewer stopped reading, and the stream's
  // frame loop is stuck sending it a picture, holding the link's writer.
  o.rig->spans[kWindow] = {kB};
  auto [near, far] = testing::channel_pair();
  auto link = std::make_shared<StreamLinkWriter>(std::move(near.writer));
  const testing::ServedSpan span(link);
  o.rig->shared->streams.add_running_stream(1, span.entry(std::make_shared<std::atomic<bool>>(false), kWindow, kB));
  std::unique_lock stuck(link->mu);

  // The drag goes on, then the cursor goes over to B and a key follows it.
  auto engine = std::async(std::launch::async, [&] {
    for (std::int32_t x = 1600; x <= 1700; x += 20) {
      o.rig.platform_event(PlatformEvent::WindowMoving{"Editor", kWindow, Rect{x, 100, 400, 300}});
    }
    o.rig.platform_event(PlatformEvent::EdgeHit{1919, 500, 1});
    o.rig.platform_event(PlatformEvent::Key{KeyEvent{30, 65, false, false}});
  });
  const bool flowed = engine.wait_for(5s) == std::future_status::ready;
  stuck.unlock();
  engine.wait();
  EXPECT_TRUE(flowed) << "the engine waited for the stalled stream";
  const auto sent = b.drain();
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_TRUE(sent[0].is<Msg::Enter>());
  EXPECT_EQ(sent[1], Msg(Msg::Key{KeyEvent{30, 65, false, false}}));
}

TEST(EngineWindowsTest, AClientDescribesTheWindowItDragsAndHandsItOn) {
  EngineRig rig{{.settings = settings_with_key(FakePlatform(), testing::kTestOfficeKey, Role::Client)}};
  auto streams = std::make_shared<FakeStreamPlatform>();
  rig->shared->streams.set_platform(streams);
  FakeLink main = rig.controlled_by(NodeId{0x1});
  main.drain();

  // A window of this PC.
  rig.platform().set_window_being_moved(MovingWindow{"Editor", kWindow, 30, 8, 640, -5});
  rig.from_peer(main, Msg::DragQuery{});
  auto info = main.drain();
  ASSERT_EQ(info.size(), 1u);
  EXPECT_EQ(info[0], Msg(Msg::DragInfo{DragDetails{kWindow, DragKind::Window{kWindow}, "Editor", 30, 8, 640, 0}}));

  // A viewer window here that shows a window of C.
  const SocketAddr c_addr(IpAddr::loopback_v4(), 4567);
  rig->shared->streams.record_arrived_window(0x99, ArrivedWindow{"C", "Notes", c_addr, 40, kC, 0x55});
  auto closed = std::make_shared<bool>(false);
  rig->shared->streams.register_stream_closer(40, [closed] { *closed = true; });
  rig.platform().set_window_being_moved(MovingWindow{"Notes \u2014 C", 0x99, 5, 5, 300, 200});
  rig.from_peer(main, Msg::DragQuery{});
  info = main.drain();
  ASSERT_EQ(info.size(), 1u);
  EXPECT_EQ(info[0], Msg(Msg::DragInfo{DragDetails{0x99, DragKind::MovedWindow{kC, "C", "127.0.0.1", 4567, 0x55},
                                                   "Notes \u2014 C", 5, 5, 300, 200}}));
  // The main PC hands the drag on: the viewer's move loop ends and its stream with it.
  rig.platform().clear_records();
  rig.from_peer(main, Msg::DragHandoff{0x99, NodeId{0x1}});
  EXPECT_TRUE(*closed);
  EXPECT_EQ(rig.platform().actions(), std::vector<std::string>{"cancel_window_mode 153"});
}

TEST(EngineWindowsTest, TheMainPcMovesAWindowOfAClientToAnotherClient) {
  Office o;
  const NodeId a{0xA};
  o.rig->layout.cells = {Cell{o.rig->node_id(), "This PC", {kScreen}, {Point{0, 0}}},
                         Cell{a, "A", {kScreen}, {Point{1920, 0}}}, Cell{kB, "B", {kScreen}, {Point{3840, 0}}}};
  FakeLink la = o.rig.link_up(peer_hello(a, "A", Role::Client, {kScreen}), false);
  FakeLink lb = o.rig.link_up(peer_hello(kB, "B", Role::Client, {kScreen}), false);
  o.rig->away = true;
  o.rig->cursor_owner = a;
  o.rig->cursor_pos = Point{1919, 400};
  o.rig->held_buttons = 1;
  o.rig->pending_drag_query = PendingDragQuery{a, 1919, 400, 1, o.rig.clock().now};
  la.drain();
  lb.drain();
  o.rig.from_peer(la, Msg::DragInfo{DragDetails{kWindow, DragKind::Window{kWindow}, "Editor", 50, 10, 600, 400}});
  EXPECT_EQ(la.drain(), (std::vector<Msg>{Msg::DragHandoff{kWindow, kB}, Msg::Leave{}}));
  const auto to_b = lb.drain();
  ASSERT_EQ(to_b.size(), 2u);
  const auto* enter = to_b[1].get_if<Msg::Enter>();
  ASSERT_NE(enter, nullptr);
  // B is told where A takes data links.
  const auto a_address = o.rig->peer_data_address(o.rig->peers.at(a));
  ASSERT_TRUE(a_address.has_value());
  EXPECT_EQ(to_b[0], Msg(Msg::ReceiveWindow{a, "A", std::string("127.0.0.1"), a_address->port(), kWindow, "Editor",
                                            enter->x, enter->y, 50, 10, 600, 400}));
  EXPECT_EQ(o.rig->cursor_owner, kB);
  EXPECT_EQ(o.rig->held_buttons, 1);
  EXPECT_FALSE(o.rig->pending_drag_query.has_value());

  // Back home, a window dragged against the edge towards A does not move for 400 ms.
  o.rig->away = false;
  o.rig->held_buttons = 0;
  o.rig.platform().set_window_being_moved(MovingWindow{"Other", 3, 1, 1, 100, 100});
  o.rig.clock().advance(350ms);  // past the bounce guard, not past the move guard
  o.rig.platform_event(PlatformEvent::DragEdgeHit{1919, 500, 1});
  EXPECT_FALSE(o.rig->away);
  o.rig.clock().advance(60ms);
  o.rig.platform_event(PlatformEvent::DragEdgeHit{1919, 500, 1});
  EXPECT_TRUE(o.rig->away);
  EXPECT_EQ(o.rig->cursor_owner, a);
}

// ----- A window arriving here ---------------------------------------------------------------------

TEST(EngineWindowsTest, AWindowComingHomeIsShownAndPlacedUnderTheCursor) {
  struct Case {
    std::uint32_t width;
    std::int32_t grab_x, grab_y;
    Point corner;
  };
  // Entry point (500, 300): the grab point is kept on the title bar.
  for (const Case& c : {Case{300, 250, 2, {360, 294}}, Case{150, 10, 40, {452, 278}}, Case{800, 100, 10, {400, 290}}}) {
    SCOPED_TRACE(c.width);
    LogCapture logs;
    EngineRig rig{{.settings = settings_with_key(FakePlatform(), testing::kTestOfficeKey, Role::Client)}};
    auto streams = std::make_shared<FakeStreamPlatform>();
    rig->shared->streams.set_platform(streams);
    FakeLink main = rig.controlled_by(NodeId{0x1});
    const std::uint64_t stamp = rig->shared->streams.stamp_pending_unhide(kWindow);
    rig.platform().clear_records();
    rig.from_peer(main, Msg::ReceiveWindow{rig->node_id(), "This PC", std::nullopt, 47322, kWindow, "Editor", 500, 300,
                                           c.grab_x, c.grab_y, c.width, 200});
    EXPECT_EQ(rig.platform().actions(),
              (std::vector<std::string>{"mark_drag_button_held",
                                        fmt::format("place_arrived_window {} {} {}", kWindow, c.corner.x, c.corner.y),
                                        "keep_dragging 500 300"}));
    EXPECT_EQ(streams->hidden_calls(), (std::vector<testing::HiddenCall>{{kWindow, false}}));
    EXPECT_FALSE(rig->shared->streams.take_pending_unhide(kWindow, stamp));  // no second show-again
    EXPECT_EQ(logs.count(Level::Info, "\"Editor\" is back on this PC"), 1);
    EXPECT_TRUE(rig->pressed_buttons.contains(0));
  }
}

TEST(EngineWindowsTest, AWindowOfAnotherPcGoesOnFromItsPartOrInANewView) {
  LogCapture logs;
  EngineRig rig{{.settings = settings_with_key(FakePlatform(), testing::kTestOfficeKey, Role::Client)}};
  auto streams = std::make_shared<FakeStreamPlatform>();
  rig->shared->streams.set_platform(streams);
  FakeLink main = rig.controlled_by(NodeId{0x1});

  // A part of the window is shown here already: it becomes the window.
  auto [tx, rx] = unbounded_channel<ViewerEvent>();
  auto part = *streams->open_viewer("part", 400, 300, tx, std::nullopt, ViewerOptions{});
  rig->shared->streams.record_span_part(
      kB, kWindow,
      ShownSpanPart{"B", "Editor", SocketAddr(IpAddr::loopback_v4(), 1), part, std::make_shared<std::atomic<bool>>(false), 7});
  rig.from_peer(main, Msg::ReceiveWindow{kB, "B", std::nullopt, 47322, kWindow, "Editor", 20, 30, 60, 8, 400, 300});
  EXPECT_EQ(static_cast<FakeViewer*>(part.get())->became_window(), (std::vector<Point>{{20, 30}}));
  EXPECT_EQ(logs.count(Level::Info, "\"Editor\" goes on here from its part"), 1);

  // No part: a new view of it, opened at once with the drag going on, asking B to hide it.
  StreamPc c("C");
  const auto picture = busy_picture(200, 120, 4);
  c.platform->add_window(0x42, "Notes", picture);
  TestLinkServer c_server(c.shared, testing::dispatcher(c.shared));
  // The address text is no address: the link's own address (loopback) is used.
  rig.from_peer(main, Msg::ReceiveWindow{kC, "C", std::string("?"), c_server.address().port(), 0x42, "Notes", 700, 40,
                                         90, 12, 200, 120});
  auto viewer = streams->wait_for_viewer(1);
  ASSERT_NE(viewer, nullptr);
  EXPECT_EQ(viewer->drag, (DragArrival{700, 40, 90, 12}));
  EXPECT_EQ(viewer->opened_width, 200u);
  EXPECT_TRUE(viewer->wait_until([](const FakeViewer& v) { return v.dragged() == std::vector<Point>{{700, 40}}; }));
  EXPECT_TRUE(viewer->wait_until([&](const FakeViewer& v) {
    auto shown = v.last_frame();
    return shown && testing::same_bgr(*shown, picture);
  }));
  EXPECT_TRUE(c.platform->wait_until([](const auto& p) { return p.is_hidden(0x42); }));
  // The viewer window is known as C's window, so that it can be dragged on.
  const auto found = rig->shared->streams.find_span(viewer->window_handle());
  ASSERT_TRUE(found.has_value());
  EXPECT_EQ(found->node, kC);
  EXPECT_EQ(found->window, 0x42u);
  viewer->user_close();
  EXPECT_TRUE(testing::wait_status(rig.own_events(), testing::is_ended).has_value());
}

// ----- Live previews --------------------------------------------------------------------------------

TEST(EngineWindowsTest, PreviewsAreFetchedWhileWantedAndRetriedLaterAfterAFailure) {
  Office o;
  o.streams->set_desktop(busy_picture(160, 90, 1));
  StreamPc b("B");
  b.platform->set_desktop(busy_picture(320, 180, 2));
  TestLinkServer b_server(b.shared, testing::dispatcher(b.shared));
  beacon_at(o.rig, kB, "B", b_server.address().port());
  PreviewStore& store = *o.rig->shared->previews;

  // Not wanted: nothing starts.
  o.rig.tick();
  EXPECT_TRUE(o.rig->preview_fetches.empty());

  preview_store_mark_shown(store);
  o.rig.tick();
  ASSERT_EQ(o.rig->preview_fetches.size(), 2u);
  ASSERT_TRUE(testing::eventually([&] { return preview_store_keys(store).size() == 2; }));

  // A fetch that ends normally (the desk stopped it) counts no failure: the next one may start
  // a second later.
  auto& fb = o.rig->preview_fetches.at(kB);
  fb.running->flags->stop = true;
  ASSERT_TRUE(testing::eventually([&] { return fb.running->flags->finished.load(); }));
  preview_store_mark_shown(store);
  o.rig.tick();
  EXPECT_EQ(o.rig->preview_fetches.at(kB).failures, 0u);
  EXPECT_EQ(o.rig->preview_fetches.at(kB).next_start, o.rig.clock().now + 1s);

  // B stops sharing: the next fetch fails, its picture goes, and the next try waits 2 s.
  b.shared->share_screen_preview = false;
  const auto fail_once = [&] {
    preview_store_mark_shown(store);
    o.rig.tick();
    ASSERT_TRUE(o.rig->preview_fetches.at(kB).running.has_value());
    auto flags = o.rig->preview_fetches.at(kB).running->flags;
    ASSERT_TRUE(testing::eventually([&] { return flags->finished.load(); }));
    EXPECT_FALSE(flags->has_picture.load());
    preview_store_mark_shown(store);
    o.rig.tick();
  };
  o.rig.clock().advance(1s);
  fail_once();
  EXPECT_EQ(o.rig->preview_fetches.at(kB).failures, 1u);
  EXPECT_EQ(o.rig->preview_fetches.at(kB).next_start, o.rig.clock().now + 2s);
  EXPECT_FALSE(o.rig->preview_fetches.at(kB).running.has_value());
  EXPECT_EQ(preview_store_keys(store), std::vector<NodeId>{o.rig->node_id()});

  // Five failures in a row wait 30 s, not 32.
  o.rig->preview_fetches.at(kB).failures = 4;
  o.rig->preview_fetches.at(kB).next_start = o.rig.clock().now;
  fail_once();
  EXPECT_EQ(o.rig->preview_fetches.at(kB).failures, 5u);
  EXPECT_EQ(o.rig->preview_fetches.at(kB).next_start, o.rig.clock().now + 30s);

  // No longer wanted: what still runs is told to stop, and the entries go once it ended.
  std::this_thread::sleep_for(2600ms);
  o.rig.tick();
  for (const auto& [node, fetch] : o.rig->preview_fetches) {
    if (fetch.running) {
      EXPECT_TRUE(fetch.running->flags->stop.load() || fetch.running->flags->finished.load());
    }
  }
  ASSERT_TRUE(testing::eventually([&] {
    return std::all_of(o.rig->preview_fetches.begin(), o.rig->preview_fetches.end(),
                       [](const auto& e) { return !e.second.running || e.second.running->flags->finished.load(); });
  }));
  o.rig.tick();
  EXPECT_TRUE(o.rig->preview_fetches.empty());
  EXPECT_EQ(preview_store_keys(store), std::vector<NodeId>{o.rig->node_id()});  // the pictures stay
}


// Every start of another copy of this program, as the hook of this test executable saw it.
std::vector<std::vector<std::string>>& started_programs() {
  static std::vector<std::vector<std::string>> started;
  return started;
}

TEST(EngineWindowsTest, ShowingAScreenStartsAViewerProcessForReachablePcsOnly) {
  static std::mutex mu;
  set_program_start_hook([](const SpawnCommand& command) -> Status {
    std::lock_guard lock(mu);
    started_programs().push_back(command.args);
    return {};
  });
  LogCapture logs;
  Office o;
  o.rig.command(Command::ShowScreen{o.rig->node_id(), 0});
  EXPECT_EQ(logs.count(Level::Info, "that is a screen of this PC"), 1);
  o.rig.command(Command::ShowScreen{kC, 0});
  EXPECT_EQ(logs.count(Level::Warn, fmt::format("{} cannot be reached", o.rig->pc_name(kC))), 1);
  {
    std::lock_guard lock(mu);
    EXPECT_TRUE(started_programs().empty());
  }
  // The index passed is the screen's from 0; the title counts from 1.
  beacon_at(o.rig, kB, "B", 47999);
  o.rig.command(Command::ShowScreen{kB, 1});
  EXPECT_EQ(logs.count(Level::Info, "showing B \u2014 screen 2 full screen"), 1);
  std::lock_guard lock(mu);
  ASSERT_EQ(started_programs().size(), 1u);
  EXPECT_EQ(started_programs()[0],
            (std::vector<std::string>{"--screen", "127.0.0.1:47999", "1", "--name", "B \u2014 screen 2"}));
}

// The viewer reads what another PC sends: it starts the way the far-away viewer does, with the
// signed-in user's normal rights, and not at all when those cannot be had.
TEST(EngineWindowsTest, AScreenViewerStartsOnlyWithTheUsersRights) {
  LogCapture logs;
  Office o;
  beacon_at(o.rig, kB, "B", 47999);
  std::vector<SpawnCommand> started;
  std::optional<std::string> refuse;
  o.rig->start_program = [&](const SpawnCommand& c) -> Status {
    started.push_back(c);
    if (refuse) return fail(*refuse);
    return {};
  };
  o.rig.command(Command::ShowScreen{kB, 0});
  ASSERT_EQ(started.size(), 1u);
  EXPECT_EQ(started[0].program, *current_executable());
  EXPECT_EQ(started[0].args, (std::vector<std::string>{"--screen", "127.0.0.1:47999", "0", "--name", "B \u2014 screen 1"}));
  EXPECT_EQ(logs.count(Level::Info, "showing B \u2014 screen 1 full screen"), 1);

  refuse = "no token of the signed-in user";
  o.rig.command(Command::ShowScreen{kB, 0});
  EXPECT_EQ(started.size(), 2u);
  EXPECT_EQ(logs.count(Level::Warn, "cannot open B \u2014 screen 1: no token of the signed-in user"), 1);
  EXPECT_EQ(logs.count(Level::Info, "showing B \u2014 screen 1 full screen"), 1);
}

}  // namespace
}  // namespace tndl

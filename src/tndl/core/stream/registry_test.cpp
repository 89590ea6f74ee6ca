// The stream registry: closers, span streams and their placements, window parts and arrived
// windows, and the short requests between PCs (window lists, viewer openings, span shows),
// the latter with real PCs on loopback.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <future>
#include <thread>

#include "tndl/core/net/net.hpp"
#include "tndl/core/testing/stream_rig.hpp"
#include "tndl/proto/testing/log_capture.hpp"
#include "tndl/proto/testing/scratch_dir.hpp"

namespace tndl {
namespace {

using namespace std::chrono_literals;
using testing::BareViewer;
using testing::busy_picture;
using testing::FakeViewer;
using testing::LogCapture;
using testing::StreamPc;
using testing::TestLinkServer;

constexpr std::uint64_t kWindow = 0x4401;

// Counts how a closer ended: run, or dropped without running.
struct CloserLog {
  int runs = 0;
  int dropped = 0;
};
StreamCloser closer_for(std::shared_ptr<CloserLog> log) {
  struct Guard {
    std::shared_ptr<CloserLog> log;
    bool ran = false;
    ~Guard() {
      if (!ran) ++log->dropped;
    }
  };
  auto guard = std::make_shared<Guard>();
  guard->log = std::move(log);
  return [guard] {
    guard->ran = true;
    ++guard->log->runs;
  };
}

TEST(Closers, ALaterCloserReplacesTheFirstWhichIsDroppedUnrun) {
  StreamRegistry reg;
  auto first = std::make_shared<CloserLog>();
  auto second = std::make_shared<CloserLog>();
  reg.register_stream_closer(5, closer_for(first));
  reg.register_stream_closer(5, closer_for(second));
  EXPECT_EQ(first->dropped, 1);
  reg.close_stream(5);
  reg.close_stream(5);  // already closed: nothing
  reg.close_stream(6);  // never registered: nothing
  EXPECT_EQ(first->runs, 0);
  EXPECT_EQ(second->runs, 1);
  EXPECT_FALSE(reg.has_stream_closer(5));

  auto third = std::make_shared<CloserLog>();
  reg.register_stream_closer(7, closer_for(third));
  reg.unregister_stream_closer(7);
  EXPECT_EQ(third->runs, 0);
  EXPECT_EQ(third->dropped, 1);
}

// A registry with span streams whose links end in readers the test holds.
struct SpanFixture : ::testing::Test {
  struct Span {
    std::uint64_t id;
    Channel far;  // the viewing PC's end
    std::shared_ptr<std::atomic<bool>> moved;
    std::shared_ptr<CloserLog> closer;
  };

  Span add(std::uint64_t id, std::uint64_t window, NodeId node, StreamLink* writer = nullptr) {
    auto [near, far] = testing::channel_pair();
    auto link = std::make_shared<StreamLinkWriter>(std::move(near.writer));
    if (writer != nullptr) *writer = link;
    auto moved = std::make_shared<std::atomic<bool>>(false);
    senders.push_back(std::make_unique<testing::ServedSpan>(link));
    reg.add_running_stream(id, senders.back()->entry(moved, window, node));
    auto log = std::make_shared<CloserLog>();
    reg.register_stream_closer(id, closer_for(log));
    (void)set_socket_timeout(far, 300ms);
    keep.push_back(std::move(near.reader));
    return Span{id, std::move(far), moved, log};
  }
  // The placements that arrived: the first `want` of them however long the sender's thread
  // takes to pass them on (up to 10 s: a loaded machine may keep it from its processor for
  // longer than the socket's timeout), and whatever else came until the socket stayed quiet
  // for its timeout.
  static std::vector<Msg::StreamPlace> placements(Channel& far, std::size_t want = 0) {
    std::vector<Msg::StreamPlace> out;
    const auto give_up = std::chrono::steady_clock::now() + 10s;
    for (;;) {
      if (auto msg = recv_msg(far)) {
        if (auto* p = msg->get_if<Msg::StreamPlace>()) out.push_back(*p);
      } else if (out.size() >= want || std::chrono::steady_clock::now() >= give_up) {
        return out;
      }
    }
  }

  StreamRegistry reg;
  std::vector<ChannelReader> keep;
  std::vector<std::unique_ptr<testing::ServedSpan>> senders;  // stopped first
  const NodeId left{11};
  const NodeId right{12};
};

TEST_F(SpanFixture, PlacementsGoOnlyWhenTheyChangeAndNeverToAMovedStream) {
  Span a = add(1, kWindow, left);
  Span b = add(2, kWindow, right);
  Span moved = add(3, kWindow, left);
  moved.moved->store(true);

  reg.send_stream_place(kWindow, left, 10, 20, true);
  EXPECT_EQ(placements(a.far, 1), (std::vector<Msg::StreamPlace>{{10, 20, true}}));
  reg.send_stream_place(kWindow, left, 10, 20, true);
  reg.send_stream_place(kWindow + 1, left, 1, 1, true);  // another window
  EXPECT_TRUE(placements(a.far).empty());
  reg.send_stream_place(kWindow, left, kHiddenPlace, kHiddenPlace, false);
  EXPECT_EQ(placements(a.far, 1), (std::vector<Msg::StreamPlace>{{-32000, -32000, false}}));
  EXPECT_TRUE(placements(b.far).empty());
  EXPECT_TRUE(placements(moved.far).empty());
}

TEST_F(SpanFixture, AStalledNeighbourHoldsUpNothingAndGetsTheNewestPlacementOnceItReads) {
  Span a = add(1, kWindow, left);
  // The stream to the right sends a picture to a viewer that stopped reading: its frame loop
  // holds the link's writer.
  StreamLink stalled;
  Span right_span = add(9, kWindow, right, &stalled);
  std::unique_lock stall(stalled->mu);
  auto placing = std::async(std::launch::async, [&] {
    for (std::int32_t x = 5; x <= 7; ++x) reg.send_stream_place(kWindow, right, x, x, true);
    reg.unflag_moved_window(kWindow);
    reg.send_stream_place(kWindow, left, 1, 2, true);
    reg.remove_running_stream(77);
  });
  const bool returned = placing.wait_for(2s) == std::future_status::ready;
  EXPECT_TRUE(returned) << "placing waited for a stalled stream's link";
  EXPECT_EQ(placements(a.far, 1), (std::vector<Msg::StreamPlace>{{1, 2, true}}));
  stall.unlock();
  placing.wait();
  (void)set_socket_timeout(right_span.far, 1s);
  const auto got = placements(right_span.far, 1);
  ASSERT_FALSE(got.empty());
  EXPECT_EQ(got.back(), (Msg::StreamPlace{7, 7, true}));
  EXPECT_LE(got.size(), 2u);  // what waited was replaced by newer placements, not queued
}

TEST_F(SpanFixture, EndingASpanClosesOnlyPartsThatDidNotGoOn) {
  Span a = add(1, kWindow, left);
  Span b = add(2, kWindow, right);
  Span c = add(3, kWindow + 1, left);
  b.moved->store(true);
  reg.end_span(kWindow);
  EXPECT_EQ(a.closer->runs, 1);
  EXPECT_EQ(b.closer->runs, 0);
  EXPECT_EQ(c.closer->runs, 0);
  reg.end_span(kWindow);  // the moved one stays
  EXPECT_EQ(b.closer->runs, 0);
}

// The neighbour's stream can register after the window already crossed to it (its viewer
// connects back only once it answered the request to show the part).
TEST_F(SpanFixture, AStreamThatRegistersAfterTheWindowWentOnCatchesUp) {
  auto platform = std::make_shared<testing::FakeStreamPlatform>();
  reg.set_platform(platform);
  reg.send_stream_place(kWindow, right, 5, 6, true);
  EXPECT_FALSE(reg.hide_window_for_span(kWindow, right));
  reg.end_span(kWindow);  // as the engine does right after
  EXPECT_TRUE(platform->hidden_calls().empty());

  Span late = add(1, kWindow, right);
  EXPECT_TRUE(late.moved->load());  // so the stream server follows the placements from over there
  EXPECT_EQ(platform->hidden_calls(), (std::vector<testing::HiddenCall>{{kWindow, true}}));
  reg.end_span(kWindow);
  EXPECT_EQ(late.closer->runs, 0);
  EXPECT_TRUE(placements(late.far).empty());
}

TEST_F(SpanFixture, AStreamThatRegistersLateGetsTheLastPlacementUnlessTheSpanEnded) {
  reg.send_stream_place(kWindow, left, 5, 6, true);
  reg.send_stream_place(kWindow, left, 7, 8, true);
  Span a = add(1, kWindow, left);
  EXPECT_EQ(placements(a.far, 1), (std::vector<Msg::StreamPlace>{{7, 8, true}}));
  reg.send_stream_place(kWindow, left, 7, 8, true);  // the same again: nothing
  EXPECT_TRUE(placements(a.far).empty());

  // The drag ended on this PC, or the window came back: a stream that comes later starts
  // from nothing.
  reg.send_stream_place(kWindow, right, 1, 2, true);
  reg.end_span(kWindow);
  Span b = add(2, kWindow, right);
  EXPECT_TRUE(placements(b.far).empty());
  EXPECT_FALSE(reg.hide_window_for_span(kWindow + 1, right));
  reg.unflag_moved_window(kWindow + 1);
  Span c = add(3, kWindow + 1, right);
  EXPECT_FALSE(c.moved->load());
}

TEST_F(SpanFixture, HidingForASpanMarksTheStreamAndCancelsAShowAgain) {
  auto platform = std::make_shared<testing::FakeStreamPlatform>();
  reg.set_platform(platform);
  Span a = add(1, kWindow, left);
  const std::uint64_t stamp = reg.stamp_pending_unhide(kWindow);

  // No stream of that window to that PC: nothing happens, the show-again stays.
  EXPECT_FALSE(reg.hide_window_for_span(kWindow, right));
  EXPECT_TRUE(platform->hidden_calls().empty());

  EXPECT_TRUE(reg.hide_window_for_span(kWindow, left));
  EXPECT_TRUE(a.moved->load());
  EXPECT_EQ(platform->hidden_calls(), (std::vector<testing::HiddenCall>{{kWindow, true}}));
  EXPECT_FALSE(reg.take_pending_unhide(kWindow, stamp));  // cancelled

  reg.unflag_moved_window(kWindow);
  EXPECT_FALSE(a.moved->load());
}

TEST(SpanParts, APartBecomesTheWindowOnceAndIsThenFoundAsAnArrivedWindow) {
  StreamRegistry reg;
  testing::FakeStreamPlatform platform;
  auto [tx, rx] = unbounded_channel<ViewerEvent>();
  auto viewer = *platform.open_viewer("part", 400, 300, tx, std::nullopt, ViewerOptions{});
  auto became = std::make_shared<std::atomic<bool>>(false);
  const NodeId desk{21};
  const SocketAddr addr(IpAddr::loopback_v4(), 4000);
  EXPECT_FALSE(reg.part_becomes_window(desk, kWindow, 1, 1));  // no part yet

  auto log = std::make_shared<CloserLog>();
  reg.register_stream_closer(30, closer_for(log));
  reg.record_span_part(desk, kWindow, ShownSpanPart{"Desk", "Editor", addr, viewer, became, 30});
  reg.forget_span_part(desk, kWindow, 31);  // another view's id: stays
  EXPECT_TRUE(reg.part_becomes_window(desk, kWindow, 40, 12));
  EXPECT_TRUE(became->load());
  auto* fake = static_cast<FakeViewer*>(viewer.get());
  EXPECT_EQ(fake->became_window(), (std::vector<Point>{{40, 12}}));
  const auto found = reg.find_span(viewer->window_handle());
  ASSERT_TRUE(found.has_value());
  EXPECT_EQ(*found, (ArrivedWindow{"Desk", "Editor", addr, 30, desk, kWindow}));
  EXPECT_FALSE(reg.find_span(viewer->window_handle() + 1).has_value());

  reg.close_span_part(desk, kWindow);  // it is the window now: left alone
  EXPECT_EQ(log->runs, 0);

  // A part that did not go on is ended.
  auto became2 = std::make_shared<std::atomic<bool>>(false);
  reg.register_stream_closer(32, closer_for(log));
  reg.record_span_part(desk, kWindow + 1, ShownSpanPart{"Desk", "Other", addr, viewer, became2, 32});
  reg.close_span_part(desk, kWindow + 1);
  EXPECT_EQ(log->runs, 1);
}

// ----- Requests between PCs ------------------------------------------------------------------------

class OfficeStreams : public ::testing::Test {
 protected:
  OfficeStreams()
      : desk("Desk"),
        wall("Wall"),
        main_pc("Main"),
        desk_server(desk.shared, testing::dispatcher(desk.shared)),
        wall_server(wall.shared, testing::dispatcher(wall.shared)) {}

  StreamPc desk;
  StreamPc wall;
  StreamPc main_pc;
  TestLinkServer desk_server;
  TestLinkServer wall_server;
};

TEST_F(OfficeStreams, WindowListsAreFetchedFromAnotherPc) {
  desk.platform->add_window(kWindow, "Editor", busy_picture(300, 200));
  desk.platform->add_window(kWindow + 1, "Mail", busy_picture(120, 80));
  auto list = fetch_window_list(*main_pc.shared, desk_server.address());
  ASSERT_TRUE(list.has_value()) << list.error().text();
  EXPECT_EQ(*list, (std::vector<WindowEntry>{{kWindow, "Editor", "fake.exe", 300, 200},
                                             {kWindow + 1, "Mail", "fake.exe", 120, 80}}));

  // A PC without streaming lists nothing.
  StreamPc plain("Plain", false);
  TestLinkServer plain_server(plain.shared, testing::dispatcher(plain.shared));
  list = fetch_window_list(*main_pc.shared, plain_server.address());
  ASSERT_TRUE(list.has_value());
  EXPECT_TRUE(list->empty());

  // Answers other than a list.
  for (const auto& [answer, text] : std::vector<std::pair<Msg, std::string>>{
           {Msg::StreamEnd{"window streaming is not available on this PC"},
            "window streaming is not available on this PC"},
           {Msg::Bye{"no"}, "unexpected Bye"}}) {
    TestLinkServer odd(plain.shared, [answer](Channel link, Msg::Hello, SocketAddr, LinkAccess) -> Status {
      (void)recv_msg(link);
      return send_msg(link, answer);
    });
    list = fetch_window_list(*main_pc.shared, odd.address());
    ASSERT_FALSE(list.has_value());
    EXPECT_EQ(list.error().text(), text);
  }
}

TEST_F(OfficeStreams, APcAskedToShowAWindowOpensAViewOfIt) {
  LogCapture logs;
  const auto picture = busy_picture(160, 120, 3);
  desk.platform->add_window(kWindow, "Editor", picture);
  // Desk itself asks Wall to show its window (no address: Wall uses where the request came from).
  Msg::OpenViewer open{desk.shared->node_id, "ignored", std::nullopt, desk_server.address().port(), kWindow,
                       "Editor\r\n", false};
  ASSERT_TRUE(request_show_window(*desk.shared, wall_server.address(), open).has_value());
  auto viewer = wall.platform->wait_for_viewer(0);
  ASSERT_NE(viewer, nullptr);
  EXPECT_EQ(viewer->opened_title, "Editor \u2014 Desk");  // the asking PC's own name
  EXPECT_TRUE(viewer->wait_until([&](const FakeViewer& v) {
    auto shown = v.last_frame();
    return shown && testing::same_bgr(*shown, picture);
  }));
  EXPECT_TRUE(logs.contains(Level::Info, "Desk asked this PC to show \"Editor\""));

  // Main asks Wall to show Desk's window, naming Desk by an address text that is no address.
  Msg::OpenViewer other{desk.shared->node_id, "Desk", std::string("desk.local"), desk_server.address().port(),
                        kWindow, "Editor", true};
  ASSERT_TRUE(request_show_window(*main_pc.shared, wall_server.address(), other).has_value());
  auto second = wall.platform->wait_for_viewer(1);
  ASSERT_NE(second, nullptr);
  EXPECT_TRUE(second->wait_until([](const FakeViewer& v) { return v.frames_shown() > 0; }));
  // The second view asked for the window to move: it is hidden on Desk.
  EXPECT_TRUE(desk.platform->wait_until([](const auto& p) { return p.is_hidden(kWindow); }));
  viewer->user_close();
  second->user_close();
  EXPECT_TRUE(testing::wait_status(wall.events, testing::is_ended).has_value());
  EXPECT_TRUE(testing::wait_status(wall.events, testing::is_ended).has_value());
}

TEST_F(OfficeStreams, AWindowReachingOverIsShownAsAPartThatCanGoOnAsTheWindow) {
  // Desk has the window; Wall lies to its right on the desk.
  Layout layout;
  layout.cells = {Cell{desk.shared->node_id, "Desk", {Rect{0, 0, 1920, 1080}}, {Point{0, 0}}},
                  Cell{wall.shared->node_id, "Wall", {Rect{0, 0, 1920, 1080}}, {Point{1920, 0}}}};
  desk.shared->layout.set(layout);
  wall.shared->layout.set(layout);
  const auto picture = busy_picture(400, 300, 5);
  desk.platform->add_window(kWindow, "Editor", picture);

  // The drag nears the edge: Wall gets ready to show the part (not yet on its screens).
  Msg::SpanShow show{desk_server.address().port(), kWindow, "Editor", 400, 300, kHiddenPlace, kHiddenPlace};
  ASSERT_TRUE(spawn_span_show(desk.shared, wall_server.address(), show).has_value());
  auto part = wall.platform->wait_for_viewer(0);
  ASSERT_NE(part, nullptr);
  EXPECT_TRUE(part->options.part);
  EXPECT_EQ(part->options.part_position, (Point{kHiddenPlace, kHiddenPlace}));
  EXPECT_EQ(part->opened_width, 400u);
  ASSERT_TRUE(part->wait_until([](const FakeViewer& v) { return v.frames_shown() > 0; }));
  EXPECT_EQ(desk.platform->window_captures(), (std::vector<std::pair<std::uint64_t, bool>>{{kWindow, true}}));

  // The window reaches over: the part follows.
  desk.shared->streams.send_stream_place(kWindow, wall.shared->node_id, -200, 100, true);
  EXPECT_TRUE(part->wait_until([](const FakeViewer& v) {
    return !v.positions().empty() && v.positions().back() == Placement{-200, 100, true};
  }));
  // The drag ends over Wall: the real window hides on Desk, the part becomes the window.
  EXPECT_TRUE(desk.shared->streams.hide_window_for_span(kWindow, wall.shared->node_id));
  EXPECT_TRUE(desk.platform->is_hidden(kWindow));
  ASSERT_TRUE(wall.shared->streams.part_becomes_window(desk.shared->node_id, kWindow, 30, 8));
  EXPECT_EQ(part->became_window(), (std::vector<Point>{{30, 8}}));
  const auto arrived = wall.shared->streams.find_span(part->window_handle());
  ASSERT_TRUE(arrived.has_value());
  EXPECT_EQ(arrived->peer_name, "Desk");
  EXPECT_EQ(arrived->window, kWindow);

  // A moved stream takes no placements from the drag and is not ended with the span.
  desk.shared->streams.send_stream_place(kWindow, wall.shared->node_id, 0, 0, true);
  desk.shared->streams.end_span(kWindow);

  // Moving the window on Wall so that it reaches back over Desk's right edge puts the real
  // window there; input now reaches it.
  part->send(ViewerEvent::Input{WindowInput::Move{7, 7}});
  part->send(ViewerEvent::Moved{Rect{-150, 100, 400, 300}});
  EXPECT_TRUE(desk.platform->wait_until([](const auto& p) {
    const auto calls = p.place_calls();
    return !calls.empty() && calls.back() == testing::PlaceCall{kWindow, Placement{1770, 100, true}};
  }));
  // Let go partly off Wall's screens: it comes back onto the screen and leaves Desk's.
  part->send(ViewerEvent::MoveEnded{Rect{-500, 100, 400, 300}});
  EXPECT_TRUE(part->wait_until([](const FakeViewer& v) {
    return !v.positions().empty() && v.positions().back() == Placement{0, 100, true};
  }));
  EXPECT_TRUE(desk.platform->wait_until([](const auto& p) {
    const auto calls = p.place_calls();
    return !calls.empty() && calls.back() == testing::PlaceCall{kWindow, Placement{0, 0, false}};
  }));
  const auto played = desk.platform->played();
  ASSERT_EQ(played.size(), 1u);
  EXPECT_EQ(played[0].input, WindowInput(WindowInput::Move{7, 7}));
  EXPECT_EQ(part->positions().size(), 2u);  // the placement while moved did not reach it

  // The window comes home: no longer moved, so ending the span closes the part on Wall.
  desk.shared->streams.unflag_moved_window(kWindow);
  desk.shared->streams.end_span(kWindow);
  EXPECT_TRUE(part->wait_until([](const FakeViewer& v) { return v.is_closed(); }));
  EXPECT_TRUE(testing::wait_status(wall.events, testing::is_ended).has_value());
  EXPECT_FALSE(wall.shared->streams.find_span(part->window_handle()).has_value());
}

TEST_F(OfficeStreams, APartThatDoesNotGoOnSendsNothingBackAndEndsWithTheSpan) {
  desk.platform->add_window(kWindow, "Editor", busy_picture(200, 100));
  ASSERT_TRUE(spawn_span_show(desk.shared, wall_server.address(),
                              Msg::SpanShow{desk_server.address().port(), kWindow, "Editor", 200, 100, 1800, 50}));
  auto part = wall.platform->wait_for_viewer(0);
  ASSERT_NE(part, nullptr);
  EXPECT_EQ(part->options.part_position, (Point{1800, 50}));
  ASSERT_TRUE(part->wait_until([](const FakeViewer& v) { return v.frames_shown() > 0; }));
  part->send(ViewerEvent::Input{WindowInput::Button{PointerButton::Left, true, 5, 5}});
  part->send(ViewerEvent::Moved{Rect{-100, 0, 200, 100}});
  desk.shared->streams.end_span(kWindow);  // the drag ended on Desk
  auto ended = testing::wait_status(wall.events, testing::is_ended);
  ASSERT_TRUE(ended.has_value());
  EXPECT_TRUE(part->is_closed());
  EXPECT_TRUE(testing::wait_status(desk.events, testing::is_ended).has_value());
  // Both sides have ended, so the part's input thread handled both events: neither reached Desk.
  EXPECT_TRUE(desk.platform->played().empty());
  EXPECT_TRUE(desk.platform->place_calls().empty());
}

TEST_F(OfficeStreams, ASpanShowIsAnsweredBeforeThePartWindowExists) {
  LogCapture logs;
  wall.platform->fail_viewers("no desktop to show it on");
  BareViewer bare(*desk.shared, wall_server.address(),
                  Msg::SpanShow{desk_server.address().port(), kWindow, "Editor", 10, 10, 0, 0});
  auto answer = bare.next(5s);
  ASSERT_TRUE(answer.has_value());
  EXPECT_EQ(answer->msg, Msg(Msg::Bye{"ok"}));
  auto ended = testing::wait_status(wall.events, testing::is_ended);
  ASSERT_TRUE(ended.has_value());
  EXPECT_EQ(testing::ended_text(*ended), "no desktop to show it on");
  EXPECT_TRUE(logs.contains(Level::Debug, "span: the part of \"Editor\" from Desk ended (no desktop to show it on)"));
}

TEST_F(OfficeStreams, AFarViewerWithViewOnlyAccessWatchesAMonitorWithoutDrivingIt) {
  desk.platform->add_screen(0, busy_picture(128, 72));
  desk_server.set_office_access(LinkAccess::RemoteViewOnly);
  BareViewer bare(*main_pc.shared, desk_server.address(), Msg::MonitorRequest{0, 30});
  ASSERT_TRUE(bare.next_of<Msg::StreamFrame>().has_value());
  ASSERT_TRUE(bare.send(Msg::StreamInput{WindowInput::Move{3, 4}}).has_value());
  ASSERT_TRUE(bare.send(Msg::StreamInput{WindowInput::Key{KeyEvent{0x1E, 0x41, false, false}}}).has_value());
  bare.close();
  EXPECT_TRUE(testing::wait_status(desk.events, testing::is_ended).has_value());
  EXPECT_TRUE(desk.platform->played().empty());
}

TEST_F(OfficeStreams, FilesDroppedOnAScreenViewAreSentToThatPc) {
  LogCapture logs;
  testing::ScratchDir inbox;
  testing::ScratchDir source;
  desk.shared->receive_folder.set(inbox.path());
  desk.platform->add_screen(0, busy_picture(128, 72));
  {
    std::ofstream(source.path() / "notes.txt") << "dropped here";
  }
  auto spec = testing::view_of(desk, desk_server.address(), 0);
  spec.full_screen = true;
  ASSERT_TRUE(spawn_viewer(main_pc.shared, spec));
  auto viewer = main_pc.platform->wait_for_viewer(0);
  ASSERT_NE(viewer, nullptr);
  ASSERT_TRUE(viewer->options.accept_drops);
  viewer->send(ViewerEvent::FilesDropped{{source.path() / "notes.txt"}});
  EXPECT_TRUE(testing::eventually([&] { return std::filesystem::exists(inbox.path() / "notes.txt"); }));
  EXPECT_TRUE(logs.contains(Level::Info, "1 file(s) dropped on the screen of Desk: sending them there"));
  ASSERT_TRUE(testing::eventually([&] { return main_pc.shared->pushes_running.load() == 0; }));
  viewer->user_close();
  EXPECT_TRUE(testing::wait_status(main_pc.events, testing::is_ended).has_value());
}

TEST_F(OfficeStreams, ASpanShowThatReachesNobodyIsOnlyLogged) {
  LogCapture logs;
  SocketAddr nowhere;
  {
    auto listener = Socket::tcp_listen(SocketAddr(IpAddr::loopback_v4(), 0));
    nowhere = *listener->local_addr();
  }
  span_show_thread(desk.shared, nowhere,
                   Msg::SpanShow{desk_server.address().port(), kWindow, "Editor", 10, 10, kHiddenPlace, kHiddenPlace});
  EXPECT_TRUE(logs.contains(Level::Debug, "span: " + nowhere.to_string() + " cannot show its part ("));
}

}  // namespace
}  // namespace tndl

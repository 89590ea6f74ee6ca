// Streams between two PCs over loopback, with real OpenH264 on both ends: "Desk" has the
// windows and serves them, "Main" views them.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "tndl/core/net/net.hpp"
#include "tndl/core/stream/encoder.hpp"
#include "tndl/core/stream/tiles.hpp"
#include "tndl/core/testing/fake_hw_encoder.hpp"
#include "tndl/core/testing/stream_rig.hpp"
#include "tndl/core/testing/test_relay.hpp"
#include "tndl/proto/testing/log_capture.hpp"

namespace tndl {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using testing::BareViewer;
using testing::busy_picture;
using testing::FakeViewer;
using testing::LogCapture;
using testing::PlayedInput;
using testing::solid_picture;
using testing::StreamPc;
using testing::TestLinkServer;
using testing::TestPicture;

constexpr std::uint64_t kNotes = 0x2001;

// One encoded picture as a serving PC sends it.
Msg one_frame(std::uint32_t w, std::uint32_t h) {
  VideoEncoder encoder(30, std::nullopt, false, nullptr);
  const TestPicture p = busy_picture(w, h);
  auto encoded = encode_video_frame(encoder, p.bgra, w, h);
  return Msg::StreamFrame{w, h, encoded ? std::move(encoded->bytes) : Bytes{}, Bytes{}};
}
constexpr const char* kStreamLog = "tndl_core::stream";

stream_detail::ServerSetup quick_setup() {
  stream_detail::ServerSetup s;
  s.first_picture = 400ms;
  s.unhide = 200ms;
  return s;
}

class StreamTest : public ::testing::Test {
 protected:
  explicit StreamTest(stream_detail::ServerSetup setup = quick_setup())
      : desk("Desk"), main_pc("Main"), server(desk.shared, testing::stream_server(desk.shared, std::move(setup))) {}
  // A test that failed half-way leaves a view open, whose stream the server's end would wait
  // for without end: every viewer is closed as by the user first (a closed one stays so).
  ~StreamTest() override {
    for (const auto& viewer : main_pc.platform->viewers()) viewer->user_close();
  }

  // Starts a view of the window on Main and waits for its viewer window: the one after those
  // open before the start (the view's own may open before this thread looks again).
  std::shared_ptr<FakeViewer> view(std::uint64_t window, stream_detail::ViewerTimes times = {}) {
    const std::size_t before = main_pc.platform->viewers().size();
    EXPECT_TRUE(stream_detail::spawn_viewer(main_pc.shared, testing::view_of(desk, server.address(), window), times));
    auto viewer = main_pc.platform->wait_for_viewer(before);
    // The test cannot go on without it (GoogleTest reports the exception as the test's failure).
    if (viewer == nullptr) throw std::runtime_error("no viewer window opened");
    return viewer;
  }

  std::optional<StreamStatus> viewer_ended() { return testing::wait_status(main_pc.events, testing::is_ended); }
  std::optional<StreamStatus> server_ended() { return testing::wait_status(desk.events, testing::is_ended); }
  Status served() { return server.next_served(20s); }
  // The served link ended well; its error when it did not.
  void expect_served() {
    const Status st = served();
    EXPECT_TRUE(st.has_value()) << st.error().text();
  }

  StreamPc desk;
  StreamPc main_pc;
  TestLinkServer server;
};

// ----- The picture -------------------------------------------------------------------------------

TEST_F(StreamTest, AStillWindowBecomesExactAndClosingTheViewerEndsBothSides) {
  LogCapture logs;
  TestPicture picture = busy_picture(320, 240, 3);
  auto window = desk.platform->add_window(kNotes, "Notes", picture);
  // It moves for a while, then stands still.
  window->animate([](std::uint64_t frame) {
    TestPicture p = busy_picture(320, 240, 3);
    testing::fill_rect(p, static_cast<std::int32_t>(frame * 7 % 250), 40, 60, 50, 30, 60, 220);
    return p;
  });
  auto viewer = view(kNotes);
  ASSERT_NE(viewer, nullptr);
  EXPECT_EQ(viewer->opened_width, 320u);
  EXPECT_EQ(viewer->opened_height, 240u);
  EXPECT_EQ(viewer->opened_title, "Notes \u2014 Desk");
  EXPECT_FALSE(viewer->options.part);
  EXPECT_TRUE(viewer->options.windowed);
  ASSERT_TRUE(viewer->wait_until([](const FakeViewer& v) { return v.frames_shown() >= 10; }));
  window->show(picture);

  // 200 ms after the picture stops changing every tile is exact: the viewer shows the source.
  const bool exact = viewer->wait_until([&](const FakeViewer& v) {
    auto shown = v.last_frame();
    return shown && testing::same_bgr(*shown, picture);
  });
  EXPECT_TRUE(exact) << "the still picture never became exact";

  viewer->user_close();
  auto ended = viewer_ended();
  ASSERT_TRUE(ended.has_value());
  EXPECT_EQ(testing::ended_text(*ended), "closed");
  EXPECT_EQ(ended->title, "Notes");
  auto server_end = server_ended();
  ASSERT_TRUE(server_end.has_value());
  EXPECT_EQ(testing::ended_text(*server_end), "stopped");
  EXPECT_TRUE(server_end->sending);
  expect_served();
  EXPECT_TRUE(logs.contains(Level::Info, "showing \"Notes\" on Main"));
  EXPECT_TRUE(logs.contains(Level::Info, "showing \"Notes\" from Desk"));
  EXPECT_TRUE(logs.contains(Level::Info, "stopped showing \"Notes\" on Main: stopped ("));
  EXPECT_TRUE(logs.contains(Level::Info, "stopped showing \"Notes\" from Desk: closed ("));
  EXPECT_TRUE(logs.contains(Level::Info, "capture of \"Notes\" started in "));
  EXPECT_EQ(window->open_capturers(), 0);
}

// The serving PC answers the viewer's close with its own end, which can arrive before the
// viewer has ended its link: the view still ends as closed by the user.
TEST_F(StreamTest, AViewerClosedEndsAsClosedWhenTheServersAnswerArrivesFirst) {
  LogCapture logs;
  desk.platform->add_window(kNotes, "Notes", busy_picture(96, 64));
  std::optional<StreamStatus> server_end;
  stream_detail::ViewerTimes times;
  times.closed_sent = [&] { server_end = server_ended(); };  // the serving side has ended and said so
  auto viewer = view(kNotes, times);
  ASSERT_TRUE(viewer->wait_until([](const FakeViewer& v) { return v.frames_shown() >= 1; }));
  viewer->user_close();
  auto ended = viewer_ended();
  ASSERT_TRUE(ended.has_value());
  EXPECT_EQ(testing::ended_text(*ended), "closed");
  ASSERT_TRUE(server_end.has_value());
  EXPECT_EQ(testing::ended_text(*server_end), "stopped");
  expect_served();
  EXPECT_TRUE(logs.contains(Level::Info, "stopped showing \"Notes\" from Desk: closed ("));
}

TEST_F(StreamTest, AStillPictureIsSentOnceRefreshedThreeTimesAndThenExact) {
  auto window = desk.platform->add_window(kNotes, "Notes", busy_picture(200, 100, 4));  // 4 × 2 tiles
  const auto asked = Clock::now();
  BareViewer bare(*main_pc.shared, server.address(), Msg::StreamRequest{kNotes, 60, false});
  ASSERT_TRUE(bare.ok());
  // Refreshes and exact tiles go out in a turn of the server before a keep-alive would: the
  // first keep-alive comes after all of them.
  std::vector<BareViewer::Received> got;
  while (got.empty() || !got.back().msg.is<Msg::Ping>()) {
    auto r = bare.next(20s);
    ASSERT_TRUE(r.has_value()) << "after " << got.size() << " messages";
    got.push_back(std::move(*r));
  }
  // Then nothing but keep-alives.
  const auto after = bare.next(20s);
  ASSERT_TRUE(after.has_value());
  EXPECT_TRUE(after->msg.is<Msg::Ping>()) << msg_name(after->msg);
  bare.close();
  expect_served();

  ASSERT_FALSE(got.empty());
  ASSERT_TRUE(got[0].msg.is<Msg::StreamStart>());
  EXPECT_EQ(*got[0].msg.get_if<Msg::StreamStart>(), (Msg::StreamStart{200, 100, "Notes"}));
  std::vector<std::pair<Clock::time_point, Bytes>> frames;
  std::vector<std::pair<Clock::time_point, Msg::StreamExact>> exacts;
  std::vector<Clock::time_point> pings;
  for (const auto& r : got) {
    if (const auto* f = r.msg.get_if<Msg::StreamFrame>()) frames.emplace_back(r.at, f->tile_mask);
    if (const auto* e = r.msg.get_if<Msg::StreamExact>()) exacts.emplace_back(r.at, *e);
    if (r.msg.is<Msg::Ping>()) pings.push_back(r.at);
  }
  ASSERT_EQ(frames.size(), 4u);
  EXPECT_TRUE(frames[0].second.empty());  // the first picture: every tile
  for (std::size_t i = 1; i < 4; ++i) {
    EXPECT_EQ(frames[i].second, Bytes{0x00}) << i;  // refreshes change nothing the viewer shows
  }
  // The times are those of arrival, and a busy machine may hold any message up (the first
  // picture's encoding most of all), so two arrivals can come closer than the server spaced
  // them. What holds however late a message comes: nothing arrives before the server could
  // have sent it, counted from the request. Refreshes are 120 ms apart; the exact tiles follow
  // once the picture has stood still for 200 ms; then a keep-alive after a second of quiet.
  for (std::size_t i = 1; i < 4; ++i) EXPECT_GE(frames[i].first - asked, i * 120ms) << i;
  ASSERT_EQ(exacts.size(), 1u);
  EXPECT_GE(exacts[0].first - asked, 200ms);
  EXPECT_EQ(exacts[0].second.width, 200u);
  std::vector<std::uint32_t> indices;
  for (const auto& t : exacts[0].second.tiles) indices.push_back(t.tile);
  EXPECT_EQ(indices, (std::vector<std::uint32_t>{0, 1, 2, 3, 4, 5, 6, 7}));
  ASSERT_FALSE(pings.empty());
  EXPECT_GE(pings[0] - asked, 1200ms);
  EXPECT_EQ(window->open_capturers(), 0);
}

// A stream whose tiles count as still by the window's own pictures: each picture the window
// gives moves the stream's still clock by 20 ms. A machine too busy to capture for a while
// then only slows the stream down; it never makes a changing tile look still.
class PictureTimeTest : public StreamTest {
 protected:
  PictureTimeTest() : PictureTimeTest(std::make_shared<std::atomic<std::uint64_t>>(0)) {}

  // Called by the window's animation with the number of pictures given so far.
  void gave(std::uint64_t pictures) { pictures_->store(pictures); }

 private:
  explicit PictureTimeTest(std::shared_ptr<std::atomic<std::uint64_t>> pictures)
      : StreamTest(on_picture_time(pictures)), pictures_(std::move(pictures)) {}
  static stream_detail::ServerSetup on_picture_time(std::shared_ptr<std::atomic<std::uint64_t>> pictures) {
    auto s = quick_setup();
    s.still_clock = [pictures, start = Clock::now()] { return start + pictures->load() * 20ms; };
    return s;
  }
  std::shared_ptr<std::atomic<std::uint64_t>> pictures_;
};

TEST_F(PictureTimeTest, ATileThatKeepsChangingIsNeverSentExact) {
  // Tile 0 changes in every picture; the others stand still.
  auto window = desk.platform->add_window(kNotes, "Clock", busy_picture(192, 64, 5));  // 3 × 1 tiles
  window->set_repeat(20ms);
  window->animate([this](std::uint64_t frame) {
    // Once the window takes longer than the still time to give its picture, as when the
    // machine falls behind.
    if (frame == 10) std::this_thread::sleep_for(250ms);
    gave(frame + 1);
    TestPicture p = busy_picture(192, 64, 5);
    testing::fill_rect(p, 0, 0, 64, 64, static_cast<std::uint8_t>(frame * 40), 0, 0);
    return p;
  });
  BareViewer bare(*main_pc.shared, server.address(), Msg::StreamRequest{kNotes, 30, false});
  // 30 changed pictures stand for at least 600 ms: the still tiles are long due by then.
  std::vector<std::uint32_t> exact;
  std::size_t changed = 0;
  std::size_t frames = 0;
  while (changed < 30) {
    const auto r = bare.next(20s);
    ASSERT_TRUE(r.has_value()) << "after " << changed << " changed pictures";
    if (const auto* e = r->msg.get_if<Msg::StreamExact>()) {
      for (const auto& t : e->tiles) exact.push_back(t.tile);
    }
    if (const auto* f = r->msg.get_if<Msg::StreamFrame>()) {
      // After the first picture only tile 0 changes; a refresh (when no picture came for a
      // while) changes none.
      if (++frames > 1 && f->tile_mask != Bytes{0x00}) {
        EXPECT_EQ(f->tile_mask, Bytes{0x01});
      }
      if (frames == 1 || f->tile_mask != Bytes{0x00}) ++changed;
    }
  }
  bare.close();
  expect_served();
  EXPECT_EQ(exact, (std::vector<std::uint32_t>{1, 2}));
}

TEST_F(StreamTest, ASizeChangeSendsTheWholePictureAndStartsTheExactTilesOver) {
  auto window = desk.platform->add_window(kNotes, "Notes", busy_picture(128, 64, 6));
  BareViewer bare(*main_pc.shared, server.address(), Msg::StreamRequest{kNotes, 60, false});
  ASSERT_TRUE(bare.next_of<Msg::StreamExact>().has_value());
  window->show(busy_picture(192, 64, 6));
  std::optional<Msg::StreamFrame> frame;
  do {
    frame = bare.next_of<Msg::StreamFrame>();  // refreshes of the old size may come first
  } while (frame && frame->width != 192);
  ASSERT_TRUE(frame.has_value());
  EXPECT_TRUE(frame->tile_mask.empty());
  auto exact = bare.next_of<Msg::StreamExact>();
  ASSERT_TRUE(exact.has_value());
  EXPECT_EQ(exact->width, 192u);
  EXPECT_EQ(exact->tiles.size(), 3u);
  bare.close();
  expect_served();
}

// A stream whose pacing sleeps come back after half the time asked, as a sleep of a platform
// whose sleeps are coarser than its clock may, or one cut short: the pictures keep their pace
// all the same, by the clock.
class EarlySleepTest : public StreamTest {
 protected:
  EarlySleepTest() : EarlySleepTest(std::make_shared<Sleeps>()) {}

  struct Sleeps {
    std::mutex mu;
    std::vector<Clock::duration> asked;
  };
  // The sleeps asked since the last call.
  std::vector<Clock::duration> take_sleeps() {
    std::lock_guard lock(sleeps_->mu);
    return std::exchange(sleeps_->asked, {});
  }

 private:
  explicit EarlySleepTest(std::shared_ptr<Sleeps> sleeps) : StreamTest(early(sleeps)), sleeps_(std::move(sleeps)) {}
  static stream_detail::ServerSetup early(std::shared_ptr<Sleeps> sleeps) {
    auto s = quick_setup();
    s.pace_sleep = [sleeps](Clock::duration d) {
      {
        std::lock_guard lock(sleeps->mu);
        sleeps->asked.push_back(d);
      }
      std::this_thread::sleep_for(d / 2);
    };
    return s;
  }
  std::shared_ptr<Sleeps> sleeps_;
};

TEST_F(EarlySleepTest, TheRequestedRateIsClampedToOneToSixty) {
  // A source that changes every 5 ms: the stream sends as many pictures as its rate allows.
  auto window = desk.platform->add_window(kNotes, "Fast", busy_picture(64, 64, 7));
  window->set_repeat(5ms);
  window->animate([](std::uint64_t frame) {
    TestPicture p = busy_picture(64, 64, 7);
    testing::fill_rect(p, 0, 0, 8, 8, static_cast<std::uint8_t>(frame * 7), 0, 0);
    return p;
  });
  struct Case {
    std::uint8_t fps;
    std::size_t pictures;
    Clock::duration pace;  // 3/4 of the clamped rate's interval
  };
  const Case cases[] = {{0, 3, 750ms}, {200, 40, 12500us}};
  for (const auto& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.fps));
    (void)take_sleeps();
    const auto asked = Clock::now();
    BareViewer bare(*main_pc.shared, server.address(), Msg::StreamRequest{kNotes, c.fps, false});
    std::vector<Clock::time_point> arrived;
    while (arrived.size() < c.pictures) {
      const auto r = bare.next(20s);
      ASSERT_TRUE(r.has_value()) << "after " << arrived.size() << " pictures";
      if (r->msg.is<Msg::StreamFrame>()) arrived.push_back(r->at);
    }
    bare.close();
    expect_served();
    // A picture arrives no sooner than the server could have sent it: however late some come,
    // the k-th is at least k paces after the request.
    for (std::size_t k = 1; k < arrived.size(); ++k) EXPECT_GE(arrived[k] - asked, k * c.pace) << k;
    // And the pace is that of the clamped rate, not of a lower one: no pacing sleep is longer.
    const auto sleeps = take_sleeps();
    EXPECT_FALSE(sleeps.empty());
    for (const auto& d : sleeps) EXPECT_LE(d, std::chrono::ceil<std::chrono::milliseconds>(c.pace));
  }
}

// ----- Errors before and after the start --------------------------------------------------------

TEST_F(StreamTest, RequestsThatCannotBeServedEndWithTheirReason) {
  LogCapture logs;
  desk.platform->add_window(0x30, "Minimised", busy_picture(64, 64))->show_nothing();
  desk.platform->add_window(0x32, "Gone", busy_picture(64, 64))->close();

  struct Case {
    std::uint64_t window;
    std::string viewer_text;
    std::string server_text;
  };
  const Case cases[] = {
      {0x99, "cannot capture that: that window does not exist any more", "that window does not exist any more"},
      {0x30, "the window shows nothing (is it minimized?)", "no first frame"},
      {0x32, "cannot capture that: that window does not exist any more", "that window does not exist any more"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.viewer_text);
    ASSERT_TRUE(stream_detail::spawn_viewer(main_pc.shared, testing::view_of(desk, server.address(), c.window), {}));
    auto ended = viewer_ended();
    ASSERT_TRUE(ended.has_value());
    EXPECT_EQ(testing::ended_text(*ended), c.viewer_text);
    const Status st = served();
    ASSERT_FALSE(st.has_value());
    EXPECT_EQ(st.error().text(), c.server_text);
    EXPECT_TRUE(logs.contains(Level::Warn, "cannot show \"a window\" from Desk: " + c.viewer_text));
  }
  EXPECT_TRUE(main_pc.platform->viewers().empty());  // no window opens without a stream
}

TEST(StreamErrors, WithoutAStreamPlatformNothingIsStreamed) {
  StreamPc desk("Desk", false);
  StreamPc main_pc("Main");
  TestLinkServer server(desk.shared, testing::stream_server(desk.shared));
  BareViewer bare(*main_pc.shared, server.address(), Msg::StreamRequest{1, 60, false});
  auto end = bare.next_of<Msg::StreamEnd>();
  ASSERT_TRUE(end.has_value());
  EXPECT_EQ(end->reason, "window streaming is not available on this PC");
  const auto st = server.next_result();
  ASSERT_TRUE(st.has_value());
  ASSERT_FALSE(st->has_value());
  EXPECT_EQ(st->error().text(), "no stream platform");

  // A view on a PC without one opens no link at all.
  StreamPc lone("Lone", false);
  ASSERT_TRUE(spawn_viewer(lone.shared, testing::view_of(desk, server.address(), 1)));
  auto starting = testing::wait_status(lone.events, [](const StreamStatus&) { return true; });
  ASSERT_TRUE(starting.has_value());
  EXPECT_TRUE(std::holds_alternative<StreamState::Starting>(starting->state));
  auto ended = testing::wait_status(lone.events, testing::is_ended);
  ASSERT_TRUE(ended.has_value());
  EXPECT_EQ(testing::ended_text(*ended), "window streaming is not available");
  EXPECT_FALSE(server.next_result(300ms).has_value());
}

TEST_F(StreamTest, ACaptureThatFailsBeforeTheFirstPictureClosesTheLinkWithoutAWord) {
  // The capturer can be made but fails at once.
  desk.platform->add_window(0x31, "Broken", busy_picture(64, 64))->fail_captures("the window was closed");
  BareViewer bare(*main_pc.shared, server.address(), Msg::StreamRequest{0x31, 60, false});
  EXPECT_FALSE(bare.next(5s).has_value());
  EXPECT_TRUE(bare.ended_at().has_value());
  const Status st = served();
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().text(), "the window was closed");
}

TEST_F(StreamTest, AWindowThatClosesWhileLiveEndsTheStreamWithItsReason) {
  auto window = desk.platform->add_window(kNotes, "Notes", busy_picture(96, 64));
  auto viewer = view(kNotes);
  ASSERT_TRUE(viewer->wait_until([](const FakeViewer& v) { return v.frames_shown() > 0; }));
  window->close("the window was closed");
  auto ended = viewer_ended();
  ASSERT_TRUE(ended.has_value());
  EXPECT_EQ(testing::ended_text(*ended), "the window was closed (the window was closed)");
  expect_served();
  EXPECT_TRUE(viewer->is_closed());
}

TEST_F(StreamTest, AnEncoderFailureEndsTheStreamWithTheEncodersWords) {
  // Wider than OpenH264 encodes: the first picture already fails.
  desk.platform->add_window(kNotes, "Banner", solid_picture(3848, 16, 1, 2, 3));
  BareViewer bare(*main_pc.shared, server.address(), Msg::StreamRequest{kNotes, 60, false});
  auto end = bare.next_of<Msg::StreamEnd>();
  ASSERT_TRUE(end.has_value());
  EXPECT_EQ(end->reason, "a picture of 3848 x 16 is too large for the H.264 encoder");
  const Status st = served();
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().text(), "a picture of 3848 x 16 is too large for the H.264 encoder");
  auto ended = server_ended();
  ASSERT_TRUE(ended.has_value());
  EXPECT_EQ(testing::ended_text(*ended), "a picture of 3848 x 16 is too large for the H.264 encoder");
}

class StreamThreadTest : public StreamTest {
 protected:
  static stream_detail::ServerSetup refusing(std::string thread) {
    auto s = quick_setup();
    s.before_thread_start = [thread](std::string_view name) -> Status {
      if (name == thread) return fail(std::string("cannot start a thread: no resources"));
      return {};
    };
    return s;
  }
};

TEST_F(StreamThreadTest, AThreadThatCannotStartStillEndsTheStreamProperly) {
  for (const char* thread : {"tndl-stream-in", "tndl-grab", "tndl-span-place"}) {
    SCOPED_TRACE(thread);
    StreamPc owner("Desk");
    StreamPc viewer_pc("Main");
    TestLinkServer refusing_server(owner.shared, testing::stream_server(owner.shared, refusing(thread)));
    owner.platform->add_window(kNotes, "Notes", busy_picture(96, 64));
    const bool span = std::string_view(thread) == "tndl-span-place";
    const Msg request = span ? Msg(Msg::SpanRequest{kNotes, 60}) : Msg(Msg::StreamRequest{kNotes, 60, true});
    BareViewer bare(*viewer_pc.shared, refusing_server.address(), request);
    auto end = bare.next_of<Msg::StreamEnd>();
    ASSERT_TRUE(end.has_value());
    EXPECT_EQ(end->reason, "cannot start a thread: no resources");
    const auto st = refusing_server.next_result();
    ASSERT_TRUE(st.has_value());
    ASSERT_FALSE(st->has_value());
    EXPECT_EQ(st->error().text(), "cannot start a thread: no resources");
    // Its closer is gone and no span entry is left behind.
    for (std::uint64_t id = 1; id < 20; ++id) EXPECT_FALSE(owner.shared->streams.has_stream_closer(id));
    EXPECT_FALSE(owner.shared->streams.hide_window_for_span(kNotes, viewer_pc.shared->node_id));
    if (!span) {
      // The window hidden for the stream is shown again on its own PC.
      EXPECT_TRUE(owner.platform->wait_until([](const auto& p) { return p.hidden_calls().size() == 2; }));
      EXPECT_EQ(owner.platform->hidden_calls(),
                (std::vector<testing::HiddenCall>{{kNotes, true}, {kNotes, false}}));
    }
    auto ended = testing::wait_status(owner.events, testing::is_ended);
    ASSERT_TRUE(ended.has_value());
  }
}

// ----- Hiding ------------------------------------------------------------------------------------

TEST_F(StreamTest, AHiddenWindowIsShownAgainAfterItsStreamUnlessAnotherHidesIt) {
  desk.platform->add_window(kNotes, "Notes", busy_picture(96, 64));
  {
    BareViewer bare(*main_pc.shared, server.address(), Msg::StreamRequest{kNotes, 60, true});
    ASSERT_TRUE(bare.next_of<Msg::StreamStart>().has_value());
    EXPECT_TRUE(desk.platform->wait_until([](const auto& p) { return p.is_hidden(kNotes); }));
    EXPECT_EQ(desk.platform->window_captures(), (std::vector<std::pair<std::uint64_t, bool>>{{kNotes, true}}));
  }
  expect_served();
  EXPECT_TRUE(desk.platform->wait_until([](const auto& p) { return !p.is_hidden(kNotes); }));

  // A second stream that hides the window within the delay cancels the show-again. Whether
  // it came within the delay is told by the time that really passed: the show-again is asked
  // after the first viewer closed, and the second stream had hidden the window before the
  // test saw that it had.
  constexpr auto kDelay = 1500ms;
  auto setup = quick_setup();
  setup.unhide = kDelay;
  TestLinkServer slow_server(desk.shared, testing::stream_server(desk.shared, setup));
  const auto hides = [&] {
    const auto calls = desk.platform->hidden_calls();
    return std::count(calls.begin(), calls.end(), testing::HiddenCall{kNotes, true});
  };
  bool within = false;
  {
    BareViewer first(*main_pc.shared, slow_server.address(), Msg::StreamRequest{kNotes, 60, true});
    ASSERT_TRUE(first.next_of<Msg::StreamStart>().has_value());
    first.close();
    const auto closed = Clock::now();
    EXPECT_TRUE(slow_server.next_served(20s).has_value());
    BareViewer second(*main_pc.shared, slow_server.address(), Msg::StreamRequest{kNotes, 60, true});
    ASSERT_TRUE(second.next_of<Msg::StreamStart>().has_value());
    EXPECT_TRUE(desk.platform->wait_until([&](const auto&) { return hides() == 3; }));
    within = Clock::now() - closed < kDelay;
    second.close();
    EXPECT_TRUE(slow_server.next_served(20s).has_value());
  }
  EXPECT_TRUE(desk.platform->wait_until([](const auto& p) { return !p.is_hidden(kNotes); }));
  using testing::HiddenCall;
  const std::vector<HiddenCall> shown_once = {{kNotes, true}, {kNotes, false}, {kNotes, true}, {kNotes, true},
                                              {kNotes, false}};
  if (within) {
    EXPECT_EQ(desk.platform->hidden_calls(), shown_once);
  } else {
    // A machine too busy to start the second stream within the delay: the first one's
    // show-again may have come first; either way the window ends up shown.
    const std::vector<HiddenCall> shown_twice = {{kNotes, true},  {kNotes, false}, {kNotes, true},
                                                 {kNotes, false}, {kNotes, true},  {kNotes, false}};
    const auto calls = desk.platform->hidden_calls();
    EXPECT_TRUE(calls == shown_once || calls == shown_twice) << calls.size() << " calls";
  }
}

// ----- Input ---------------------------------------------------------------------------------------

// A stream whose double presses on the caption go by a clock the test moves.
class PressClockTest : public StreamTest {
 protected:
  PressClockTest() : PressClockTest(std::make_shared<std::atomic<std::int64_t>>(0)) {}
  void advance(std::chrono::milliseconds by) { ms_->fetch_add(by.count()); }

 private:
  explicit PressClockTest(std::shared_ptr<std::atomic<std::int64_t>> ms) : StreamTest(clocked(ms)), ms_(std::move(ms)) {}
  static stream_detail::ServerSetup clocked(std::shared_ptr<std::atomic<std::int64_t>> ms) {
    auto s = quick_setup();
    s.press_clock = [ms, start = Clock::now()] { return start + std::chrono::milliseconds(ms->load()); };
    return s;
  }
  std::shared_ptr<std::atomic<std::int64_t>> ms_;
};

TEST_F(PressClockTest, InputReachesTheWindowAndTitleBarPressesAreTheViewersToCarryOut) {
  auto window = desk.platform->add_window(kNotes, "Notes", busy_picture(200, 120));
  // The caption is the top 20 rows; the buttons sit at its right end.
  desk.platform->set_title_bar(kNotes, [](std::int32_t x, std::int32_t y) -> std::uint8_t {
    if (y >= 20) return 0;
    if (x >= 180) return 4;
    if (x >= 160) return 3;
    if (x >= 140) return 2;
    return 1;
  });
  auto viewer = view(kNotes);
  ASSERT_TRUE(viewer->wait_until([](const FakeViewer& v) { return v.frames_shown() > 0; }));
  const auto press = [&](PointerButton b, bool down, std::int32_t x, std::int32_t y) {
    EXPECT_TRUE(viewer->send(ViewerEvent::Input{WindowInput::Button{b, down, x, y}}));
  };
  const auto settle = [&] {
    // A move behind the clicks shows when everything before it was handled.
    static std::int32_t marker = 1000;
    ++marker;
    EXPECT_TRUE(viewer->send(ViewerEvent::Input{WindowInput::Move{marker, marker}}));
    EXPECT_TRUE(desk.platform->wait_until([&](const auto& p) {
      const auto played = p.played();
      return !played.empty() && played.back().input == WindowInput(WindowInput::Move{marker, marker});
    }));
  };

  // Two caption presses 300 ms apart: move, then maximise; both releases are dropped.
  press(PointerButton::Left, true, 50, 5);
  press(PointerButton::Left, false, 50, 5);
  settle();
  advance(300ms);
  press(PointerButton::Left, true, 50, 5);
  press(PointerButton::Left, false, 50, 5);
  settle();
  advance(300ms);
  press(PointerButton::Left, true, 50, 5);  // after a double press: a move again
  press(PointerButton::Left, false, 50, 5);
  press(PointerButton::Left, true, 150, 5);  // minimise
  press(PointerButton::Left, false, 150, 5);
  settle();
  advance(500ms);
  press(PointerButton::Left, true, 50, 5);  // half a second after the last caption press: a move
  press(PointerButton::Left, false, 50, 5);
  settle();
  EXPECT_TRUE(viewer->wait_until([](const FakeViewer& v) { return v.title_bar_commands().size() == 5; }));
  EXPECT_EQ(viewer->title_bar_commands(), (std::vector<std::uint8_t>{0, 2, 0, 1, 0}));
  EXPECT_EQ(desk.platform->played().size(), 4u);  // only the markers

  // The close button, a right press on the caption and a press in the window are played.
  const auto questions = desk.platform->title_bar_questions();
  press(PointerButton::Left, true, 190, 5);
  press(PointerButton::Left, false, 190, 5);
  press(PointerButton::Right, true, 50, 5);
  press(PointerButton::Right, false, 50, 5);
  EXPECT_TRUE(viewer->send(ViewerEvent::Input{WindowInput::Wheel{-120, false, 30, 60}}));
  settle();
  EXPECT_EQ(desk.platform->title_bar_questions(), questions + 1);  // the right press is not asked about
  auto played = desk.platform->played();
  ASSERT_GE(played.size(), 6u);
  const std::vector<WindowInput> expected = {
      WindowInput::Button{PointerButton::Left, true, 190, 5}, WindowInput::Button{PointerButton::Left, false, 190, 5},
      WindowInput::Button{PointerButton::Right, true, 50, 5}, WindowInput::Button{PointerButton::Right, false, 50, 5},
      WindowInput::Wheel{-120, false, 30, 60}};
  for (std::size_t i = 0; i < expected.size(); ++i) {
    EXPECT_EQ(played[played.size() - 6 + i].input, expected[i]) << i;
    EXPECT_EQ(played[played.size() - 6 + i].window, kNotes);
  }

  // Held when the viewer goes: a key and the left button are released on this PC.
  EXPECT_TRUE(viewer->send(ViewerEvent::Input{WindowInput::Key{KeyEvent{0x2A, 0x10, false, false}}}));
  press(PointerButton::Left, true, 60, 60);
  settle();
  viewer->user_close();
  expect_served();
  played = desk.platform->played();
  ASSERT_GE(played.size(), 2u);
  EXPECT_EQ(played[played.size() - 2].input, WindowInput(WindowInput::Key{KeyEvent{0x2A, 0x10, false, true}}));
  EXPECT_EQ(played.back().input, WindowInput(WindowInput::Button{PointerButton::Left, false, -1, -1}));
  (void)window;
}

TEST_F(StreamTest, APressIsTimedToThePictureItBrings) {
  LogCapture logs;
  auto window = desk.platform->add_window(kNotes, "Target", solid_picture(128, 96, 96, 208, 240));
  window->set_repeat(std::nullopt);
  window->on_input([&](const WindowInput& in) {
    if (const auto* b = std::get_if<WindowInput::Button>(&in); b != nullptr && b->down) {
      window->show(solid_picture(128, 96, 32, 16, 8));
    }
  });
  auto viewer = view(kNotes);
  ASSERT_TRUE(viewer->wait_until([](const FakeViewer& v) { return v.frames_shown() > 0; }));
  viewer->send(ViewerEvent::Input{WindowInput::Button{PointerButton::Left, true, 64, 48}});
  viewer->send(ViewerEvent::Input{WindowInput::Button{PointerButton::Left, false, 64, 48}});
  ASSERT_TRUE(viewer->wait_until([](const FakeViewer& v) {
    auto f = v.last_frame();
    return f && (testing::colour_at(*f, 64, 48) >> 16) < 100;  // red went from 240 to 8
  }));
  viewer->user_close();
  expect_served();
  EXPECT_TRUE(logs.contains(Level::Info, "a press to its picture on this PC: "));
  EXPECT_TRUE(logs.contains(Level::Info, "(median of 1)"));
}

// ----- Monitors and view-only access ---------------------------------------------------------

TEST_F(StreamTest, AMonitorStreamPlaysInputOnTheScreenUnlessItIsViewOnly) {
  desk.platform->add_screen(0, busy_picture(256, 144, 9));
  for (LinkAccess access : {LinkAccess::OfficePc, LinkAccess::RemoteViewOnly}) {
    SCOPED_TRACE(static_cast<int>(access));
    server.set_office_access(access);
    auto spec = testing::view_of(desk, server.address(), 0);
    spec.full_screen = true;
    spec.title = "Screen 1";
    const std::size_t before = main_pc.platform->viewers().size();
    ASSERT_TRUE(spawn_viewer(main_pc.shared, spec));
    auto viewer = main_pc.platform->wait_for_viewer(before);
    ASSERT_NE(viewer, nullptr);
    EXPECT_TRUE(viewer->options.full_screen);
    EXPECT_TRUE(viewer->options.accept_drops);  // a real address: dropped files can go there
    ASSERT_TRUE(viewer->wait_until([](const FakeViewer& v) { return v.frames_shown() > 0; }));
    viewer->send(ViewerEvent::Input{WindowInput::Move{10, 20}});
    viewer->send(ViewerEvent::Input{WindowInput::Key{KeyEvent{0x1E, 0x41, false, false}}});
    if (access == LinkAccess::OfficePc) {
      EXPECT_TRUE(desk.platform->wait_until([](const auto& p) { return p.played().size() >= 2; }));
    } else {
      std::this_thread::sleep_for(300ms);  // room for input it should not play
    }
    viewer->user_close();
    expect_served();
    const auto played = desk.platform->played();
    if (access == LinkAccess::OfficePc) {
      ASSERT_EQ(played.size(), 3u);  // the move, the key and its release at the end
      EXPECT_EQ(played[0], (PlayedInput{std::nullopt, 0, WindowInput::Move{10, 20}}));
      EXPECT_EQ(played[2].input, WindowInput(WindowInput::Key{KeyEvent{0x1E, 0x41, false, true}}));
    } else {
      EXPECT_EQ(played.size(), 3u);  // nothing more
    }
  }
}

TEST_F(StreamTest, AViewOfAPcFarAwayGoesThroughTheRelayAndNeverToTheAddress) {
  LogCapture logs;
  desk.platform->add_screen(0, busy_picture(256, 144, 9));
  // A relay where no PC is registered: it says so.
  testing::TestRelay relay;
  const std::string no_pc = "no PC with the ID 123 456 789 is connected";
  RemoteConfig config;
  config.relay = relay.setting();
  config.relay_key = parse_relay_key(relay.key_text());
  std::array<std::uint8_t, 64> pair{};
  pair.fill(0x5A);
  put_key_pair(config, pair);
  set_remote_config(main_pc.shared->remote, config);
  ASSERT_TRUE(main_pc.shared->remote_target.set(RemoteTarget{123456789, std::string("far-pw-7731")}));

  // The address is a PC that would serve the screen: the view must not go there.
  auto spec = testing::view_of(desk, server.address(), 0, "Remote PC 123 456 789");
  spec.full_screen = true;
  spec.title = "Screen 1";
  ASSERT_TRUE(spawn_viewer(main_pc.shared, spec));
  auto ended = viewer_ended();
  ASSERT_TRUE(ended.has_value());
  EXPECT_EQ(testing::ended_text(*ended), no_pc);
  EXPECT_EQ(relay.connects(), 1u);
  EXPECT_EQ(server.next_result(500ms), std::nullopt) << "the view dialed the address";
  EXPECT_TRUE(main_pc.platform->viewers().empty());
  EXPECT_TRUE(logs.contains(Level::Warn, fmt::format("cannot show \"Screen 1\" from Remote PC 123 456 789: {}", no_pc)));
  for (const auto& r : logs.records()) EXPECT_EQ(r.message.find("far-pw-7731"), std::string::npos) << r.message;

  // The far-away viewer's window (address 0.0.0.0) takes no dropped files.
  spec.address = SocketAddr(IpAddr::any_v4(), 0);
  EXPECT_FALSE(viewer_options(spec).accept_drops);
}

// ----- Ending from outside, titles, silence ----------------------------------------------------

TEST_F(StreamTest, ClosingEitherSideFromOutsideEndsTheStream) {
  desk.platform->add_window(kNotes, "Notes", busy_picture(96, 64));
  // The serving side's closer (the Windows page's Stop on Desk).
  auto viewer = view(kNotes);
  auto live = testing::wait_status(desk.events, testing::is_live);
  ASSERT_TRUE(live.has_value());
  desk.shared->streams.close_stream(live->stream_id);
  auto server_end = server_ended();
  ASSERT_TRUE(server_end.has_value());
  EXPECT_EQ(testing::ended_text(*server_end), "stopped");
  expect_served();
  // The closer shut the link down in both directions, so the view ends on the broken link.
  auto ended = viewer_ended();
  ASSERT_TRUE(ended.has_value());
  EXPECT_NE(testing::ended_text(*ended), "closed");
  EXPECT_TRUE(viewer->is_closed());

  // The viewing side's closer.
  viewer = view(kNotes);
  auto viewing = testing::wait_status(main_pc.events, testing::is_live);
  ASSERT_TRUE(viewing.has_value());
  ASSERT_TRUE(testing::eventually([&] { return main_pc.shared->streams.has_stream_closer(viewing->stream_id); }));
  main_pc.shared->streams.close_stream(viewing->stream_id);
  ended = viewer_ended();
  ASSERT_TRUE(ended.has_value());
  EXPECT_EQ(testing::ended_text(*ended), "closed");
  EXPECT_TRUE(viewer->is_closed());
  expect_served();
  EXPECT_FALSE(main_pc.shared->streams.has_stream_closer(viewing->stream_id));
}

TEST_F(StreamTest, ANewTitleReachesTheViewerWindow) {
  auto window = desk.platform->add_window(kNotes, "Notes", busy_picture(96, 64));
  auto viewer = view(kNotes);
  ASSERT_TRUE(viewer->wait_until([](const FakeViewer& v) { return v.frames_shown() > 0; }));
  window->set_title("Notes - draft\n2");
  EXPECT_TRUE(viewer->wait_until([](const FakeViewer& v) {
    const auto t = v.titles();
    return !t.empty() && t.back() == "Notes - draft2 \u2014 Desk";  // control characters are dropped
  }));
  viewer->user_close();
  auto ended = viewer_ended();
  ASSERT_TRUE(ended.has_value());
  EXPECT_EQ(ended->title, "Notes - draft2");
  expect_served();
}

TEST_F(StreamTest, AViewerThatFallsSilentEndsTheStreamAfterSixSecondsOfSilence) {
  desk.platform->add_window(kNotes, "Notes", busy_picture(96, 64));
  BareViewer bare(*main_pc.shared, server.address(), Msg::StreamRequest{kNotes, 60, false});
  const auto asked = Clock::now();
  ASSERT_TRUE(bare.next_of<Msg::StreamStart>().has_value());
  // The viewer sends nothing more; the server keeps sending keep-alives and ends after 6 s
  // (a busy machine may only make the end later, never sooner).
  ASSERT_TRUE(bare.next_of<Msg::Ping>(20s).has_value());
  auto end = bare.next_of<Msg::StreamEnd>(30s);
  ASSERT_TRUE(end.has_value());
  EXPECT_EQ(end->reason, "stopped");
  EXPECT_GE(Clock::now() - asked, 5800ms);
  expect_served();
}

TEST(StreamInputTest, AViewerThatFallsSilentHasTheLinkShutSoThatASendBlockedOnItFails) {
  auto [near, far] = testing::channel_pair();
  ASSERT_TRUE(set_socket_timeout(near, 100ms));  // the silence rule, shortened
  auto link = std::make_shared<StreamLinkWriter>(std::move(near.writer));
  auto stop = std::make_shared<std::atomic<bool>>(false);
  StreamInputContext ctx{std::move(near.reader),
                         StreamTarget::Monitor{0},
                         std::make_shared<testing::FakeStreamPlatform>(),
                         std::make_shared<PressTime>(),
                         link,
                         std::make_shared<std::atomic<bool>>(false),
                         std::make_shared<SpanPlacement>(),
                         stop,
                         false,
                         false,
                         std::make_shared<std::atomic<bool>>(false),
                         100ms};
  // The viewer says nothing for 100 ms, and the stream does not begin its end: its frame loop
  // is stuck sending to that viewer.
  stream_input_thread(std::move(ctx));
  EXPECT_TRUE(stop->load());
  // Not only the stop flag: the link itself is shut, so that the frame loop's send fails
  // instead of waiting for ever, and the viewer sees the end.
  EXPECT_FALSE(send_on_stream_link(*link, Msg::Ping{0}));
  ASSERT_TRUE(set_socket_timeout(far, 5s));
  const auto got = recv_msg(far);
  ASSERT_FALSE(got);
  EXPECT_NE(got.error().kind(), ErrorKind::TimedOut) << got.error().text();
}

TEST_F(StreamTest, AServerThatFallsSilentEndsTheView) {
  // A server that starts a stream and then says nothing. Its picture is encoded before the
  // view starts, and the view waits for it as long as it does for a real server's: an encoder
  // made on a loaded machine can take longer than a short wait, and the view then fails
  // before it sees the silence this test is about.
  const Msg frame = one_frame(64, 64);
  TestLinkServer mute(desk.shared, [frame](Channel link, Msg::Hello, SocketAddr, LinkAccess) -> Status {
    (void)recv_msg(link);
    (void)send_msg(link, Msg::StreamStart{64, 64, "Mute"});
    (void)send_msg(link, frame);
    (void)set_socket_timeout(link, 10s);
    while (recv_msg(link)) {
    }
    return {};
  });
  stream_detail::ViewerTimes times;
  times.silence = 700ms;
  ASSERT_TRUE(stream_detail::spawn_viewer(main_pc.shared, testing::view_of(desk, mute.address(), 1), times));
  auto ended = viewer_ended();
  ASSERT_TRUE(ended.has_value());
  EXPECT_NE(testing::ended_text(*ended), "closed");  // a receive error
  auto viewer = main_pc.platform->viewers().at(0);
  EXPECT_TRUE(viewer->is_closed());
  EXPECT_EQ(viewer->frames_shown(), 1u);
}

TEST_F(StreamTest, TheViewerSendsKeepAlivesWhileTheUserDoesNothing) {
  desk.platform->add_window(kNotes, "Notes", busy_picture(96, 64));
  // The picture is ready before the view starts, as above.
  const Msg frame = one_frame(64, 64);
  TestLinkServer counting(desk.shared, [frame](Channel link, Msg::Hello, SocketAddr, LinkAccess) -> Status {
    (void)recv_msg(link);
    (void)send_msg(link, Msg::StreamStart{64, 64, "Quiet"});
    (void)send_msg(link, frame);
    (void)set_socket_timeout(link, 5s);
    int pings = 0;
    const auto start = Clock::now();
    while (auto msg = recv_msg(link)) {
      if (msg->is<Msg::Ping>()) ++pings;
      if (pings == 2) break;
    }
    if (pings < 2) return fail(std::string("no keep-alives"));
    if (Clock::now() - start < 1500ms) return fail(std::string("keep-alives too often"));
    (void)send_msg(link, Msg::StreamEnd{"enough"});
    return {};
  });
  ASSERT_TRUE(stream_detail::spawn_viewer(main_pc.shared, testing::view_of(desk, counting.address(), 1), {}));
  auto result = counting.next_result(10s);
  ASSERT_TRUE(result.has_value());
  EXPECT_TRUE(result->has_value()) << result->error().text();
  auto ended = viewer_ended();
  ASSERT_TRUE(ended.has_value());
  EXPECT_EQ(testing::ended_text(*ended), "enough");
}

TEST_F(StreamTest, AnEndsReasonIsShownCleanedAndCutShort) {
  // A reason with line breaks that would forge log lines, and far longer than any error box.
  const std::string forged = "gone\r\n2026-01-01 00:00:00.000 ERROR forged line\x1b[31m" + std::string(16 * 1024, 'x');
  for (const bool after_start : {false, true}) {
    SCOPED_TRACE(after_start ? "during the stream" : "as the first answer");
    TestLinkServer ending(desk.shared, [&](Channel link, Msg::Hello, SocketAddr, LinkAccess) -> Status {
      (void)recv_msg(link);
      if (after_start) {
        (void)send_msg(link, Msg::StreamStart{64, 64, "Quiet"});
        (void)send_msg(link, one_frame(64, 64));
      }
      return send_msg(link, Msg::StreamEnd{forged});
    });
    ASSERT_TRUE(stream_detail::spawn_viewer(main_pc.shared, testing::view_of(desk, ending.address(), 1), {}));
    auto ended = viewer_ended();
    ASSERT_TRUE(ended.has_value());
    const std::string text = testing::ended_text(*ended);
    EXPECT_EQ(text.rfind("gone2026-01-01 00:00:00.000 ERROR forged line[31m", 0), 0u) << text;
    EXPECT_EQ(text.find_first_of("\r\n\x1b"), std::string::npos);
    EXPECT_LE(text.size(), kRemoteReasonChars);
  }
}

// ----- Buffers -------------------------------------------------------------------------------------

TEST_F(StreamTest, ASteadyStreamAllocatesNoPictureBuffers) {
  auto window = desk.platform->add_window(kNotes, "Video", busy_picture(320, 240, 2));
  window->set_repeat(16ms);  // 60 pictures a second, each one changed
  window->animate([](std::uint64_t frame) {
    TestPicture p = busy_picture(320, 240, 2);
    testing::fill_rect(p, static_cast<std::int32_t>(frame % 200), 100, 40, 40, 0, 0, 255);
    return p;
  });
  auto viewer = view(kNotes);
  ASSERT_TRUE(viewer->wait_until([](const FakeViewer& v) { return v.frames_shown() >= 20; }));
  const auto before = frame_pool_counters();
  const auto captures_before = window->captures();
  // A count of pictures, not a time: a busy machine captures fewer in a second, and the rule
  // holds for every picture alike.
  const auto deadline = std::chrono::steady_clock::now() + 30s;
  while (window->captures() - captures_before < 60 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(5ms);
  }
  // Captures first, then the pool: a capture counted here has had its buffer.
  const auto captures = window->captures() - captures_before;
  const auto after = frame_pool_counters();
  viewer->user_close();
  expect_served();
  ASSERT_GE(captures, 60u);
  // Only a few pictures are ever on their way between capture and encoding; once the pool
  // holds that many buffers, every capture takes one of them. A busy machine may hold a
  // picture up and grow the pool by one or two more; what must never happen is a buffer
  // per picture.
  const auto fresh = after.fresh - before.fresh;
  EXPECT_LE(fresh, 3u) << "pictures allocated in a steady stream";
  EXPECT_GE(after.reused - before.reused + fresh + 1, captures);  // one may be on its way
}

}  // namespace
}  // namespace tndl

// Live previews: the store and its 2.5 s rule, the area-average scaler, the preview server
// with its clamped sizes and rates, and fetching previews of this PC and of another PC.

#include "tndl/core/stream/thumbs.hpp"

#include <gtest/gtest.h>

#include <thread>

#include "tndl/core/net/net.hpp"
#include "tndl/core/testing/stream_rig.hpp"
#include "tndl/proto/testing/log_capture.hpp"

namespace tndl {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using testing::BareViewer;
using testing::busy_picture;
using testing::LogCapture;
using testing::StreamPc;
using testing::TestLinkServer;
using testing::TestPicture;

TEST(PreviewStore, PreviewsAreWantedFor2500MsAfterTheDeskShowedThem) {
  PreviewStore store;
  const auto now = Clock::now();
  EXPECT_FALSE(thumbs_detail::preview_store_wanted_at(store, now));  // never shown
  thumbs_detail::preview_store_mark_shown_at(store, now - 2400ms);
  EXPECT_TRUE(thumbs_detail::preview_store_wanted_at(store, now));
  thumbs_detail::preview_store_mark_shown_at(store, now - 2600ms);
  EXPECT_FALSE(thumbs_detail::preview_store_wanted_at(store, now));
  thumbs_detail::preview_store_mark_shown_at(store, now + 1s);  // a time that went back counts as 0 s
  EXPECT_TRUE(thumbs_detail::preview_store_wanted_at(store, now));
}

TEST(PreviewStore, PicturesAreNumberedInOneSequenceAndSharedNotCopied) {
  PreviewStore store;
  const NodeId a{1};
  const NodeId b{2};
  preview_store_put(store, a, 2, 1, Bytes(8, 1));
  preview_store_put(store, b, 2, 1, Bytes(8, 2));
  preview_store_put(store, a, 1, 1, Bytes(4, 3));
  auto snap = preview_store_snapshot(store);
  std::sort(snap.begin(), snap.end(), [](const auto& x, const auto& y) { return x.node < y.node; });
  ASSERT_EQ(snap.size(), 2u);
  EXPECT_EQ(snap[0].sequence, 3u);
  EXPECT_EQ(snap[0].width, 1u);
  EXPECT_EQ(snap[1].sequence, 2u);
  const auto again = preview_store_snapshot(store);
  EXPECT_TRUE(std::any_of(again.begin(), again.end(), [&](const auto& e) { return e.rgba == snap[0].rgba; }));
  preview_store_remove(store, a);
  EXPECT_EQ(preview_store_keys(store), std::vector<NodeId>{b});
}

// A picture whose blue byte is the value of `f` at each pixel.
std::vector<std::uint8_t> blue_ramp(std::uint32_t w, std::uint32_t h, auto f) {
  std::vector<std::uint8_t> out(static_cast<std::size_t>(w) * h * 4, 0);
  for (std::uint32_t y = 0; y < h; ++y) {
    for (std::uint32_t x = 0; x < w; ++x) out[(static_cast<std::size_t>(y) * w + x) * 4] = f(x, y);
  }
  return out;
}

// The scaler's result in a buffer whose bytes were something else before.
Bytes scaled(std::span<const std::uint8_t> source, std::uint32_t sw, std::uint32_t sh, std::size_t stride,
             std::uint32_t tw, std::uint32_t th) {
  Bytes out(static_cast<std::size_t>(tw) * th * 4, 0xAB);
  scale_preview(source, sw, sh, stride, tw, th, out);
  return out;
}

TEST(ScalePreview, EachTargetPixelIsTheAverageOfItsBlock) {
  // 5 × 1 to 2 × 1: columns 0–1 and 2–4.
  const auto row = blue_ramp(5, 1, [](std::uint32_t x, std::uint32_t) { return static_cast<std::uint8_t>(x * 10); });
  EXPECT_EQ(scaled(row, 5, 1, 20, 2, 1), (Bytes{5, 0, 0, 255, 30, 0, 0, 255}));

  // 1920 × 1080 to 640 × 360: blocks of 3 × 3; the remainder of a sum is dropped.
  const auto big = blue_ramp(1920, 1080, [](std::uint32_t x, std::uint32_t y) {
    return static_cast<std::uint8_t>((x % 3 == 0 && y % 3 == 0) ? 10 : 1);
  });
  const Bytes small = scaled(big, 1920, 1080, 1920 * 4, 640, 360);
  ASSERT_EQ(small.size(), 640u * 360 * 4);
  EXPECT_EQ(small[0], 2);  // (10 + 8) / 9
  EXPECT_EQ(small[(359 * 640 + 639) * 4], 2);
  EXPECT_EQ(small[3], 255);

  // A stride below the width or too few bytes: all zero.
  EXPECT_EQ(scaled(row, 5, 1, 16, 2, 1), Bytes(8, 0));
  EXPECT_EQ(scaled(std::span(row).first(19), 5, 1, 20, 2, 1), Bytes(8, 0));
  EXPECT_EQ(scaled(row, 0, 1, 20, 2, 1), Bytes(8, 0));

  // A target buffer too short for the target is left alone; a longer one only in its start.
  Bytes short_out(7, 0xAB);
  scale_preview(row, 5, 1, 20, 2, 1, short_out);
  EXPECT_EQ(short_out, Bytes(7, 0xAB));
  Bytes long_out(10, 0xAB);
  scale_preview(row, 5, 1, 20, 2, 1, long_out);
  EXPECT_EQ(long_out, (Bytes{5, 0, 0, 255, 30, 0, 0, 255, 0xAB, 0xAB}));
}

TEST(PreviewBuffers, AReplacedPictureGivesItsBufferToItsProducerOnceTheWindowLetGoOfIt) {
  PreviewStore store;
  const NodeId pc{7};
  constexpr std::size_t kBytes = 640 * 360 * 4;
  auto buffers = std::make_shared<PreviewBuffers>();
  const auto made_before = preview_buffers_made();

  Bytes first = buffers->take(kBytes);
  const std::uint8_t* first_data = first.data();
  preview_store_put(store, pc, 640, 360, std::move(first), buffers);
  auto window = preview_store_snapshot(store);  // the window still reads the first picture

  Bytes second = buffers->take(kBytes);
  EXPECT_NE(second.data(), first_data);
  preview_store_put(store, pc, 640, 360, std::move(second), buffers);
  EXPECT_EQ(buffers->spares(), 0u);  // replaced, but still read
  window.clear();
  EXPECT_EQ(buffers->spares(), 1u);

  // The third picture is made in the first one's buffer, and the second one's comes back.
  Bytes third = buffers->take(kBytes);
  EXPECT_EQ(third.data(), first_data);
  EXPECT_EQ(third.size(), kBytes);
  preview_store_put(store, pc, 640, 360, std::move(third), buffers);
  EXPECT_EQ(buffers->spares(), 1u);
  EXPECT_EQ(preview_buffers_made() - made_before, 2u);

  // A buffer too small for the next picture stays spare; a removed picture comes back too.
  buffers->give_back(Bytes(16));
  EXPECT_EQ(buffers->spares(), 2u);
  Bytes fourth = buffers->take(kBytes);
  EXPECT_EQ(fourth.capacity(), kBytes);
  EXPECT_EQ(buffers->spares(), 1u);
  preview_store_remove(store, pc);
  EXPECT_EQ(buffers->spares(), 2u);
  // At most two are kept.
  buffers->give_back(std::move(fourth));
  EXPECT_EQ(buffers->spares(), 2u);
}

TEST(PreviewBuffers, APreviewThatEndedHoldsNoBuffers) {
  PreviewStore store;
  const NodeId pc{7};
  auto buffers = std::make_shared<PreviewBuffers>();
  std::weak_ptr<PreviewBuffers> kept = buffers;
  buffers->give_back(Bytes(64));
  preview_store_put(store, pc, 4, 4, buffers->take(64), buffers);
  preview_store_put(store, pc, 4, 4, buffers->take(64), buffers);
  auto window = preview_store_snapshot(store);

  // The producer ends: its spare buffers go with it, although the store and the window
  // still hold its last picture, which is then freed by whoever lets go of it last.
  buffers.reset();
  EXPECT_TRUE(kept.expired());
  preview_store_remove(store, pc);
  ASSERT_EQ(window.size(), 1u);
  EXPECT_EQ(window[0].rgba->size(), 64u);
  window.clear();
  EXPECT_TRUE(preview_store_keys(store).empty());
}

// Desk serves previews of its desktop through its dispatcher; Main watches.
class PreviewTest : public ::testing::Test {
 protected:
  PreviewTest() : desk("Desk"), main_pc("Main"), server(desk.shared, testing::dispatcher(desk.shared)) {
    desktop = desk.platform->set_desktop(busy_picture(320, 180, 4));
  }
  Status served() { return server.next_served(15s); }

  StreamPc desk;
  StreamPc main_pc;
  TestLinkServer server;
  std::shared_ptr<testing::FakeSource> desktop;
};

TEST_F(PreviewTest, TheServerClampsSizeAndRateAndSendsAStillDesktopOnce) {
  struct Case {
    Msg::ScreenRequest asked;
    std::pair<std::uint32_t, std::uint32_t> size;
    std::chrono::nanoseconds period;
  };
  const Case cases[] = {
      {{10, 10, 0}, {64, 36}, 1s},
      {{4000, 3000, 60}, {1280, 720}, std::chrono::nanoseconds(66'666'666)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.size.first);
    const auto asked_before = desktop->timeouts().size();
    BareViewer bare(*main_pc.shared, server.address(), c.asked);
    auto start = bare.next_of<Msg::StreamStart>();
    ASSERT_TRUE(start.has_value());
    EXPECT_EQ(*start, (Msg::StreamStart{320, 180, ""}));
    // One picture, then only keep-alives: two of them after it stand for more than a second
    // of the server's turns, each with a capture of the same desktop.
    std::size_t frames = 0;
    std::size_t pings = 0;
    while (pings < 2) {
      const auto r = bare.next(20s);
      ASSERT_TRUE(r.has_value()) << frames << " pictures, " << pings << " keep-alives";
      if (const auto* f = r->msg.get_if<Msg::StreamFrame>()) {
        ++frames;
        EXPECT_TRUE(f->tile_mask.empty());
      }
      if (r->msg.is<Msg::Ping>() && frames > 0) ++pings;
    }
    bare.close();
    EXPECT_TRUE(served().has_value());
    EXPECT_EQ(frames, 1u);
    EXPECT_EQ(desk.platform->thumbnail_sizes().back(), c.size);
    const auto asked = desktop->timeouts();
    ASSERT_GT(asked.size(), asked_before + 1);
    EXPECT_NEAR(static_cast<double>(asked.back().count()), static_cast<double>(c.period.count()), 1e6);
  }
}

TEST_F(PreviewTest, APcThatDoesNotShareOrCannotCaptureSaysSo) {
  desk.shared->share_screen_preview = false;
  {
    BareViewer bare(*main_pc.shared, server.address(), Msg::ScreenRequest{640, 360, 5});
    auto end = bare.next_of<Msg::StreamEnd>();
    ASSERT_TRUE(end.has_value());
    EXPECT_EQ(end->reason, "this PC does not share a preview of its screen");
    EXPECT_TRUE(served().has_value());
  }
  StreamPc plain("Plain", false);
  TestLinkServer plain_server(plain.shared, testing::dispatcher(plain.shared));
  BareViewer bare(*main_pc.shared, plain_server.address(), Msg::ScreenRequest{640, 360, 5});
  auto end = bare.next_of<Msg::StreamEnd>();
  ASSERT_TRUE(end.has_value());
  EXPECT_EQ(end->reason, "screen previews are not available on this PC");
}

TEST_F(PreviewTest, AnotherPcsPreviewIsFetchedWhileTheDeskShowsPreviews) {
  LogCapture logs;
  const TestPicture source = busy_picture(320, 180, 4);
  preview_store_mark_shown(*main_pc.shared->previews);
  ThumbHandle handle = spawn_thumb(main_pc.shared, desk.shared->node_id, "Desk", server.address());
  ASSERT_TRUE(testing::eventually([&] { return handle.flags->has_picture.load(); }));
  auto snap = preview_store_snapshot(*main_pc.shared->previews);
  ASSERT_EQ(snap.size(), 1u);
  EXPECT_EQ(snap[0].node, desk.shared->node_id);
  EXPECT_EQ(snap[0].width, 320u);
  EXPECT_EQ(snap[0].height, 180u);
  // RGBA, close to the source.
  std::uint64_t diff = 0;
  for (std::size_t i = 0; i < source.bgra.size(); i += 4) {
    diff += static_cast<std::uint64_t>(std::abs((*snap[0].rgba)[i] - source.bgra[i + 2]));
    diff += static_cast<std::uint64_t>(std::abs((*snap[0].rgba)[i + 2] - source.bgra[i]));
  }
  EXPECT_LT(static_cast<double>(diff) / (320.0 * 180 * 2), 25.0);
  EXPECT_FALSE(handle.flags->finished.load());

  handle.flags->stop = true;
  ASSERT_TRUE(testing::eventually([&] { return handle.flags->finished.load(); }));
  EXPECT_TRUE(served().has_value());
  EXPECT_EQ(preview_store_keys(*main_pc.shared->previews).size(), 1u);  // a normal end keeps the picture
  EXPECT_TRUE(logs.contains(Level::Info, "Main is watching a preview of this screen"));
  EXPECT_TRUE(logs.contains(Level::Info, "Main stopped watching this screen"));
}

TEST_F(PreviewTest, ThisPcsPreviewIsItsOwnDesktopStoredOnlyWhenItChanges) {
  const TestPicture source = busy_picture(160, 90, 8);
  main_pc.platform->set_desktop(source);
  preview_store_mark_shown(*main_pc.shared->previews);
  ThumbHandle handle = spawn_thumb(main_pc.shared, main_pc.shared->node_id, "Main", std::nullopt);
  ASSERT_TRUE(testing::eventually([&] { return handle.flags->has_picture.load(); }));
  std::this_thread::sleep_for(500ms);  // more captures of the same desktop
  auto snap = preview_store_snapshot(*main_pc.shared->previews);
  ASSERT_EQ(snap.size(), 1u);
  EXPECT_EQ(snap[0].sequence, 1u);
  ASSERT_EQ(snap[0].rgba->size(), source.bgra.size());
  for (std::size_t i = 0; i < source.bgra.size(); i += 4) {
    ASSERT_EQ((*snap[0].rgba)[i], source.bgra[i + 2]);
    ASSERT_EQ((*snap[0].rgba)[i + 2], source.bgra[i]);
  }
  EXPECT_EQ(main_pc.platform->thumbnail_sizes().back(), (std::pair<std::uint32_t, std::uint32_t>{640, 360}));
  // Once the desk stops showing previews the fetch ends by itself.
  ASSERT_TRUE(testing::eventually([&] { return handle.flags->finished.load(); }));
}

// Reads the store as the window does, a snapshot a frame, until the PC's picture has changed
// `changes` times; false when it did not within 30 s.
bool watch_changes(PreviewStore& store, NodeId node, int changes) {
  std::uint64_t last = 0;
  int seen = 0;
  const auto until = Clock::now() + 30s;
  while (seen < changes && Clock::now() < until) {
    preview_store_mark_shown(store);
    for (const auto& e : preview_store_snapshot(store)) {
      if (e.node == node && e.sequence != last) {
        last = e.sequence;
        ++seen;
      }
    }
    std::this_thread::sleep_for(15ms);
  }
  return seen >= changes;
}

TEST_F(PreviewTest, APreviewThatKeepsChangingMakesNoNewPictureBuffers) {
  // A new desktop at every capture: this PC's own one and the one Desk serves.
  const auto changing = [](std::uint64_t frame) { return busy_picture(160, 90, static_cast<std::uint32_t>(frame)); };
  main_pc.platform->set_desktop(busy_picture(160, 90, 1))->animate(changing);
  desktop->animate(changing);
  struct Case {
    const char* name;
    NodeId node;
    std::optional<SocketAddr> address;
  };
  const Case cases[] = {
      {"this PC", main_pc.shared->node_id, std::nullopt},
      {"another PC", desk.shared->node_id, server.address()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    PreviewStore& store = *main_pc.shared->previews;
    preview_store_mark_shown(store);
    const auto made_before = preview_buffers_made();
    ThumbHandle handle = spawn_thumb(main_pc.shared, c.node, c.name, c.address);
    ASSERT_TRUE(watch_changes(store, c.node, 15));
    // The stored picture, the one being made and the one the window reads.
    EXPECT_LE(preview_buffers_made() - made_before, 3u);
    handle.flags->stop = true;
    ASSERT_TRUE(testing::eventually([&] { return handle.flags->finished.load(); }));
  }
  // Desk's server ends too: without error, or with that of a picture it was sending as the
  // watcher went away.
  EXPECT_TRUE(server.next_result(15s).has_value());
}

TEST_F(PreviewTest, AFetchThatFailsRemovesThePcsPicture) {
  LogCapture logs;
  desk.shared->share_screen_preview = false;
  preview_store_put(*main_pc.shared->previews, desk.shared->node_id, 1, 1, Bytes(4, 0));
  preview_store_mark_shown(*main_pc.shared->previews);
  ThumbHandle handle = spawn_thumb(main_pc.shared, desk.shared->node_id, "Desk", server.address());
  ASSERT_TRUE(testing::eventually([&] { return handle.flags->finished.load(); }));
  EXPECT_TRUE(preview_store_keys(*main_pc.shared->previews).empty());
  EXPECT_FALSE(handle.flags->has_picture.load());
  EXPECT_TRUE(logs.contains(Level::Debug, "no preview of Desk: this PC does not share a preview of its screen"));

  // This PC without streaming.
  StreamPc plain("Plain", false);
  preview_store_mark_shown(*plain.shared->previews);
  ThumbHandle own = spawn_thumb(plain.shared, plain.shared->node_id, "Plain", std::nullopt);
  ASSERT_TRUE(testing::eventually([&] { return own.flags->finished.load(); }));
  EXPECT_TRUE(logs.contains(Level::Debug, "no preview of Plain: no screen capture"));
}

TEST_F(PreviewTest, AWatcherThatGoesAwayStopsTheServerAfterSixSecondsOfSilence) {
  BareViewer bare(*main_pc.shared, server.address(), Msg::ScreenRequest{640, 360, 5});
  const auto asked = Clock::now();
  ASSERT_TRUE(bare.next_of<Msg::StreamStart>().has_value());
  // A busy machine may only make the end later, never sooner.
  auto end = bare.next_of<Msg::StreamEnd>(30s);
  ASSERT_TRUE(end.has_value());
  EXPECT_EQ(end->reason, "preview stopped");
  EXPECT_GE(Clock::now() - asked, 5800ms);
  EXPECT_TRUE(served().has_value());
  EXPECT_EQ(desktop->open_capturers(), 0);
}

}  // namespace
}  // namespace tndl

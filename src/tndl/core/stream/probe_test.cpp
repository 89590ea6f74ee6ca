// The latency probe: its figures as text, and its measurements against a stand-in for the
// latency target window served over loopback.

#include "tndl/core/stream/probe.hpp"

#include <gtest/gtest.h>

#include <atomic>

#include <fmt/format.h>

#include "tndl/core/net/net.hpp"
#include "tndl/core/testing/stream_rig.hpp"

namespace tndl {
namespace {

using namespace std::chrono_literals;
using testing::solid_picture;
using testing::StreamPc;
using testing::TestLinkServer;
using testing::TestPicture;

ProbeClock::duration ms(int n) { return std::chrono::milliseconds(n); }

TEST(ProbeStats, FiguresBecomeLinesInTheirOrder) {
  ProbeResult one;
  one.starts = {ProbeStart{ms(10), ms(20), ms(30)}};
  EXPECT_EQ(probe_stats(one), std::vector<std::string>{"first picture after 60 ms (dial 10 ms, start 20 ms, picture 30 ms)"});

  ProbeResult two;
  two.starts = {ProbeStart{ms(10), ms(20), ms(30)}, ProbeStart{ms(5), ms(50), ms(45)}};
  EXPECT_EQ(probe_stats(two), std::vector<std::string>{"first picture: median 100 ms, best 60, worst 100 (2 opens; "
                                                       "median dial 10 ms, start 50 ms, picture 45 ms)"});

  ProbeResult clicks;
  for (int i = 20; i >= 1; --i) clicks.clicks.push_back(ms(i * 10));
  clicks.missed = 2;
  clicks.pictures_per_s = 59.94f;
  clicks.kbit_per_s = 812;
  clicks.decode_ms = 1.26f;
  EXPECT_EQ(probe_stats(clicks),
            (std::vector<std::string>{"click to picture: median 110 ms, best 10, 90% 180, worst 200 (20 clicks, 2 missed)",
                                      "animation: 59.9 pictures/s, 812 kbit/s, 1.3 ms to decode a picture here"}));

  ProbeResult missed;
  missed.starts = {ProbeStart{ms(1), ms(2), ms(3)}};
  missed.missed = 3;
  EXPECT_EQ(probe_stats(missed)[1], "click to picture: median 0 ms, best 0, 90% 0, worst 0 (0 clicks, 3 missed)");
  EXPECT_TRUE(probe_stats(ProbeResult{}).empty());
}

TEST(ProbeStats, ColoursAreNearWithin47PerChannel) {
  EXPECT_TRUE(probe_colour_near(kProbeYellow, kProbeYellow));
  EXPECT_TRUE(probe_colour_near(96 + 47 + 208 * 256 + 240 * 65536, kProbeYellow));
  EXPECT_FALSE(probe_colour_near(96 + 48 + 208 * 256 + 240 * 65536, kProbeYellow));
  EXPECT_FALSE(probe_colour_near(kProbeDark, kProbeYellow));
}

// A stand-in for the latency target: each left press at the centre turns the centre dark when
// it is yellow and yellow otherwise; the A key starts and stops an animation around it.
class LatencyTarget {
 public:
  LatencyTarget(testing::FakeStreamPlatform& platform, std::uint64_t handle, bool answers_clicks,
                std::uint32_t first_colour)
      : source_(platform.add_window(handle, "tndl latency target", picture(first_colour, 0))), colour_(first_colour) {
    source_->set_repeat(std::nullopt);
    source_->on_input([this, answers_clicks](const WindowInput& in) {
      if (const auto* b = std::get_if<WindowInput::Button>(&in); b && b->down && answers_clicks) {
        colour_ = colour_ == kProbeYellow ? kProbeDark : kProbeYellow;
        show();
      } else if (const auto* k = std::get_if<WindowInput::Key>(&in); k && !k->event.up && k->event.vk == 0x41) {
        if (animating_.exchange(!animating_.load())) {
          show();
        } else {
          source_->set_repeat(16ms);
          source_->animate([this](std::uint64_t frame) { return picture(colour_.load(), frame + 1); });
        }
      }
    });
  }

 private:
  static TestPicture picture(std::uint32_t colour, std::uint64_t frame) {
    TestPicture p = solid_picture(192, 128, 200, 200, 200);
    testing::fill_rect(p, 64, 32, 64, 64, static_cast<std::uint8_t>(colour & 0xFF),
                       static_cast<std::uint8_t>((colour >> 8) & 0xFF), static_cast<std::uint8_t>(colour >> 16));
    if (frame > 0) testing::fill_rect(p, static_cast<std::int32_t>(frame * 4 % 160), 0, 32, 24, 0, 0, 0);
    return p;
  }
  void show() {
    source_->set_repeat(std::nullopt);
    source_->show(picture(colour_.load(), 0));
  }

  std::shared_ptr<testing::FakeSource> source_;
  std::atomic<std::uint32_t> colour_;
  std::atomic<bool> animating_{false};
};

class ProbeTest : public ::testing::Test {
 protected:
  ProbeTest() : desk("Desk"), probe_pc("Probe"), server(desk.shared, testing::dispatcher(desk.shared)) {}
  StreamPc desk;
  StreamPc probe_pc;
  std::optional<LatencyTarget> target;  // outlives the server's threads, which end first
  TestLinkServer server;
};

TEST_F(ProbeTest, ClicksAreTimedUntilTheCentreChangesAndTheAnimationIsMeasured) {
  target.emplace(*desk.platform, 7, true, kProbeDark);
  auto result = probe_run(*probe_pc.shared, server.address(), 7, 3, 0);
  ASSERT_TRUE(result.has_value()) << result.error().text();
  ASSERT_EQ(result->starts.size(), 1u);
  // Every click is timed, or missed when its picture took longer than the probe waits (which
  // only a machine too busy to stream for two seconds makes it).
  EXPECT_EQ(result->clicks.size() + result->missed, 3u);
  for (const auto& c : result->clicks) EXPECT_LT(c, 2s);
  EXPECT_GT(result->pictures_per_s, 0.0f);
  EXPECT_GT(result->kbit_per_s, 0u);
  // Three clicks (press and release each) and the A key twice, all at the centre.
  const auto played = desk.platform->played();
  ASSERT_EQ(played.size(), 10u);
  EXPECT_EQ(played[0].input, WindowInput(WindowInput::Button{PointerButton::Left, true, 96, 64}));
  EXPECT_EQ(played[7].input, WindowInput(WindowInput::Key{KeyEvent{0x1E, 0x41, false, true}}));
  const auto lines = probe_stats(*result);
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[1].rfind("click to picture: median ", 0), 0u);
  EXPECT_NE(lines[1].find(fmt::format("({} clicks, {} missed)", result->clicks.size(), result->missed)),
            std::string::npos);
}

TEST_F(ProbeTest, ACentreThatDoesNotChangeCountsAsMissed) {
  target.emplace(*desk.platform, 7, false, kProbeYellow);
  auto result = probe_run(*probe_pc.shared, server.address(), 7, 1, 0);
  ASSERT_TRUE(result.has_value()) << result.error().text();
  EXPECT_TRUE(result->clicks.empty());
  EXPECT_EQ(result->missed, 1u);
  EXPECT_EQ(probe_stats(*result)[1], "click to picture: median 0 ms, best 0, 90% 0, worst 0 (0 clicks, 1 missed)");
}

TEST_F(ProbeTest, OpeningsAreTimedAndARefusalIsTheServersReason) {
  target.emplace(*desk.platform, 7, true, kProbeYellow);
  auto rounds = probe_rounds(*probe_pc.shared, server.address(), 7, 2);
  ASSERT_TRUE(rounds.has_value()) << rounds.error().text();
  ASSERT_EQ(rounds->starts.size(), 2u);
  for (const auto& s : rounds->starts) EXPECT_GT(s.dial + s.start + s.picture, ProbeClock::duration::zero());
  EXPECT_TRUE(rounds->clicks.empty());
  EXPECT_EQ(probe_stats(*rounds).size(), 1u);

  auto refused = probe_rounds(*probe_pc.shared, server.address(), 99, 0);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().text(), "cannot capture that: that window does not exist any more");
}

TEST_F(ProbeTest, AStreamWithoutAPictureFailsAfterFiveSeconds) {
  TestLinkServer mute(desk.shared, [](Channel link, Msg::Hello, SocketAddr, LinkAccess) -> Status {
    (void)recv_msg(link);
    (void)send_msg(link, Msg::StreamStart{64, 64, "Mute"});
    (void)set_socket_timeout(link, 10s);
    while (recv_msg(link)) {
    }
    return {};
  });
  const auto start = ProbeClock::now();
  auto stream = probe_stream(*probe_pc.shared, mute.address(), 1, 0);
  ASSERT_FALSE(stream.has_value());
  EXPECT_EQ(stream.error().text(), "no first picture");
  EXPECT_GE(ProbeClock::now() - start, 4900ms);
}

}  // namespace
}  // namespace tndl

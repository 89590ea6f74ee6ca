#include "tndl/core/stream/grabber.hpp"

#include <gtest/gtest.h>

#include <thread>

#include "tndl/core/testing/fake_stream_platform.hpp"

namespace tndl {
namespace {

using namespace std::chrono_literals;
using testing::FakeStreamPlatform;
using testing::solid_picture;

struct GrabberTest : ::testing::Test {
  FakeStreamPlatform platform;
  std::shared_ptr<testing::FakeSource> window = platform.add_window(7, "Notes", solid_picture(64, 48, 1, 2, 3));

  FrameGrabber grab() {
    auto capturer = platform.make_window_capturer(7, false);
    EXPECT_TRUE(capturer.has_value());
    auto grabber = spawn_frame_grabber(std::move(*capturer));
    EXPECT_TRUE(grabber.has_value());
    return std::move(*grabber);
  }
};

TEST_F(GrabberTest, OnePictureWaitsAndTheNextCaptureStartsWhenItIsTaken) {
  window->set_repeat(10ms);
  FrameGrabber grabber = grab();
  auto first = next_grabbed_frame(grabber, 5s);
  ASSERT_TRUE(first.has_value());
  ASSERT_TRUE(first->has_value());
  EXPECT_EQ((*first)->picture.width, 64u);
  EXPECT_LE((*first)->captured, std::chrono::steady_clock::now());
  // The next picture is stored, and then nothing more is captured until it is taken.
  ASSERT_TRUE(platform.wait_until([&](const auto&) { return window->captures() >= 2; }));
  std::this_thread::sleep_for(150ms);
  EXPECT_EQ(window->captures(), 2u);
  auto second = next_grabbed_frame(grabber, 0ms);
  ASSERT_TRUE(second.has_value());
  EXPECT_TRUE(second->has_value());
  ASSERT_TRUE(platform.wait_until([&](const auto&) { return window->captures() >= 3; }));
}

TEST_F(GrabberTest, AnEmptySlotAnswersNothingAtOnceWithoutWaiting) {
  window->show_nothing();
  FrameGrabber grabber = grab();
  const auto start = std::chrono::steady_clock::now();
  auto none = next_grabbed_frame(grabber, 0ms);
  ASSERT_TRUE(none.has_value());
  EXPECT_FALSE(none->has_value());
  auto waited = next_grabbed_frame(grabber, 120ms);
  ASSERT_TRUE(waited.has_value());
  EXPECT_FALSE(waited->has_value());
  EXPECT_GE(std::chrono::steady_clock::now() - start, 120ms);
}

TEST_F(GrabberTest, ACaptureErrorIsTheNextAnswerAndEndsTheThread) {
  window->set_repeat(std::nullopt);
  FrameGrabber grabber = grab();
  ASSERT_TRUE(next_grabbed_frame(grabber, 5s).value().has_value());
  window->close("the window was closed");
  auto failed = next_grabbed_frame(grabber, 5s);
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().text(), "the window was closed");
  EXPECT_TRUE(platform.wait_until([&](const auto&) { return window->open_capturers() == 0; }));
}

TEST_F(GrabberTest, TheTitleFollowsTheSourceAboutOnceASecond) {
  window->set_repeat(20ms);
  const auto start = std::chrono::steady_clock::now();
  FrameGrabber grabber = grab();
  EXPECT_EQ(grabbed_title(grabber), "Notes");
  window->set_title("Notes - changed");
  // The grab thread runs only while the slot is taken.
  while (grabbed_title(grabber) != "Notes - changed" && std::chrono::steady_clock::now() - start < 20s) {
    (void)next_grabbed_frame(grabber, 50ms);
  }
  EXPECT_EQ(grabbed_title(grabber), "Notes - changed");
  // Not read with every picture: the title is read again a second after the last time at the
  // soonest, however quickly the pictures come.
  EXPECT_GE(std::chrono::steady_clock::now() - start, 1s);
}

TEST_F(GrabberTest, StoppingWakesAThreadThatWaitsForItsPictureToBeTaken) {
  window->set_repeat(10ms);
  std::uint64_t captured = 0;
  {
    FrameGrabber grabber = grab();
    ASSERT_TRUE(platform.wait_until([&](const auto&) { return window->captures() >= 1; }));
    std::this_thread::sleep_for(30ms);
    captured = window->captures();
    {
      FrameGrabber dropped = std::move(grabber);
    }
  }
  EXPECT_EQ(window->captures(), captured);
  EXPECT_EQ(window->open_capturers(), 0);
}

}  // namespace
}  // namespace tndl

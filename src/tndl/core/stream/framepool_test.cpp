#include "tndl/core/stream/framepool.hpp"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

namespace tndl {
namespace {

FrameBuffer buffer_of(std::size_t capacity) {
  FrameBuffer b;
  b.reserve(capacity);
  return b;
}

// Every test starts from an empty pool.
class FramePoolTest : public ::testing::Test {
 protected:
  void SetUp() override { frame_pool_clear(); }
  void TearDown() override { frame_pool_clear(); }
};

TEST_F(FramePoolTest, ARequestIsServedOnlyFromTheWindowOfOnceToTwiceItsSize) {
  struct Case {
    std::size_t pooled;
    std::size_t asked;
    bool reused;
  };
  const Case cases[] = {
      {262'144, 262'143, false},      // below the smallest pooled size: always a new buffer
      {524'288, 262'144, true},       // the smallest request may take twice its size
      {2'000'001, 1'000'000, false},  // just above twice
      {999'999, 1'000'000, false},    // too small
      {2'000'000, 1'000'000, true},   // exactly twice
      {1'000'000, 1'000'000, true},   // exactly the size
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.pooled << " pooled, " << c.asked << " asked");
    frame_pool_clear();
    recycle_frame_buffer(buffer_of(c.pooled));
    const FrameBuffer got = take_frame_buffer(c.asked);
    EXPECT_EQ(got.size(), 0u);
    if (c.reused) {
      EXPECT_EQ(got.capacity(), c.pooled);
      EXPECT_TRUE(frame_pool_capacities().empty());
    } else {
      EXPECT_EQ(got.capacity(), c.asked);
      EXPECT_EQ(frame_pool_capacities(), std::vector<std::size_t>{c.pooled});
    }
  }
}

TEST_F(FramePoolTest, ABufferComesBackEmptyButItsBytesAreNotCleared) {
  FrameBuffer full = buffer_of(400'000);
  full.resize(400'000);
  std::memset(full.data(), 0xAB, full.size());
  const std::uint8_t* storage = full.data();
  recycle_frame_buffer(std::move(full));

  FrameBuffer again = take_frame_buffer(300'000);
  EXPECT_EQ(again.size(), 0u);
  ASSERT_EQ(again.data(), storage);
  // Growing it again costs no zero-fill: the old bytes are still there.
  again.resize(300'000);
  EXPECT_EQ(again[0], 0xAB);
  EXPECT_EQ(again[299'999], 0xAB);
}

TEST_F(FramePoolTest, TakingMovesTheNewestIntoTheFreedPlace) {
  recycle_frame_buffer(buffer_of(300'000));  // A
  recycle_frame_buffer(buffer_of(400'000));  // B
  recycle_frame_buffer(buffer_of(500'000));  // C
  EXPECT_EQ(take_frame_buffer(290'000).capacity(), 300'000u);
  EXPECT_EQ(frame_pool_capacities(), (std::vector<std::size_t>{500'000, 400'000}));
}

TEST_F(FramePoolTest, TheBudgetDropsTheOldestAndHugeBuffersAreFreed) {
  recycle_frame_buffer(buffer_of(75'497'473));
  EXPECT_TRUE(frame_pool_capacities().empty());
  recycle_frame_buffer(buffer_of(100'000));  // too small to keep
  EXPECT_TRUE(frame_pool_capacities().empty());

  const auto freed_before = frame_pool_counters().freed;
  for (int i = 0; i < 8; ++i) recycle_frame_buffer(buffer_of(10'000'000 + static_cast<std::size_t>(i)));
  // 72 MiB hold seven of them; the first one went.
  const auto kept = frame_pool_capacities();
  ASSERT_EQ(kept.size(), 7u);
  EXPECT_EQ(kept.front(), 10'000'001u);
  EXPECT_EQ(kept.back(), 10'000'007u);
  EXPECT_EQ(frame_pool_counters().freed - freed_before, 1u);

  // A buffer of the whole budget is kept and pushes out everything older.
  recycle_frame_buffer(buffer_of(75'497'472));
  EXPECT_EQ(frame_pool_capacities(), std::vector<std::size_t>{75'497'472});
}

TEST_F(FramePoolTest, PicturesGiveTheirBuffersBackWhenDropped) {
  const auto before = frame_pool_counters();
  {
    FrameBuffer b = take_frame_buffer(1'000'000);
    b.resize(1'000'000);
    Picture p(std::move(b), 500, 500);
    EXPECT_TRUE(p.complete());
    Picture moved = std::move(p);  // only one of them owns the buffer
  }
  EXPECT_EQ(frame_pool_capacities(), std::vector<std::size_t>{1'000'000});
  // The next picture of that size allocates nothing.
  { Picture again(take_frame_buffer(1'000'000), 500, 500); }
  const auto after = frame_pool_counters();
  EXPECT_EQ(after.fresh - before.fresh, 1u);
  EXPECT_EQ(after.reused - before.reused, 1u);
}

}  // namespace
}  // namespace tndl

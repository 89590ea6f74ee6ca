#include "tndl/proto/base/bqueue.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

namespace tndl {
namespace {

TEST(BoundedQueue, HoldsASenderBackWhileFullAndClosesWhenTheLastSenderGoes) {
  auto [tx, rx] = bounded_queue<int>(2);
  ASSERT_TRUE(tx.send(1));
  ASSERT_TRUE(tx.send(2));
  std::atomic<bool> third_sent{false};
  std::thread producer([&, tx = tx] {
    third_sent = tx.send(3);  // waits for room
  });
  // The third value goes in only once one was taken.
  EXPECT_EQ(rx.recv(), 1);
  producer.join();
  EXPECT_TRUE(third_sent);
  tx.reset();
  EXPECT_EQ(rx.recv(), 2);
  EXPECT_EQ(rx.recv(), 3);
  EXPECT_EQ(rx.recv(), std::nullopt);
}

TEST(BoundedQueue, EachValueGoesToOneOfManyReceiversAndSendingFailsWhenAllAreGone) {
  auto [tx, rx] = bounded_queue<int>(4);
  std::atomic<int> sum{0};
  std::atomic<int> count{0};
  std::vector<std::thread> workers;
  for (int i = 0; i < 8; ++i) {
    workers.emplace_back([&, in = rx] {
      while (auto v = in.recv()) {
        sum += *v;
        ++count;
      }
    });
  }
  rx.reset();
  for (int i = 1; i <= 1000; ++i) ASSERT_TRUE(tx.send(i));
  tx.reset();
  for (auto& w : workers) w.join();
  EXPECT_EQ(count, 1000);
  EXPECT_EQ(sum, 500500);

  auto [tx2, rx2] = bounded_queue<int>(1);
  ASSERT_TRUE(tx2.send(1));
  std::thread blocked([&, tx = tx2] { EXPECT_FALSE(tx.send(2)); });  // full, then no receiver
  rx2.reset();
  blocked.join();
  EXPECT_FALSE(tx2.send(3));
}

}  // namespace
}  // namespace tndl

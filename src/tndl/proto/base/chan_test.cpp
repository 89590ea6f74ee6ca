#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "tndl/proto/base/chan.hpp"

namespace tndl {
namespace {

using namespace std::chrono_literals;

TEST(ChanTest, KeepsOrderAndClosesWithTheLastSender) {
  auto [tx, rx] = unbounded_channel<int>();
  auto tx2 = tx;
  EXPECT_TRUE(tx.send(1));
  EXPECT_TRUE(tx2.send(2));
  tx = Sender<int>();
  EXPECT_EQ(rx.recv(), 1);
  EXPECT_EQ(rx.recv(), 2);
  bool closed = true;
  EXPECT_FALSE(rx.try_recv(&closed));
  EXPECT_FALSE(closed);  // tx2 still lives
  tx2 = Sender<int>();
  EXPECT_EQ(rx.recv(), std::nullopt);
}

TEST(ChanTest, SendFailsOnceTheReceiverIsGone) {
  auto [tx, rx] = unbounded_channel<std::unique_ptr<int>>();
  EXPECT_TRUE(tx.send(std::make_unique<int>(1)));
  { auto gone = std::move(rx); }
  EXPECT_FALSE(tx.receiver_alive());
  EXPECT_FALSE(tx.send(std::make_unique<int>(2)));
}

TEST(ChanTest, RecvUntilTimesOutThenSeesValuesAndClose) {
  auto [tx, rx] = unbounded_channel<int>();
  std::optional<int> out;
  EXPECT_EQ(rx.recv_until(std::chrono::steady_clock::now() + 20ms, out), RecvStatus::Timeout);
  tx.send(7);
  EXPECT_EQ(rx.recv_until(std::chrono::steady_clock::now() + 20ms, out), RecvStatus::Value);
  EXPECT_EQ(out, 7);
  tx = Sender<int>();
  EXPECT_EQ(rx.recv_until(std::chrono::steady_clock::now() + 5s, out), RecvStatus::Closed);
}

TEST(ChanTest, ManyProducersLoseNothing) {
  auto [tx, rx] = unbounded_channel<int>();
  std::vector<std::thread> producers;
  for (int t = 0; t < 4; ++t) {
    producers.emplace_back([tx = tx, t] {
      for (int i = 0; i < 1000; ++i) tx.send(t * 1000 + i);
    });
  }
  tx = Sender<int>();
  std::vector<int> last(4, -1);
  int count = 0;
  while (auto v = rx.recv()) {
    int t = *v / 1000;
    EXPECT_GT(*v % 1000, last[static_cast<std::size_t>(t)]);  // each producer's order is kept
    last[static_cast<std::size_t>(t)] = *v % 1000;
    ++count;
  }
  for (auto& p : producers) p.join();
  EXPECT_EQ(count, 4000);
}

}  // namespace
}  // namespace tndl

#include <gtest/gtest.h>

#include <memory>
#include <new>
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

// Waiting leaves the value queued: the sender still sees it, and the receiver takes it after.
TEST(ChanTest, WaitUntilLeavesTheValueQueued) {
  auto [tx, rx] = unbounded_channel<int>();
  EXPECT_TRUE(tx.queue_empty());
  EXPECT_EQ(rx.wait_until(std::chrono::steady_clock::now() + 20ms), RecvStatus::Timeout);
  tx.send(7);
  EXPECT_EQ(rx.wait_until(std::chrono::steady_clock::now() + 20ms), RecvStatus::Value);
  EXPECT_FALSE(tx.queue_empty());
  EXPECT_EQ(rx.queued(), 1u);
  EXPECT_EQ(rx.try_recv(), 7);
  EXPECT_TRUE(tx.queue_empty());
  tx.send(8);
  tx = Sender<int>();
  EXPECT_EQ(rx.wait_until(std::chrono::steady_clock::now() + 5s), RecvStatus::Value);  // queued before the end
  EXPECT_EQ(rx.try_recv(), 8);
  EXPECT_EQ(rx.wait_until(std::chrono::steady_clock::now() + 5s), RecvStatus::Closed);
  EXPECT_TRUE(Sender<int>().queue_empty());
}

// Takes even values on the sender's thread; sends one more value from inside its turn.
class EvenTaker : public Taker<int> {
 public:
  explicit EvenTaker(const Sender<int>& tx) : tx_(tx) {}
  bool take_now(int& v) override {
    if (v % 2 != 0) return false;
    taken.push_back(v);
    if (v == 100) {
      EXPECT_TRUE(tx_.send_or_take(102));  // queued: the turn is this thread's
    }
    return true;
  }
  std::vector<int> taken;

 private:
  const Sender<int>& tx_;
};

// A taker handles a value on the sender's thread only with nothing ahead of it. What it
// refuses, what comes while the receiver holds its turn or behind a queued value, and what is
// sent from within a turn on the same thread is queued, in order.
TEST(ChanTest, ATakerHandlesValuesOnTheSenderOnlyWithNothingAheadOfThem) {
  auto [tx, rx] = unbounded_channel<int>();
  EvenTaker taker(tx);
  EXPECT_TRUE(tx.send_or_take(2));  // no taker yet
  EXPECT_EQ(rx.try_recv(), 2);

  rx.set_taker(&taker);
  EXPECT_TRUE(tx.send_or_take(4));
  EXPECT_EQ(taker.taken, std::vector<int>{4});
  EXPECT_TRUE(tx.queue_empty());

  EXPECT_TRUE(tx.send_or_take(5));  // refused
  EXPECT_TRUE(tx.send_or_take(6));  // behind the 5
  EXPECT_EQ(rx.try_recv(), 5);
  EXPECT_EQ(rx.try_recv(), 6);

  {
    const auto turn = rx.take_turn();
    std::thread([&] { EXPECT_TRUE(tx.send_or_take(8)); }).join();  // the receiver is busy
    EXPECT_TRUE(tx.send_or_take(14));                                 // the turn is this thread's
  }
  EXPECT_EQ(rx.try_recv(), 8);
  EXPECT_EQ(rx.try_recv(), 14);

  EXPECT_TRUE(tx.send_or_take(100));
  EXPECT_EQ(rx.try_recv(), 102);
  EXPECT_EQ(taker.taken, (std::vector<int>{4, 100}));

  rx.set_taker(nullptr);
  EXPECT_TRUE(tx.send_or_take(12));
  EXPECT_EQ(rx.try_recv(), 12);
  EXPECT_EQ(taker.taken.size(), 2u);

  // A receiver that goes takes its taker with it.
  rx.set_taker(&taker);
  { auto gone = std::move(rx); }
  EXPECT_FALSE(tx.send_or_take(16));
  EXPECT_EQ(taker.taken.size(), 2u);
}

// A taker that throws (memory running out) lets the exception out of send_or_take with the
// turn given back: the receiver can take its turn, and the next value a sender sends from the
// same thread is the taker's again instead of going to the queue for good.
TEST(ChanTest, ATakerThatThrowsGivesTheTurnBack) {
  auto [tx, rx] = unbounded_channel<int>();
  struct ThrowsOnOne final : Taker<int> {
    bool take_now(int& v) override {
      if (v == 1) throw std::bad_alloc();
      taken.push_back(v);
      return true;
    }
    std::vector<int> taken;
  } taker;
  rx.set_taker(&taker);
  EXPECT_THROW((void)tx.send_or_take(1), std::bad_alloc);
  EXPECT_TRUE(tx.send_or_take(2));
  EXPECT_EQ(taker.taken, std::vector<int>{2});
  EXPECT_TRUE(tx.queue_empty());
  std::thread([&] { EXPECT_TRUE(tx.send_or_take(3)); }).join();
  EXPECT_EQ(taker.taken, (std::vector<int>{2, 3}));
  const auto turn = rx.take_turn();
}

// The ring wraps around and grows while wrapped: the order must survive both, and a value
// taken out must not stay alive in its slot.
TEST(ChanTest, RingKeepsOrderThroughWrapAndGrowthAndLetsTakenValuesGo) {
  auto [tx, rx] = unbounded_channel<std::shared_ptr<int>>();
  int next_in = 0;
  int next_out = 0;
  const auto take = [&] {
    auto v = rx.try_recv();
    ASSERT_TRUE(v.has_value());
    ASSERT_NE(*v, nullptr);
    EXPECT_EQ(**v, next_out++);
  };
  // Pushes and takes in uneven rounds, so the oldest value sits anywhere in the ring when it
  // has to grow; the last rounds outgrow the kept slots and run empty again.
  for (int round : {3, 5, 2, 9, 1, 17, 4, 40, 130, 7}) {
    for (int i = 0; i < round; ++i) tx.send(std::make_shared<int>(next_in++));
    for (int i = 0; i < round / 2 + 1 && next_out < next_in; ++i) take();
  }
  while (next_out < next_in) take();
  EXPECT_FALSE(rx.try_recv().has_value());

  auto kept = std::make_shared<int>(next_in);
  tx.send(kept);
  auto taken = rx.try_recv();
  ASSERT_TRUE(taken.has_value());
  taken.reset();
  EXPECT_EQ(kept.use_count(), 1);  // neither the slot nor the queue holds it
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

#pragma once
// An unbounded multi-producer, single-consumer queue. Senders are copied freely; the queue
// closes for the receiver when the last sender is gone, and sending fails (the value is
// dropped) once the receiver is gone. Sending never blocks.
//
// The values wait in a ring of slots that is kept between messages, so a queue that carries a
// few messages at a time allocates nothing per message; a ring grown by a burst is given back
// once it runs empty.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

namespace tndl {

namespace chan_detail {

// A first-in first-out ring of slots that grows when full and keeps its slots while it holds
// few values. A taken value leaves its slot empty, so nothing it owns outlives the take.
template <class T>
class Ring {
 public:
  // Slots kept when the ring runs empty; a larger ring is freed then.
  static constexpr std::size_t kKeptSlots = 64;

  bool empty() const { return count_ == 0; }
  std::size_t size() const { return count_; }
  std::size_t capacity() const { return slots_.size(); }

  void push_back(T value) {
    if (count_ == slots_.size()) grow();
    slots_[(head_ + count_) % slots_.size()].emplace(std::move(value));
    ++count_;
  }
  // The oldest value; the ring must not be empty.
  T pop_front() {
    std::optional<T>& slot = slots_[head_];
    T value = std::move(*slot);
    slot.reset();
    head_ = (head_ + 1) % slots_.size();
    if (--count_ == 0) {
      head_ = 0;
      if (slots_.size() > kKeptSlots) std::vector<std::optional<T>>().swap(slots_);
    }
    return value;
  }
  void swap(Ring& o) noexcept {
    slots_.swap(o.slots_);
    std::swap(head_, o.head_);
    std::swap(count_, o.count_);
  }

 private:
  void grow() {
    std::vector<std::optional<T>> bigger(slots_.empty() ? 4 : slots_.size() * 2);
    for (std::size_t i = 0; i < count_; ++i) bigger[i].emplace(std::move(*slots_[(head_ + i) % slots_.size()]));
    slots_.swap(bigger);
    head_ = 0;
  }

  std::vector<std::optional<T>> slots_;
  std::size_t head_ = 0;
  std::size_t count_ = 0;
};

}  // namespace chan_detail

// A receiver's stand-in on a sender's thread (see Sender::send_or_take).
template <class T>
class Taker {
 public:
  virtual ~Taker() = default;
  // Handles `value` now, on the calling thread, in the receiver's turn; false (the value left
  // as it was) for a value it does not handle so.
  virtual bool take_now(T& value) = 0;
};

namespace chan_detail {

template <class T>
struct State {
  std::mutex mu;
  std::condition_variable cv;
  Ring<T> queue;
  std::size_t senders = 0;
  bool receiver_alive = true;
  // The receiver's turn: held by its thread while it handles what it took, or by a sender
  // whose value the taker handles.
  std::mutex turn;
  std::atomic<std::thread::id> turn_holder{};
  Taker<T>* taker = nullptr;  // under `turn`
};

// Marks the turn as the calling thread's while it lives; the caller holds `turn`.
template <class T>
class TurnMark {
 public:
  explicit TurnMark(State<T>& st) : st_(st) { st_.turn_holder.store(std::this_thread::get_id(), std::memory_order_relaxed); }
  ~TurnMark() { st_.turn_holder.store(std::thread::id(), std::memory_order_relaxed); }
  TurnMark(const TurnMark&) = delete;
  TurnMark& operator=(const TurnMark&) = delete;

 private:
  State<T>& st_;
};

}  // namespace chan_detail

template <class T>
class Receiver;

// The sending end; copies share the queue.
template <class T>
class Sender {
 public:
  Sender() = default;
  Sender(const Sender& o) : st_(o.st_) { attach(); }
  Sender(Sender&& o) noexcept : st_(std::move(o.st_)) {}
  Sender& operator=(const Sender& o) {
    if (this != &o) {
      detach();
      st_ = o.st_;
      attach();
    }
    return *this;
  }
  Sender& operator=(Sender&& o) noexcept {
    if (this != &o) {
      detach();
      st_ = std::move(o.st_);
    }
    return *this;
  }
  ~Sender() { detach(); }

  // False when the receiver is gone (the value is dropped) or the sender is empty.
  bool send(T value) const {
    if (!st_) return false;
    {
      std::lock_guard lock(st_->mu);
      if (!st_->receiver_alive) return false;
      st_->queue.push_back(std::move(value));
    }
    st_->cv.notify_one();
    return true;
  }

  // Like send, but when the receiver has a taker, its turn is free and nothing waits in the
  // queue (so everything sent before has been handled), the taker may handle the value on this
  // thread instead, sparing the receiver's thread a wake-up. The order of values is kept.
  // An exception of the taker comes out here, with the turn given back.
  bool send_or_take(T value) const {
    if (!st_) return false;
    if (st_->turn_holder.load(std::memory_order_relaxed) != std::this_thread::get_id()) {
      std::unique_lock turn(st_->turn, std::try_to_lock);
      if (turn.owns_lock() && st_->taker != nullptr && queue_empty()) {
        const chan_detail::TurnMark mark(*st_);
        if (st_->taker->take_now(value)) return true;
      }
    }
    return send(std::move(value));
  }

  bool valid() const { return st_ != nullptr; }
  // Whether nothing waits in the queue now; true for an empty sender.
  bool queue_empty() const {
    if (!st_) return true;
    std::lock_guard lock(st_->mu);
    return st_->queue.empty();
  }
  // Whether the receiving end still exists.
  bool receiver_alive() const {
    if (!st_) return false;
    std::lock_guard lock(st_->mu);
    return st_->receiver_alive;
  }

 private:
  template <class U>
  friend std::pair<Sender<U>, Receiver<U>> unbounded_channel();
  explicit Sender(std::shared_ptr<chan_detail::State<T>> st) : st_(std::move(st)) { attach(); }
  void attach() {
    if (!st_) return;
    std::lock_guard lock(st_->mu);
    ++st_->senders;
  }
  void detach() {
    if (!st_) return;
    bool last;
    {
      std::lock_guard lock(st_->mu);
      last = --st_->senders == 0;
    }
    if (last) st_->cv.notify_all();
    st_.reset();
  }
  std::shared_ptr<chan_detail::State<T>> st_;
};

enum class RecvStatus { Value, Timeout, Closed };

// The receiving end; one owner.
template <class T>
class Receiver {
 public:
  Receiver() = default;
  Receiver(Receiver&&) noexcept = default;
  Receiver& operator=(Receiver&& o) noexcept {
    if (this != &o) {
      release();
      st_ = std::move(o.st_);
    }
    return *this;
  }
  Receiver(const Receiver&) = delete;
  Receiver& operator=(const Receiver&) = delete;
  ~Receiver() { release(); }

  // The next value; none once the queue is empty and every sender is gone.
  std::optional<T> recv() {
    std::unique_lock lock(st_->mu);
    st_->cv.wait(lock, [&] { return !st_->queue.empty() || st_->senders == 0; });
    return pop(lock);
  }

  // The next value if one is queued now; `closed` tells whether the queue has ended.
  std::optional<T> try_recv(bool* closed = nullptr) {
    std::unique_lock lock(st_->mu);
    if (closed != nullptr) *closed = st_->queue.empty() && st_->senders == 0;
    return pop(lock);
  }

  // Waits until `deadline` for the next value.
  template <class Clock, class Dur>
  RecvStatus recv_until(const std::chrono::time_point<Clock, Dur>& deadline, std::optional<T>& out) {
    std::unique_lock lock(st_->mu);
    bool ready = st_->cv.wait_until(lock, deadline, [&] { return !st_->queue.empty() || st_->senders == 0; });
    if (!ready) return RecvStatus::Timeout;
    out = pop(lock);
    return out ? RecvStatus::Value : RecvStatus::Closed;
  }

  // Waits until `deadline` for a value to be queued, and leaves it there: Value when one waits,
  // Closed when the queue has ended.
  template <class Clock, class Dur>
  RecvStatus wait_until(const std::chrono::time_point<Clock, Dur>& deadline) {
    std::unique_lock lock(st_->mu);
    bool ready = st_->cv.wait_until(lock, deadline, [&] { return !st_->queue.empty() || st_->senders == 0; });
    if (!ready) return RecvStatus::Timeout;
    return st_->queue.empty() ? RecvStatus::Closed : RecvStatus::Value;
  }

  // The turn: what is taken and handled while it is held comes before anything a taker
  // handles in a sender's send_or_take.
  class Turn {
   public:
    explicit Turn(chan_detail::State<T>& st) : lock_(st.turn), mark_(st) {}
    Turn(const Turn&) = delete;
    Turn& operator=(const Turn&) = delete;

   private:
    std::lock_guard<std::mutex> lock_;
    chan_detail::TurnMark<T> mark_;
  };
  // Waits for the turn and holds it until the Turn goes.
  Turn take_turn() { return Turn(*st_); }
  // The taker for send_or_take; none (nullptr) before it may act and before it goes.
  void set_taker(Taker<T>* taker) {
    std::lock_guard lock(st_->turn);
    st_->taker = taker;
  }

  // How many values wait now.
  std::size_t queued() const {
    std::lock_guard lock(st_->mu);
    return st_->queue.size();
  }

  bool valid() const { return st_ != nullptr; }

 private:
  template <class U>
  friend std::pair<Sender<U>, Receiver<U>> unbounded_channel();
  explicit Receiver(std::shared_ptr<chan_detail::State<T>> st) : st_(std::move(st)) {}
  std::optional<T> pop(std::unique_lock<std::mutex>&) {
    if (st_->queue.empty()) return std::nullopt;
    return st_->queue.pop_front();
  }
  void release() {
    if (!st_) return;
    {
      // No sender reaches a taker of a receiver that is gone.
      std::lock_guard turn(st_->turn);
      st_->taker = nullptr;
    }
    chan_detail::Ring<T> dropped;
    {
      std::lock_guard lock(st_->mu);
      st_->receiver_alive = false;
      dropped.swap(st_->queue);  // destroyed outside the lock
    }
    st_.reset();
  }
  std::shared_ptr<chan_detail::State<T>> st_;
};

template <class T>
std::pair<Sender<T>, Receiver<T>> unbounded_channel() {
  auto st = std::make_shared<chan_detail::State<T>>();
  return {Sender<T>(st), Receiver<T>(st)};
}

}  // namespace tndl

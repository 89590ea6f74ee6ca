#pragma once
// A bounded queue between threads: senders wait while it is full, so a fast producer is held
// back by a slow consumer. Any number of senders and receivers may share it. It closes for
// the receivers once every sender is gone (what is queued is still taken), and sending fails
// once every receiver is gone.

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

namespace tndl {

namespace bqueue_detail {
template <class T>
struct State {
  explicit State(std::size_t cap) : capacity(cap == 0 ? 1 : cap) {}
  std::mutex mu;
  std::condition_variable not_empty;
  std::condition_variable not_full;
  std::deque<T> queue;
  std::size_t capacity;
  std::size_t senders = 0;
  std::size_t receivers = 0;
};
}  // namespace bqueue_detail

template <class T>
class BoundedReceiver;

// A sending end; copies share the queue.
template <class T>
class BoundedSender {
 public:
  BoundedSender() = default;
  BoundedSender(const BoundedSender& o) : st_(o.st_) { attach(); }
  BoundedSender(BoundedSender&& o) noexcept : st_(std::move(o.st_)) {}
  BoundedSender& operator=(BoundedSender o) noexcept {
    std::swap(st_, o.st_);
    return *this;
  }
  ~BoundedSender() { reset(); }

  // Waits for room, then queues the value; false (the value dropped) once no receiver is left.
  bool send(T value) const {
    if (!st_) return false;
    {
      std::unique_lock lock(st_->mu);
      st_->not_full.wait(lock, [&] { return st_->queue.size() < st_->capacity || st_->receivers == 0; });
      if (st_->receivers == 0) return false;
      st_->queue.push_back(std::move(value));
    }
    st_->not_empty.notify_one();
    return true;
  }
  // Lets go of the queue; the last sender to go closes it.
  void reset() {
    if (!st_) return;
    bool last;
    {
      std::lock_guard lock(st_->mu);
      last = --st_->senders == 0;
    }
    if (last) st_->not_empty.notify_all();
    st_.reset();
  }

 private:
  template <class U>
  friend std::pair<BoundedSender<U>, BoundedReceiver<U>> bounded_queue(std::size_t capacity);
  explicit BoundedSender(std::shared_ptr<bqueue_detail::State<T>> st) : st_(std::move(st)) { attach(); }
  void attach() {
    if (!st_) return;
    std::lock_guard lock(st_->mu);
    ++st_->senders;
  }
  std::shared_ptr<bqueue_detail::State<T>> st_;
};

// A receiving end; copies share the queue, and each value goes to one of them.
template <class T>
class BoundedReceiver {
 public:
  BoundedReceiver() = default;
  BoundedReceiver(const BoundedReceiver& o) : st_(o.st_) { attach(); }
  BoundedReceiver(BoundedReceiver&& o) noexcept : st_(std::move(o.st_)) {}
  BoundedReceiver& operator=(BoundedReceiver o) noexcept {
    std::swap(st_, o.st_);
    return *this;
  }
  ~BoundedReceiver() { reset(); }

  // The next value; none once the queue is empty and every sender is gone.
  std::optional<T> recv() const {
    std::optional<T> out;
    {
      std::unique_lock lock(st_->mu);
      st_->not_empty.wait(lock, [&] { return !st_->queue.empty() || st_->senders == 0; });
      if (st_->queue.empty()) return std::nullopt;
      out.emplace(std::move(st_->queue.front()));
      st_->queue.pop_front();
    }
    st_->not_full.notify_one();
    return out;
  }
  // Lets go of the queue; once the last receiver is gone, waiting senders fail and what is
  // queued is dropped.
  void reset() {
    if (!st_) return;
    std::deque<T> dropped;
    bool last;
    {
      std::lock_guard lock(st_->mu);
      last = --st_->receivers == 0;
      if (last) dropped.swap(st_->queue);
    }
    if (last) st_->not_full.notify_all();
    st_.reset();
  }

 private:
  template <class U>
  friend std::pair<BoundedSender<U>, BoundedReceiver<U>> bounded_queue(std::size_t capacity);
  explicit BoundedReceiver(std::shared_ptr<bqueue_detail::State<T>> st) : st_(std::move(st)) { attach(); }
  void attach() {
    if (!st_) return;
    std::lock_guard lock(st_->mu);
    ++st_->receivers;
  }
  std::shared_ptr<bqueue_detail::State<T>> st_;
};

template <class T>
std::pair<BoundedSender<T>, BoundedReceiver<T>> bounded_queue(std::size_t capacity) {
  auto st = std::make_shared<bqueue_detail::State<T>>(capacity);
  return {BoundedSender<T>(st), BoundedReceiver<T>(st)};
}

}  // namespace tndl

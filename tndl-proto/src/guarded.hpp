#pragma once
// A value behind its own lock. Readers copy under a short lock and let go; nothing slow runs
// while a lock is held, and no code holds two of these at once.

#include <mutex>
#include <shared_mutex>
#include <utility>

namespace tndl {

template <class T>
class Guarded {
 public:
  Guarded() = default;
  explicit Guarded(T value) : value_(std::move(value)) {}
  Guarded(const Guarded&) = delete;
  Guarded& operator=(const Guarded&) = delete;

  T get() const {
    std::lock_guard lock(mu_);
    return value_;
  }
  void set(T value) {
    T old;
    {
      std::lock_guard lock(mu_);
      old = std::exchange(value_, std::move(value));
    }
  }
  // Runs `f` on the value under the lock and gives its result.
  template <class F>
  auto with(F&& f) {
    std::lock_guard lock(mu_);
    return f(value_);
  }
  template <class F>
  auto with(F&& f) const {
    std::lock_guard lock(mu_);
    return f(value_);
  }

 private:
  mutable std::mutex mu_;
  T value_{};
};

// A value read by many threads at once and written rarely.
template <class T>
class RwGuarded {
 public:
  RwGuarded() = default;
  explicit RwGuarded(T value) : value_(std::move(value)) {}
  RwGuarded(const RwGuarded&) = delete;
  RwGuarded& operator=(const RwGuarded&) = delete;

  T get() const {
    std::shared_lock lock(mu_);
    return value_;
  }
  void set(T value) {
    T old;
    {
      std::unique_lock lock(mu_);
      old = std::exchange(value_, std::move(value));
    }
  }
  template <class F>
  auto read(F&& f) const {
    std::shared_lock lock(mu_);
    return f(value_);
  }
  template <class F>
  auto write(F&& f) {
    std::unique_lock lock(mu_);
    return f(value_);
  }

 private:
  mutable std::shared_mutex mu_;
  T value_{};
};

}  // namespace tndl

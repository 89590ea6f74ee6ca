#pragma once
// A value behind its own lock. Readers copy under a short lock and let go; nothing slow runs
// while a lock is held, and no code holds two of these at once.

#include <mutex>
#include <optional>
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

// A value written at most once and then only read: the first value stays, later ones are
// dropped.
template <class T>
class SetOnce {
 public:
  SetOnce() = default;
  SetOnce(const SetOnce&) = delete;
  SetOnce& operator=(const SetOnce&) = delete;

  // Stores the value when none is there yet; true when it was stored.
  bool set(T value) {
    std::lock_guard lock(mu_);
    if (value_) return false;
    value_ = std::move(value);
    return true;
  }
  std::optional<T> get() const {
    std::lock_guard lock(mu_);
    return value_;
  }
  bool is_set() const {
    std::lock_guard lock(mu_);
    return value_.has_value();
  }

 private:
  mutable std::mutex mu_;
  std::optional<T> value_;
};

}  // namespace tndl

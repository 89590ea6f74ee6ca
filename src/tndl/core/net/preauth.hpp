#pragma once
// The bound on connections served before they have proved anything: a stranger may open as
// many connections as it likes, but only a fixed number of them get a thread and a socket
// that this PC keeps open while it waits for the office key or a code to be proven. Links
// that proved who they are leave the count.

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>

namespace tndl {

// Connections served at once before they proved the office key or a code.
inline constexpr std::size_t kMaxPreAuthConnections = 64;
// Refusals belong to one burst until this long passes without one.
inline constexpr std::chrono::seconds kPreAuthBurstQuiet{60};

namespace preauth_detail {
struct State;
}

// One place among the connections served before they proved who they are. Releasing it, or
// dropping it, frees the place; releasing twice frees it once.
class PreAuthSlot {
 public:
  PreAuthSlot() = default;  // holds no place
  ~PreAuthSlot() { release(); }
  PreAuthSlot(PreAuthSlot&& other) noexcept = default;
  PreAuthSlot& operator=(PreAuthSlot&& other) noexcept;
  PreAuthSlot(const PreAuthSlot&) = delete;
  PreAuthSlot& operator=(const PreAuthSlot&) = delete;

  // The connection proved who it is: it no longer counts.
  void release();

 private:
  friend class PreAuthGate;
  explicit PreAuthSlot(std::shared_ptr<preauth_detail::State> state) : state_(std::move(state)) {}
  std::shared_ptr<preauth_detail::State> state_;
};

// Counts the places taken; one per listener.
class PreAuthGate {
 public:
  using Clock = std::chrono::steady_clock;

  explicit PreAuthGate(std::size_t limit = kMaxPreAuthConnections);

  struct Entry {
    std::optional<PreAuthSlot> slot;  // none: every place is taken
    // For a refusal: true when it starts a burst, that is when no connection was refused in
    // the kPreAuthBurstQuiet before it; a flood that goes on is one burst.
    bool burst_starts = false;
  };
  Entry try_enter(Clock::time_point now);

  // Places taken now, and how many there are.
  std::size_t taken() const;
  std::size_t limit() const;

 private:
  std::shared_ptr<preauth_detail::State> state_;
};

}  // namespace tndl

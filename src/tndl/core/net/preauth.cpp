#include "tndl/core/net/preauth.hpp"

#include <mutex>
#include <utility>

namespace tndl {

namespace preauth_detail {
struct State {
  explicit State(std::size_t l) : limit(l) {}
  std::mutex mu;
  const std::size_t limit;
  std::size_t taken = 0;
  std::optional<std::chrono::steady_clock::time_point> last_refusal;
};
}  // namespace preauth_detail

PreAuthSlot& PreAuthSlot::operator=(PreAuthSlot&& other) noexcept {
  if (this != &other) {
    release();
    state_ = std::move(other.state_);
  }
  return *this;
}

void PreAuthSlot::release() {
  if (!state_) return;
  {
    std::lock_guard lock(state_->mu);
    --state_->taken;
  }
  state_.reset();
}

PreAuthGate::PreAuthGate(std::size_t limit) : state_(std::make_shared<preauth_detail::State>(limit)) {}

PreAuthGate::Entry PreAuthGate::try_enter(Clock::time_point now) {
  std::lock_guard lock(state_->mu);
  Entry entry;
  if (state_->taken >= state_->limit) {
    const auto last = std::exchange(state_->last_refusal, now);
    entry.burst_starts = !last || now - *last >= kPreAuthBurstQuiet;
    return entry;
  }
  ++state_->taken;
  entry.slot = PreAuthSlot(state_);
  return entry;
}

std::size_t PreAuthGate::taken() const {
  std::lock_guard lock(state_->mu);
  return state_->taken;
}

std::size_t PreAuthGate::limit() const { return state_->limit; }

}  // namespace tndl

#include "tndl/core/net/preauth.hpp"

#include <mutex>
#include <utility>

namespace tndl {

namespace preauth_detail {
struct State {
  State(std::size_t l, std::size_t a) : limit(l), per_address(a) {}
  std::mutex mu;
  const std::size_t limit;
  const std::size_t per_address;
  std::size_t taken = 0;
  std::map<IpAddr, std::size_t> by_address;  // only addresses holding places
  std::optional<std::chrono::steady_clock::time_point> last_refusal;
  // Refusals of addresses at their share; forgotten once quiet for a burst's length.
  std::map<IpAddr, std::chrono::steady_clock::time_point> last_address_refusal;
};
}  // namespace preauth_detail

PreAuthSlot& PreAuthSlot::operator=(PreAuthSlot&& other) noexcept {
  if (this != &other) {
    release();
    state_ = std::move(other.state_);
    address_ = other.address_;
  }
  return *this;
}

void PreAuthSlot::release() {
  if (!state_) return;
  {
    std::lock_guard lock(state_->mu);
    --state_->taken;
    if (auto it = state_->by_address.find(address_); it != state_->by_address.end() && --it->second == 0) {
      state_->by_address.erase(it);
    }
  }
  state_.reset();
}

PreAuthGate::PreAuthGate(std::size_t limit, std::size_t per_address)
    : state_(std::make_shared<preauth_detail::State>(limit, per_address)) {}

PreAuthGate::Entry PreAuthGate::try_enter(Clock::time_point now, const IpAddr& from) {
  std::lock_guard lock(state_->mu);
  Entry entry;
  const auto held = state_->by_address.find(from);
  if (held != state_->by_address.end() && held->second >= state_->per_address) {
    entry.address_full = true;
    auto& refusals = state_->last_address_refusal;
    std::erase_if(refusals, [&](const auto& r) { return now - r.second >= kPreAuthBurstQuiet; });
    auto [it, first] = refusals.try_emplace(from, now);
    it->second = now;
    entry.burst_starts = first;
    return entry;
  }
  if (state_->taken >= state_->limit) {
    const auto last = std::exchange(state_->last_refusal, now);
    entry.burst_starts = !last || now - *last >= kPreAuthBurstQuiet;
    return entry;
  }
  ++state_->taken;
  ++state_->by_address[from];
  entry.slot = PreAuthSlot(state_, from);
  return entry;
}

std::size_t PreAuthGate::taken() const {
  std::lock_guard lock(state_->mu);
  return state_->taken;
}

std::size_t PreAuthGate::taken_by(const IpAddr& from) const {
  std::lock_guard lock(state_->mu);
  auto it = state_->by_address.find(from);
  return it == state_->by_address.end() ? 0 : it->second;
}

std::size_t PreAuthGate::limit() const { return state_->limit; }

std::size_t PreAuthGate::per_address() const { return state_->per_address; }

}  // namespace tndl

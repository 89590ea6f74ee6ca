#include "tndl/core/net/holds.hpp"

#include <limits>
#include <utility>

namespace tndl {

namespace holds_detail {
struct State {
  std::mutex mu;
  // Only what is held: an entry that drops to 0 goes.
  std::map<std::pair<Holder, HoldKind>, std::uint64_t> held;
};
}  // namespace holds_detail

std::uint64_t hold_limit(LinkAccess access, HoldKind kind) {
  const bool office = access == LinkAccess::OfficePc;
  switch (kind) {
    case HoldKind::Link:
      return office ? kMaxLinksPerPc : kMaxLinksPerPhone;
    case HoldKind::Stream:
      return office ? kMaxStreamsPerPc : kMaxStreamsPerPhone;
    case HoldKind::PushBytes:
      return office ? std::numeric_limits<std::uint64_t>::max() : kPushLimit;
  }
  return 0;
}

Hold& Hold::operator=(Hold&& other) noexcept {
  if (this != &other) {
    release();
    state_ = std::move(other.state_);
    holder_ = other.holder_;
    kind_ = other.kind_;
    amount_ = other.amount_;
  }
  return *this;
}

void Hold::release() {
  if (!state_) return;
  {
    std::lock_guard lock(state_->mu);
    auto it = state_->held.find({holder_, kind_});
    if (it != state_->held.end()) {
      it->second -= std::min(it->second, amount_);
      if (it->second == 0) state_->held.erase(it);
    }
  }
  state_.reset();
}

Holdings::Holdings() : state_(std::make_shared<holds_detail::State>()) {}

expected<Hold, std::uint64_t> Holdings::take(const Holder& holder, HoldKind kind, std::uint64_t amount) {
  const std::uint64_t limit = hold_limit(holder.access, kind);
  std::lock_guard lock(state_->mu);
  auto it = state_->held.find({holder, kind});
  const std::uint64_t now = it == state_->held.end() ? 0 : it->second;
  const std::uint64_t room = limit - std::min(limit, now);
  if (amount > room) return unexpected(room);
  state_->held[{holder, kind}] = now + amount;
  return Hold(state_, holder, kind, amount);
}

std::uint64_t Holdings::held(const Holder& holder, HoldKind kind) const {
  std::lock_guard lock(state_->mu);
  auto it = state_->held.find({holder, kind});
  return it == state_->held.end() ? 0 : it->second;
}

}  // namespace tndl

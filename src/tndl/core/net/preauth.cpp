#include "tndl/core/net/preauth.hpp"

#include <map>
#include <mutex>
#include <utility>

namespace tndl {

namespace preauth_detail {
// One place taken: whose, and how to end that connection.
struct Place {
  IpAddr address;
  PreAuthGate::Evict evict;
};

struct State {
  State(std::size_t l, std::size_t a) : limit(l), per_address(a) {}
  std::mutex mu;
  const std::size_t limit;
  const std::size_t per_address;
  std::uint64_t next_id = 1;
  std::map<std::uint64_t, Place> places;      // by id: the lower, the older
  std::map<IpAddr, std::size_t> by_address;   // only addresses holding places
  std::optional<std::chrono::steady_clock::time_point> last_full;
  // Refusals of addresses at their share; forgotten once quiet for a burst's length.
  std::map<IpAddr, std::chrono::steady_clock::time_point> last_address_refusal;

  // Takes the place out of the count; gives it back, so that it goes outside the lock.
  std::optional<Place> take_out(std::uint64_t id) {
    auto it = places.find(id);
    if (it == places.end()) return std::nullopt;
    Place place = std::move(it->second);
    places.erase(it);
    if (auto held = by_address.find(place.address); held != by_address.end() && --held->second == 0) {
      by_address.erase(held);
    }
    return place;
  }

  std::size_t held_by(const IpAddr& address) const {
    auto it = by_address.find(address);
    return it == by_address.end() ? 0 : it->second;
  }

  // The oldest place that may be ended, of the address that holds the most (of two such
  // addresses, the one with the older place), when that address holds more than `than`.
  std::optional<std::uint64_t> place_to_take_over(std::size_t than) const {
    std::optional<std::uint64_t> chosen;
    std::size_t most = than;
    // The places go oldest first, so each address is met first at its oldest place.
    std::map<IpAddr, bool> seen;
    for (const auto& [id, place] : places) {
      if (!place.evict || !seen.try_emplace(place.address, true).second) continue;
      const std::size_t held = held_by(place.address);
      if (held > most) {
        most = held;
        chosen = id;
      }
    }
    return chosen;
  }
};
}  // namespace preauth_detail

PreAuthSlot& PreAuthSlot::operator=(PreAuthSlot&& other) noexcept {
  if (this != &other) {
    release();
    state_ = std::move(other.state_);
    id_ = other.id_;
  }
  return *this;
}

void PreAuthSlot::release() {
  if (!state_) return;
  std::optional<preauth_detail::Place> place;
  {
    std::lock_guard lock(state_->mu);
    place = state_->take_out(id_);
  }
  state_.reset();
}

PreAuthGate::PreAuthGate(std::size_t limit, std::size_t per_address)
    : state_(std::make_shared<preauth_detail::State>(limit, per_address)) {}

PreAuthGate::Entry PreAuthGate::try_enter(Clock::time_point now, const IpAddr& from, Evict evict) {
  Entry entry;
  std::optional<preauth_detail::Place> displaced;
  {
    std::lock_guard lock(state_->mu);
    const std::size_t held = state_->held_by(from);
    if (held >= state_->per_address) {
      entry.address_full = true;
      auto& refusals = state_->last_address_refusal;
      std::erase_if(refusals, [&](const auto& r) { return now - r.second >= kPreAuthBurstQuiet; });
      auto [it, first] = refusals.try_emplace(from, now);
      it->second = now;
      entry.burst_starts = first;
      return entry;
    }
    if (state_->places.size() >= state_->limit) {
      const auto last = std::exchange(state_->last_full, now);
      entry.burst_starts = !last || now - *last >= kPreAuthBurstQuiet;
      const auto victim = state_->place_to_take_over(held);
      if (!victim) return entry;
      displaced = state_->take_out(*victim);
      entry.displaced = displaced->address;
    }
    const std::uint64_t id = state_->next_id++;
    state_->places.emplace(id, preauth_detail::Place{from, std::move(evict)});
    ++state_->by_address[from];
    entry.slot = PreAuthSlot(state_, id);
  }
  if (displaced && displaced->evict) displaced->evict();
  return entry;
}

std::size_t PreAuthGate::taken() const {
  std::lock_guard lock(state_->mu);
  return state_->places.size();
}

std::size_t PreAuthGate::taken_by(const IpAddr& from) const {
  std::lock_guard lock(state_->mu);
  return state_->held_by(from);
}

std::size_t PreAuthGate::limit() const { return state_->limit; }

std::size_t PreAuthGate::per_address() const { return state_->per_address; }

}  // namespace tndl

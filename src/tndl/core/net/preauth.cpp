#include "tndl/core/net/preauth.hpp"

#include <algorithm>
#include <map>
#include <mutex>
#include <utility>

namespace tndl {

namespace preauth_detail {
// One place taken: whose, and how to end that connection.
struct Place {
  IpAddr address;
  PreAuthGate::Evict evict;  // none: no one takes the place over
  bool risen = false;
};

// Addresses remembered at most as having lost a place; the one that lost it first is
// forgotten first.
constexpr std::size_t kLostPlaceMemory = 1024;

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
  // When each address last lost a place to a newcomer, and when the clock was last read.
  std::map<IpAddr, std::chrono::steady_clock::time_point> lost_place;
  std::chrono::steady_clock::time_point last_now{};
  std::size_t risen = 0;  // places that rose

  // Takes the place out of the count; gives it back, so that it goes outside the lock.
  std::optional<Place> take_out(std::uint64_t id) {
    auto it = places.find(id);
    if (it == places.end()) return std::nullopt;
    Place place = std::move(it->second);
    places.erase(it);
    if (place.risen) --risen;
    if (auto held = by_address.find(place.address); held != by_address.end() && --held->second == 0) {
      by_address.erase(held);
    }
    return place;
  }

  std::size_t held_by(const IpAddr& address) const {
    auto it = by_address.find(address);
    return it == by_address.end() ? 0 : it->second;
  }

  // The oldest place of the given tier that may be ended, of the address that holds the most
  // (of two such addresses, the one with the older place), when that address holds more than
  // `than`.
  std::optional<std::uint64_t> place_to_take_over(std::size_t than, bool of_risen = false) const {
    std::optional<std::uint64_t> chosen;
    std::size_t most = than;
    // The places go oldest first, so each address is met first at its oldest place.
    std::map<IpAddr, bool> seen;
    for (const auto& [id, place] : places) {
      if (!place.evict || place.risen != of_risen || !seen.try_emplace(place.address, true).second) continue;
      const std::size_t held = held_by(place.address);
      if (held > most) {
        most = held;
        chosen = id;
      }
    }
    return chosen;
  }

  // `address` lost a place at `now`.
  void note_lost(const IpAddr& address, std::chrono::steady_clock::time_point now) {
    lost_place.insert_or_assign(address, now);
    if (lost_place.size() <= kLostPlaceMemory) return;
    auto first = lost_place.begin();
    for (auto it = lost_place.begin(); it != lost_place.end(); ++it) {
      if (it->second < first->second) first = it;
    }
    lost_place.erase(first);
  }

  bool lost_a_place_lately(const IpAddr& address, std::chrono::steady_clock::time_point now) const {
    auto it = lost_place.find(address);
    return it != lost_place.end() && now - it->second < kPreAuthTakeOverWait;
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

void PreAuthSlot::rise() {
  if (!state_) return;
  std::optional<preauth_detail::Place> displaced;
  {
    std::lock_guard lock(state_->mu);
    auto it = state_->places.find(id_);
    if (it == state_->places.end() || it->second.risen) return;
    // The tier holds at most half of the places, so that newcomers always find places to take
    // over: beyond that, the oldest risen place (of the address holding the most) goes.
    if (state_->risen >= std::max<std::size_t>(1, state_->limit / 2)) {
      const auto victim = state_->place_to_take_over(0, true);
      if (!victim) return;  // the tier holds places no one may take over: this one stays where it is
      const bool only_place = state_->held_by(state_->places.at(*victim).address) == 1;
      displaced = state_->take_out(*victim);
      if (only_place) state_->note_lost(displaced->address, state_->last_now);
    }
    it->second.risen = true;
    ++state_->risen;
  }
  if (displaced && displaced->evict) displaced->evict();
}

void PreAuthSlot::keep() {
  if (!state_) return;
  PreAuthGate::Evict dropped;  // let go outside the lock
  std::lock_guard lock(state_->mu);
  if (auto it = state_->places.find(id_); it != state_->places.end()) dropped = std::move(it->second.evict);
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
    state_->last_now = now;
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
      if (state_->lost_a_place_lately(from, now)) return entry;
      const auto victim = state_->place_to_take_over(held);
      if (!victim) return entry;
      // An address that held only this place would otherwise come back at once and take
      // another's, so that a host with more addresses than places passes them around as fast
      // as it opens connections.
      const bool only_place = state_->held_by(state_->places.at(*victim).address) == 1;
      displaced = state_->take_out(*victim);
      entry.displaced = displaced->address;
      if (only_place) state_->note_lost(displaced->address, now);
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

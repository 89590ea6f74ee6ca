#include "tndl/core/net/ratelimit.hpp"

#include <algorithm>

namespace tndl {

bool AddressLineLimiter::allow(std::uint8_t line, const IpAddr& ip, Clock::time_point now) {
  const auto key = std::pair(line, ip);
  if (auto it = last_.find(key); it != last_.end()) {
    if (now - it->second < kAddressLineInterval) return false;
    it->second = now;
    return true;
  }
  if (last_.size() >= kAddressLineMemory) {
    std::erase_if(last_, [&](const auto& entry) { return now - entry.second >= kAddressLineInterval; });
  }
  if (last_.size() >= kAddressLineMemory) {
    last_.erase(std::ranges::min_element(last_, {}, [](const auto& entry) { return entry.second; }));
  }
  last_.emplace(key, now);
  return true;
}

void AddressWaits::hold(const IpAddr& ip, Clock::time_point now, Clock::duration wait) {
  const auto until = now + wait;
  if (auto it = until_.find(ip); it != until_.end()) {
    it->second = std::max(it->second, until);
    return;
  }
  if (until_.size() >= kAddressLineMemory) {
    // Waits that are over make room first; then the one that ends soonest.
    std::erase_if(until_, [&](const auto& entry) { return entry.second <= now; });
  }
  if (until_.size() >= kAddressLineMemory) {
    until_.erase(std::ranges::min_element(until_, {}, [](const auto& entry) { return entry.second; }));
  }
  until_.emplace(ip, until);
}

bool AddressWaits::waiting(const IpAddr& ip, Clock::time_point now) const {
  auto it = until_.find(ip);
  return it != until_.end() && now < it->second;
}

}  // namespace tndl

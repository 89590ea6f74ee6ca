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

}  // namespace tndl

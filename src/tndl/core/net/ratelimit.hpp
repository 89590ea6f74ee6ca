#pragma once
// Log lines about what a peer did, at most once a minute per peer address: a peer that keeps
// connecting must not fill the log, while one line still says who it is.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <utility>

#include "tndl/proto/os/socket.hpp"

namespace tndl {

inline constexpr std::chrono::seconds kAddressLineInterval{60};
// Addresses remembered at most; the one heard longest ago is forgotten first.
inline constexpr std::size_t kAddressLineMemory = 256;

class AddressLineLimiter {
 public:
  using Clock = std::chrono::steady_clock;

  // Whether line `line` about `ip` may be logged at `now`: true when it was not logged for
  // that address in the last minute (the time is then noted).
  bool allow(std::uint8_t line, const IpAddr& ip, Clock::time_point now);

  std::size_t size() const { return last_.size(); }

 private:
  std::map<std::pair<std::uint8_t, IpAddr>, Clock::time_point> last_;
};

// Addresses that must wait until a given instant before they are served again. At most
// kAddressLineMemory are remembered; the wait that ends first is forgotten first.
class AddressWaits {
 public:
  using Clock = std::chrono::steady_clock;

  // From `now` on, `ip` waits for `wait` (a wait that ends later is kept).
  void hold(const IpAddr& ip, Clock::time_point now, Clock::duration wait);
  // Whether `ip` must still wait at `now`.
  bool waiting(const IpAddr& ip, Clock::time_point now) const;
  // No address waits any more.
  void clear() { until_.clear(); }

  std::size_t size() const { return until_.size(); }

 private:
  std::map<IpAddr, Clock::time_point> until_;
};

}  // namespace tndl

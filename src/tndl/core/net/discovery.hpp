#pragma once
// Discovery: every PC sends its beacon every 1.5 s to the broadcast address, to the extra
// beacon addresses the engine keeps in `NetPart` and to the PCs of its office heard lately,
// and hands every beacon it hears to the engine as `engine_event::BeaconHeard`. One thread,
// "tndl-discovery", does both for the whole run over one UDP socket.

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <span>
#include <vector>

#include "tndl/core/net/net.hpp"
#include "tndl/core/net/ratelimit.hpp"
#include "tndl/proto/os/socket.hpp"
#include "tndl/proto/wire/beacon.hpp"

namespace tndl {

using DiscoveryClock = std::chrono::steady_clock;

inline constexpr std::chrono::milliseconds kBeaconInterval{1500};
// A sender whose beacon matched gets beacons sent straight to it for this long.
inline constexpr std::chrono::seconds kRecentSenderLife{30};
// A beacon's MAC covers no time or address, so a recorded beacon verifies from any forged
// source address: the senders noted per PC (node) and in all are bounded, the newest kept,
// so that what this PC hears never multiplies what it sends.
inline constexpr std::size_t kRecentSendersPerNode = 4;
inline constexpr std::size_t kMaxRecentSenders = 128;
inline constexpr std::chrono::milliseconds kDiscoveryRecvTimeout{200};
// The longest the discovery thread sleeps waiting for a datagram before it looks at its stop.
inline constexpr std::chrono::milliseconds kDiscoveryWaitMax{1500};
inline constexpr std::chrono::milliseconds kDiscoveryBindRetry{5000};
// Larger than the largest beacon, so that a datagram that is too large shows as too large.
inline constexpr std::size_t kDiscoveryBufferSize = 4160;

// The beacon-sending and beacon-hearing work of the discovery thread, apart from the socket
// and the clock, so that each step can be driven at any instant.
class Discovery {
 public:
  // Sends one datagram; send errors are the sender's to ignore.
  using SendFn = std::function<void(std::span<const std::uint8_t> datagram, const SocketAddr& to)>;

  Discovery(NetPartPtr shared, SendFn send);

  // The office beacon first; on a main PC with an office key, then one "TNDP" copy per phone.
  // Valid until the next call, which writes over them.
  const std::vector<Bytes>& beacon_datagrams();
  // Forgets senders heard `kRecentSenderLife` ago or longer, then lists 255.255.255.255, the
  // extra beacon addresses, 127.0.0.1 with the loopback flag and the recent senders: sorted,
  // without duplicates. Valid until the next call.
  const std::vector<IpAddr>& destinations(DiscoveryClock::time_point now);
  // Sends every datagram, in order, to every beacon port of every destination.
  void send_beacons(DiscoveryClock::time_point now);
  // One received datagram: drops what is not another PC's office beacon, and (but on test
  // instances) a beacon from one of this PC's own addresses, saying so once a minute per
  // address; notes senders whose MAC matched (never loopback addresses), and tells the engine.
  void handle_datagram(std::span<const std::uint8_t> datagram, const SocketAddr& from,
                       DiscoveryClock::time_point now);

  // A sender noted: the PC its beacon named and when it was last heard.
  struct RecentSender {
    NodeId node;
    DiscoveryClock::time_point heard;
  };
  // The senders now noted, in address order.
  const std::map<IpAddr, RecentSender>& recent_senders() const { return recent_; }

 private:
  // Notes `ip` as a sender of `node`'s beacon, then forgets the senders heard longest ago
  // beyond kRecentSendersPerNode for that node and beyond kMaxRecentSenders in all.
  void note_sender(const IpAddr& ip, NodeId node, DiscoveryClock::time_point now);

  NetPartPtr shared_;
  SendFn send_;
  std::map<IpAddr, RecentSender> recent_;
  // The line about beacons from this PC's own addresses, once a minute per address.
  AddressLineLimiter own_lines_;
  // Every round of beacons is built in these, which keep their room: an idle office sends
  // without allocating.
  Beacon beacon_;
  std::vector<Bytes> datagrams_;
  std::vector<IpAddr> destinations_;
};

// Binds the discovery socket on the bind address and discovery port, trying again every
// `retry` until it works or the network is stopped (then the socket is not valid). A port that
// stays taken is logged once, "cannot open discovery port {}: {}; retrying" (again only when
// the error changes), and its end once, "discovery port {} is open now, after {} failed tries".
// `failed_tries`, when given, counts the tries that failed.
Socket open_discovery_socket(NetPart& shared, std::chrono::milliseconds retry = kDiscoveryBindRetry,
                             std::atomic<std::uint32_t>* failed_tries = nullptr);

// The body of "tndl-discovery": binds, then sends beacons every 1.5 s and hears beacons in
// between, until the network is stopped.
void discovery_thread(NetPartPtr shared);

}  // namespace tndl

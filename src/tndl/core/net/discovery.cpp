#include "tndl/core/net/discovery.hpp"

#include <algorithm>
#include <thread>
#include <utility>

#include "tndl/core/settings/version.hpp"
#include "tndl/proto/base/log.hpp"
#include "tndl/proto/base/repeated.hpp"

namespace tndl {

namespace {

constexpr LogTarget kDiscoveryLog{"tndl_core::net"};

// This PC's beacon now, written over `b` so that its strings and screen list keep their room:
// its identity, link port and office key fingerprint.
void fill_own_beacon(const NetPart& shared, const std::optional<KeySet>& office, Beacon& b) {
  b.protocol = kProtocolVersion;
  b.node = shared.node_id;
  shared.identity.with([&b](const Identity& id) {
    b.name = id.name;
    b.role = id.role;
    b.main_epoch = id.main_epoch;
    b.screens = id.screens;
  });
  b.tcp_port = shared.net.link_port;
  b.version = program_version();
  if (office) {
    b.fingerprint = office->label;
  } else {
    b.fingerprint.clear();
  }
}

}  // namespace

Discovery::Discovery(NetPartPtr shared, SendFn send) : shared_(std::move(shared)), send_(std::move(send)) {}

const std::vector<Bytes>& Discovery::beacon_datagrams() {
  // The key is read once, so the fingerprint, the MAC and the phone copies agree.
  const std::optional<KeySet> office = current_office_keyset(*shared_);
  fill_own_beacon(*shared_, office, beacon_);

  // Every round writes over the datagrams of the last one.
  std::size_t count = 1;
  if (datagrams_.empty()) datagrams_.emplace_back();
  encode_beacon_into(datagrams_[0], kOfficeBeaconTag, beacon_, office);
  if (office && beacon_.role == Role::Main) {
    shared_->phone_keys.read([&](const std::vector<PhoneKey>& phones) {
      for (const PhoneKey& p : phones) {
        if (datagrams_.size() == count) datagrams_.emplace_back();
        encode_beacon_into(datagrams_[count++], kPhoneBeaconTag, beacon_, p.keys);
      }
    });
  }
  datagrams_.resize(count);
  return datagrams_;
}

const std::vector<IpAddr>& Discovery::destinations(DiscoveryClock::time_point now) {
  std::erase_if(recent_, [now](const auto& entry) { return now - entry.second.heard >= kRecentSenderLife; });

  std::vector<IpAddr>& out = destinations_;
  out.clear();
  out.push_back(IpAddr::v4(255, 255, 255, 255));
  shared_->beacon_targets.with([&out](const std::vector<IpAddr>& extra) {
    out.insert(out.end(), extra.begin(), extra.end());
  });
  if (shared_->net.loopback_beacons) out.push_back(IpAddr::loopback_v4());
  for (const auto& [ip, heard] : recent_) out.push_back(ip);

  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

void Discovery::send_beacons(DiscoveryClock::time_point now) {
  const std::vector<Bytes>& datagrams = beacon_datagrams();
  for (const IpAddr& ip : destinations(now)) {
    for (std::uint16_t port : shared_->net.beacon_ports) {
      const SocketAddr to(ip, port);
      for (const Bytes& d : datagrams) send_(d, to);
    }
  }
}

void Discovery::handle_datagram(std::span<const std::uint8_t> datagram, const SocketAddr& from,
                                DiscoveryClock::time_point now) {
  // Phone copies carry another tag and are dropped here with everything else that is not
  // an office beacon.
  // Read into a beacon the engine is done with: no allocation while the names, versions and
  // screen lists it hears fit in what the beacons before them took.
  ParsedBeacon parsed{shared_->spare_beacons.take(), false};
  if (!parse_beacon_into(parsed, kOfficeBeaconTag, datagram, current_office_keyset(*shared_)) ||
      parsed.beacon.node == shared_->node_id) {
    shared_->spare_beacons.give_back(std::move(parsed.beacon));
    return;
  }
  // Any program of this PC's user can read the office key and send a beacon with it from one
  // of this PC's own addresses: the main PC would dial it, place it on the desk and type into
  // it, or yield to it as a newer main PC. Only test instances, several copies on one PC, hear
  // each other that way.
  if (!shared_->net.local_test && is_address_of_this_pc(*shared_, from.ip())) {
    if (own_lines_.allow(0, from.ip(), now)) {
      kDiscoveryLog.warn("dropped a beacon from this PC itself ({}): any program of this PC's user can send one with "
                         "the office key, so only other PCs' beacons are heard",
                         from.ip());
    }
    shared_->spare_beacons.give_back(std::move(parsed.beacon));
    return;
  }
  // Only PCs of this office are sent to directly, and never this PC's own address.
  if (parsed.matched && !from.ip().is_loopback()) note_sender(from.ip(), parsed.beacon.node, now);
  // A closed engine channel drops the event; the thread goes on.
  (void)shared_->net_events.send(engine_event::BeaconHeard{std::move(parsed.beacon), from, parsed.matched});
}

void Discovery::note_sender(const IpAddr& ip, NodeId node, DiscoveryClock::time_point now) {
  recent_[ip] = RecentSender{node, now};
  // Forgets the sender heard longest ago among those `counts` picks, never the one just noted.
  const auto forget_oldest = [&](auto counts) {
    auto oldest = recent_.end();
    for (auto it = recent_.begin(); it != recent_.end(); ++it) {
      if (it->first == ip || !counts(it->second)) continue;
      if (oldest == recent_.end() || it->second.heard < oldest->second.heard) oldest = it;
    }
    if (oldest != recent_.end()) recent_.erase(oldest);
  };
  const auto of_node = [&](const RecentSender& r) { return r.node == node; };
  while (static_cast<std::size_t>(std::ranges::count_if(recent_, of_node, [](const auto& e) { return e.second; })) >
         kRecentSendersPerNode) {
    forget_oldest(of_node);
  }
  while (recent_.size() > kMaxRecentSenders) forget_oldest([](const RecentSender&) { return true; });
}

Socket open_discovery_socket(NetPart& shared, std::chrono::milliseconds retry,
                             std::atomic<std::uint32_t>* failed_tries) {
  init_sockets();
  const SocketAddr address(shared.net.bind_address, shared.net.discovery_port);
  RepeatedFailure failing(kDiscoveryLog, Level::Error);
  while (!shared.network_stop.requested()) {
    auto socket = Socket::udp_bind(address);
    if (socket) {
      failing.worked([&](std::uint64_t tries) {
        kDiscoveryLog.info("discovery port {} is open now, after {} failed tries", shared.net.discovery_port, tries);
      });
      return std::move(*socket);
    }
    failing.failed(fmt::format("cannot open discovery port {}: {}; retrying", shared.net.discovery_port, socket.error()));
    if (failed_tries) failed_tries->fetch_add(1);
    if (shared.network_stop.sleep_for(retry)) break;
  }
  return Socket();
}

void discovery_thread(NetPartPtr shared) {
  const Socket socket = open_discovery_socket(*shared);
  if (!socket.valid()) return;
  // Without either setting discovery still works in part, so failures are not fatal.
  (void)socket.set_broadcast(true);

  Discovery discovery(shared, [&socket](std::span<const std::uint8_t> datagram, const SocketAddr& to) {
    (void)socket.send_to(datagram, to);
  });
  std::vector<std::uint8_t> buffer(kDiscoveryBufferSize);
  auto next_beacons = DiscoveryClock::now();
  while (!shared->network_stop.requested()) {
    const auto now = DiscoveryClock::now();
    if (now >= next_beacons) {
      next_beacons = now + kBeaconInterval;
      discovery.send_beacons(now);
    }
    // Sleeps until a datagram comes or the next beacons are due (the stop sends one to wake
    // it), not in short rounds: an idle office costs a wake-up per beacon.
    const auto until_beacons = std::chrono::ceil<std::chrono::milliseconds>(next_beacons - DiscoveryClock::now());
    auto ready = socket.wait_readable(std::clamp(until_beacons, std::chrono::milliseconds(1), kDiscoveryWaitMax));
    if (!ready || !*ready) {
      if (!ready) {
        kDiscoveryLog.debug("discovery wait: {}", ready.error());
        shared->network_stop.sleep_for(kDiscoveryRecvTimeout);
      }
      continue;
    }
    auto received = socket.recv_from(buffer);
    if (!received) {
      kDiscoveryLog.debug("discovery recv: {}", received.error());
      continue;
    }
    const auto [size, from] = *received;
    discovery.handle_datagram(std::span<const std::uint8_t>(buffer.data(), size), from, DiscoveryClock::now());
  }
}

}  // namespace tndl

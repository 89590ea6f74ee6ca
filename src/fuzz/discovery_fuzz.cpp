// Fuzz target: discovery hearing datagrams from anyone, then sending its beacons. A main PC
// with an office key and two phone keys hears a series of datagrams; on every input:
//   - a datagram reaches the engine exactly when it is another PC's office beacon ("TNDL"),
//     with the MAC flag the office key gives; phone copies ("TNDP") and the PC's own beacon
//     never do;
//   - only senders of matching beacons are noted, never a loopback address, at most a few per
//     PC and a bounded number in all, so one round of beacons stays bounded whatever was
//     heard;
//   - the beacons sent are the office beacon sealed with the office key, then one phone copy
//     per phone sealed with that phone's key, to every destination and port.
// Input: records of a sender (a kind byte and address bytes), a step of the clock and a
// datagram, either raw (length and bytes) or a beacon built from the input and sealed with a
// key the input picks (office, a phone's, another office's, none) under either tag.

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <vector>

#include "fuzz/fuzz_input.hpp"
#include "tndl/core/engine/shared.hpp"
#include "tndl/core/net/discovery.hpp"
#include "tndl/proto/crypto/keys.hpp"

namespace {

using namespace tndl;
using fuzzing::check;
using fuzzing::FuzzInput;

constexpr NodeId kSelf{0x5E1F};

struct Setup {
  KeySet office = *keyset_from_key_text("ABCD-EFGH-JKMN-PQRS");
  KeySet other = *keyset_from_key_text("0000-1111-2222-3333");
  std::vector<PhoneKey> phones = {PhoneKey{"Anna", *keyset_from_key_text("PHON-E111-1111-1111"), 1},
                                  PhoneKey{"Ben", *keyset_from_key_text("PHON-E222-2222-2222"), 2}};
  EventReceiver events;
  SharedPtr shared;
  Setup() {
    auto [tx, rx] = unbounded_channel<EngineEvent>();
    events = std::move(rx);
    Identity id{"fuzzed main", {Rect{0, 0, 1920, 1080}}, 3, Role::Main};
    shared = Shared::create(kSelf, net_start_for_instance(2), id, "received", "clipboard", std::move(tx));
    shared->office_keys.set(office);
    shared->phone_keys.set(phones);
    shared->beacon_targets.set({IpAddr::v4(192, 168, 1, 255)});
  }
};

Setup& setup() {
  static Setup s;
  return s;
}

SocketAddr sender(FuzzInput& in) {
  const std::uint8_t kind = in.u8();
  const std::uint16_t port = static_cast<std::uint16_t>(47321 + 10 * (kind % 4));
  switch (kind % 5) {
    case 0: return SocketAddr(IpAddr::loopback_v4(), port);
    case 1: return SocketAddr(IpAddr::v4((std::uint32_t{127} << 24) | (in.u32() >> 8)), port);
    case 2: {
      std::array<std::uint8_t, 16> b{};
      for (auto& x : b) x = in.u8();
      return SocketAddr(IpAddr::v6(b), port);
    }
    default: {
      const std::uint8_t c = in.u8();
      const std::uint8_t d = in.u8() % 8;  // few addresses, so that senders repeat
      return SocketAddr(IpAddr::v4(10, 0, c, d), port);
    }
  }
}

Bytes datagram(FuzzInput& in, const Setup& s) {
  const std::uint8_t kind = in.u8();
  if (kind % 2 == 0) {
    auto b = in.bytes(in.u16() % 4200);
    return Bytes(b.begin(), b.end());
  }
  Beacon b;
  b.protocol = in.u8() % 2 == 0 ? 13 : in.u16();
  const bool own = in.u8() % 4 == 0;
  b.node = own ? kSelf : NodeId{std::uint64_t{in.u8()} % 16};  // few PCs
  b.name = in.short_text();
  b.tcp_port = in.u16();
  b.role = in.u8() % 2 == 0 ? Role::Main : Role::Client;
  b.main_epoch = in.u32();
  for (std::uint8_t n = in.u8() % 4; n > 0; --n) b.screens.push_back(Rect{in.i32(), in.i32(), in.i32(), in.i32()});
  b.version = in.short_text();
  b.fingerprint = in.short_text();
  std::optional<KeySet> key;
  switch ((kind >> 1) % 5) {
    case 0: key = s.office; break;
    case 1: key = s.phones[0].keys; break;
    case 2: key = s.other; break;
    case 3: key = s.phones[1].keys; break;
    default: break;
  }
  Bytes d = encode_beacon((kind >> 4) % 2 == 0 ? kOfficeBeaconTag : kPhoneBeaconTag, b, key);
  if ((kind >> 5) % 2 == 1) {
    const std::size_t at = in.u16() % d.size();
    d[at] ^= static_cast<std::uint8_t>(1 + in.u8() % 255);
  }
  return d;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  Setup& s = setup();
  std::vector<std::pair<Bytes, SocketAddr>> sent;
  Discovery discovery(s.shared, [&](std::span<const std::uint8_t> d, const SocketAddr& to) {
    sent.emplace_back(Bytes(d.begin(), d.end()), to);
  });
  FuzzInput in(std::span<const std::uint8_t>(data, size));
  auto now = DiscoveryClock::time_point{} + std::chrono::hours(1000);

  for (int i = 0; i < 64 && !in.empty(); ++i) {
    const SocketAddr from = sender(in);
    now += std::chrono::milliseconds(in.u8() * 200);
    const Bytes d = datagram(in, s);
    discovery.handle_datagram(d, from, now);

    auto expected = parse_beacon(kOfficeBeaconTag, d, s.office);
    const bool heard = expected && expected->beacon.node != kSelf;
    auto event = s.events.try_recv();
    check(event.has_value() == heard, "a datagram reached the engine that should not, or the other way");
    if (event) {
      const auto* h = event->get_if<EngineEvent::BeaconHeard>();
      check(h != nullptr, "discovery sent something other than BeaconHeard");
      check(h->beacon == expected->beacon && h->key_matched == expected->matched && h->from == from,
            "the engine heard another beacon than the one received");
    }
    check(!s.events.try_recv(), "one datagram reached the engine twice");

    std::map<NodeId, std::size_t> per_node;
    for (const auto& [ip, r] : discovery.recent_senders()) {
      check(!ip.is_loopback(), "a loopback sender was noted");
      check(++per_node[r.node] <= kRecentSendersPerNode, "too many addresses noted for one PC");
    }
    check(discovery.recent_senders().size() <= kMaxRecentSenders, "too many senders noted");
    if (heard && expected->matched && !from.ip().is_loopback()) {
      auto it = discovery.recent_senders().find(from.ip());
      check(it != discovery.recent_senders().end() && it->second.heard == now, "the newest sender was not noted");
    }
  }

  // One round of beacons: bounded by the destinations any PC has, whatever was heard.
  sent.clear();
  discovery.send_beacons(now);
  const std::vector<Bytes> round = discovery.beacon_datagrams();
  check(round.size() == 1 + s.phones.size(), "not one office beacon and one copy per phone");
  auto office = parse_beacon(kOfficeBeaconTag, round[0], s.office);
  check(office && office->matched && office->beacon.node == kSelf, "the office beacon is not sealed with the key");
  for (std::size_t p = 0; p < s.phones.size(); ++p) {
    auto copy = parse_beacon(kPhoneBeaconTag, round[1 + p], s.phones[p].keys);
    check(copy && copy->matched && copy->beacon == office->beacon, "a phone copy is not sealed with its phone's key");
    check(!parse_beacon(kOfficeBeaconTag, round[1 + p], s.office), "a phone copy reads as an office beacon");
  }
  const std::size_t destinations = discovery.destinations(now).size();
  check(destinations <= 3 + kMaxRecentSenders, "more destinations than any PC has");
  check(sent.size() == destinations * s.shared->net.beacon_ports.size() * round.size(),
        "not every datagram to every destination and port");
  return 0;
}

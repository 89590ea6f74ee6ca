// Runs the real discovery threads of test instances 1 to 3. TNDL_TEST_USES_INSTANCE_PORTS: no
// other test may run at the same time.

#include "tndl/core/net/discovery.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "tndl/core/net/listener.hpp"
#include "tndl/core/testing/test_office.hpp"
#include "tndl/proto/crypto/keys.hpp"
#include "tndl/proto/os/thread.hpp"
#include "tndl/proto/testing/log_capture.hpp"

namespace tndl {
namespace {

using namespace std::chrono_literals;
using testing::LogCapture;
using Heard = EngineEvent::BeaconHeard;

// The key texts below are valid, so this never comes back empty.
KeySet office_key(const char* text) { return keyset_from_key_text(text).value(); }

const KeySet kOffice = office_key("ABCD-EFGH-JKMN-PQRS");
const KeySet kOtherOffice = office_key("0000-1111-2222-3333");
const KeySet kPhone1 = office_key("PHON-E111-1111-1111");
const KeySet kPhone2 = office_key("PHON-E222-2222-2222");

Identity identity(std::string name, Role role) {
  return Identity{std::move(name), {Rect{0, 0, 2560, 1440}, Rect{2560, 0, 1920, 1080}}, 7, role};
}

// One PC's discovery work with its sends recorded instead of sent.
struct Pc {
  struct Sent {
    Bytes datagram;
    SocketAddr to;
  };

  Pc(unsigned instance, std::uint64_t node, Role role, std::optional<KeySet> keys) {
    auto [tx, rx] = unbounded_channel<EngineEvent>();
    events = std::move(rx);
    shared = Shared::create(NodeId{node}, net_start_for_instance(instance),
                            identity("PC " + std::to_string(node), role), "received", "clipboard", std::move(tx));
    shared->office_keys.set(std::move(keys));
    discovery.emplace(shared, [this](std::span<const std::uint8_t> d, const SocketAddr& to) {
      sent.push_back(Sent{Bytes(d.begin(), d.end()), to});
    });
  }

  // Every event now queued.
  std::vector<Heard> heard() {
    std::vector<Heard> out;
    while (auto e = events.try_recv()) {
      auto* h = e->get_if<Heard>();
      EXPECT_NE(h, nullptr);
      if (h != nullptr) out.push_back(std::move(*h));
    }
    return out;
  }

  EventReceiver events;
  SharedPtr shared;
  std::optional<Discovery> discovery;
  std::vector<Sent> sent;
};

Beacon beacon_of(std::uint64_t node, const std::string& fingerprint = "") {
  Beacon b;
  b.protocol = 13;
  b.node = NodeId{node};
  b.name = "PC " + std::to_string(node);
  b.tcp_port = 47322;
  b.role = Role::Client;
  b.screens = {Rect{0, 0, 1920, 1080}};
  b.version = "0.9.4";
  b.fingerprint = fingerprint;
  return b;
}

const DiscoveryClock::time_point t0 = DiscoveryClock::time_point{} + 1000h;

IpAddr ip(const char* text) {
  auto a = IpAddr::parse(text);
  EXPECT_TRUE(a.has_value()) << text;
  return a.value_or(IpAddr{});
}

// ----- Where beacons go ------------------------------------------------------------------

TEST(DiscoveryDestinationsTest, TheRealInstanceSendsToTheBroadcastAddressAlone) {
  Pc pc(0, 1, Role::Client, kOffice);
  EXPECT_EQ(pc.discovery->destinations(t0), std::vector<IpAddr>{ip("255.255.255.255")});
}

TEST(DiscoveryDestinationsTest, SortedWithoutDuplicatesIpv4BeforeIpv6) {
  Pc pc(2, 1, Role::Client, kOffice);
  pc.shared->beacon_targets.set({ip("192.168.1.255"), ip("fe80::1"), ip("10.0.0.255"), ip("192.168.1.255"),
                                 ip("127.0.0.1"), ip("255.255.255.255"), ip("::1")});
  // Two office PCs heard lately, one of them also a manual address.
  pc.discovery->handle_datagram(encode_beacon(kOfficeBeaconTag, beacon_of(2), kOffice),
                                SocketAddr(ip("10.0.0.7"), 47321), t0);
  pc.discovery->handle_datagram(encode_beacon(kOfficeBeaconTag, beacon_of(3), kOffice),
                                SocketAddr(ip("10.0.0.255"), 47321), t0);
  const std::vector<IpAddr> expected = {ip("10.0.0.7"),        ip("10.0.0.255"), ip("127.0.0.1"),
                                        ip("192.168.1.255"),   ip("255.255.255.255"),
                                        ip("::1"),             ip("fe80::1")};
  EXPECT_EQ(pc.discovery->destinations(t0 + 1s), expected);
}

TEST(DiscoveryDestinationsTest, LoopbackFlagAddsLocalhost) {
  Pc pc(1, 1, Role::Client, kOffice);
  EXPECT_EQ(pc.discovery->destinations(t0), (std::vector<IpAddr>{ip("127.0.0.1"), ip("255.255.255.255")}));
}

TEST(DiscoveryDestinationsTest, MatchedSenderGetsBeaconsForThirtySecondsAfterItWasLastHeard) {
  Pc pc(0, 1, Role::Client, kOffice);
  const Bytes office_beacon = encode_beacon(kOfficeBeaconTag, beacon_of(2), kOffice);
  const SocketAddr from(ip("192.168.1.20"), 47321);
  const std::vector<IpAddr> with = {ip("192.168.1.20"), ip("255.255.255.255")};
  const std::vector<IpAddr> without = {ip("255.255.255.255")};

  pc.discovery->handle_datagram(office_beacon, from, t0);
  EXPECT_EQ(pc.discovery->destinations(t0), with);
  EXPECT_EQ(pc.discovery->destinations(t0 + 30s - 1ms), with);
  EXPECT_EQ(pc.discovery->destinations(t0 + 30s), without);
  EXPECT_TRUE(pc.discovery->recent_senders().empty());

  // Hearing it again renews the time.
  pc.discovery->handle_datagram(office_beacon, from, t0 + 40s);
  pc.discovery->handle_datagram(office_beacon, from, t0 + 60s);
  ASSERT_EQ(pc.discovery->recent_senders().size(), 1u);
  EXPECT_EQ(pc.discovery->recent_senders().begin()->second.heard, t0 + 60s);
  EXPECT_EQ(pc.discovery->destinations(t0 + 89s), with);
  EXPECT_EQ(pc.discovery->destinations(t0 + 90s), without);
}

TEST(DiscoveryDestinationsTest, OnlyMatchedNonLoopbackSendersAreNoted) {
  // A test instance, which hears the beacons of the other copies on this PC.
  Pc pc(1, 1, Role::Client, kOffice);
  const struct {
    const char* what;
    Bytes datagram;
    const char* from;
  } cases[] = {
      {"another office", encode_beacon(kOfficeBeaconTag, beacon_of(2), kOtherOffice), "192.168.1.21"},
      {"no key", encode_beacon(kOfficeBeaconTag, beacon_of(3), std::nullopt), "192.168.1.22"},
      {"127.0.0.1", encode_beacon(kOfficeBeaconTag, beacon_of(4), kOffice), "127.0.0.1"},
      {"127.8.9.10", encode_beacon(kOfficeBeaconTag, beacon_of(5), kOffice), "127.8.9.10"},
      {"::1", encode_beacon(kOfficeBeaconTag, beacon_of(6), kOffice), "::1"},
  };
  for (const auto& c : cases) {
    pc.discovery->handle_datagram(c.datagram, SocketAddr(ip(c.from), 47321), t0);
    EXPECT_TRUE(pc.discovery->recent_senders().empty()) << c.what;
  }
  // Each one still reaches the engine.
  EXPECT_EQ(pc.heard().size(), std::size(cases));
  EXPECT_EQ(pc.discovery->destinations(t0), (std::vector<IpAddr>{ip("127.0.0.1"), ip("255.255.255.255")}));

  // Without an office key nothing matches, so nobody is noted.
  Pc keyless(0, 9, Role::Client, std::nullopt);
  keyless.discovery->handle_datagram(encode_beacon(kOfficeBeaconTag, beacon_of(2), kOffice),
                                     SocketAddr(ip("192.168.1.23"), 47321), t0);
  EXPECT_TRUE(keyless.discovery->recent_senders().empty());
}

TEST(DiscoveryDestinationsTest, ARecordedBeaconFromForgedAddressesCannotMultiplyWhatIsSent) {
  Pc pc(0, 1, Role::Client, kOffice);
  // PC 2's real beacon, then a recording of it sent "from" 100,000 forged addresses: its
  // MAC covers no address or time, so every copy matches.
  const Bytes recorded = encode_beacon(kOfficeBeaconTag, beacon_of(2), kOffice);
  pc.discovery->handle_datagram(recorded, SocketAddr(ip("192.168.1.20"), 47321), t0);
  constexpr std::uint32_t kForged = 100000;
  for (std::uint32_t i = 0; i < kForged; ++i) {
    pc.discovery->handle_datagram(recorded, SocketAddr(IpAddr::v4(0x0A000000u + i), 47321),
                                  t0 + std::chrono::microseconds(i + 1));
  }
  EXPECT_EQ(pc.heard().size(), kForged + 1) << "every copy still reaches the engine";
  // A few addresses of that PC are noted: the newest.
  std::vector<IpAddr> noted;
  for (const auto& [address, sender] : pc.discovery->recent_senders()) {
    EXPECT_EQ(sender.node, NodeId{2});
    noted.push_back(address);
  }
  std::vector<IpAddr> newest;
  for (std::uint32_t i = kForged - kRecentSendersPerNode; i < kForged; ++i) {
    newest.push_back(IpAddr::v4(0x0A000000u + i));
  }
  EXPECT_EQ(noted, newest);

  // The next round sends what it would send for one PC heard at a few addresses.
  pc.discovery->send_beacons(t0 + 1s);
  EXPECT_EQ(pc.sent.size(), 1 + kRecentSendersPerNode);

  // Recordings of many PCs' beacons: the whole table is bounded too, the newest kept.
  for (std::uint32_t node = 3; node < 3 + 3 * kMaxRecentSenders; ++node) {
    pc.discovery->handle_datagram(encode_beacon(kOfficeBeaconTag, beacon_of(node), kOffice),
                                  SocketAddr(IpAddr::v4(0xAC100000u + node), 47321),
                                  t0 + 2s + std::chrono::milliseconds(node));
  }
  ASSERT_EQ(pc.discovery->recent_senders().size(), kMaxRecentSenders);
  EXPECT_EQ(pc.discovery->recent_senders().begin()->second.node, NodeId{3 + 2 * kMaxRecentSenders});
  pc.sent.clear();
  pc.discovery->send_beacons(t0 + 3s);
  EXPECT_EQ(pc.sent.size(), 1 + kMaxRecentSenders);
}

// ----- What goes out ----------------------------------------------------------------------

TEST(DiscoverySendTest, MainWithPhonesSendsOfficeBeaconThenPhoneCopiesToEveryAddressAndPort) {
  Pc pc(2, 0xABCDEF, Role::Main, kOffice);
  pc.shared->phone_keys.set({PhoneKey{"phone one", kPhone1, 1}, PhoneKey{"phone two", kPhone2, 2}});
  pc.shared->beacon_targets.set({ip("192.168.1.255")});
  pc.discovery->send_beacons(t0);

  const std::vector<IpAddr> addresses = {ip("127.0.0.1"), ip("192.168.1.255"), ip("255.255.255.255")};
  const std::vector<std::uint16_t> ports = {47321, 47331, 47341, 47351};
  ASSERT_EQ(pc.sent.size(), addresses.size() * ports.size() * 3);

  Beacon expected;
  expected.protocol = 13;
  expected.node = NodeId{0xABCDEF};
  expected.name = "PC 11259375";
  expected.tcp_port = 47342;
  expected.role = Role::Main;
  expected.main_epoch = 7;
  expected.screens = identity("", Role::Main).screens;
  expected.version = "0.9.4";
  expected.fingerprint = kOffice.label;

  std::size_t i = 0;
  for (const IpAddr& a : addresses) {
    for (std::uint16_t port : ports) {
      const SocketAddr to(a, port);
      const struct {
        const BeaconTag& tag;
        const KeySet& keys;
      } order[] = {{kOfficeBeaconTag, kOffice}, {kPhoneBeaconTag, kPhone1}, {kPhoneBeaconTag, kPhone2}};
      for (const auto& o : order) {
        const auto& s = pc.sent[i++];
        EXPECT_EQ(s.to, to) << i;
        auto parsed = parse_beacon(o.tag, s.datagram, o.keys);
        ASSERT_TRUE(parsed.has_value()) << i;
        EXPECT_TRUE(parsed->matched) << i;
        EXPECT_EQ(parsed->beacon, expected) << i;
      }
    }
  }
}

TEST(DiscoverySendTest, PhoneCopiesOnlyFromAMainWithAnOfficeKey) {
  const struct {
    const char* what;
    Role role;
    std::optional<KeySet> keys;
    std::size_t datagrams;
  } cases[] = {
      {"main with key", Role::Main, kOffice, 3},
      {"client with key", Role::Client, kOffice, 1},
      {"main without key", Role::Main, std::nullopt, 1},
      {"client without key", Role::Client, std::nullopt, 1},
  };
  for (const auto& c : cases) {
    Pc pc(0, 1, c.role, c.keys);
    pc.shared->phone_keys.set({PhoneKey{"a", kPhone1, 1}, PhoneKey{"b", kPhone2, 2}});
    const auto datagrams = pc.discovery->beacon_datagrams();
    ASSERT_EQ(datagrams.size(), c.datagrams) << c.what;
    EXPECT_TRUE(parse_beacon(kOfficeBeaconTag, datagrams[0], std::nullopt).has_value()) << c.what;
  }
}

TEST(DiscoverySendTest, WithoutAnOfficeKeyZeroMacAndEmptyFingerprint) {
  Pc pc(0, 1, Role::Main, std::nullopt);
  pc.discovery->send_beacons(t0);
  ASSERT_EQ(pc.sent.size(), 1u);
  const Bytes& d = pc.sent[0].datagram;
  EXPECT_EQ(pc.sent[0].to, SocketAddr(ip("255.255.255.255"), 47321));
  ASSERT_GT(d.size(), 16u);
  EXPECT_EQ(Bytes(d.end() - 16, d.end()), Bytes(16, 0));
  auto parsed = parse_beacon(kOfficeBeaconTag, d, kOffice);
  ASSERT_TRUE(parsed.has_value());
  EXPECT_FALSE(parsed->matched);
  EXPECT_EQ(parsed->beacon.fingerprint, "");
}

TEST(DiscoverySendTest, EachRoundReadsTheCurrentIdentityAndKey) {
  Pc pc(0, 1, Role::Client, kOffice);
  pc.shared->identity.set(Identity{"renamed", {Rect{0, 0, 800, 600}}, 9, Role::Main});
  pc.shared->office_keys.set(kOtherOffice);
  const auto datagrams = pc.discovery->beacon_datagrams();
  auto parsed = parse_beacon(kOfficeBeaconTag, datagrams.at(0), kOtherOffice);
  ASSERT_TRUE(parsed.has_value());
  EXPECT_TRUE(parsed->matched);
  EXPECT_EQ(parsed->beacon.name, "renamed");
  EXPECT_EQ(parsed->beacon.role, Role::Main);
  EXPECT_EQ(parsed->beacon.main_epoch, 9u);
  EXPECT_EQ(parsed->beacon.screens, (std::vector<Rect>{Rect{0, 0, 800, 600}}));
  EXPECT_EQ(parsed->beacon.fingerprint, kOtherOffice.label);

  // The rounds are written over one another: a main PC's phone copies, then a client's one
  // beacon with a shorter name, fewer screens and no key must leave nothing of them.
  pc.shared->phone_keys.set({PhoneKey{"a", kPhone1, 1}});
  ASSERT_EQ(pc.discovery->beacon_datagrams().size(), 2u);
  pc.shared->identity.set(Identity{"r", {}, 9, Role::Client});
  pc.shared->office_keys.set(std::nullopt);
  const auto again = pc.discovery->beacon_datagrams();
  ASSERT_EQ(again.size(), 1u);
  Beacon expected;
  expected.protocol = kProtocolVersion;
  expected.node = pc.shared->node_id;
  expected.name = "r";
  expected.tcp_port = pc.shared->net.link_port;
  expected.role = Role::Client;
  expected.main_epoch = 9;
  expected.version = std::string(program_version());
  EXPECT_EQ(again[0], encode_beacon(kOfficeBeaconTag, expected, std::nullopt));
}

// ----- What comes in ----------------------------------------------------------------------

TEST(DiscoveryReceiveTest, BeaconsOfOtherPcsReachTheEngineWithTheirAddressAndMatch) {
  Pc pc(0, 1, Role::Client, kOffice);
  Beacon b = beacon_of(2, kOffice.label);
  b.name = "bad\x07name\x1b[31m";  // passed on as it came; the engine cleans names
  const SocketAddr from(ip("192.168.1.30"), 50123);
  pc.discovery->handle_datagram(encode_beacon(kOfficeBeaconTag, b, kOffice), from, t0);
  pc.discovery->handle_datagram(encode_beacon(kOfficeBeaconTag, beacon_of(3), kOtherOffice), from, t0);

  auto heard = pc.heard();
  ASSERT_EQ(heard.size(), 2u);
  EXPECT_EQ(heard[0].beacon, b);
  EXPECT_EQ(heard[0].from, from);
  EXPECT_TRUE(heard[0].key_matched);
  EXPECT_EQ(heard[1].beacon, beacon_of(3));
  EXPECT_FALSE(heard[1].key_matched);
}

TEST(DiscoveryReceiveTest, TheMatchUsesTheKeyHeldWhenTheDatagramArrives) {
  Pc pc(0, 1, Role::Client, std::nullopt);
  const Bytes d = encode_beacon(kOfficeBeaconTag, beacon_of(2), kOffice);
  const SocketAddr from(ip("192.168.1.31"), 47321);
  pc.discovery->handle_datagram(d, from, t0);
  pc.shared->office_keys.set(kOffice);
  pc.discovery->handle_datagram(d, from, t0);
  pc.shared->office_keys.set(kOtherOffice);
  pc.discovery->handle_datagram(d, from, t0);
  auto heard = pc.heard();
  ASSERT_EQ(heard.size(), 3u);
  EXPECT_FALSE(heard[0].key_matched);
  EXPECT_TRUE(heard[1].key_matched);
  EXPECT_FALSE(heard[2].key_matched);
}

TEST(DiscoveryReceiveTest, OwnBeaconsPhoneCopiesAndDamagedDatagramsAreDropped) {
  Pc pc(0, 1, Role::Client, kOffice);
  pc.shared->phone_keys.set({PhoneKey{"a", kPhone1, 1}});
  Pc main_pc(0, 2, Role::Main, kOffice);
  main_pc.shared->phone_keys.set({PhoneKey{"a", kPhone1, 1}});
  const auto from_main = main_pc.discovery->beacon_datagrams();
  ASSERT_EQ(from_main.size(), 2u);

  Bytes padded = encode_value(beacon_of(3));
  padded.insert(padded.begin(), kOfficeBeaconTag.begin(), kOfficeBeaconTag.end());
  auto sealed_to = [&](std::size_t size) {
    Bytes d = padded;
    d.resize(size - 16, 0);
    const BeaconMac mac = beacon_mac(kOffice, d);
    d.insert(d.end(), mac.begin(), mac.end());
    return d;
  };
  Bytes bad_tag = from_main[0];
  bad_tag[3] ^= 0x01;

  const struct {
    const char* what;
    Bytes datagram;
  } dropped[] = {
      {"own beacon", pc.discovery->beacon_datagrams().at(0)},
      {"phone copy", from_main[1]},
      {"flipped tag bit", bad_tag},
      {"empty", {}},
      {"20 bytes", Bytes(from_main[0].begin(), from_main[0].begin() + 20)},
      {"21 bytes of a real beacon", Bytes(from_main[0].begin(), from_main[0].begin() + 21)},
      {"4097 bytes", sealed_to(4097)},
      {"4160 bytes", sealed_to(4160)},
      {"garbage", Bytes(300, 0xFF)},
  };
  const SocketAddr from(ip("192.168.1.32"), 47321);
  for (const auto& c : dropped) {
    pc.discovery->handle_datagram(c.datagram, from, t0);
    EXPECT_TRUE(pc.heard().empty()) << c.what;
  }
  EXPECT_TRUE(pc.discovery->recent_senders().empty());

  // The same sizes just inside the limits, and the main PC's office beacon, are heard.
  for (const Bytes& d : {sealed_to(4096), from_main[0]}) {
    pc.discovery->handle_datagram(d, from, t0);
    auto heard = pc.heard();
    ASSERT_EQ(heard.size(), 1u) << d.size();
    EXPECT_TRUE(heard[0].key_matched) << d.size();
  }
}

// Any program of this PC's user can read the office key and send a beacon with it from this PC
// itself, one that claims to be a newer main PC too: outside test instances it never reaches the
// engine, from a loopback address or from an address of this PC's cards alike, and the drop is
// said once a minute per address.
TEST(DiscoveryReceiveTest, BeaconsFromThisPcsOwnAddressesAreDroppedOutsideTestInstances) {
  Beacon main = beacon_of(2, kOffice.label);
  main.role = Role::Main;
  main.main_epoch = 1000;
  const Bytes claims_main = encode_beacon(kOfficeBeaconTag, main, kOffice);
  const auto line = [](const char* from) {
    return fmt::format("dropped a beacon from this PC itself ({}): any program of this PC's user can send one with the "
                       "office key, so only other PCs' beacons are heard",
                       from);
  };
  LogCapture log;
  Pc pc(0, 1, Role::Main, kOffice);
  pc.shared->own_addresses.set({ip("192.168.1.40"), ip("fe80::40")});
  for (const char* from : {"127.0.0.1", "127.8.9.10", "::1", "192.168.1.40", "fe80::40", "0.0.0.0"}) {
    pc.discovery->handle_datagram(claims_main, SocketAddr(ip(from), 47321), t0);
    pc.discovery->handle_datagram(claims_main, SocketAddr(ip(from), 47321), t0 + 59s);
    EXPECT_TRUE(pc.heard().empty()) << from;
    EXPECT_EQ(log.count(Level::Warn, line(from)), 1) << from;
  }
  // An IPv4 address of this PC written as IPv6 is this PC's all the same.
  pc.discovery->handle_datagram(claims_main, SocketAddr(ip("::ffff:192.168.1.40"), 47321), t0);
  EXPECT_TRUE(pc.heard().empty());
  pc.discovery->handle_datagram(claims_main, SocketAddr(ip("192.168.1.40"), 47321), t0 + 60s);
  EXPECT_EQ(log.count(Level::Warn, line("192.168.1.40")), 2);
  EXPECT_TRUE(pc.discovery->recent_senders().empty());

  // Another PC's address is heard, and so are this PC's own on a test instance.
  pc.discovery->handle_datagram(claims_main, SocketAddr(ip("192.168.1.41"), 47321), t0);
  EXPECT_EQ(pc.heard().size(), 1u);
  Pc instance(1, 1, Role::Main, kOffice);
  instance.shared->own_addresses.set({ip("192.168.1.40")});
  for (const char* from : {"127.0.0.1", "192.168.1.40"}) {
    instance.discovery->handle_datagram(claims_main, SocketAddr(ip(from), 47321), t0);
    EXPECT_EQ(instance.heard().size(), 1u) << from;
  }
}

TEST(DiscoveryReceiveTest, AStoppedEngineDoesNotStopDiscovery) {
  Pc pc(0, 1, Role::Client, kOffice);
  pc.events = EventReceiver();  // the engine's receiving end is gone
  const SocketAddr from(ip("192.168.1.33"), 47321);
  pc.discovery->handle_datagram(encode_beacon(kOfficeBeaconTag, beacon_of(2), kOffice), from, t0);
  EXPECT_EQ(pc.discovery->recent_senders().size(), 1u);
  pc.discovery->send_beacons(t0);
  EXPECT_FALSE(pc.sent.empty());
}

// ----- The socket ------------------------------------------------------------------------

TEST(DiscoverySocketTest, ABusyPortIsRetriedUntilItIsFreeAndLoggedOnceAtEachEnd) {
  init_sockets();
  auto blocker = Socket::udp_bind(SocketAddr(IpAddr::loopback_v4(), 0));
  ASSERT_TRUE(blocker.has_value()) << blocker.error().text();
  auto busy = blocker->local_addr();
  ASSERT_TRUE(busy.has_value());

  NetStart net = net_start_for_instance(1);
  net.discovery_port = busy->port();
  auto [tx, rx] = unbounded_channel<EngineEvent>();
  auto shared = Shared::create(NodeId{1}, net, identity("a", Role::Client), "r", "c", tx);

  LogCapture log;
  const std::string line_start = fmt::format("cannot open discovery port {}: ", busy->port());
  std::atomic<std::uint32_t> failed{0};
  std::optional<Socket> bound;
  auto t = spawn_thread("tndl-test-bind", [&] { bound = open_discovery_socket(*shared, 10ms, &failed); });
  ASSERT_TRUE(t.has_value());

  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (failed.load() < 3 && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(5ms);
  ASSERT_GE(failed.load(), 3u);
  blocker->close();
  t->join();
  ASSERT_TRUE(bound.has_value());
  auto local = bound->local_addr();
  ASSERT_TRUE(local.has_value());
  EXPECT_EQ(*local, *busy);

  // Every try failed alike: one line when it started, one when it ended.
  int failure_lines = 0;
  for (const auto& r : log.records()) {
    if (r.level == Level::Error && r.target == "tndl_core::net" && r.message.starts_with(line_start) &&
        r.message.ends_with("; retrying")) {
      ++failure_lines;
    }
  }
  EXPECT_EQ(failure_lines, 1);
  EXPECT_EQ(log.count(Level::Info, fmt::format("discovery port {} is open now, after {} failed tries", busy->port(),
                                               failed.load())),
            1);
}

// ----- Real discovery threads on loopback ---------------------------------------------------

// Test instances 1 to 3 with their real discovery threads, made once for the whole process;
// each test sets the keys it needs. The threads are stopped as the process ends, as the
// program stops them: under Wine a socket whose thread still waited in it when its process
// ended was seen to stay bound, holding the instance's port for the tests after.
struct Office {
  struct Member {
    SharedPtr shared;
    EventReceiver events;
  };
  Member pcs[3];
  // The threads run only where the fixed ports were free; else this names the busy one.
  Status ports;

  static Office& get() {
    // Never destroyed: the threads use these until they are stopped at the end.
    static Office* made = [] {
      auto* o = new Office;
      o->ports = testing::instance_ports_free();
      for (unsigned i = 0; i < 3 && o->ports; ++i) {
        auto [tx, rx] = unbounded_channel<EngineEvent>();
        o->pcs[i].events = std::move(rx);
        const Role role = i == 0 ? Role::Main : Role::Client;
        o->pcs[i].shared = Shared::create(NodeId{9000 + i + 1}, net_start_for_instance(i + 1),
                                          identity(fmt::format("instance {}", i + 1), role), "received",
                                          "clipboard", std::move(tx));
        auto shared = o->pcs[i].shared;
        shared->network_stop.thread_started();
        auto st = spawn_detached_thread("tndl-discovery", [shared] {
          discovery_thread(shared);
          shared->network_stop.thread_ended();
        });
        if (!st) shared->network_stop.thread_ended();
        EXPECT_TRUE(st.has_value());
      }
      office = o;
      if (o->ports) std::atexit([] { office->stop(); });
      return o;
    }();
    return *made;
  }

  SharedPtr shared(int i) { return pcs[i].shared; }

  void stop() {
    for (auto& pc : pcs) {
      if (pc.shared) stop_listener_and_discovery(*pc.shared);
    }
  }

  static inline Office* office = nullptr;  // for the stop at exit

  // Reads `i`'s events until one satisfies `want`, for at most 10 s. Fails the test on any
  // beacon of `i`'s own node.
  std::optional<Heard> wait_for(int i, const std::function<bool(const Heard&)>& want) {
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    for (;;) {
      std::optional<EngineEvent> e;
      if (pcs[i].events.recv_until(deadline, e) != RecvStatus::Value) return std::nullopt;
      auto* h = e->get_if<Heard>();
      if (h == nullptr) continue;
      EXPECT_NE(h->beacon.node, pcs[i].shared->node_id) << "instance " << i + 1 << " heard itself";
      if (want(*h)) return *h;
    }
  }
};

KeySet fresh_key() { return keyset_from_key_text(generate_office_key()).value(); }

// A beacon of instance `from` sealed with `keys` (told by its fingerprint) and heard with
// this match. Beacons heard before a key changed may still be queued, so the match is part of
// what is waited for: a wrong match never comes and the wait fails.
std::function<bool(const Heard&)> beacon_from(Office& o, int from, const std::optional<KeySet>& keys,
                                              bool matched) {
  const NodeId node = o.shared(from)->node_id;
  const std::string fingerprint = keys ? keys->label : std::string();
  return [node, fingerprint, matched](const Heard& h) {
    return h.beacon.node == node && h.beacon.fingerprint == fingerprint && h.key_matched == matched;
  };
}

TEST(DiscoveryThreadTest, TestInstancesHearEachOtherSameKeyMatchesAnotherKeyDoesNot) {
  Office& o = Office::get();
  ASSERT_TRUE(o.ports) << o.ports.error().text();
  const KeySet k = fresh_key();
  const KeySet l = fresh_key();
  o.shared(0)->office_keys.set(k);
  o.shared(1)->office_keys.set(k);
  o.shared(2)->office_keys.set(l);

  struct Expect {
    int hearer, sender;
    bool matched;
  };
  const Expect cases[] = {{0, 1, true}, {1, 0, true}, {0, 2, false}, {2, 0, false}, {2, 1, false}, {1, 2, false}};
  const std::optional<KeySet> keys[] = {k, k, l};
  for (const auto& c : cases) {
    auto h = o.wait_for(c.hearer, beacon_from(o, c.sender, keys[c.sender], c.matched));
    ASSERT_TRUE(h.has_value()) << "instance " << c.hearer + 1 << " did not hear instance " << c.sender + 1
                               << (c.matched ? " matched" : " unmatched");
    const NetStart sender_net = net_start_for_instance(static_cast<unsigned>(c.sender + 1));
    EXPECT_EQ(h->from, SocketAddr(IpAddr::loopback_v4(), sender_net.discovery_port));
    EXPECT_EQ(h->beacon.tcp_port, sender_net.link_port);
    EXPECT_EQ(h->beacon.name, fmt::format("instance {}", c.sender + 1));
    EXPECT_EQ(h->beacon.role, c.sender == 0 ? Role::Main : Role::Client);
    EXPECT_EQ(h->beacon.protocol, 13);
    EXPECT_EQ(h->beacon.version, "0.9.4");
  }
}

TEST(DiscoveryThreadTest, KeyChangesShowInTheNextBeacons) {
  Office& o = Office::get();
  ASSERT_TRUE(o.ports) << o.ports.error().text();
  const KeySet k = fresh_key();
  o.shared(0)->office_keys.set(k);
  o.shared(1)->office_keys.set(fresh_key());
  o.shared(2)->office_keys.set(k);

  EXPECT_TRUE(o.wait_for(0, beacon_from(o, 2, k, true)).has_value());

  // Instance 3 without a key: heard, with an empty fingerprint, never matched; and it hears
  // the others without a match either.
  o.shared(2)->office_keys.set(std::nullopt);
  EXPECT_TRUE(o.wait_for(0, beacon_from(o, 2, std::nullopt, false)).has_value());
  EXPECT_TRUE(o.wait_for(2, beacon_from(o, 0, k, false)).has_value());
}

}  // namespace
}  // namespace tndl

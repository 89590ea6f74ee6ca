// Several PCs of one office in one process, each with its real listener and discovery on the
// ports of a test instance: they find each other by beacons, link up, talk, join with a code
// and add a phone. TNDL_TEST_USES_INSTANCE_PORTS: no other test may run at the same time.

#include <gtest/gtest.h>

#include "tndl/core/net/links.hpp"
#include "tndl/core/net/listener.hpp"
#include "tndl/core/net/pairing.hpp"
#include "tndl/core/net/phones.hpp"
#include "tndl/core/testing/test_office.hpp"
#include "tndl/proto/testing/sample_msgs.hpp"
#include "tndl/proto/wire/pair.hpp"

namespace tndl {
namespace {

using namespace std::chrono_literals;
using testing::make_test_pc;
using testing::TestPc;
using testing::wait_event;

constexpr const char* kOfficeKey = "ABCD-EFGH-JKMN-PQRS";
constexpr const char* kOtherKey = "0000-1111-2222-3333";

// The listener and discovery threads live for the whole process, so the PCs do too.
struct Office {
  TestPc a = make_test_pc("PC-A", std::string(kOfficeKey), net_start_for_instance(1));
  TestPc b = make_test_pc("PC-B", std::string(kOfficeKey), net_start_for_instance(2));
  TestPc c = make_test_pc("PC-C", std::string(kOtherKey), net_start_for_instance(3));
  Status ports = testing::instance_ports_free();
  Office() {
    if (!ports) return;
    a.shared->identity.with([](Identity& id) { id.role = Role::Main; });
    for (TestPc* pc : {&a, &b, &c}) {
      auto st = start_listener_and_discovery(pc->shared);
      if (!st) ADD_FAILURE() << st.error().text();
    }
  }
};

Office& office() {
  static Office o;
  return o;
}

SocketAddr link_address(const TestPc& pc) { return SocketAddr(IpAddr::loopback_v4(), pc.shared->net.link_port); }

// The beacon A hears from `from`, with whether its key matched.
std::optional<EngineEvent::BeaconHeard> hear(TestPc& listener, const TestPc& from) {
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (std::chrono::steady_clock::now() < deadline) {
    auto heard = wait_event<EngineEvent::BeaconHeard>(listener.events, 3s);
    if (heard && heard->beacon.node == from.shared->node_id) return heard;
  }
  return std::nullopt;
}

TEST(OfficeTest, PcsFindEachOtherByBeaconsAndHoldAControlLink) {
  auto& o = office();
  ASSERT_TRUE(o.ports) << o.ports.error().text();  // the office runs only on free ports
  auto b_heard = hear(o.a, o.b);
  ASSERT_TRUE(b_heard);
  EXPECT_TRUE(b_heard->key_matched);
  EXPECT_EQ(b_heard->beacon.name, "PC-B");
  EXPECT_EQ(b_heard->beacon.tcp_port, o.b.shared->net.link_port);
  auto c_heard = hear(o.a, o.c);
  ASSERT_TRUE(c_heard);
  EXPECT_FALSE(c_heard->key_matched);  // another office key: heard, not trusted

  // The main PC dials the PC it found, at the address and port of its beacon.
  const SocketAddr b_at(b_heard->from.ip(), b_heard->beacon.tcp_port);
  spawn_dial_peer(o.a.shared, o.b.shared->node_id, b_at);
  auto up_a = wait_event<EngineEvent::LinkUp>(o.a.events);
  auto up_b = wait_event<EngineEvent::LinkUp>(o.b.events);
  ASSERT_TRUE(up_a && up_b);
  EXPECT_FALSE(up_a->link.accepted);
  EXPECT_TRUE(up_b->link.accepted);

  for (const auto& m : testing::sample_msgs()) {
    if (m.is<Msg::Bye>()) continue;
    ASSERT_TRUE(up_a->link.queue.send(m));
    auto got = wait_event<EngineEvent::PeerMessage>(o.b.events);
    ASSERT_TRUE(got) << msg_name(m);
    EXPECT_EQ(got->msg, m) << msg_name(m);
  }
  ASSERT_TRUE(up_b->link.queue.send(Msg::Pong{5}));
  auto pong = wait_event<EngineEvent::PeerMessage>(o.a.events);
  ASSERT_TRUE(pong);
  EXPECT_EQ(pong->msg, Msg(Msg::Pong{5}));

  // A PC with another office key cannot link: it refuses the handshake and closes.
  spawn_dial_peer(o.a.shared, o.c.shared->node_id, link_address(o.c));
  auto refused = wait_event<EngineEvent::DialFailed>(o.a.events);
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->node, o.c.shared->node_id);
  EXPECT_FALSE(wait_event<EngineEvent::LinkUp>(o.c.events, 500ms));

  close_link(std::move(up_a->link));
  EXPECT_TRUE(wait_event<EngineEvent::LinkClosed>(o.b.events));
}

TEST(OfficeTest, DataLinksCheckTheVersionAndAreServed) {
  auto& o = office();
  ASSERT_TRUE(o.ports) << o.ports.error().text();  // the office runs only on free ports
  auto link = open_data_link(*o.a.shared, link_address(o.b), LinkKind::Data);
  ASSERT_TRUE(link) << link.error().text();
  EXPECT_EQ(link->hello.node, o.b.shared->node_id);
  ASSERT_TRUE(send_msg(link->channel, Msg::OfficeQuery{}));
  auto answer = recv_msg(link->channel);
  ASSERT_TRUE(answer);
  ASSERT_TRUE(answer->is<Msg::Bye>());
  EXPECT_EQ(answer->get_if<Msg::Bye>()->reason, "this PC is not the main PC");
}

TEST(OfficeTest, APcJoinsWithTheCodeTheMainPcShows) {
  auto& o = office();
  ASSERT_TRUE(o.ports) << o.ports.error().text();  // the office runs only on free ports
  const std::string code = show_pairing_code(*o.a.shared, PairingKind::Pc{kOfficeKey}, "PC-A");
  auto joined = join_office_with_code(link_address(o.a), code, o.c.shared->node_id, "PC-C");
  ASSERT_TRUE(joined) << join_failure_text(joined.error());
  EXPECT_EQ(joined->key, kOfficeKey);
  EXPECT_EQ(joined->main_name, "PC-A");
  auto pc_joined = wait_event<EngineEvent::PcJoined>(o.a.events);
  ASSERT_TRUE(pc_joined);
  EXPECT_EQ(pc_joined->name, "PC-C");
  // The code is used up. (The first exchange may still be closing: "busy" until then.)
  auto again = join_office_with_code(link_address(o.a), code, o.c.shared->node_id, "PC-C");
  for (int i = 0; i < 100 && !again && again.error().kind == PairError::Kind::Busy; ++i) {
    std::this_thread::sleep_for(20ms);
    again = join_office_with_code(link_address(o.a), code, o.c.shared->node_id, "PC-C");
  }
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().kind, PairError::Kind::NoCode);

  // With the key it received, C links to the office.
  o.c.shared->office_keys.set(keyset_from_key_text(joined->key));
  auto link = open_data_link(*o.c.shared, link_address(o.b), LinkKind::Data);
  EXPECT_TRUE(link) << link.error().text();
}

TEST(OfficeTest, APhonePairsAndIsToldApartFromAnOfficePc) {
  auto& o = office();
  ASSERT_TRUE(o.ports) << o.ports.error().text();  // the office runs only on free ports
  const std::string code = show_phone_code(*o.a.shared, "Anna", "PC-A");
  auto socket = Socket::tcp_connect(link_address(o.a), 3000ms);
  ASSERT_TRUE(socket);
  auto paired = pair_as_joiner(std::move(*socket), std::span(reinterpret_cast<const std::uint8_t*>(code.data()), code.size()));
  ASSERT_TRUE(paired);
  ASSERT_TRUE(send_msg(*paired, Msg::PhonePairRequest{"my phone"}));
  auto welcome = recv_msg(*paired);
  ASSERT_TRUE(welcome);
  const auto* w = welcome->get_if<Msg::PhoneWelcome>();
  ASSERT_NE(w, nullptr) << msg_name(*welcome);
  EXPECT_EQ(w->main_name, "PC-A");
  auto event = wait_event<EngineEvent::PhonePaired>(o.a.events);
  ASSERT_TRUE(event);
  EXPECT_EQ(event->name, "Anna");
  EXPECT_EQ(event->key, w->key);
  EXPECT_EQ(event->id, w->phone_id);

  // The engine takes the phone into its list; the listener then knows its key.
  set_phone_entries(*o.a.shared, collect_phone_keys(normalize_phone_list({PhoneEntry{w->phone_id, "Anna", w->key}})));

  auto phone_socket = Socket::tcp_connect(link_address(o.a), 3000ms);
  ASSERT_TRUE(phone_socket);
  auto phone = link_handshake(std::move(*phone_socket), *keyset_from_key_text(w->key), true);
  ASSERT_TRUE(phone) << phone.error().text();
  Msg::Hello hello;
  hello.protocol = kProtocolVersion;
  hello.node = NodeId{w->phone_id};
  hello.name = "whatever the phone says";
  hello.version = "phone 1";
  hello.link_kind = LinkKind::Data;
  ASSERT_TRUE(send_msg(*phone, hello));
  auto reply = recv_msg(*phone);
  ASSERT_TRUE(reply && reply->is<Msg::Hello>());
  // A phone may not make a PC the main PC; an office PC may.
  ASSERT_TRUE(send_msg(*phone, Msg::BecomeMain{std::nullopt}));
  auto refused = recv_msg(*phone);
  ASSERT_TRUE(refused && refused->is<Msg::Bye>());
  EXPECT_EQ(refused->get_if<Msg::Bye>()->reason, "not allowed from there");

  auto pc_link = open_data_link(*o.b.shared, link_address(o.a), LinkKind::Data);
  ASSERT_TRUE(pc_link);
  ASSERT_TRUE(send_msg(pc_link->channel, Msg::BecomeMain{std::nullopt}));
  auto ok = recv_msg(pc_link->channel);
  ASSERT_TRUE(ok && ok->is<Msg::Bye>());
  EXPECT_EQ(ok->get_if<Msg::Bye>()->reason, "ok");
  auto asked = wait_event<EngineEvent::BecomeMainAsked>(o.a.events);
  ASSERT_TRUE(asked);
  EXPECT_EQ(asked->node, o.b.shared->node_id);
}

TEST(OfficeTest, ASecondListenerOnTheSamePortIsRefused) {
  auto& o = office();
  ASSERT_TRUE(o.ports) << o.ports.error().text();  // the office runs only on free ports
  auto twin = make_test_pc("PC-A2", std::string(kOfficeKey), net_start_for_instance(1));
  auto st = start_listener_and_discovery(twin.shared);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().kind(), ErrorKind::AddrInUse) << st.error().text();
  (void)o;
}

}  // namespace
}  // namespace tndl

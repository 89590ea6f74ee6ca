// The engine's picture of the office: beacons and links, which PC is main, the office key,
// phones, the main window's commands and display modes, driven on the test's thread.

#include <gtest/gtest.h>

#include <algorithm>

#include "tndl/core/net/pairing.hpp"
#include "tndl/core/net/phones.hpp"
#include "tndl/core/testing/engine_rig.hpp"
#include "tndl/core/testing/fake_stream_platform.hpp"
#include "tndl/core/testing/test_office.hpp"
#include "tndl/proto/crypto/keys.hpp"
#include "tndl/proto/files/fs.hpp"
#include "tndl/proto/testing/log_capture.hpp"

namespace tndl {
namespace {

using namespace std::chrono_literals;
using testing::EngineRig;
using testing::FakeLink;
using testing::FakePlatform;
using testing::FakeStreamPlatform;
using testing::LogCapture;
using testing::peer_hello;
using testing::settings_with_key;
using testing::wait_event;

constexpr NodeId kB{0xB};
constexpr NodeId kC{0xC};
constexpr Rect kScreen{0, 0, 1920, 1080};
constexpr const char* kOtherKey = "QRST-VWXY-Z012-3456";

Config main_with_key() { return settings_with_key(FakePlatform()); }
Config client_with_key() { return settings_with_key(FakePlatform(), testing::kTestOfficeKey, Role::Client); }

std::vector<std::string> names(std::vector<Msg> msgs) {
  std::vector<std::string> out;
  for (const auto& m : msgs) out.emplace_back(msg_name(m));
  return out;
}

// ---- Beacons -------------------------------------------------------------------------------

TEST(EngineBeaconTest, BeaconsFillThePeerAndAFreshMatchingOneIsNotUndone) {
  LogCapture logs;
  EngineRig rig({.settings = main_with_key()});
  rig.beacon(kB, "B\x01", Role::Client, true, 0, {Rect{0, 0, 800, 600}});
  const Peer& b = rig->peers.at(kB);
  EXPECT_EQ(b.name, "B");
  EXPECT_TRUE(b.key_matches);
  EXPECT_EQ(b.screens, (std::vector<Rect>{Rect{0, 0, 800, 600}}));
  EXPECT_EQ(b.beacon_address, SocketAddr(IpAddr::loopback_v4(), 47322));
  EXPECT_EQ(logs.count(Level::Info, "found B at 127.0.0.1 (same office key)"), 1);

  rig.clock().advance(5s);
  rig.beacon(kB, "B", Role::Client, false);
  EXPECT_TRUE(rig->peers.at(kB).key_matches);
  rig.clock().advance(1s);
  rig.beacon(kB, "B", Role::Client, false);
  EXPECT_FALSE(rig->peers.at(kB).key_matches);
  EXPECT_EQ(logs.count(Level::Info, "found B at 127.0.0.1 (DIFFERENT office key)"), 1);

  EngineRig keyless;
  keyless.beacon(kC, "C", Role::Client, false);
  EXPECT_EQ(logs.count(Level::Info, "found C at 127.0.0.1 (no office key on this PC yet)"), 1);
}

TEST(EngineBeaconTest, ALinkedPcKeepsItsScreensAndRenamesItsCell) {
  EngineRig rig({.settings = main_with_key()});
  auto link = rig.link_up(peer_hello(kB, "B", Role::Client, {Rect{0, 0, 800, 600}}), false);
  link.drain();
  rig.beacon(kB, "Bee", Role::Client, true, 0, {Rect{0, 0, 1, 1}});
  EXPECT_EQ(rig->peers.at(kB).screens, (std::vector<Rect>{Rect{0, 0, 800, 600}}));
  EXPECT_EQ(find_cell(rig->layout.cells, kB)->name, "Bee");
  EXPECT_EQ(names(link.drain()), std::vector<std::string>{"Layout"});
}

TEST(EngineBeaconTest, OfTwoMainPcsTheNewerEpochOrTheHigherIdWins) {
  LogCapture logs;
  EngineRig rig({.settings = main_with_key()});
  const std::uint64_t mine = rig->config.main_epoch;
  const NodeId me = rig->node_id();
  rig.beacon(NodeId{me.value - 1}, "Lower", Role::Main, true, mine);
  EXPECT_FALSE(rig->client);
  rig.beacon(NodeId{me.value + 1}, "Higher", Role::Main, true, mine);
  EXPECT_TRUE(rig->client);
  EXPECT_EQ(logs.count(Level::Info, "Higher is now the main PC: this PC becomes a client"), 1);
  EXPECT_EQ(rig.saved().role, Role::Client);
}

TEST(EngineBeaconTest, StrangersAreBoundedInNumberAndAgeAndTheirBurstIsLoggedOnce) {
  LogCapture logs;
  EngineRig rig({.settings = main_with_key()});
  auto b = rig.link_up(peer_hello(kB, "B", Role::Client, {kScreen}), false);
  // Unsigned beacons under ever new node ids, as anyone on the LAN can send them.
  for (std::uint64_t i = 0; i < 1000; ++i) {
    rig.beacon(NodeId{0x10000 + i}, fmt::format("S{}", i), Role::Client, false);
  }
  EXPECT_EQ(rig->peers.size(), kMaxStrangers + 1);
  EXPECT_TRUE(rig->peers.at(kB).link);
  rig->refresh_shared_state();
  EXPECT_EQ(rig->status->copy().pcs.size(), kMaxStrangers + 2);  // this PC, B and the strangers kept
  std::size_t found = 0;
  for (const auto& m : logs.messages(Level::Info)) found += m.starts_with("found S") ? 1 : 0;
  EXPECT_EQ(found, kStrangerLines);
  EXPECT_EQ(logs.count(Level::Warn, "more PCs outside this office send beacons: they are not logged one by one, "
                                    "and at most 64 of them are kept"),
            1);

  // A stranger that goes on sending stays; the silent ones are forgotten after their time,
  // which makes room, and the next stranger starts a burst of its own.
  rig.clock().advance(kStrangerLife / 2);
  rig.beacon(NodeId{0x10000}, "S0", Role::Client, false);
  rig.tick(kStrangerLife / 2);
  EXPECT_EQ(rig->peers.size(), 2u);
  EXPECT_TRUE(rig->peers.contains(NodeId{0x10000}));
  rig.beacon(NodeId{0x9999}, "Later", Role::Client, false);
  EXPECT_EQ(logs.count(Level::Info, "found Later at 127.0.0.1 (DIFFERENT office key)"), 1);
  // PCs of the office and PCs on the desk never count as strangers.
  rig.beacon(kC, "C", Role::Client, true);
  rig.tick(2 * kStrangerLife);
  EXPECT_TRUE(rig->peers.contains(kB));
  EXPECT_TRUE(rig->peers.contains(kC));
  EXPECT_FALSE(rig->peers.contains(NodeId{0x9999}));
}

TEST(EngineBeaconTest, ABeaconFromAnotherAddressIsTriedBesideTheKnownOneNeverInItsPlace) {
  EngineRig rig({.settings = main_with_key()});
  const SocketAddr real(IpAddr::loopback_v4(), 47322);
  const IpAddr elsewhere = IpAddr::v4(127, 0, 0, 2);
  const SocketAddr replayed(elsewhere, 47322);
  const auto b_beacon = [&](IpAddr from) { rig.beacon(kB, "B", Role::Client, true, 0, {kScreen}, 13, from); };
  b_beacon(IpAddr::loopback_v4());
  auto link = rig.link_up(peer_hello(kB, "B", Role::Client, {kScreen}), false);

  // A recording of B's beacon sent from elsewhere: B stays where its link is.
  b_beacon(elsewhere);
  EXPECT_EQ(rig->peers.at(kB).beacon_address, real);
  EXPECT_EQ(rig->peer_data_address(rig->peers.at(kB)), real);

  // B restarts: while its own beacons still come, the replays do not move it either, and the
  // tick dials the known address and the other one in turn, the known one first.
  rig.event(EngineEvent::LinkClosed{"closed by the other PC: restart", kB, link.link.id});
  for (int i = 0; i < 3; ++i) {
    b_beacon(IpAddr::loopback_v4());
    b_beacon(elsewhere);
  }
  const Peer& b = rig->peers.at(kB);
  EXPECT_EQ(b.beacon_address, real);
  EXPECT_EQ(rig->dial_addresses(b, rig.clock().now), (std::vector<SocketAddr>{real, replayed}));
  const std::uint32_t turn = b.dial_turn;
  rig.tick(1s);
  EXPECT_TRUE(b.dialing);
  EXPECT_EQ(b.dial_turn, turn + 1);

  // Once nothing comes from the known address, the other one is dialed alone, but B is not
  // shown there before a link there has proven the office key.
  rig.event(EngineEvent::DialFailed{"connection refused", kB});
  rig.clock().advance(kBeaconFresh);
  b_beacon(elsewhere);
  EXPECT_EQ(rig->peers.at(kB).beacon_address, real);
  EXPECT_EQ(rig->dial_addresses(rig->peers.at(kB), rig.clock().now), (std::vector<SocketAddr>{replayed}));
}

// The view of a PC in the status the window reads.
PcView view_of(EngineRig& rig, NodeId node) {
  rig->refresh_shared_state();
  for (const PcView& v : rig->status->copy().pcs) {
    if (v.node == node) return v;
  }
  ADD_FAILURE() << "no PC " << node.value;
  return {};
}

TEST(EngineBeaconTest, APcSwitchedOffIsShownAtAnotherAddressOnlyOnceALinkThereProvesTheKey) {
  LogCapture logs;
  EngineRig rig({.settings = main_with_key()});
  const SocketAddr real(IpAddr::loopback_v4(), 47322);
  const SocketAddr elsewhere(IpAddr::v4(127, 0, 0, 2), 47322);
  const auto b_beacon = [&](const SocketAddr& from) {
    rig.beacon(kB, "B", Role::Client, true, 0, {kScreen}, 13, from.ip());
  };
  b_beacon(real);
  auto link = rig.link_up(peer_hello(kB, "B", Role::Client, {kScreen}), false);

  // B is switched off: its link closes and its beacons stop. A recording of its beacon comes
  // from elsewhere, and keeps coming, longer than any count of dials.
  rig.event(EngineEvent::LinkClosed{"closed by the other PC", kB, link.link.id});
  rig.clock().advance(kBeaconFresh);
  int dialed = 0;
  for (int i = 0; i < 12; ++i) {
    b_beacon(elsewhere);
    rig.tick(1s);
    const Peer& b = rig->peers.at(kB);
    if (b.dialing) {
      ++dialed;
      EXPECT_EQ(b.dialed, elsewhere);
      rig.event(EngineEvent::DialFailed{"connection refused", kB});
    }
    const PcView v = view_of(rig, kB);
    EXPECT_EQ(v.status, PcStatus::Offline);
    EXPECT_EQ(v.address, "127.0.0.1");
    EXPECT_FALSE(v.refused);
  }
  EXPECT_GE(dialed, 3);
  EXPECT_EQ(rig->peers.at(kB).dial_failures, 0u);
  EXPECT_FALSE(logs.contains(Level::Warn, "B is on the network but does not accept the link"));

  // B really moved there: the dial there links, the office key is proven, and B is shown
  // there; its beacons from there keep it there.
  FakeLink moved = testing::make_fake_link(peer_hello(kB, "B", Role::Client, {kScreen}), 99, false);
  moved.link.remote = elsewhere;
  rig.event(EngineEvent::LinkUp{moved.link});
  EXPECT_EQ(rig->peers.at(kB).beacon_address, elsewhere);
  EXPECT_EQ(view_of(rig, kB).status, PcStatus::Connected);
  EXPECT_EQ(view_of(rig, kB).address, "127.0.0.2");
  rig.event(EngineEvent::LinkClosed{"closed by the other PC", kB, 99});
  b_beacon(elsewhere);
  EXPECT_EQ(view_of(rig, kB).status, PcStatus::Online);
  EXPECT_EQ(view_of(rig, kB).address, "127.0.0.2");
}

TEST(EngineBeaconTest, APcKnownOnlyFromItsBeaconsFollowsThemWhenItsAddressFallsSilent) {
  // A PC this one never linked to (a client sees the other clients only so): a proof there
  // can never come, so once its address fell silent its beacons' new address is taken.
  EngineRig rig({.settings = client_with_key()});
  rig.beacon(kC, "C", Role::Client, true);
  rig.clock().advance(kBeaconFresh);
  rig.beacon(kC, "C", Role::Client, true, 0, {kScreen}, 13, IpAddr::v4(127, 0, 0, 2));
  EXPECT_EQ(rig->peers.at(kC).beacon_address, SocketAddr(IpAddr::v4(127, 0, 0, 2), 47322));
  EXPECT_EQ(view_of(rig, kC).status, PcStatus::Online);
}

// ---- Links ---------------------------------------------------------------------------------

TEST(EngineLinkTest, TheMainPcPlacesANewPcAndGivesItTheDeskAndThePhones) {
  LogCapture logs;
  EngineRig rig({.settings = main_with_key()});
  auto h = peer_hello(kB, "B", Role::Client, {Rect{0, 0, 1280, 1024}});
  h.macs = {MacAddress{0x00, 0x11, 0x22, 0x33, 0x44, 0x55}};
  auto link = rig.link_up(h, false);
  EXPECT_EQ(names(link.drain()), (std::vector<std::string>{"Layout", "Phones"}));
  EXPECT_NE(find_cell(rig->layout.cells, kB), nullptr);
  EXPECT_EQ(logs.count(Level::Info, "B placed on the desk; drag it to where its screens really are"), 1);
  EXPECT_EQ(logs.count(Level::Info, "connected to B (1280x1024)"), 1);
  EXPECT_EQ(rig.saved().macs, (std::vector<MacEntry>{{kB, h.macs}}));

  // A second link of the same PC replaces the first without a word on the old one.
  auto again = rig.link_up(h, false);
  EXPECT_EQ(rig->peers.at(kB).link->id, again.link.id);
  EXPECT_EQ(names(again.drain()), (std::vector<std::string>{"Layout", "Phones"}));
  EXPECT_TRUE(link.drain().empty());
  rig.event(EngineEvent::LinkClosed{"old", kB, link.link.id});
  EXPECT_TRUE(rig->peers.at(kB).link);
}

std::string repeat(std::string_view piece, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += piece;
  return out;
}

// The desk in the last Layout among `msgs`.
std::optional<Layout> last_layout(const std::vector<Msg>& msgs) {
  std::optional<Layout> out;
  for (const Msg& m : msgs) {
    if (const auto* l = m.get_if<Msg::Layout>()) out = l->layout;
  }
  return out;
}

TEST(EngineLinkTest, NamesFromOtherPcsAreCleanedAndKeepTheDeskWithinItsLimits) {
  LogCapture logs;
  EngineRig rig({.settings = main_with_key()});
  // 40 characters of four bytes each: 160 bytes, more than a cell of the desk holds.
  const std::string wide = repeat("\xf0\x9f\x98\x80", 40);
  rig.beacon(kB, "evil\n2026-12-12 10:00:00.000 INFO  engine    forged", Role::Client, true);
  auto link = rig.link_up(peer_hello(kB, wide, Role::Client, {kScreen}), false);
  auto desk = last_layout(link.drain());
  ASSERT_TRUE(desk);
  EXPECT_TRUE(validate_layout(*desk)) << "every client would refuse this desk";
  EXPECT_EQ(find_cell(desk->cells, kB)->name, repeat("\xf0\x9f\x98\x80", 32));
  EXPECT_EQ(rig->peers.at(kB).name, find_cell(desk->cells, kB)->name);

  // A beacon renames the cell, cleaned the same way.
  rig.beacon(kB, "B\r\n2026-12-12 10:00:00.000 WARN  engine    forged", Role::Client, true);
  EXPECT_EQ(find_cell(rig->layout.cells, kB)->name, "B2026-12-12 10:00:00.000 WARN  engine    forged");

  // So is this PC's own name, typed as long as it may be.
  rig.command(Command::SetName{wide});
  desk = last_layout(link.drain());
  ASSERT_TRUE(desk);
  EXPECT_TRUE(validate_layout(*desk));

  // No name brought a line break into the log.
  for (const auto& r : logs.records()) {
    EXPECT_EQ(r.message.find_first_of("\r\n"), std::string::npos) << r.message;
  }

  // A client takes the main PC's desk with its names cleaned as well.
  testing::ControlledClient client;
  Layout from_main = client.rig->layout;
  from_main.main = testing::ControlledClient::kMain;
  from_main.cells.push_back(Cell{kB, "B\x1b[2J", {kScreen}, {Point{5000, 0}}});
  client.rig.from_peer(client.main, Msg::Layout{from_main});
  ASSERT_NE(find_cell(client.rig->layout.cells, kB), nullptr);
  EXPECT_EQ(find_cell(client.rig->layout.cells, kB)->name, "B[2J");
}

TEST(EngineLinkTest, APcBackWithNewSettingsTakesItsOldPlace) {
  LogCapture logs;
  EngineRig rig({.settings = main_with_key()});
  const MacAddress card{0x00, 0x11, 0x22, 0x33, 0x44, 0x55};
  auto old = peer_hello(kB, "B", Role::Client, {kScreen});
  old.macs = {card};
  auto link = rig.link_up(old, false);
  rig.event(EngineEvent::LinkClosed{"gone", kB, link.link.id});
  const Point place = find_cell(rig->layout.cells, kB)->places.at(0);

  auto fresh = peer_hello(kC, "B again", Role::Client, {kScreen});
  fresh.macs = {card};
  auto back = rig.link_up(fresh, false);
  EXPECT_EQ(find_cell(rig->layout.cells, kB), nullptr);
  ASSERT_NE(find_cell(rig->layout.cells, kC), nullptr);
  EXPECT_EQ(find_cell(rig->layout.cells, kC)->places.at(0), place);
  EXPECT_FALSE(rig->peers.contains(kB));
  EXPECT_EQ(logs.count(Level::Info, "B again is back with new settings: it takes its old place on the desk"), 1);
}

TEST(EngineLinkTest, LinksThatDoNotFitTheRoleAreRefusedWithTheirReason) {
  {
    EngineRig main({.settings = main_with_key()});
    auto in = main.link_up(peer_hello(kB, "B", Role::Client, {kScreen}), true);
    EXPECT_EQ(in.drain(), (std::vector<Msg>{Msg::Bye{"this PC is the main PC"}}));
    EXPECT_FALSE(main->peers.contains(kB) && main->peers.at(kB).link);
  }
  {
    EngineRig client({.settings = client_with_key()});
    auto out = client.link_up(peer_hello(kB, "B", Role::Main, {kScreen}), false);
    EXPECT_EQ(out.drain(), (std::vector<Msg>{Msg::Bye{"this PC is not a main PC"}}));
    auto not_main = client.link_up(peer_hello(kC, "C", Role::Client, {kScreen}), true);
    EXPECT_EQ(not_main.drain(), (std::vector<Msg>{Msg::Bye{"this PC is not a main PC"}}));
    EXPECT_FALSE(client->controller);
  }
}

TEST(EngineLinkTest, TheThirdFailedDialWarnsOnce) {
  LogCapture logs;
  EngineRig rig({.settings = main_with_key()});
  rig.beacon(kB, "B", Role::Client, true);
  for (int i = 0; i < 4; ++i) rig.event(EngineEvent::DialFailed{"connection refused", kB});
  EXPECT_EQ(logs.count(Level::Warn,
                       "B is on the network but does not accept the link (connection refused): its firewall may block "
                       "Tandrel, for example when Windows treats its network as Public"),
            1);
  EXPECT_EQ(rig->peers.at(kB).dial_failures, 4u);
  EXPECT_EQ(rig->peers.at(kB).next_dial, rig.clock().now + 3s);
  auto link = rig.link_up(peer_hello(kB, "B", Role::Client, {kScreen}), false);
  EXPECT_EQ(rig->peers.at(kB).dial_failures, 0u);
}

// A PC whose listener was busy, or an address of this PC itself, says nothing of the PC's
// firewall: such failures are tried again like any, shown as the PC's note, and never counted
// towards the warning.
TEST(EngineLinkTest, ABusyListenerOrAnAddressOfThisPcIsNotBlamedOnTheFirewall) {
  for (const DialFault fault : {DialFault::Busy, DialFault::ThisPc}) {
    LogCapture logs;
    EngineRig rig({.settings = main_with_key()});
    rig.beacon(kB, "B", Role::Client, true);
    for (int i = 0; i < 4; ++i) rig.event(EngineEvent::DialFailed{"it says why", kB, fault});
    EXPECT_FALSE(logs.contains(Level::Warn, "B is on the network but does not accept the link"));
    const Peer& b = rig->peers.at(kB);
    EXPECT_EQ(b.dial_failures, 0u);
    EXPECT_EQ(b.note, "it says why");
    EXPECT_EQ(b.next_dial, rig.clock().now + 3s);
  }
}

// ---- Office key and the main PC -----------------------------------------------------------

TEST(EngineOfficeKeyTest, AnInvalidKeyChangesNothing) {
  LogCapture logs;
  EngineRig rig({.settings = main_with_key()});
  show_pairing_code(*rig->shared, PairingKind::Pc{testing::kTestOfficeKey}, "Main");
  rig.command(Command::SetOfficeKey{"ABCD-EFGH-JKMN-PQR"});
  EXPECT_EQ(logs.count(Level::Warn, "that office key is not valid: it has 16 letters and digits, like "
                                    "ABCD-EFGH-JKMN-PQRS"),
            1);
  EXPECT_EQ(rig->office_key, testing::kTestOfficeKey);
  EXPECT_TRUE(pairing_session_snapshot(*rig->shared));
}

TEST(EngineOfficeKeyTest, ANewKeyStartsOverAloneAfterTheCursorCameHome) {
  LogCapture logs;
  EngineRig rig({.settings = main_with_key()});
  auto b = rig.link_up(peer_hello(kB, "B", Role::Client, {kScreen}), false);
  rig->layout.cells = {Cell{rig->node_id(), "This PC", {kScreen}, {Point{0, 0}}}, Cell{kB, "B", {kScreen}, {Point{1920, 0}}}};
  rig.platform_event(PlatformEvent::EdgeHit{1919, 500, 1});
  ASSERT_TRUE(rig->away);
  b.drain();
  rig.command(Command::SetOfficeKey{"qrst vwxy z012 3456"});
  EXPECT_FALSE(rig->away);
  EXPECT_TRUE(rig->client);
  EXPECT_EQ(rig->config.main_epoch, 0u);
  EXPECT_EQ(rig->layout.cells.size(), 1u);
  EXPECT_EQ(rig->office_key, kOtherKey);
  EXPECT_FALSE(rig->peers.at(kB).link);
  EXPECT_FALSE(rig->peers.at(kB).key_matches);
  EXPECT_EQ(b.drain(), (std::vector<Msg>{Msg::Leave{}}));  // the Leave went out before the link closed
  EXPECT_EQ(current_office_keyset(*rig->shared), keyset_from_key_text(kOtherKey));
  EXPECT_TRUE(rig.saved().key_sealed);
  EXPECT_EQ(logs.count(Level::Info, fmt::format("office key set (fingerprint {}): every PC with the same key will show up",
                                                keyset_from_key_text(kOtherKey)->label)),
            1);
}

TEST(EngineOfficeKeyTest, TheSameKeyAgainKeepsRoleAndDeskButMakesEveryLinkAnew) {
  EngineRig rig({.settings = main_with_key()});
  auto b = rig.link_up(peer_hello(kB, "B", Role::Client, {kScreen}), false);
  const Layout desk = rig->layout;
  rig.command(Command::SetOfficeKey{testing::kTestOfficeKey});
  EXPECT_FALSE(rig->client);
  EXPECT_EQ(rig->layout, desk);
  EXPECT_FALSE(rig->peers.at(kB).link);
}

TEST(EngineOfficeKeyTest, AKeyThatCannotBeSealedServesThisRunOnly) {
  LogCapture logs;
  EngineRig rig;
  rig.platform().refuse_seal(true);
  rig.command(Command::SetOfficeKey{testing::kTestOfficeKey});
  EXPECT_EQ(rig->office_key, testing::kTestOfficeKey);
  EXPECT_FALSE(rig.saved().key_sealed);
  EXPECT_EQ(logs.count(Level::Error, "Windows could not protect the office key: it is used for this session only"), 1);
}

TEST(EngineMainPcTest, BecomingMainRaisesTheEpochAndLeavesTheController) {
  LogCapture logs;
  EngineRig rig({.settings = client_with_key()});
  rig->config.main_epoch = 5;
  rig.beacon(kC, "C", Role::Client, true, 12);
  auto main = rig.controlled_by(kB);
  rig.from_peer(main, Msg::Enter{1, 1});
  rig.from_peer(main, Msg::Key{KeyEvent{30, 65, false, false}});
  main.drain();
  rig.command(Command::MakeMain{rig->node_id()});
  EXPECT_FALSE(rig->client);
  EXPECT_GE(rig->config.main_epoch, *rig.clock().wall_ms);
  EXPECT_EQ(rig->layout.main, rig->node_id());
  EXPECT_EQ(rig->layout.epoch, rig->config.main_epoch);
  EXPECT_FALSE(rig->controller);
  EXPECT_EQ(main.drain(), (std::vector<Msg>{Msg::Bye{"this PC is now the main PC"}}));
  EXPECT_TRUE(rig->pressed_keys.empty());
  EXPECT_EQ(rig.saved().role, Role::Main);
  EXPECT_EQ(logs.count(Level::Info, "this PC is now the main PC: its keyboard and mouse drive the others"), 1);

  // Without a wall clock the heard epochs count.
  EngineRig no_clock({.settings = client_with_key()});
  no_clock.clock().wall_ms.reset();
  no_clock->config.main_epoch = 5;
  no_clock.beacon(kB, "B", Role::Client, true, 7);
  no_clock.beacon(kC, "C", Role::Main, true, 12);
  no_clock.command(Command::MakeMain{no_clock->node_id()});
  EXPECT_EQ(no_clock->config.main_epoch, 13u);
}

TEST(EngineMainPcTest, AProposedDeskIsTakenOnlyWithinTheLimits) {
  EngineRig rig({.settings = client_with_key()});
  Layout huge;
  for (std::uint64_t i = 0; i < 65; ++i) huge.cells.push_back(Cell{NodeId{100 + i}, "x", {kScreen}, {Point{0, 0}}});
  rig.event(EngineEvent::BecomeMainAsked{"Main", Msg::BecomeMain{huge}, kB});
  EXPECT_FALSE(rig->client);
  EXPECT_EQ(rig->layout.cells.size(), 1u);

  LogCapture logs;
  EngineRig other({.settings = client_with_key()});
  Layout desk{{Cell{kB, "B", {kScreen}, {Point{0, 0}}}}, kB, 3};
  other.event(EngineEvent::BecomeMainAsked{"B", Msg::BecomeMain{desk}, kB});
  EXPECT_EQ(logs.count(Level::Info, "B asked this PC to become the main PC (unknown PC)"), 1);
  EXPECT_NE(find_cell(other->layout.cells, kB), nullptr);
  EXPECT_NE(find_cell(other->layout.cells, other->node_id()), nullptr);

  EngineRig cannot({.settings = client_with_key(), .can_be_main = false});
  cannot.command(Command::MakeMain{cannot->node_id()});
  EXPECT_TRUE(cannot->client);
  EXPECT_EQ(logs.count(Level::Warn, "this PC cannot become the main PC: only a Windows PC can be the main PC for now"), 1);
}

TEST(EngineMainPcTest, AskingAnotherPcNeedsItsAddressAndTheKey) {
  LogCapture logs;
  EngineRig rig({.settings = main_with_key()});
  rig->changed = false;
  rig.command(Command::MakeMain{kB});
  EXPECT_FALSE(rig->changed);
  rig.beacon(kB, "B", Role::Client, false);
  rig->changed = false;
  rig.command(Command::MakeMain{kB});
  EXPECT_FALSE(rig->changed);
  EXPECT_EQ(logs.count(Level::Warn, "B cannot be reached with this office key"), 1);
  rig.event(EngineEvent::MakeMainResult{"first", kB});
  rig.event(EngineEvent::MakeMainResult{"only a Windows PC can be the main PC for now", kB});
  rig->refresh_shared_state();
  const auto st = rig->status->copy();
  auto b = std::find_if(st.pcs.begin(), st.pcs.end(), [](const PcView& v) { return v.node == kB; });
  ASSERT_NE(b, st.pcs.end());
  EXPECT_EQ(b->why_not_main, "only a Windows PC can be the main PC for now");
}

TEST(EngineMainPcTest, PowerGoesToThisPcOrFromTheMainPcToAnother) {
  LogCapture logs;
  EngineRig main({.settings = main_with_key()});
  auto b = main.link_up(peer_hello(kB, "B", Role::Client, {kScreen}), false);
  b.drain();
  main.command(Command::Power{main->node_id(), 3});
  EXPECT_EQ(logs.count(Level::Info, "this PC will shut down"), 1);
  main.command(Command::Power{kB, 1});
  EXPECT_EQ(b.drain(), (std::vector<Msg>{Msg::Power{PowerAction::Sleep}}));
  EXPECT_EQ(logs.count(Level::Info, "asked B to sleep"), 1);
  main.command(Command::Power{kC, 0});
  EXPECT_EQ(logs.count(Level::Info, "0000000000000000c is not connected"), 0);
  EXPECT_EQ(logs.count(Level::Info, "000000000000000c is not connected"), 1);

  EngineRig client({.settings = client_with_key()});
  auto m = client.controlled_by(kB);
  m.drain();
  client.command(Command::Power{kB, 0});
  EXPECT_EQ(logs.count(Level::Warn, "only the main PC can do that to another PC"), 1);
  EXPECT_TRUE(m.drain().empty());
}

// ---- Phones --------------------------------------------------------------------------------

PhoneEntry phone(std::uint64_t id, std::string name) { return PhoneEntry{id, std::move(name), generate_office_key()}; }

TEST(EnginePhonesTest, AddingAndRemovingPhonesOnTheMainPcReachesEveryPc) {
  LogCapture logs;
  EngineRig rig({.settings = main_with_key()});
  auto b = rig.link_up(peer_hello(kB, "B", Role::Client, {kScreen}), false);
  b.drain();
  rig.command(Command::AddPhoneWithKey{std::string(50, 'p')});
  ASSERT_EQ(rig->phones.size(), 1u);
  EXPECT_EQ(rig->phones[0].name, std::string(40, 'p'));
  ASSERT_TRUE(rig->phone_key_shown);
  EXPECT_EQ(rig->phone_key_shown->second, rig->phones[0].key);
  EXPECT_EQ(b.drain(), (std::vector<Msg>{Msg::Phones{rig->phones}}));
  EXPECT_EQ(rig.saved().phones.size(), 1u);
  EXPECT_EQ(phone_keysets(*rig->shared).size(), 1u);

  rig.command(Command::AddPhoneWithKey{"   "});
  EXPECT_EQ(rig->phones[1].name, "Phone");
  rig.command(Command::RemovePhone{rig->phones[1].id});
  EXPECT_FALSE(rig->phone_key_shown);  // the removed phone's key is not shown any more
  EXPECT_EQ(rig.saved().phones.size(), 1u);
  EXPECT_EQ(logs.count(Level::Info, "phone \"Phone\" removed: it cannot connect any more"), 1);
}

TEST(EnginePhonesTest, AtMost32PhonesAndPairedOnesReplaceTheirEntry) {
  LogCapture logs;
  EngineRig rig({.settings = main_with_key()});
  std::vector<PhoneEntry> list;
  for (std::uint64_t i = 1; i <= 32; ++i) list.push_back(phone(i, "p"));
  rig->seal_phone_keys(list);
  rig.command(Command::AddPhoneWithKey{"one more"});
  EXPECT_EQ(logs.count(Level::Warn, "at most 32 phones"), 1);
  EXPECT_EQ(rig->phones.size(), 32u);

  rig.event(EngineEvent::PhonePaired{"Pixel", generate_office_key(), 7});
  EXPECT_EQ(rig->phones.size(), 32u);
  EXPECT_EQ(rig->phones.back().name, "Pixel");
  EXPECT_EQ(rig->paired_phone, "Pixel");
  rig.event(EngineEvent::PhonePaired{"New", generate_office_key(), 99});
  EXPECT_EQ(logs.count(Level::Warn, "at most 32 phones: \"New\" was not added"), 1);

  EngineRig client({.settings = client_with_key()});
  client.event(EngineEvent::PhonePaired{"Pixel", generate_office_key(), 7});
  EXPECT_TRUE(client->phones.empty());
  EXPECT_EQ(logs.count(Level::Warn, "a phone got a key with a code, but this PC is not the main PC any more"), 1);
}

TEST(EnginePhonesTest, PhonesThatCannotBeSealedWorkForThisRunOnly) {
  LogCapture logs;
  EngineRig rig({.settings = main_with_key()});
  rig->seal_phone_keys({phone(1, "kept")});
  rig.platform().refuse_seal(true);
  rig->seal_phone_keys({phone(2, "new")});
  EXPECT_EQ(logs.count(Level::Error, "Windows could not protect the phone keys: new ones are used for this session only"),
            1);
  EXPECT_EQ(rig->phones.size(), 1u);
  EXPECT_TRUE(rig.saved().phones.empty());  // the removed phone goes, the new one is not written
  EXPECT_EQ(phone_keysets(*rig->shared).size(), 1u);
}

TEST(EnginePhonesTest, AClientServesPhonesOnlyWhileControlled) {
  EngineRig rig({.settings = client_with_key()});
  rig->seal_phone_keys({phone(1, "p")});
  EXPECT_TRUE(phone_keysets(*rig->shared).empty());
  EXPECT_EQ(rig.saved().phones.size(), 1u);
  auto main = rig.controlled_by(kB);
  rig.tick();
  EXPECT_EQ(phone_keysets(*rig->shared).size(), 1u);
  rig.event(EngineEvent::LinkClosed{"gone", kB, main.link.id});
  rig.tick();
  EXPECT_TRUE(phone_keysets(*rig->shared).empty());
}

// ---- Commands ------------------------------------------------------------------------------

TEST(EngineCommandTest, CodesAreShownOnTheMainPcOnly) {
  LogCapture logs;
  EngineRig keyless({.settings = Config::fresh()});
  keyless.command(Command::ShowPcCode{});
  EXPECT_EQ(logs.count(Level::Warn, "no office key yet: create one first"), 1);
  EngineRig client({.settings = client_with_key()});
  client.command(Command::ShowPcCode{});
  client.command(Command::ShowPhoneCode{"x"});
  client.command(Command::AddPhoneWithKey{"x"});
  client.command(Command::RemovePhone{1});
  EXPECT_EQ(logs.count(Level::Warn, "only the main PC shows a code for adding a PC"), 1);
  EXPECT_EQ(logs.count(Level::Warn, "phones are added on the main PC"), 2);
  EXPECT_EQ(logs.count(Level::Warn, "phones are removed on the main PC"), 1);
  EXPECT_FALSE(pairing_session_snapshot(*client->shared));

  EngineRig main({.settings = main_with_key()});
  main.command(Command::ShowPhoneCode{""});
  EXPECT_EQ(logs.count(Level::Info, "a code for adding a phone is shown for 10 minutes (3 tries)"), 1);
  main.command(Command::ShowPcCode{});
  EXPECT_EQ(logs.count(Level::Info, "a code for adding a PC is shown for 10 minutes (3 tries)"), 1);
  main->refresh_shared_state();
  const auto st = main->status->copy();
  ASSERT_TRUE(st.code);
  EXPECT_EQ(st.code->tries, 3);
  EXPECT_EQ(st.code->code.size(), 6u);
  EXPECT_GT(st.code->expires_ms, *main.clock().wall_ms);
  main.command(Command::StopPcCode{});
  EXPECT_FALSE(pairing_session_snapshot(*main->shared));
}

TEST(EngineCommandTest, JoiningWithACodeChecksTheCodeAndTheMainPc) {
  EngineRig rig;
  auto join = [&](std::string code, NodeId main) {
    rig.command(Command::JoinWithCode{std::move(code), main});
    return rig->join_outcome;
  };
  EXPECT_EQ(join("12345", kB), JoinState(JoinState::Message{"The code has 6 digits."}));
  EXPECT_EQ(join("1234567", kB), JoinState(JoinState::Message{"The code has 6 digits."}));
  EXPECT_EQ(join("123 456", kB), JoinState(JoinState::Message{"That main PC is not seen on the network any more."}));
  rig.beacon(kB, "B", Role::Main, false);
  rig->peers.at(kB).beacon_address = SocketAddr(IpAddr::loopback_v4(), 9);  // nobody answers there
  EXPECT_EQ(join("123-456", kB), JoinState(JoinState::Joining{}));
  auto result = wait_event<EngineEvent::JoinResult>(rig.own_events());
  ASSERT_TRUE(result);
  rig.event(EngineEvent::JoinResult{result->result});
  ASSERT_TRUE(std::holds_alternative<JoinState::Message>(rig->join_outcome));
  EXPECT_TRUE(std::get<JoinState::Message>(rig->join_outcome).text.starts_with("Could not reach the main PC: "));

  rig.event(EngineEvent::JoinResult{JoinSuccess{testing::kTestOfficeKey, "B"}});
  EXPECT_TRUE(std::holds_alternative<JoinState::Idle>(rig->join_outcome));
  EXPECT_EQ(rig->office_key, testing::kTestOfficeKey);
}

TEST(EngineCommandTest, NameDeskAndDialList) {
  EngineRig rig({.settings = main_with_key(), .default_name = "COMPUTER"});
  auto b = rig.link_up(peer_hello(kB, "B", Role::Client, {kScreen}), false);
  b.drain();
  rig.command(Command::SetName{"  Front desk  "});
  EXPECT_EQ(rig.saved().name, "Front desk");
  EXPECT_EQ(find_cell(rig->layout.cells, rig->node_id())->name, "Front desk");
  EXPECT_EQ(rig->shared->identity.get().name, "Front desk");
  EXPECT_EQ(names(b.drain()), std::vector<std::string>{"Layout"});
  rig.command(Command::SetName{"   "});
  EXPECT_EQ(rig.saved().name, "");
  EXPECT_EQ(rig->shared->identity.get().name, "COMPUTER");

  rig.command(Command::RemoveFromDesk{kB});
  rig.command(Command::RemoveFromDesk{kB});
  EXPECT_EQ(rig.saved().off_desk, std::vector<NodeId>{kB});
  EXPECT_EQ(find_cell(rig->layout.cells, kB), nullptr);
  rig.command(Command::RemoveFromDesk{rig->node_id()});
  EXPECT_NE(find_cell(rig->layout.cells, rig->node_id()), nullptr);

  // Putting it back: on the desk again with its screens, and moved.
  rig.command(Command::MoveScreens{kB, 0, 0, false, 0});
  EXPECT_TRUE(rig.saved().off_desk.empty());
  ASSERT_NE(find_cell(rig->layout.cells, kB), nullptr);
  EXPECT_EQ(find_cell(rig->layout.cells, kB)->screens, std::vector<Rect>{kScreen});

  rig.command(Command::Connect{SocketAddr(IpAddr::loopback_v4(), 47332)});
  rig.command(Command::Connect{SocketAddr(IpAddr::loopback_v4(), 47332)});
  EXPECT_EQ(rig->dial_list.size(), 1u);

  EngineRig client({.settings = client_with_key()});
  const Layout desk = client->layout;
  client.command(Command::MoveScreens{client->node_id(), 100, 0, false, 0});
  client.command(Command::LineUp{client->node_id()});
  client.command(Command::RemoveFromDesk{kB});
  EXPECT_EQ(client->layout, desk);
}

TEST(EngineCommandTest, OptionsReachTheSharedStateAndRemoteAccessOnlyWhenTheyChange) {
  EngineRig rig;
  const auto gen = rig->shared->remote.generation.load();
  Options o = rig->config.options;
  o.clipboard_files_max_mb = 1ull << 44;
  o.share_screen_preview = false;
  o.receive_dir = rig.settings_path().parent_path() / "elsewhere";
  rig.command(Command::SetOptions{o});
  EXPECT_EQ(rig->shared->clipboard_files_limit.load(), std::numeric_limits<std::uint64_t>::max());
  EXPECT_FALSE(rig->shared->share_screen_preview.load());
  EXPECT_EQ(normal_path(rig->shared->receive_folder.get()), *o.receive_dir);
  EXPECT_EQ(rig->shared->remote.generation.load(), gen);
  EXPECT_EQ(rig.saved().options, o);
  o.remote.enabled = true;
  rig.command(Command::SetOptions{o});
  EXPECT_EQ(rig->shared->remote.generation.load(), gen + 1);
  EXPECT_TRUE(remote_config_snapshot(rig->shared->remote).enabled);
}

TEST(EngineCommandTest, ReservedAndLaterCommandsOnlyMarkTheStatus) {
  EngineRig rig;
  rig->changed = false;
  rig.command(Command{command::Reserved1{}});
  EXPECT_TRUE(rig->changed);
  rig->changed = false;
  rig.command(Command::ListWindows{kB});
  EXPECT_TRUE(rig->changed);
}

TEST(EngineCommandTest, QuitSaysGoodbyeOnEveryLinkAndStops) {
  EngineRig rig({.settings = main_with_key()});
  auto b = rig.link_up(peer_hello(kB, "B", Role::Client, {kScreen}), false);
  auto c = rig.link_up(peer_hello(kC, "C", Role::Client, {kScreen}), false);
  rig->layout.cells = {Cell{rig->node_id(), "This PC", {kScreen}, {Point{0, 0}}}, Cell{kB, "B", {kScreen}, {Point{1920, 0}}}};
  rig.platform_event(PlatformEvent::EdgeHit{1919, 500, 1});
  b.drain();
  c.drain();
  rig.command(Command::Quit{});
  EXPECT_EQ(b.drain(), (std::vector<Msg>{Msg::Leave{}, Msg::Bye{"Tandrel closed"}}));
  EXPECT_EQ(c.drain(), (std::vector<Msg>{Msg::Bye{"Tandrel closed"}}));
  EXPECT_FALSE(rig->peers.at(kB).link);
  EXPECT_FALSE(rig->away);
  EXPECT_TRUE(rig->stop);
}

// ---- Display modes ---------------------------------------------------------------------------

struct ModesRig {
  EngineRig rig{{.settings = main_with_key()}};
  std::shared_ptr<FakeStreamPlatform> screens = std::make_shared<FakeStreamPlatform>();
  const DisplayMode now{1920, 1080, 60};
  const DisplayMode other{1280, 720, 60};

  ModesRig() {
    screens->set_monitor(0, now, {now, other});
    rig->shared->streams.set_platform(screens);
  }
  // Hands the engine the next display event its threads sent.
  template <class E>
  E next() {
    auto ev = wait_event<E>(rig.own_events());
    if (!ev) throw std::runtime_error("no display event");
    rig.event(*ev);
    return *ev;
  }
};

TEST(EngineDisplayTest, AChangeWaitsToBeKeptAndTheModesAreReadAgain) {
  LogCapture logs;
  ModesRig m;
  const NodeId me = m.rig->node_id();
  m.rig.command(Command::SetDisplayMode{me, 0, m.other});
  EXPECT_EQ(logs.count(Level::Info, "screen 1 of This PC -> 1280 x 720 at 60 Hz"), 1);
  m.rig.command(Command::SetDisplayMode{me, 0, m.now});
  EXPECT_EQ(logs.count(Level::Info, "another display mode is waiting to be kept"), 1);
  auto set = m.next<EngineEvent::DisplayModeSet>();
  EXPECT_EQ(std::get<DisplayMode>(set.result), m.now);
  ASSERT_TRUE(m.rig->keep_mode);
  EXPECT_EQ(m.rig->keep_mode->previous, m.now);
  EXPECT_EQ(m.rig->keep_mode->deadline_ms, *m.rig.clock().wall_ms + 15'000);
  auto modes = m.next<EngineEvent::DisplayModes>();
  EXPECT_EQ(std::get<ScreenModes>(modes.result).current, m.other);

  m.rig.command(Command::KeepDisplayMode{});
  EXPECT_FALSE(m.rig->keep_mode);
  EXPECT_EQ(logs.count(Level::Info, "kept 1280 x 720 at 60 Hz on screen 1 of This PC"), 1);
}

TEST(EngineDisplayTest, ARevertAsksForTheOldModeWithoutKeepTime) {
  ModesRig m;
  const NodeId me = m.rig->node_id();
  m.rig.command(Command::SetDisplayMode{me, 0, m.other});
  m.next<EngineEvent::DisplayModeSet>();
  m.next<EngineEvent::DisplayModes>();
  m.rig.command(Command::RevertDisplayMode{});
  auto modes = m.next<EngineEvent::DisplayModes>();
  EXPECT_EQ(std::get<ScreenModes>(modes.result).current, m.now);
  EXPECT_FALSE(m.rig->keep_mode);
  // A revert before the change was made only drops it.
  m.rig.command(Command::SetDisplayMode{me, 0, m.other});
  m.rig.command(Command::RevertDisplayMode{});
  EXPECT_FALSE(m.rig->keep_mode);
}

TEST(EngineDisplayTest, AChangeNotKeptEndsAfterItsDeadlineAndAFailedOneFreesTheWay) {
  LogCapture logs;
  ModesRig m;
  const NodeId me = m.rig->node_id();
  m.rig.command(Command::SetDisplayMode{me, 0, m.other});
  m.next<EngineEvent::DisplayModeSet>();
  m.next<EngineEvent::DisplayModes>();
  m.rig.tick(16s);
  EXPECT_TRUE(m.rig->keep_mode);
  m.rig.tick(1ms);
  EXPECT_FALSE(m.rig->keep_mode);
  m.next<EngineEvent::DisplayModes>();

  m.screens->fail_sets("the monitor said no");
  m.rig.command(Command::SetDisplayMode{me, 0, m.now});
  m.next<EngineEvent::DisplayModeSet>();
  ASSERT_TRUE(m.rig->keep_mode);
  EXPECT_EQ(m.rig->keep_mode->error, "the monitor said no");
  EXPECT_EQ(logs.count(Level::Warn, "screen 1 of This PC cannot show 1920 x 1080 at 60 Hz: the monitor said no"), 1);
  m.screens->fail_sets(std::nullopt);
  m.rig.command(Command::SetDisplayMode{me, 0, m.now});  // not blocked by the failed change
  EXPECT_FALSE(m.rig->keep_mode->error);
}

TEST(EngineDisplayTest, AChangeForAPcThatCannotBeReachedEndsWithItsErrorAndBlocksNoLaterOne) {
  LogCapture logs;
  ModesRig m;
  m.rig.command(Command::SetDisplayMode{kB, 0, m.other});
  ASSERT_TRUE(m.rig->keep_mode);
  EXPECT_EQ(m.rig->keep_mode->error, "000000000000000b cannot be reached");
  EXPECT_EQ(logs.count(Level::Warn, "screen 1 of 000000000000000b cannot show 1280 x 720 at 60 Hz: "
                                    "000000000000000b cannot be reached"),
            1);
  // The next change goes ahead.
  const NodeId me = m.rig->node_id();
  m.rig.command(Command::SetDisplayMode{me, 0, m.other});
  EXPECT_EQ(logs.count(Level::Info, "another display mode is waiting to be kept"), 0);
  m.next<EngineEvent::DisplayModeSet>();
  ASSERT_TRUE(m.rig->keep_mode);
  EXPECT_EQ(m.rig->keep_mode->previous, m.now);
}

TEST(EngineDisplayTest, AnUnreachablePcIsReportedAndAnAcceptedLinkIsReachedOnPort47322) {
  LogCapture logs;
  ModesRig m;
  m.rig.command(Command::QueryDisplayModes{kB, 0});
  m.rig.command(Command::KeepDisplayMode{});
  EXPECT_EQ(logs.count(Level::Warn, "000000000000000b cannot be reached"), 1);
  auto b = m.rig.link_up(peer_hello(kB, "B", Role::Client, {kScreen}), false);
  m.rig->peers.at(kB).beacon_address.reset();
  auto target = m.rig->resolve_target(kB);
  ASSERT_TRUE(target);
  EXPECT_EQ(target->address, SocketAddr(IpAddr::loopback_v4(), 47322));
}

}  // namespace
}  // namespace tndl

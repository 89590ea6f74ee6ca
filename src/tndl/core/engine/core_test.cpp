// The engine's start, loop, tick, saving and published status, driven on the test's thread.

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <thread>

#include "tndl/core/engine/helpers.hpp"
#include "tndl/core/net/phones.hpp"
#include "tndl/core/testing/engine_rig.hpp"
#include "tndl/core/testing/played_link.hpp"
#include "tndl/core/transfer/receive.hpp"
#include "tndl/core/update/checks.hpp"
#include "tndl/core/update/update.hpp"
#include "tndl/proto/base/hex.hpp"
#include "tndl/proto/crypto/keys.hpp"
#include "tndl/proto/files/fs.hpp"
#include "tndl/proto/testing/log_capture.hpp"

namespace tndl {
namespace {

using namespace std::chrono_literals;
using testing::EngineRig;
using testing::EngineRigOptions;
using testing::FakePlatform;
using testing::LogCapture;
using testing::peer_hello;
using testing::settings_with_key;

std::string banner(const LogCapture& logs) {
  for (const auto& m : logs.messages(Level::Info, "tndl_core::engine")) {
    if (m.starts_with("Tandrel ")) return m;
  }
  return {};
}

Config fresh_with(auto&& edit) {
  Config c = Config::fresh();
  edit(c);
  return c;
}

// ---- Start -------------------------------------------------------------------------------

TEST(EngineStartTest, NameOfBlanksGivesTheDefaultNameAndALeadingBlankIsKept) {
  {
    LogCapture logs;
    EngineRig rig({.settings = fresh_with([](Config& c) { c.name = "   "; }), .default_name = "DESK-7"});
    EXPECT_NE(banner(logs).find(": DESK-7 ("), std::string::npos) << banner(logs);
    EXPECT_EQ(rig->shared->identity.get().name, "DESK-7");
  }
  {
    EngineRig rig({.settings = fresh_with([](Config& c) { c.name = " Anna"; }), .default_name = "DESK-7"});
    EXPECT_EQ(rig->shared->identity.get().name, " Anna");
    EXPECT_EQ(rig->status->copy().name, " Anna");
  }
}

TEST(EngineStartTest, MainRoleOnAPcThatCannotBeMainStartsAsClient) {
  LogCapture logs;
  EngineRig rig({.settings = fresh_with([](Config& c) {
                   c.role = Role::Main;
                   c.main_epoch = 77;
                 }),
                 .can_be_main = false});
  EXPECT_EQ(logs.count(Level::Warn, "this PC was the main PC, but only a Windows PC can be the main PC for now: it is "
                                    "a PC of the office now"),
            1);
  EXPECT_NE(banner(logs).find(", client on TCP"), std::string::npos);
  EXPECT_TRUE(rig->client);
  rig->save_settings();
  EXPECT_EQ(rig.saved().role, Role::Client);
  EXPECT_EQ(rig.saved().main_epoch, 0u);
}

TEST(EngineStartTest, ClipboardLimitInBytesSaturates) {
  EngineRig at_limit({.settings = fresh_with([](Config& c) { c.options.clipboard_files_max_mb = 17'592'186'044'415ull; })});
  EXPECT_EQ(at_limit->shared->clipboard_files_limit.load(), 17'592'186'044'415ull * 1'048'576ull);
  EngineRig above({.settings = fresh_with([](Config& c) { c.options.clipboard_files_max_mb = 17'592'186'044'416ull; })});
  EXPECT_EQ(above->shared->clipboard_files_limit.load(), std::numeric_limits<std::uint64_t>::max());
}

TEST(EngineStartTest, OfficeKeyIsUnsealedOrKeptSealedWithOneError) {
  FakePlatform same;
  {
    EngineRig rig({.settings = settings_with_key(same)});
    EXPECT_EQ(rig->office_key, testing::kTestOfficeKey);
    EXPECT_TRUE(current_office_keyset(*rig->shared).has_value());
  }
  FakePlatform other("someone else");
  LogCapture logs;
  const Config sealed_elsewhere = settings_with_key(other);
  EngineRig rig({.settings = sealed_elsewhere});
  EXPECT_FALSE(rig->office_key);
  EXPECT_FALSE(current_office_keyset(*rig->shared));
  EXPECT_EQ(logs.count(Level::Error,
                       "the saved office key cannot be read on this PC/user account: enter the office key again"),
            1);
  rig->save_settings();
  EXPECT_EQ(rig.saved().key_sealed, sealed_elsewhere.key_sealed);
}

TEST(EngineStartTest, SavedLayoutOutsideTheLimitsIsReplacedAndOneAtTheLimitsStays) {
  auto cells = [](std::size_t n, Rect screen, Point place) {
    Layout l;
    for (std::size_t i = 0; i < n; ++i) {
      l.cells.push_back(Cell{NodeId{1000 + i}, std::string(128, 'n'), {screen}, {place}});
    }
    return l;
  };
  struct Case {
    Layout layout;
    bool kept;
  };
  const Case cases[] = {
      {cells(65, Rect{0, 0, 1920, 1080}, {0, 0}), false},
      {cells(1, Rect{0, 0, 100'000, 1080}, {0, 0}), false},
      {cells(1, Rect{0, 0, 1920, 1080}, {10'000'000, 0}), false},
      {cells(64, Rect{0, 0, 1920, 1080}, {-10'000'000, 0}), true},
  };
  for (const auto& c : cases) {
    EngineRig rig({.settings = fresh_with([&](Config& s) {
                     s.role = Role::Client;
                     s.layout = c.layout;
                   })});
    if (c.kept) {
      EXPECT_EQ(rig->layout, c.layout);
    } else {
      ASSERT_EQ(rig->layout.cells.size(), 1u);
      EXPECT_EQ(rig->layout.cells[0].node, rig->node_id());
    }
  }
}

TEST(EngineStartTest, OnlyTheMainPcBringsItsOwnCellUpToDate) {
  const Rect old_screen{0, 0, 1280, 720};
  const std::vector<Rect> now_screens{Rect{0, 0, 2560, 1440}};
  for (Role role : {Role::Client, Role::Main}) {
    Config c = Config::fresh();
    c.role = role;
    c.layout = Layout{{Cell{c.node_id, "me", {old_screen}, {Point{0, 0}}}}, c.node_id, 3};
    EngineRig rig({.settings = c, .screens = now_screens});
    const Cell* own = find_cell(rig->layout.cells, rig->node_id());
    ASSERT_NE(own, nullptr);
    EXPECT_EQ(own->screens, role == Role::Main ? now_screens : std::vector<Rect>{old_screen});
  }
}

TEST(EngineStartTest, BannerOfATestInstanceInDryRun) {
  LogCapture logs;
  testing::ScratchDir dir;
  EngineStart start = engine_start_for_instance(2, dir / "config.json", "PC-2", dir / "in", dir / "clip");
  start.dry_run = true;
  start.network = false;
  auto [tx, rx] = unbounded_channel<EngineEvent>();
  auto engine = Engine::create(std::move(start), std::make_unique<FakePlatform>(), tx, std::move(rx));
  ASSERT_TRUE(engine);
  EXPECT_TRUE(banner(logs).ends_with("on TCP 47342, DRY RUN (no input is injected)")) << banner(logs);
  EXPECT_EQ((*engine)->start.discovery_ports, (std::vector<std::uint16_t>{47321, 47331, 47341, 47351}));
}

TEST(EngineStartTest, TheAgentsEngineTellsItsThreadsThatTheServiceRestartsIt) {
  // The update receiver starts no new program in the agent: the agent service does.
  testing::ScratchDir dir;
  for (const bool agent : {false, true}) {
    EngineStart start = engine_start_for_instance(0, dir / "config.json", "PC", dir / "in", dir / "clip");
    start.network = false;
    start.agent_process = agent;
    auto [tx, rx] = unbounded_channel<EngineEvent>();
    auto engine = Engine::create(std::move(start), std::make_unique<FakePlatform>(), tx, std::move(rx));
    ASSERT_TRUE(engine);
    EXPECT_EQ((*engine)->shared->agent_process.load(), agent);
  }
}

// ---- Set-up and the loop ------------------------------------------------------------------

TEST(EngineRunTest, RemoteKeyPairIsKeptWhenReadableAndRemadeOtherwise) {
  FakePlatform sealer;
  auto sealed_of = [&](std::size_t n) {
    Bytes pair(n, 7);
    return hex_string(*sealer.seal_key(pair));
  };
  for (std::size_t n : {63u, 64u, 65u}) {
    Config c = Config::fresh();
    c.remote_key_sealed = sealed_of(n);
    EngineRig rig({.settings = c});
    ASSERT_TRUE(rig->remote_keypair);
    if (n == 64) {
      EXPECT_EQ(rig.saved().remote_key_sealed, c.remote_key_sealed);
      EXPECT_EQ((*rig->remote_keypair)[0], 7);
    } else {
      EXPECT_NE(rig.saved().remote_key_sealed, c.remote_key_sealed) << n;
      EXPECT_TRUE(rig.saved().remote_key_sealed);
    }
    const auto cfg = remote_config_snapshot(rig->shared->remote);
    ASSERT_TRUE(cfg.public_key);
    EXPECT_TRUE(std::equal(cfg.public_key->begin(), cfg.public_key->end(), rig->remote_keypair->begin() + 32));
  }
}

TEST(EngineRunTest, AQueuedQuitEndsTheLoopAndLaterEventsAreNotHandled) {
  LogCapture logs;
  testing::ScratchDir dir;
  EngineStart start;
  start.settings_path = dir / "config.json";
  start.default_name = "PC";
  start.network = false;
  auto [tx, rx] = unbounded_channel<EngineEvent>();
  auto platform = std::make_shared<FakePlatform>();
  auto engine = Engine::create(std::move(start), testing::forward_to(platform), tx, std::move(rx));
  ASSERT_TRUE(engine);
  auto status = (*engine)->status;
  for (int i = 0; i < 1000; ++i) tx.send(EngineEvent::CodeChanged{});
  tx.send(EngineEvent::Command{Command::Quit{}});
  tx.send(EngineEvent::Command{Command::SetName{"after quit"}});
  const auto began = std::chrono::steady_clock::now();
  std::thread t([e = std::move(*engine)]() mutable { e->run(); });
  t.join();
  const auto took = std::chrono::steady_clock::now() - began;
  EXPECT_EQ(logs.count(Level::Info, "engine stopped"), 1);
  EXPECT_TRUE(status->copy().stopping);
  auto saved = config_from_json(*read_file(dir / "config.json"));
  ASSERT_TRUE(saved);
  EXPECT_EQ(saved->name, "");
  // The tick runs at once, then at most once per 50 ms however many events come in between.
  const auto ticks = platform->call_count("keep_alive");
  EXPECT_GE(ticks, 1);
  EXPECT_LE(ticks, 2 + std::chrono::duration_cast<std::chrono::milliseconds>(took).count() / 50);
}

TEST(EngineRunTest, AClosedChannelStopsWithoutALastPublish) {
  LogCapture logs;
  testing::ScratchDir dir;
  EngineStart start;
  start.settings_path = dir / "config.json";
  start.network = false;
  // Shared keeps a sender of the channel the engine reports on; the channel the loop reads
  // here is another one, whose only sender the test drops.
  auto [reports, unused] = unbounded_channel<EngineEvent>();
  auto [tx, rx] = unbounded_channel<EngineEvent>();
  auto engine = Engine::create(std::move(start), std::make_unique<FakePlatform>(), reports, std::move(rx));
  ASSERT_TRUE(engine);
  auto status = (*engine)->status;
  tx.send(EngineEvent::CodeChanged{});
  tx = EventSender();
  std::thread t([e = std::move(*engine)]() mutable { e->run(); });
  t.join();
  EXPECT_EQ(logs.count(Level::Info, "engine stopped"), 1);
  EXPECT_FALSE(status->copy().stopping);
}

// ---- The tick -----------------------------------------------------------------------------

TEST(EngineTickTest, ShelfPasteTypesCtrlVOnlyWhenTheKeyboardIsHere) {
  LogCapture logs;
  EngineRig rig;
  rig->shelf_paste = ShelfPaste{0, 0, rig.clock().now};
  rig.tick(1ms);
  const auto keys = rig.platform().injected();
  ASSERT_EQ(keys.size(), 4u);
  EXPECT_EQ(inject_debug_text(keys[0]), "Key(KeyEvent { scan: 29, vk: 17, extended: false, up: false })");
  EXPECT_EQ(inject_debug_text(keys[3]), "Key(KeyEvent { scan: 29, vk: 17, extended: false, up: true })");
  EXPECT_EQ(logs.count(Level::Info, "clipboard shelf: pasted"), 1);

  rig.platform().clear_records();
  rig->away = true;
  rig->shelf_paste = ShelfPaste{0, 0, rig.clock().now};
  rig.tick(1ms);
  rig.tick(1ms);
  EXPECT_TRUE(rig.platform().injected().empty());
  EXPECT_EQ(logs.count(Level::Info, "clipboard shelf: the keyboard is somewhere else now; Ctrl+V pastes it"), 1);
  EXPECT_FALSE(rig->shelf_paste);
}

TEST(EngineTickTest, WaitsEndJustAfterTheirTime) {
  EngineRig rig;
  rig->shelf_paste = ShelfPaste{1, 9, rig.clock().now};
  rig.tick(60s);
  EXPECT_TRUE(rig->shelf_paste);
  rig.tick(1ns);
  EXPECT_FALSE(rig->shelf_paste);

  rig->pending_catch = PendingCatch{1, 0, 0, rig.clock().now, std::nullopt};
  rig.tick(650ms);
  EXPECT_TRUE(rig->pending_catch);
  rig.tick(1ns);
  EXPECT_FALSE(rig->pending_catch);

  rig->pending_drag_query = PendingDragQuery{NodeId{5}, 0, 0, 1, rig.clock().now};
  rig.tick(1s);
  EXPECT_TRUE(rig->pending_drag_query);
  rig.tick(1ns);
  EXPECT_FALSE(rig->pending_drag_query);
}

TEST(EngineTickTest, ScreensInAnotherOrderAreAChange) {
  LogCapture logs;
  const std::vector<Rect> two{Rect{0, 0, 1920, 1080}, Rect{1920, 0, 1280, 1024}};
  EngineRig rig({.settings = fresh_with([](Config& c) { c.role = Role::Main; }), .screens = two});
  rig.platform().set_screens({two[1], two[0]});
  rig.tick(2s);
  EXPECT_TRUE(logs.contains(Level::Info, "screens changed: 2 monitors"));
  EXPECT_EQ(rig->shared->identity.get().screens, (std::vector<Rect>{two[1], two[0]}));
  const Cell* own = find_cell(rig->layout.cells, rig->node_id());
  ASSERT_NE(own, nullptr);
  EXPECT_EQ(own->screens[0], two[1]);
}

TEST(EngineTickTest, AClientWithoutAControllerPublishesNoPhonesAndSendsNoScreens) {
  EngineRig rig;  // a fresh PC is a client
  auto other = rig.link_up(peer_hello(NodeId{9}, "Nine", Role::Main, {Rect{0, 0, 800, 600}}), false);
  other.drain();
  rig.platform().set_screens({Rect{0, 0, 1024, 768}});
  rig.tick(2s);
  EXPECT_EQ(rig->phones_published, 0);
  EXPECT_TRUE(phone_keysets(*rig->shared).empty());
  EXPECT_TRUE(other.drain().empty());
}

TEST(EngineTickTest, DialsFreshBeaconsOnceAndTheDialListEveryThreeSeconds) {
  EngineRig rig({.settings = settings_with_key(FakePlatform())});
  // Beacons of a PC whose port nobody listens on: each dial fails quietly in the background.
  rig.beacon(NodeId{7}, "Seven", Role::Client, true);
  rig->peers.at(NodeId{7}).beacon_address = SocketAddr(IpAddr::loopback_v4(), 9);
  rig.tick(5900ms);
  EXPECT_TRUE(rig->peers.at(NodeId{7}).dialing);

  rig.beacon(NodeId{8}, "Eight", Role::Client, true);
  rig->peers.at(NodeId{8}).beacon_address = SocketAddr(IpAddr::loopback_v4(), 9);
  rig.tick(6s);
  EXPECT_FALSE(rig->peers.at(NodeId{8}).dialing);

  const SocketAddr linked(IpAddr::loopback_v4(), 47322);  // the rig's links it dialed go there
  const SocketAddr other(IpAddr::loopback_v4(), 9);
  rig.command(Command::Connect{linked});
  rig.command(Command::Connect{other});
  rig.command(Command::Connect{other});
  ASSERT_EQ(rig->dial_list.size(), 2u);
  auto link = rig.link_up(peer_hello(NodeId{11}, "Eleven", Role::Client, {Rect{0, 0, 800, 600}}), false);
  const Instant before = rig.clock().now;
  rig.tick(1ms);
  EXPECT_LE(rig->dial_list[0].next, before);  // linked: not dialed
  EXPECT_EQ(rig->dial_list[1].next, rig.clock().now + 3s);
}

// Which addresses are this PC's own, for the network threads, is the platform's list of its
// cards: read before the network starts, and again every 10 s, as cards and addresses come and
// go.
TEST(EngineTickTest, ThisPcsAddressesComeFromTheCardListAtStartAndEveryTenSeconds) {
  const IpAddr first = IpAddr::v4(192, 0, 2, 7);
  const IpAddr second = IpAddr::v4(192, 0, 2, 8);
  EngineRig rig({.settings = settings_with_key(FakePlatform()), .own_addresses = {first}});
  EXPECT_TRUE(is_address_of_this_pc(*rig->shared, first));
  EXPECT_FALSE(is_address_of_this_pc(*rig->shared, second));
  rig.platform().set_own_addresses({second});
  rig.tick();
  EXPECT_FALSE(is_address_of_this_pc(*rig->shared, first));
  EXPECT_TRUE(is_address_of_this_pc(*rig->shared, second));
  rig.platform().set_own_addresses({first});
  rig.tick(9900ms);
  EXPECT_TRUE(is_address_of_this_pc(*rig->shared, second));
  rig.tick(100ms);
  EXPECT_TRUE(is_address_of_this_pc(*rig->shared, first));
  EXPECT_FALSE(is_address_of_this_pc(*rig->shared, second));
}

// And at once when the system reports that an address of this PC came, changed or went: a
// link or beacon from an address this PC just got is its own from then on, not 10 s later.
TEST(EngineTickTest, ThisPcsAddressesAreReadAgainAtOnceWhenTheSystemReportsAChange) {
  const IpAddr first = IpAddr::v4(192, 0, 2, 7);
  const IpAddr second = IpAddr::v4(192, 0, 2, 8);
  EngineRig rig({.settings = settings_with_key(FakePlatform()), .own_addresses = {first}});
  rig.platform().set_own_addresses({first, second});
  EXPECT_FALSE(is_address_of_this_pc(*rig->shared, second));
  rig.platform_event(PlatformEvent::AddressesChanged{});
  EXPECT_TRUE(is_address_of_this_pc(*rig->shared, first));
  EXPECT_TRUE(is_address_of_this_pc(*rig->shared, second));
  rig.platform().set_own_addresses({second});
  rig.platform_event(PlatformEvent::AddressesChanged{});
  EXPECT_FALSE(is_address_of_this_pc(*rig->shared, first));
}

TEST(EngineTickTest, PingsOnlyFromTheMainPcAndSilentLinksCloseOnce) {
  LogCapture logs;
  EngineRig main({.settings = settings_with_key(FakePlatform())});
  auto link = main.link_up(peer_hello(NodeId{7}, "Seven", Role::Client, {Rect{0, 0, 800, 600}}), false);
  link.drain();
  main.tick(1s);
  auto sent = link.drain();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0], Msg(Msg::Ping{*main.clock().wall_ms}));

  EngineRig client({.settings = settings_with_key(FakePlatform(), testing::kTestOfficeKey, Role::Client)});
  auto from_main = client.controlled_by(NodeId{9});
  client.tick(1s);
  EXPECT_TRUE(from_main.drain().empty());
  client.tick(4s + 1ms);
  client.tick(1ms);
  client.tick(1ms);
  EXPECT_EQ(logs.count(Level::Warn, "no answer from Main for 5 s: closing the link"), 1);
  EXPECT_TRUE(client->closing_links.contains(from_main.link.id));
}

TEST(EngineTickTest, StatusIsPublishedAtMostEvery120Ms) {
  EngineRig rig;
  rig->refresh_shared_state();
  int published = 0;
  for (int i = 0; i < 12; ++i) {
    rig->changed = true;
    const Instant before = rig->last_publish;
    rig.tick(50ms);
    if (rig->last_publish != before) ++published;
  }
  EXPECT_EQ(published, 4);  // every third tick: 150 ms apart
}

// An idle office: beacons and pongs that say again what is known rewrite nothing, while every
// change the window shows is published, also a PC going silent with no event at all.
TEST(EngineTickTest, OnlyWhatChangesTheShownStatusIsPublished) {
  EngineRig rig({.settings = settings_with_key(FakePlatform())});
  auto link = rig.link_up(peer_hello(NodeId{5}, "Five", Role::Client, {Rect{0, 0, 800, 600}}), false);
  rig.beacon(NodeId{1}, "One", Role::Client, true);
  rig.tick(1s);  // settles what came so far
  auto publishes = [&] {
    std::lock_guard lock(rig->status->mu);
    return rig->status->publishes;
  };
  auto shown = [&](NodeId n) {
    const auto st = rig->status->copy();
    auto it = std::find_if(st.pcs.begin(), st.pcs.end(), [&](const PcView& v) { return v.node == n; });
    return it == st.pcs.end() ? std::optional<PcView>{} : std::optional<PcView>{*it};
  };
  // Each step is followed by 0.5 s of ticks; `publish`: whether they rewrote the status.
  struct Step {
    const char* what;
    std::function<void()> act;
    bool publish;
  };
  const Step steps[] = {
      {"the same beacon", [&] { rig.beacon(NodeId{1}, "One", Role::Client, true); }, false},
      {"a first pong", [&] { rig.from_peer(link, Msg::Pong{*rig.clock().wall_ms - 3}); }, true},
      {"the same delay", [&] { rig.from_peer(link, Msg::Pong{*rig.clock().wall_ms - 3}); }, false},
      {"another delay", [&] { rig.from_peer(link, Msg::Pong{*rig.clock().wall_ms - 7}); }, true},
      {"a new name", [&] { rig.beacon(NodeId{1}, "Uno", Role::Client, true); }, true},
      {"the new name again", [&] { rig.beacon(NodeId{1}, "Uno", Role::Client, true); }, false},
      {"new screens", [&] { rig.beacon(NodeId{1}, "Uno", Role::Client, true, 0, {Rect{0, 0, 800, 600}}); }, true},
      {"another protocol", [&] { rig.beacon(NodeId{1}, "Uno", Role::Client, true, 0, {Rect{0, 0, 800, 600}}, 12); },
       true},
      {"nothing", [] {}, false},
  };
  for (const Step& step : steps) {
    const std::uint64_t before = publishes();
    step.act();
    for (int i = 0; i < 10; ++i) rig.tick(50ms);
    EXPECT_EQ(publishes() != before, step.publish) << step.what;
  }
  EXPECT_EQ(shown(NodeId{1})->name, "Uno");
  EXPECT_EQ(shown(NodeId{1})->status, PcStatus::OtherVersion);
  EXPECT_EQ(shown(NodeId{5})->delay_ms, 7u);

  // PC 1 falls silent: 6 s after its last beacon it shows as offline, with no event.
  for (int i = 0; i < 60 && shown(NodeId{1})->status != PcStatus::Offline; ++i) rig.tick(100ms);
  EXPECT_EQ(shown(NodeId{1})->status, PcStatus::Offline);
  const std::uint64_t offline = publishes();
  for (int i = 0; i < 100; ++i) rig.tick(50ms);
  EXPECT_EQ(publishes(), offline);
}

// A new delay alone is written into the published status in place: what the window gets must
// be what a rebuild gives, on the right PC, and a change that comes with it is not lost.
TEST(EngineTickTest, ANewDelayAlonePublishesWhatARebuildWould) {
  EngineRig rig({.settings = settings_with_key(FakePlatform())});
  auto five = rig.link_up(peer_hello(NodeId{5}, "Five", Role::Client, {Rect{0, 0, 800, 600}}), false);
  auto six = rig.link_up(peer_hello(NodeId{6}, "Six", Role::Client, {Rect{0, 0, 800, 600}}), false);
  rig.beacon(NodeId{1}, "One", Role::Client, true);
  rig.tick(1s);
  auto shown = [&](NodeId n) {
    const auto st = rig->status->copy();
    auto it = std::find_if(st.pcs.begin(), st.pcs.end(), [&](const PcView& v) { return v.node == n; });
    return it == st.pcs.end() ? std::optional<PcView>{} : std::optional<PcView>{*it};
  };

  rig.from_peer(six, Msg::Pong{*rig.clock().wall_ms - 4});
  for (int i = 0; i < 10; ++i) rig.tick(50ms);
  const auto in_place = rig->status->copy().pcs;
  rig->refresh_shared_state();
  EXPECT_EQ(in_place, rig->status->copy().pcs);
  EXPECT_EQ(shown(NodeId{6})->delay_ms, 4u);
  EXPECT_EQ(shown(NodeId{5})->delay_ms, std::nullopt);

  rig.from_peer(five, Msg::Pong{*rig.clock().wall_ms - 9});
  rig.beacon(NodeId{1}, "Uno", Role::Client, true);
  for (int i = 0; i < 10; ++i) rig.tick(50ms);
  EXPECT_EQ(shown(NodeId{5})->delay_ms, 9u);
  EXPECT_EQ(shown(NodeId{1})->name, "Uno");
}

TEST(EngineTickTest, TheStatusCountsItsPublishes) {
  EXPECT_EQ(StatusCell{}.publishes, 0u);  // what the engine knows while it is being built
  EngineRig rig;
  {
    std::lock_guard lock(rig->status->mu);
    EXPECT_EQ(rig->status->publishes, 1u);  // the one before the loop waits for its first event
  }
  rig->refresh_shared_state();
  rig->refresh_shared_state();
  std::lock_guard lock(rig->status->mu);
  EXPECT_EQ(rig->status->publishes, 3u);
}

// ---- Saving, identity, beacon targets, keys, wake-up --------------------------------------

TEST(EngineSettingsTest, ManualPeersFollowTheBroadcastAddressesAndBadOnesAreWarnedAbout) {
  LogCapture logs;
  EngineRig rig({.settings = fresh_with([](Config& c) {
                   c.options.manual_peers = {" 192.168.1.20 ", "fe80::1", "pc-7.local", "10.0.0.2:47322"};
                 })});
  rig.platform().set_broadcast_addresses({0xC0A801FFu});
  rig->set_manual_peers();
  EXPECT_EQ(rig->shared->beacon_targets.get(),
            (std::vector<IpAddr>{IpAddr::v4(192, 168, 1, 255), IpAddr::v4(192, 168, 1, 20), *IpAddr::parse("fe80::1")}));
  EXPECT_EQ(logs.count(Level::Warn, "manual PC address pc-7.local is not an IP address"), 1);
  EXPECT_EQ(logs.count(Level::Warn, "manual PC address 10.0.0.2:47322 is not an IP address"), 1);
  rig.tick(10s);  // the tick reads them again every 10 s
  EXPECT_EQ(logs.count(Level::Warn, "manual PC address pc-7.local is not an IP address"), 2);
}

TEST(EngineSettingsTest, AFailedSaveIsLoggedAndTheAgentStillHearsOfIt) {
  LogCapture logs;
  EngineRig rig;
  std::filesystem::create_directories(rig.settings_path().parent_path() / "blocked" / "config.json");
  rig->start.settings_path = rig.settings_path().parent_path() / "blocked" / "config.json";
  rig->changed = false;
  const int before = rig.platform().call_count("settings_saved");
  rig->client = true;
  rig->save_settings();
  EXPECT_TRUE(logs.contains(Level::Error, "cannot save settings: "));
  EXPECT_EQ(rig.platform().call_count("settings_saved"), before + 1);
  EXPECT_TRUE(rig->changed);
}

TEST(EngineSettingsTest, SavedRoleAndLayoutFollowTheEngine) {
  EngineRig rig;
  rig->client = false;
  rig->layout.epoch = 99;
  rig->save_settings();
  EXPECT_EQ(rig.saved().role, Role::Main);
  EXPECT_EQ(rig.saved().layout, rig->layout);
  EXPECT_EQ(rig->shared->layout.get(), rig->layout);
}

TEST(EngineSettingsTest, HeldKeysAreLetGoKeysFirst) {
  LogCapture logs;
  EngineRig rig;
  rig->release_held_keys();
  EXPECT_TRUE(rig.platform().injected().empty());
  EXPECT_FALSE(logs.contains(Level::Info, "key release"));
  rig->pressed_keys = {HeldKey{30, 65, false}, HeldKey{0x1D, 0x11, true}};
  rig->pressed_buttons = {2};
  rig->release_held_keys();
  const auto in = rig.platform().injected();
  ASSERT_EQ(in.size(), 3u);
  EXPECT_TRUE(std::holds_alternative<InjectInput::Key>(in[0]));
  EXPECT_TRUE(std::get<InjectInput::Key>(in[0]).event.up);
  EXPECT_TRUE(std::holds_alternative<InjectInput::Key>(in[1]));
  EXPECT_EQ(in[2], InjectInput(InjectInput::Button{MouseButton::Middle, false}));
  EXPECT_EQ(logs.count(Level::Info, "key release: let go of 3 held key(s)/button(s)"), 1);
  EXPECT_TRUE(rig->pressed_keys.empty());
}

TEST(EngineSettingsTest, PeerScreensNeedALinkAndAreNormalized) {
  EngineRig rig;
  rig.beacon(NodeId{4}, "Four", Role::Client, false);
  EXPECT_FALSE(rig->peer_screens(NodeId{4}));
  auto link = rig.controlled_by(NodeId{5});
  rig->peers.at(NodeId{5}).screens = {Rect{0, 0, 0, 0}, Rect{5, 5, 0, 10}};
  auto s = rig->peer_screens(NodeId{5});
  ASSERT_TRUE(s);
  EXPECT_EQ(s->first, std::vector<Rect>{Rect(0, 0, 1920, 1080)});
  EXPECT_EQ(s->second, Rect(0, 0, 1920, 1080));
}

TEST(EngineSettingsTest, WakeOnLanPacketsHaveTheExactBytes) {
  const MacAddress mac{0x00, 0x11, 0x22, 0x33, 0x44, 0x55};
  const auto p = magic_packet(mac);
  for (int i = 0; i < 6; ++i) EXPECT_EQ(p[i], 0xFF);
  for (int r = 0; r < 16; ++r) {
    for (int i = 0; i < 6; ++i) EXPECT_EQ(p[6 + 6 * r + i], mac[i]);
  }
  EXPECT_EQ(wake_destinations({0xC0A801FFu, 0xC0A801FFu}),
            (std::vector<IpAddr>{IpAddr::v4(192, 168, 1, 255), IpAddr::v4(255, 255, 255, 255)}));

  // Two MACs to one destination on two ports: four datagrams, in order, heard on loopback.
  auto first = Socket::udp_bind(SocketAddr(IpAddr::loopback_v4(), 0));
  auto second = Socket::udp_bind(SocketAddr(IpAddr::loopback_v4(), 0));
  ASSERT_TRUE(first && second);
  (void)first->set_recv_timeout(5000ms);
  (void)second->set_recv_timeout(5000ms);
  const MacAddress mac2{0x02, 0, 0, 0, 0, 9};
  auto sent = send_wake_on_lan_to({mac, mac2}, {IpAddr::loopback_v4()}, first->local_addr()->port(),
                                  second->local_addr()->port());
  ASSERT_TRUE(sent);
  EXPECT_EQ(*sent, 4u);
  for (const MacAddress& m : {mac, mac2}) {
    for (Socket* s : {&*first, &*second}) {
      std::array<std::uint8_t, 200> buf{};
      auto got = s->recv_from(buf);
      ASSERT_TRUE(got);
      ASSERT_EQ(got->first, 102u);
      EXPECT_TRUE(std::equal(buf.begin(), buf.begin() + 102, magic_packet(m).begin()));
    }
  }
  EXPECT_EQ(*send_wake_on_lan_to({}, {IpAddr::loopback_v4()}, 9, 7), 0u);
}

TEST(EngineSettingsTest, WakingAPcWithoutKnownCardIsRefused) {
  LogCapture logs;
  EngineRig rig;
  rig.beacon(NodeId{4}, "Four", Role::Client, true);
  rig.command(Command::Wake{NodeId{4}});
  EXPECT_EQ(logs.count(Level::Warn, "Four cannot be woken: its network card is not known yet (it must be on once)"), 1);
}

// ---- The published status -----------------------------------------------------------------

TEST(EngineStatusTest, EachPcGetsItsStatus) {
  EngineRig rig({.settings = settings_with_key(FakePlatform())});
  auto find = [&](NodeId n) {
    const auto st = rig->status->copy();
    auto it = std::find_if(st.pcs.begin(), st.pcs.end(), [&](const PcView& v) { return v.node == n; });
    return it == st.pcs.end() ? std::optional<PcView>{} : std::optional<PcView>{*it};
  };
  rig.beacon(NodeId{1}, "", Role::Client, true);                                 // online, no name
  rig.beacon(NodeId{2}, "Two", Role::Client, false);                             // another key
  rig.beacon(NodeId{3}, "Three", Role::Client, true, 0, {Rect{0, 0, 9, 9}}, 12);  // other version
  rig.beacon(NodeId{4}, "Four", Role::Client, true);
  rig->peers.at(NodeId{4}).dial_failures = 3;
  rig->peers.at(NodeId{4}).note = "refused";
  auto linked = rig.link_up(peer_hello(NodeId{5}, "Five", Role::Client, {Rect{0, 0, 800, 600}}), false);
  rig->layout.cells.push_back(Cell{NodeId{6}, "Six", {Rect{0, 0, 10, 10}}, {Point{5000, 0}}});
  rig->peers.at(NodeId{1}).name.clear();
  rig->refresh_shared_state();

  const auto st = rig->status->copy();
  EXPECT_EQ(st.pcs[0].status, PcStatus::ThisPc);
  EXPECT_EQ(find(NodeId{1})->name, "0000000000000001");
  EXPECT_EQ(find(NodeId{1})->status, PcStatus::Online);
  EXPECT_EQ(find(NodeId{2})->status, PcStatus::DifferentKey);
  EXPECT_EQ(find(NodeId{3})->status, PcStatus::OtherVersion);
  EXPECT_EQ(find(NodeId{4})->refused, (std::pair<std::uint32_t, std::string>{3, "refused"}));
  EXPECT_EQ(find(NodeId{5})->status, PcStatus::Connected);
  EXPECT_EQ(find(NodeId{6})->status, PcStatus::Offline);
  EXPECT_TRUE(find(NodeId{6})->screens.empty());
  EXPECT_EQ(st.fingerprint, keyset_from_key_text(testing::kTestOfficeKey)->label);

  rig.clock().advance(5900ms);
  rig->refresh_shared_state();
  EXPECT_EQ(find(NodeId{1})->status, PcStatus::Online);
  rig.clock().advance(100ms);
  rig->refresh_shared_state();
  EXPECT_EQ(find(NodeId{1})->status, PcStatus::Offline);
  EXPECT_FALSE(find(NodeId{4})->refused);
  EXPECT_EQ(find(NodeId{5})->status, PcStatus::Connected);

  // Phones see the office through the main PC's snapshot: this PC first, with its own port.
  const auto snap = rig->shared->office_snapshot.get();
  ASSERT_TRUE(snap);
  ASSERT_EQ(snap->pcs.size(), st.pcs.size());
  EXPECT_EQ(snap->pcs[0].node, rig->node_id());
  EXPECT_FALSE(snap->pcs[0].address);
}

TEST(EngineStatusTest, TheMainPcAsAClientSeesIt) {
  EngineRig rig({.settings = settings_with_key(FakePlatform(), testing::kTestOfficeKey, Role::Client),
                 .can_be_main = false});
  rig.beacon(NodeId{20}, "Low", Role::Main, true, 7);
  rig.beacon(NodeId{30}, "High", Role::Main, true, 7);
  rig->refresh_shared_state();
  auto st = rig->status->copy();
  EXPECT_EQ(st.main_pc, "High");
  EXPECT_FALSE(rig->shared->office_snapshot.get());
  EXPECT_EQ(st.pcs[0].why_not_main, "only a Windows PC can be the main PC for now");
  EXPECT_FALSE(st.can_be_main);
  rig.clock().advance(6s);
  rig->refresh_shared_state();
  EXPECT_FALSE(rig->status->copy().main_pc);
}

TEST(EngineStatusTest, TheStatusNamesTheFolderTheSettingsAreReallyIn) {
  // A test instance or --config-dir keeps its settings elsewhere than the usual folder; the
  // window shows this folder.
  EngineRig rig;
  rig->refresh_shared_state();
  EXPECT_EQ(rig->status->copy().settings_dir, rig.settings_path().parent_path());
  EXPECT_FALSE(rig.settings_path().parent_path().empty());
}

TEST(EngineStatusTest, DefaultStatusIsAClientOnThePortOfInstanceZero) {
  const EngineStatus st = status_default();
  EXPECT_TRUE(st.client);
  EXPECT_TRUE(st.can_be_main);
  EXPECT_EQ(st.tcp_port, 47322);
  EXPECT_FALSE(st.office_key);
  EXPECT_EQ(st.options, Options{});
  EXPECT_TRUE(std::holds_alternative<JoinState::Idle>(st.join));
}

}  // namespace
}  // namespace tndl

namespace tndl {
namespace {

TEST(EngineHelpersTest, VersionPartsAndRestartArguments) {
  const std::pair<std::string, std::vector<std::uint64_t>> versions[] = {
      {"0.10.x", {0, 10, 0}},
      {"0.9.4", {0, 9, 4}},
      {"+1..3", {1, 0, 3}},
      {"99999999999999999999.1", {0, 1}},
      {"18446744073709551615", {18446744073709551615ull}},
      {"", {0}},
  };
  for (const auto& [text, parts] : versions) EXPECT_EQ(version_parts(text), parts) << text;
  EXPECT_EQ(restart_arguments({"tandrel.exe", "--minimized", "--after-update", "--instance", "1"}),
            (std::vector<std::string>{"--minimized", "--instance", "1"}));
  EXPECT_EQ(restart_arguments({"tandrel.exe", "--join", "ABCD-EFGH-JKMN-PQRS", "--dry-run", "--join"}),
            std::vector<std::string>{"--dry-run"});
}

TEST(EngineHelpersTest, NamesAndLastComponentsOfPaths) {
  EXPECT_EQ(file_names_of({"/a/b.txt", "/", "c", "/d/"}), (std::vector<std::string>{"b.txt", "c"}));
  const std::pair<std::filesystem::path, std::optional<std::string>> cases[] = {
      {"", std::nullopt}, {"/", "\\"}, {"/a/b", "b"}, {"a/b/", "b"}, {"a/..", ".."}, {".", "."}, {"a/.", "a"},
  };
  for (const auto& [path, last] : cases) EXPECT_EQ(last_component_text(path), last) << path;
  const std::vector<PhoneEntry> list{{1, "a", "k"}, {2, "b", "k"}, {1, "c", "k"}};
  EXPECT_EQ(phones_without(list, 1), (std::vector<PhoneEntry>{{2, "b", "k"}}));
}

}  // namespace
}  // namespace tndl

namespace tndl {
namespace {

TEST(EngineSettingsTest, ADamagedFileThatCouldNotBeSetAsideIsNotWrittenOverUntilItCanBe) {
  testing::ScratchDir dir;
  const auto path = dir / "config.json";
  const std::string damaged = "{\"node_id\": 77, \"name\": \"broken";
  ASSERT_TRUE(write_file(path, damaged));
  std::filesystem::create_directories(dir / "config.json.bad");  // the move aside fails

  auto start_once = [&] {
    EngineStart start;
    start.settings_path = path;
    start.network = false;
    auto [tx, rx] = unbounded_channel<EngineEvent>();
    auto engine = Engine::create(std::move(start), std::make_unique<FakePlatform>(), tx, std::move(rx));
    EXPECT_TRUE(engine);
    return std::move(*engine);
  };
  auto first = start_once();
  first->set_up();
  first->save_settings();
  EXPECT_EQ(*read_file(path), damaged);
  const NodeId id = first->node_id();
  EXPECT_EQ(start_once()->node_id(), id);  // every start in that state keeps the same id

  std::filesystem::remove(dir / "config.json.bad");
  first->config.name = "saved";
  first->save_settings();
  EXPECT_EQ(*read_file(dir / "config.json.bad"), damaged);
  auto saved = config_from_json(*read_file(path));
  ASSERT_TRUE(saved);
  EXPECT_EQ(saved->name, "saved");
  EXPECT_EQ(saved->node_id, id);
}

// The write buffers a big file's receive keeps for the next go as the engine ticks, once no
// receive used them for a while by the engine's clock: a program that received a big file once
// does not hold that memory for long after.
TEST(EngineTickTest, LetsTheBigFileWriteBuffersGoOnceNoReceiveUsedThemForAWhile) {
  EngineRig rig;
  testing::ScratchDir dir;
  const Msg::TransferStart start{4, TransferKind::Sent, {{"big.bin", 9 * kBlockSize, false}}, 9 * kBlockSize};
  std::vector<Msg> msgs;
  for (int i = 0; i < 9; ++i) msgs.push_back(Msg::FileChunk{0, Bytes(kBlockSize, 'w'), false});
  msgs.push_back(Msg::FileEnd{0});
  msgs.push_back(Msg::TransferEnd{});
  auto paths = check_transfer_header(start, kNoSizeLimit);
  ASSERT_TRUE(paths.has_value());
  auto [tx, rx] = unbounded_channel<EngineEvent>();
  auto record = new_transfer_status(tx, 1, "Desk", 0, "big.bin");
  testing::RoomLink link(msgs);
  auto received = receive_files(link, start, *paths, dir.path(), record);
  ASSERT_TRUE(received.has_value()) << received.error().text();
  const std::size_t kept = transfer_detail::kept_write_buffers();
  ASSERT_GE(kept, 1u);

  // The rig's clock started before the receive: short of the while, nothing goes.
  rig.tick(kKeepWriteBuffers - 1s);
  EXPECT_EQ(transfer_detail::kept_write_buffers(), kept);
  rig.tick(kKeepWriteBuffers);
  EXPECT_EQ(transfer_detail::kept_write_buffers(), 0u);
}

}  // namespace
}  // namespace tndl

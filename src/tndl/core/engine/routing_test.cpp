// Routing of local input, edge crossing and the cursor hand-over on the main PC, input played
// into a controlled PC, and phone input, driven on the test's thread.

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>

#include "tndl/core/testing/engine_rig.hpp"
#include "tndl/proto/testing/log_capture.hpp"

namespace tndl {
namespace {

using namespace std::chrono_literals;
using testing::EngineRig;
using testing::FakeLink;
using testing::FakePlatform;
using testing::LogCapture;
using testing::peer_hello;
using testing::settings_with_key;

constexpr NodeId kB{0xB};
constexpr NodeId kC{0xC};
constexpr Rect kMine{0, 0, 1920, 1080};
constexpr Rect kTheirs{0, 0, 1280, 1024};

PlatformEvent edge_hit(std::int32_t x, std::int32_t y, std::uint8_t edge) { return PlatformEvent::EdgeHit{x, y, edge}; }
PlatformEvent delta(std::int32_t dx, std::int32_t dy) { return PlatformEvent::MouseDelta{dx, dy}; }

// The main PC with one screen at the desk origin and B linked, its screen placed `b_at` on the
// desk (to the right with a 10 px gap by default).
struct Office {
  EngineRig rig{{.settings = settings_with_key(FakePlatform())}};
  FakeLink b;

  explicit Office(Point b_at = {1930, 0}) : b(rig.link_up(peer_hello(kB, "B", Role::Client, {kTheirs}), false)) {
    rig->layout.cells = {Cell{rig->node_id(), "This PC", {kMine}, {Point{0, 0}}}, Cell{kB, "B", {kTheirs}, {b_at}}};
    rig->update_edge_mask();
    b.drain();
    rig.platform().clear_records();
  }

  // Moves the cursor onto B by a push against this PC's right edge.
  void cross_to_b(std::int32_t y = 500) {
    rig.platform_event(edge_hit(1919, y, 1));
    ASSERT_TRUE(rig->away);
  }
};

TEST(EngineCrossingTest, APushAgainstTheRightEdgeHandsTheCursorOver) {
  LogCapture logs;
  Office o;
  o.rig.platform_event(edge_hit(1919, 500, 1));
  EXPECT_TRUE(o.rig->away);
  EXPECT_EQ(o.rig->cursor_owner, kB);
  EXPECT_EQ(o.rig->cursor_pos, (Point{2, 500}));
  EXPECT_EQ(o.b.drain(), (std::vector<Msg>{Msg::Enter{2, 500}}));
  EXPECT_TRUE(o.rig.platform().captured());
  EXPECT_EQ(logs.count(Level::Info, "cursor -> B"), 1);
}

TEST(EngineCrossingTest, UpToEightPixelsOfOverlapAreTolerated) {
  for (auto [x, crosses] : {std::pair{1912, true}, std::pair{1911, false}}) {
    Office o({x, 0});
    o.rig.platform_event(edge_hit(1919, 500, 1));
    EXPECT_EQ(o.rig->away, crosses) << x;
  }
}

TEST(EngineCrossingTest, MotionButtonsWheelAndKeysGoToThePcThatHasTheCursor) {
  Office o;
  o.cross_to_b();
  o.b.drain();
  o.rig.platform_event(delta(10, -5));
  o.rig.platform_event(PlatformEvent::Button{true, MouseButton::Right});
  o.rig.platform_event(PlatformEvent::Wheel{-120, false});
  o.rig.platform_event(PlatformEvent::Key{KeyEvent{30, 65, false, false}});
  o.rig.platform_event(PlatformEvent::Button{false, MouseButton::Right});
  EXPECT_EQ(o.b.drain(), (std::vector<Msg>{Msg::MouseMove{12, 495}, Msg::MouseButton{MouseButton::Right, true},
                                           Msg::Wheel{-120, false}, Msg::Key{KeyEvent{30, 65, false, false}},
                                           Msg::MouseButton{MouseButton::Right, false}}));
  EXPECT_EQ(o.rig->held_buttons, 0);
  // At home, buttons, wheel and keys are not routed at all.
  o.rig.command(Command::CursorTo{o.rig->node_id()});
  o.b.drain();
  o.rig.platform_event(PlatformEvent::Key{KeyEvent{30, 65, false, false}});
  EXPECT_TRUE(o.b.drain().empty());
}

// What a sender's thread may have the engine handle in its turn: input that needs nothing but
// the engine's state and a message. A move that reaches an edge, and everything else, is
// refused with nothing done, for the engine's thread.
TEST(EngineCrossingTest, OnlyInputThatNeedsNothingButAMessageIsTakenOnTheSendersThread) {
  Office o;
  const auto take = [&](PlatformEvent e) {
    EngineEvent event = EngineEvent::Platform{std::move(e)};
    return o.rig->take_now(event);
  };
  EXPECT_TRUE(take(delta(5, 0)));  // at home a move means nothing
  EXPECT_FALSE(take(edge_hit(1919, 500, 1)));
  EXPECT_FALSE(o.rig->away);

  o.cross_to_b();
  o.b.drain();
  o.rig.platform().clear_records();
  EXPECT_TRUE(take(delta(10, -5)));
  EXPECT_TRUE(take(PlatformEvent::Button{true, MouseButton::Right}));
  EXPECT_TRUE(take(PlatformEvent::Wheel{-120, false}));
  EXPECT_TRUE(take(PlatformEvent::Key{KeyEvent{30, 65, false, false}}));
  EXPECT_EQ(o.b.drain(), (std::vector<Msg>{Msg::MouseMove{12, 495}, Msg::MouseButton{MouseButton::Right, true},
                                           Msg::Wheel{-120, false}, Msg::Key{KeyEvent{30, 65, false, false}}}));
  EXPECT_EQ(o.rig->held_buttons, 1);

  // Across B's left edge the cursor would come home: refused, nothing done.
  EXPECT_FALSE(take(delta(-100, 0)));
  EXPECT_FALSE(take(PlatformEvent::Hotkey{0, 0}));
  EXPECT_TRUE(o.rig->away);
  EXPECT_EQ(o.rig->cursor_pos, (Point{12, 495}));
  EXPECT_TRUE(o.b.drain().empty());
  EXPECT_TRUE(o.rig.platform().calls().empty());
}

TEST(EngineCrossingTest, HeldButtonCountSaturates) {
  Office o;
  o.cross_to_b();
  for (int i = 0; i < 300; ++i) o.rig.platform_event(PlatformEvent::Button{true, MouseButton::Left});
  EXPECT_EQ(o.rig->held_buttons, 255);
  for (int i = 0; i < 300; ++i) o.rig.platform_event(PlatformEvent::Button{false, MouseButton::Left});
  EXPECT_EQ(o.rig->held_buttons, 0);
}

TEST(EngineCrossingTest, PushingBackWithin300MsIsRefusedUnlessTheCursorMovedFar) {
  Office o;
  o.cross_to_b();
  o.b.drain();
  o.rig.clock().advance(100ms);
  o.rig.platform_event(delta(-20, 0));
  EXPECT_TRUE(o.rig->away);
  EXPECT_EQ(o.b.drain(), (std::vector<Msg>{Msg::MouseMove{0, 500}}));

  o.rig.clock().advance(200ms);
  o.rig.platform_event(delta(-20, 0));
  EXPECT_FALSE(o.rig->away);
  EXPECT_EQ(o.b.drain(), (std::vector<Msg>{Msg::Leave{}}));
  EXPECT_EQ(o.rig.platform().actions().back(), "end_capture 1917 500");

  // Once the cursor went 120 px from where it entered, it may go back at once.
  Office far;
  far.cross_to_b();
  far.rig.platform_event(delta(120, 0));
  far.rig.platform_event(delta(-200, 0));
  EXPECT_FALSE(far.rig->away);
}

TEST(EngineCrossingTest, CornersButtonsAndTheLockKeepTheCursorOnItsPc) {
  {
    Office o;
    o.cross_to_b(5);  // 5 px from the top of this PC's edge: B's entry point is 5 px from its corner too
    o.b.drain();
    o.rig.clock().advance(1s);
    o.rig.platform_event(delta(-50, 0));  // 5 px from the corner of B's left edge
    EXPECT_TRUE(o.rig->away);
  }
  {
    Office o;
    o.cross_to_b();
    o.rig.clock().advance(1s);
    o.rig.platform_event(PlatformEvent::Button{true, MouseButton::Left});
    o.b.drain();
    o.rig.platform_event(delta(-50, 0));
    o.rig.platform_event(delta(-50, 0));
    EXPECT_TRUE(o.rig->away);
    EXPECT_EQ(o.b.drain(), (std::vector<Msg>{Msg::DragQuery{}, Msg::MouseMove{0, 500}}));
    o.rig.clock().advance(1s + 1ns);
    o.rig.tick(1ns);  // the unanswered query is forgotten
    o.b.drain();
    o.rig.platform_event(delta(-50, 0));
    EXPECT_EQ(o.b.drain(), (std::vector<Msg>{Msg::DragQuery{}}));
  }
  {
    LogCapture logs;
    Office o;
    o.rig.platform_event(PlatformEvent::Hotkey{3, 0});
    EXPECT_EQ(logs.count(Level::Info, "cursor LOCKED on This PC"), 1);
    EXPECT_TRUE(o.rig.platform().edge_options().back().locked);
    o.rig.platform_event(edge_hit(1919, 500, 1));
    EXPECT_FALSE(o.rig->away);
    o.rig.platform_event(PlatformEvent::Hotkey{3, 0});
    EXPECT_EQ(logs.count(Level::Info, "cursor unlocked on This PC"), 1);
  }
}

TEST(EngineCrossingTest, SwitchDelayNeedsAPushThatGoesOnAgainstOneEdge) {
  Office o;
  // C to the left, so that pushes against the left edge count too.
  auto c = o.rig.link_up(peer_hello(kC, "C", Role::Client, {kTheirs}), false);
  o.rig->layout.cells.push_back(Cell{kC, "C", {kTheirs}, {Point{-1290, 0}}});
  o.rig->config.options.switch_delay_ms = 300;
  auto hit = [&](std::chrono::milliseconds after, std::uint8_t edge = 1) {
    o.rig.clock().advance(after);
    o.rig.platform_event(edge_hit(edge == 1 ? 1919 : 0, 500, edge));
    return o.rig->away;
  };
  EXPECT_FALSE(hit(0ms));
  EXPECT_FALSE(hit(100ms));
  EXPECT_FALSE(hit(100ms));
  EXPECT_FALSE(hit(250ms));  // a pause of 250 ms starts over
  EXPECT_FALSE(hit(100ms));
  EXPECT_FALSE(hit(100ms, 0));  // the other edge starts over
  EXPECT_FALSE(hit(100ms));
  EXPECT_FALSE(hit(100ms));
  EXPECT_FALSE(hit(100ms));
  EXPECT_TRUE(hit(100ms));  // 300 ms since this push began
}

TEST(EngineCrossingTest, EntryPointsOnNarrowScreensAndClampedSpans) {
  // A neighbour 1 px wide is entered at its only column, one 2 px wide at its second.
  for (auto [width, x] : {std::pair{1, 0}, std::pair{2, 1}}) {
    Office o;
    o.rig->peers.at(kB).screens = {Rect{0, 0, width, 1080}};
    o.rig->layout.cells[1] = Cell{kB, "B", {Rect{0, 0, width, 1080}}, {Point{1920, 0}}};
    o.rig.platform_event(edge_hit(1919, 500, 1));
    EXPECT_EQ(o.rig->cursor_pos, (Point{x, 500})) << width;
  }
  // A neighbour whose span ends above the push point: clamped 60 px inside it.
  Office o({1920, 0});
  o.rig->peers.at(kB).screens = {Rect{0, 0, 1280, 400}};
  o.rig->layout.cells[1] = Cell{kB, "B", {Rect{0, 0, 1280, 400}}, {Point{1920, 0}}};
  o.rig.platform_event(edge_hit(1919, 500, 1));
  EXPECT_EQ(o.rig->cursor_pos, (Point{2, 339}));
}

TEST(EngineCrossingTest, HotkeysOnTheMainPc) {
  LogCapture logs;
  Office o;
  o.rig.platform_event(PlatformEvent::Hotkey{1, 3});
  EXPECT_FALSE(o.rig->away);
  o.rig.platform_event(PlatformEvent::Hotkey{1, 2});
  EXPECT_TRUE(o.rig->away);
  EXPECT_EQ(o.rig->cursor_pos, (Point{640, 512}));
  o.rig.platform_event(PlatformEvent::Hotkey{0, 0});
  EXPECT_FALSE(o.rig->away);
  EXPECT_EQ(o.rig.platform().actions().back(), "end_capture 960 540");
  EXPECT_EQ(logs.count(Level::Info, "cursor back on this PC"), 1);

  o.rig.platform_event(PlatformEvent::Hotkey{1, 2});
  o.rig.platform_event(PlatformEvent::Released{});
  EXPECT_FALSE(o.rig->away);
  EXPECT_EQ(logs.count(Level::Warn, "the input hook took the cursor back by itself (the engine was too slow)"), 1);
  o.rig.platform_event(PlatformEvent::Hotkey{1, 2});
  o.rig.platform_event(PlatformEvent::SessionLocked{});
  EXPECT_FALSE(o.rig->away);
  EXPECT_EQ(logs.count(Level::Info, "this PC was locked: the cursor is back on it"), 1);
  // A late Released after the cursor is home changes nothing.
  o.rig.platform().clear_records();
  o.rig.platform_event(PlatformEvent::Released{});
  EXPECT_TRUE(o.rig.platform().actions().empty());
}

TEST(EngineCrossingTest, AClientIgnoresEdgesAndHotkeys) {
  EngineRig rig({.settings = settings_with_key(FakePlatform(), testing::kTestOfficeKey, Role::Client)});
  auto main = rig.controlled_by(kB);
  rig.platform_event(PlatformEvent::Hotkey{1, 1});
  rig.platform_event(PlatformEvent::Hotkey{3, 0});
  rig.platform_event(edge_hit(0, 500, 0));
  EXPECT_FALSE(rig->away);
  EXPECT_FALSE(rig->cursor_locked);
  const auto o = rig.platform().edge_options().back();
  EXPECT_EQ(o.edges, 0);
  EXPECT_FALSE(o.hotkeys);
}

TEST(EngineCrossingTest, EdgeMaskFollowsLinkedNeighboursAndIsGivenOnlyWhenItChanges) {
  Office o;
  EXPECT_EQ(o.rig->last_edge_options->edges, 2);
  EXPECT_TRUE(o.rig->last_edge_options->hotkeys);
  EXPECT_EQ(o.rig->last_edge_options->corner_px, 10u);
  o.rig->update_edge_mask();
  o.rig->update_edge_mask();
  EXPECT_EQ(o.rig.platform().call_count("set_edge_options"), 0);
  o.rig.event(EngineEvent::LinkClosed{"gone", kB, o.b.link.id});
  EXPECT_EQ(o.rig.platform().edge_options().back().edges, 0);
}

TEST(EngineCrossingTest, ALostLinkBringsTheCursorHome) {
  LogCapture logs;
  Office o;
  o.cross_to_b();
  o.rig.event(EngineEvent::LinkClosed{"connection reset", kB, o.b.link.id});
  EXPECT_FALSE(o.rig->away);
  EXPECT_EQ(logs.count(Level::Warn, "B disconnected while it had the cursor: back to this PC"), 1);
  const auto acts = o.rig.platform().actions();
  EXPECT_NE(std::find(acts.begin(), acts.end(), "end_capture 960 540"), acts.end());
}

// ---- A controlled PC ----------------------------------------------------------------------

TEST(EngineControlTest, OnlyTheControllerDrivesThisPc) {
  LogCapture logs;
  EngineRig rig({.settings = settings_with_key(FakePlatform(), testing::kTestOfficeKey, Role::Client)});
  auto main = rig.controlled_by(kB, "Main");
  auto other = rig.link_up(peer_hello(kC, "Other", Role::Main, {kTheirs}, 1), true);  // an older main PC
  EXPECT_EQ(other.drain(), (std::vector<Msg>{Msg::Bye{"a newer main PC controls this PC"}}));
  rig.platform().clear_records();

  rig.from_peer(main, Msg::Enter{100, 200});
  rig.from_peer(main, Msg::MouseMove{101, 201});
  rig.from_peer(main, Msg::MouseButton{MouseButton::Left, true});
  rig.from_peer(main, Msg::Key{KeyEvent{30, 65, false, false}});
  rig.from_peer(main, Msg::Key{KeyEvent{48, 66, false, true}});  // never pressed here: still let go
  rig.from_peer(main, Msg::TypeText{"hé"});
  EXPECT_EQ(rig.platform().actions(),
            (std::vector<std::string>{
                "inject MoveAbs { x: 100, y: 200 }", "show_cursor", "inject MoveAbs { x: 101, y: 201 }",
                "inject Button { button: Left, down: true }",
                "inject Key(KeyEvent { scan: 30, vk: 65, extended: false, up: false })",
                "inject Key(KeyEvent { scan: 48, vk: 66, extended: false, up: true })", "inject Text(\"hé\")"}));
  EXPECT_EQ(logs.count(Level::Info, "Enter at (100, 200): this PC has the cursor"), 1);

  rig.platform().clear_records();
  rig.from_peer(main, Msg::Leave{});
  EXPECT_EQ(rig.platform().actions(),
            (std::vector<std::string>{"inject Key(KeyEvent { scan: 30, vk: 65, extended: false, up: true })",
                                      "inject Button { button: Left, down: false }", "hide_cursor"}));
  EXPECT_EQ(logs.count(Level::Info, "key release: let go of 2 held key(s)/button(s)"), 1);

  // A held key is let go when the controller's link drops.
  rig.from_peer(main, Msg::Key{KeyEvent{30, 65, false, false}});
  rig.platform().clear_records();
  rig.event(EngineEvent::LinkClosed{"connection reset", kB, main.link.id});
  EXPECT_EQ(rig.platform().actions(),
            (std::vector<std::string>{"inject Key(KeyEvent { scan: 30, vk: 65, extended: false, up: true })",
                                      "show_cursor"}));
  EXPECT_FALSE(rig->controller);
}

// A link's reader may have the controller's input played in the engine's turn; it is played
// and kept track of as from the engine's thread. What else comes is left to that thread.
TEST(EngineControlTest, InputTakenOnTheReadersThreadIsPlayedAndKeptTrackOf) {
  EngineRig rig({.settings = settings_with_key(FakePlatform(), testing::kTestOfficeKey, Role::Client)});
  auto main = rig.controlled_by(kB, "Main");
  rig.from_peer(main, Msg::Enter{100, 200});
  rig.platform().clear_records();
  const auto take = [&](Msg msg) {
    EngineEvent event = EngineEvent::PeerMessage{std::move(msg), kB, main.link.id};
    return rig->take_now(event);
  };
  EXPECT_TRUE(take(Msg::MouseMove{101, 201}));
  EXPECT_TRUE(take(Msg::Key{KeyEvent{30, 65, false, false}}));
  EXPECT_FALSE(take(Msg::Leave{}));
  EXPECT_FALSE(take(Msg::Ping{1}));
  EXPECT_EQ(rig.platform().actions(),
            (std::vector<std::string>{"inject MoveAbs { x: 101, y: 201 }",
                                      "inject Key(KeyEvent { scan: 30, vk: 65, extended: false, up: false })"}));
  // The key pressed in the turn is let go when the cursor leaves.
  rig.platform().clear_records();
  rig.from_peer(main, Msg::Leave{});
  EXPECT_EQ(rig.platform().actions(),
            (std::vector<std::string>{"inject Key(KeyEvent { scan: 30, vk: 65, extended: false, up: true })",
                                      "hide_cursor"}));
}

TEST(EngineControlTest, MessagesFromOthersAndOldLinksAreRefused) {
  LogCapture logs;
  Office o;
  o.rig.from_peer(o.b, Msg::Enter{1, 1});
  EXPECT_TRUE(o.rig.platform().injected().empty());
  EXPECT_EQ(logs.count(Level::Debug, "ignored Enter from B: not the controlling PC"), 1);

  // A Ping on a link that was replaced gets no Pong.
  auto newer = o.rig.link_up(peer_hello(kB, "B", Role::Client, {kTheirs}), false);
  newer.drain();
  o.rig.from_peer(o.b, Msg::Ping{5});
  EXPECT_TRUE(o.b.drain().empty());
  EXPECT_TRUE(newer.drain().empty());
  o.rig.from_peer(newer, Msg::Ping{5});
  EXPECT_EQ(newer.drain(), (std::vector<Msg>{Msg::Pong{5}}));

  // A Pong from the future is a round trip of 0.
  o.rig.from_peer(newer, Msg::Pong{*o.rig.clock().wall_ms + 1000});
  EXPECT_EQ(o.rig->peers.at(kB).round_trip_ms, 0u);
  o.rig.from_peer(newer, Msg::Pong{*o.rig.clock().wall_ms - 7});
  EXPECT_EQ(o.rig->peers.at(kB).round_trip_ms, 7u);
}

TEST(EngineControlTest, ScreensOfAPeerAreUsedOnlyWithinTheLimits) {
  Office o;
  const std::vector<Rect> seventeen(17, Rect{0, 0, 100, 100});
  o.rig.from_peer(o.b, Msg::ScreensChanged{seventeen});
  EXPECT_TRUE(o.rig->peers.at(kB).screens.empty());
  o.rig.from_peer(o.b, Msg::ScreensChanged{{Rect{0, 0, 100'000, 100}}});
  EXPECT_TRUE(o.rig->peers.at(kB).screens.empty());
  o.rig.from_peer(o.b, Msg::ScreensChanged{{Rect{0, 0, 1600, 900}}});
  EXPECT_EQ(o.rig->peers.at(kB).screens, (std::vector<Rect>{Rect{0, 0, 1600, 900}}));
  EXPECT_EQ(find_cell(o.rig->layout.cells, kB)->screens, (std::vector<Rect>{Rect{0, 0, 1600, 900}}));
  EXPECT_EQ(o.b.drain().back(), Msg(Msg::Layout{o.rig->layout}));
}

TEST(EngineControlTest, TheControllersDeskPhonesAndPowerAreTaken) {
  LogCapture logs;
  EngineRig rig({.settings = settings_with_key(FakePlatform(), testing::kTestOfficeKey, Role::Client)});
  auto main = rig.controlled_by(kB, "Main");
  Layout theirs{{Cell{kB, "Main", {kMine}, {Point{0, 0}}}}, kB, 9};
  rig.from_peer(main, Msg::Layout{theirs});
  EXPECT_EQ(rig->layout, theirs);
  EXPECT_EQ(rig.saved().layout, theirs);
  Layout not_its_own{{Cell{kC, "C", {kMine}, {Point{0, 0}}}}, kC, 10};
  rig.from_peer(main, Msg::Layout{not_its_own});
  EXPECT_EQ(rig->layout, theirs);
  EXPECT_EQ(logs.count(Level::Warn, "a layout from Main was refused (not its own desk)"), 1);

  const std::vector<PhoneEntry> list{{7, "Pixel", "ABCD-EFGH-JKMN-PQR0"}};
  rig.from_peer(main, Msg::Phones{list});
  rig.from_peer(main, Msg::Phones{list});
  EXPECT_EQ(logs.count(Level::Info, "the main PC allows 1 phone(s) with their own key"), 1);
  EXPECT_EQ(rig->phones, list);
  EXPECT_EQ(rig.saved().phones.size(), 1u);
  EXPECT_EQ(phone_keysets(*rig->shared).size(), 1u);  // controlled: the phones are served here

  rig.from_peer(main, Msg::Power{PowerAction::Sleep});
  EXPECT_EQ(rig.platform().power_actions(), std::vector<PowerAction>{PowerAction::Sleep});
  EXPECT_EQ(logs.count(Level::Info, "Main asks this PC to sleep"), 1);
}

// ---- Phones on the main PC ----------------------------------------------------------------

TEST(EnginePhoneInputTest, PhoneInputIsPlayedHereOrWhereTheCursorIs) {
  Office o;
  o.rig.event(EngineEvent::RemoteInput{RemoteInput::Text{"hi"}});
  EXPECT_EQ(o.rig.platform().actions(), (std::vector<std::string>{"inject Text(\"hi\")"}));
  // The phone's link ends while the cursor is on B: what it held is let go there.
  o.cross_to_b();
  o.b.drain();
  o.rig.event(EngineEvent::RemoteInput{RemoteInput::Button{MouseButton::Left, true}});
  o.rig.event(EngineEvent::RemoteInput{RemoteInput::Key{KeyEvent{30, 65, false, false}}});
  o.rig.event(EngineEvent::RemoteInput{RemoteInput::Text{"there"}});
  o.rig.event(EngineEvent::RemoteInput{RemoteInput::ReleaseAll{}});
  EXPECT_EQ(o.b.drain(), (std::vector<Msg>{Msg::MouseButton{MouseButton::Left, true},
                                           Msg::Key{KeyEvent{30, 65, false, false}}, Msg::TypeText{"there"},
                                           Msg::MouseButton{MouseButton::Left, false},
                                           Msg::Key{KeyEvent{30, 65, false, true}}}));
  EXPECT_TRUE(o.rig->remote_keys.empty());
}

// Every path on which a phone's presses played on this PC could be left behind lets them go.
TEST(EnginePhoneInputTest, NothingAPhonePressedHereStaysDown) {
  const std::vector<std::string> released{"inject Button { button: Left, down: false }",
                                          "inject Key(KeyEvent { scan: 42, vk: 16, extended: false, up: true })"};
  const std::vector<std::pair<const char*, std::function<void(Office&)>>> paths{
      {"a phone move takes the cursor to B",
       [](Office& o) {
         o.rig.platform().set_cursor(Point{1910, 500});
         o.rig.event(EngineEvent::RemoteInput{RemoteInput::Move{30, 0}});
         ASSERT_TRUE(o.rig->away);
         // B gets the cursor, not the releases of presses it never saw.
         EXPECT_EQ(o.b.drain(), (std::vector<Msg>{Msg::Enter{2, 500}}));
       }},
      {"the mouse takes the cursor to B", [](Office& o) { o.cross_to_b(); }},
      {"Quit", [](Office& o) { o.rig.command(Command::Quit{}); }},
      {"another PC becomes the main PC", [](Office& o) { o.rig->another_pc_is_main(); }},
      {"the phone's link ends after this PC became a client",
       [](Office& o) {
         o.rig->client = true;
         o.rig.event(EngineEvent::RemoteInput{RemoteInput::ReleaseAll{}});
       }},
  };
  for (const auto& [path, take] : paths) {
    SCOPED_TRACE(path);
    Office o;
    o.rig.event(EngineEvent::RemoteInput{RemoteInput::Button{MouseButton::Left, true}});
    o.rig.event(EngineEvent::RemoteInput{RemoteInput::Key{KeyEvent{42, 16, false, false}}});
    o.rig.platform().clear_records();
    take(o);
    std::vector<std::string> injected;
    for (const auto& a : o.rig.platform().actions()) {
      if (a.starts_with("inject")) injected.push_back(a);
    }
    EXPECT_EQ(injected, released);
    EXPECT_TRUE(o.rig->remote_keys.empty());
    EXPECT_TRUE(o.rig->remote_buttons.empty());
  }
}

TEST(EnginePhoneInputTest, APhoneDragsTheCursorOverTheEdge) {
  Office o;
  o.rig.platform().set_cursor(Point{1900, 500});
  o.rig.event(EngineEvent::RemoteInput{RemoteInput::Move{10, 0}});
  EXPECT_EQ(o.rig.platform().actions().back(), "set_cursor_pos 1910 500");
  o.rig.platform().set_cursor(Point{1910, 500});
  o.rig.event(EngineEvent::RemoteInput{RemoteInput::Move{30, 0}});
  EXPECT_TRUE(o.rig->away);
  EXPECT_EQ(o.rig->cursor_owner, kB);
  o.b.drain();
  o.rig.event(EngineEvent::RemoteInput{RemoteInput::Move{5, 5}});
  EXPECT_EQ(o.b.drain(), (std::vector<Msg>{Msg::MouseMove{7, 505}}));
}

TEST(EnginePhoneInputTest, OfficeCommandsAreLoggedAndCarriedOutOnTheMainPcOnly) {
  LogCapture logs;
  Office o;
  o.rig.event(EngineEvent::OfficeCommand{"phone \"Pixel\"", tndl::OfficeCommand::CursorTo{kB, 0}});
  EXPECT_EQ(logs.count(Level::Info, "phone \"Pixel\": CursorTo { node: NodeId(11), screen: 0 }"), 1);
  EXPECT_TRUE(o.rig->away);
  o.rig.event(EngineEvent::OfficeCommand{"phone", tndl::OfficeCommand::Power{o.rig->node_id(), PowerAction::Lock}});
  EXPECT_EQ(o.rig.platform().power_actions(), std::vector<PowerAction>{PowerAction::Lock});

  EngineRig client;
  client.event(EngineEvent::OfficeCommand{"phone", tndl::OfficeCommand::Power{client->node_id(), PowerAction::Lock}});
  client.event(EngineEvent::RemoteInput{RemoteInput::Text{"x"}});
  EXPECT_TRUE(client.platform().power_actions().empty());
  EXPECT_TRUE(client.platform().injected().empty());
}

}  // namespace
}  // namespace tndl

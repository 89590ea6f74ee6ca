// The decisions of the input hooks against a made-up desk: edge pushes, parking, the capture
// with its key and button bookkeeping, hotkeys, the watchdog and injected input.
// Runs natively and under Wine.

#include <gtest/gtest.h>

#include <map>
#include <new>
#include <optional>
#include <vector>

#include "tndl/win/input/portable/hook_logic.hpp"

namespace tndl::win {
namespace {

using namespace hook_msg;

// A desk of monitors, a cursor, a key state and a clock, all set by the test; records what
// the hook logic asks to be done.
class FakeEnv : public HookEnv {
 public:
  std::vector<MonitorRect> monitors{{0, 0, 1920, 1080}};
  std::optional<Point> cursor = Point{100, 100};
  bool cursor_readable = true;
  bool primary_readable = true;
  std::map<std::uint8_t, bool> keys;
  std::uint64_t clock_ms = 10'000;
  std::uint32_t ticks = 50'000;
  bool hider = true;
  std::optional<Point> hider_at;
  std::vector<unsigned> posted;
  std::vector<Point> cursor_moves;
  std::uint32_t ticks_per_warp = 0;  // the time a warp takes (its thread lost its processor)

  std::uint64_t now_ms() override { return clock_ms; }
  std::uint32_t tick() override { return ticks; }
  std::optional<Point> cursor_pos() override { return cursor_readable ? cursor : std::nullopt; }
  void set_cursor_pos(Point p) override {
    cursor = p;
    cursor_moves.push_back(p);
    ticks += ticks_per_warp;
  }
  std::uintptr_t monitor_at(Point p) override {
    for (std::size_t i = 0; i < monitors.size(); ++i) {
      const auto& m = monitors[i];
      if (p.x >= m.left && p.x < m.right && p.y >= m.top && p.y < m.bottom) return i + 1;
    }
    return 0;
  }
  std::uintptr_t monitor_nearest(Point p) override {
    if (auto at = monitor_at(p)) return at;
    std::int64_t best = -1;
    std::uintptr_t id = 0;
    for (std::size_t i = 0; i < monitors.size(); ++i) {
      const Point c = clamp_to_monitor(p, monitors[i]);
      const std::int64_t dx = std::int64_t{c.x} - p.x;
      const std::int64_t dy = std::int64_t{c.y} - p.y;
      const std::int64_t d = dx * dx + dy * dy;
      if (best < 0 || d < best) {
        best = d;
        id = i + 1;
      }
    }
    return id;
  }
  std::optional<MonitorRect> monitor_rect(std::uintptr_t m) override {
    if (m == 0 || m > monitors.size()) return std::nullopt;
    return monitors[m - 1];
  }
  std::optional<MonitorRect> primary_monitor_rect() override {
    if (!primary_readable) return std::nullopt;
    return monitors.front();
  }
  bool key_down(std::uint8_t vk) override { return keys.contains(vk) && keys[vk]; }
  void post(unsigned message, std::int32_t, std::int32_t) override { posted.push_back(message); }
  bool has_hider() override { return hider; }
  void show_hider_at(Point p) override { hider_at = p; }
  void hide_hider() override { hider_at.reset(); }
  std::optional<std::string> refresh_hooks() override { return std::nullopt; }
  bool foreground_is_own_window() override { return false; }
  void focus_shell() override {}
};

struct Hooks {
  std::pair<EventSender, EventReceiver> channel = unbounded_channel<EngineEvent>();
  FakeEnv env;
  HookState state{channel.first, env.clock_ms, env.ticks};

  Hooks() {
    test_input_flag().store(false);
    drag_button_held_flag().store(false);
  }

  // Every platform event sent so far, in order.
  std::vector<PlatformEvent> events() {
    std::vector<PlatformEvent> out;
    while (auto ev = channel.second.try_recv()) {
      if (auto* p = ev->get_if<EngineEvent::Platform>()) out.push_back(p->event);
    }
    return out;
  }

  HookVerdict move(std::int32_t x, std::int32_t y, std::uint32_t time = 0) {
    return on_mouse_event(state, env, MouseEvent{kMouseMove, {x, y}, 0, 0, time == 0 ? env.ticks : time, 0});
  }
  HookVerdict button(unsigned message, std::uint32_t data = 0) {
    return on_mouse_event(state, env, MouseEvent{message, env.cursor.value_or(Point{}), data, 0, env.ticks, 0});
  }
  HookVerdict key(std::uint8_t vk, bool up, std::uint16_t scan = 0x1E, std::uint32_t extra_flags = 0) {
    return on_keyboard_event(state, env,
                             KeyboardEvent{vk, scan, (up ? kKeyUp : 0u) | extra_flags, env.ticks, 0});
  }

  // The capture as the engine starts it and the hook thread carries it out.
  void capture() {
    begin_capture(state, env);
    on_thread_message(state, env, kHookMsgCapture, 0, 0);
  }
  void options(EdgeOptions o) { store_edge_options(state, o); }
};

EdgeOptions edges(std::uint8_t mask, std::uint32_t corner = 0) {
  EdgeOptions o;
  o.edges = mask;
  o.corner_px = corner;
  o.block_while_button = true;
  o.hotkeys = true;
  return o;
}

template <class T>
std::vector<T> only(const std::vector<PlatformEvent>& events) {
  std::vector<T> out;
  for (const auto& e : events) {
    if (auto* v = std::get_if<T>(&static_cast<const PlatformEvent::variant&>(e))) out.push_back(*v);
  }
  return out;
}

// ---- Pure arithmetic -------------------------------------------------------------------

TEST(ParkSpotTest, CentreAndDeltaLimitOfThePrimaryMonitor) {
  struct Case {
    std::optional<MonitorRect> primary;
    Point centre;
    std::int32_t limit;
  };
  const Case cases[] = {
      {MonitorRect{0, 0, 1920, 1080}, {960, 540}, 270},
      {MonitorRect{0, 0, 640, 360}, {320, 180}, 100},  // a quarter of 360 is 90: at least 100
      {MonitorRect{-1280, -200, 0, 824}, {-640, 312}, 256},
      {std::nullopt, {500, 500}, 250},  // unreadable: 1000 x 1000 at the origin
  };
  for (const auto& c : cases) {
    const ParkSpot spot = park_spot(c.primary);
    EXPECT_EQ(spot.centre, c.centre);
    EXPECT_EQ(spot.delta_limit, c.limit);
  }
}

TEST(OvershootTest, LargestOvershootWinsAndTiesGoRightThenTopThenBottom) {
  const MonitorRect m{0, 0, 100, 100};
  struct Case {
    Point p;
    std::uint8_t edge;
  };
  const Case cases[] = {
      {{-5, 50}, 0},   {{104, 50}, 1}, {{50, -3}, 2},  {{50, 103}, 3},
      {{-5, -3}, 0},   // left overshoots more than top
      {{-3, -3}, 2},   // a tie of left and top goes to top
      {{102, -3}, 2},  // right 3, top 3: top
      {{102, 102}, 3},  // right 3, bottom 3: bottom
      {{-4, 103}, 3},  // left 4, bottom 4: bottom
  };
  for (const auto& c : cases) EXPECT_EQ(overshoot_edge(c.p, m), c.edge) << c.p.x << "," << c.p.y;
}

TEST(StampTest, OneToNineThousandNineHundredNinetyNineMsBeforeWithWrapAround) {
  EXPECT_FALSE(stamped_just_before(1000, 1000));
  EXPECT_TRUE(stamped_just_before(999, 1000));
  EXPECT_TRUE(stamped_just_before(1000 - 9999, 1000));
  EXPECT_FALSE(stamped_just_before(1000 - 10000, 1000));
  EXPECT_FALSE(stamped_just_before(1001, 1000));  // after the mark
  EXPECT_TRUE(stamped_just_before(0xFFFFFFF0u, 5));  // across the tick count's wrap
}

// ---- Edges at home ---------------------------------------------------------------------

TEST(EdgeTest, NothingIsReportedBeforeTheEngineSendsItsOptions) {
  Hooks h;
  EXPECT_EQ(h.move(1919, 500), HookVerdict::Pass);
  EXPECT_EQ(h.move(0, 500), HookVerdict::Pass);
  EXPECT_EQ(h.key(0x91, false), HookVerdict::Pass);  // Scroll Lock is no hotkey yet
  h.env.keys[0x11] = h.env.keys[0x12] = true;
  EXPECT_EQ(h.key(0x70, false), HookVerdict::Pass);  // nor Ctrl+Alt+F1
  EXPECT_TRUE(h.events().empty());
}

TEST(EdgeTest, NoEdgesAndNoOwnScreensReportNothing) {
  Hooks h;
  h.options(edges(0));
  h.state.buttons_held.store(1);
  EXPECT_EQ(h.move(1919, 500), HookVerdict::Pass);
  EXPECT_EQ(h.move(0, 0), HookVerdict::Pass);
  EXPECT_TRUE(h.events().empty());
}

TEST(EdgeTest, OutermostPixelOfAnEnabledEdgeIsReportedClampedAndPassesOn) {
  struct Case {
    std::uint8_t mask;
    Point p;
    std::optional<PlatformEvent::EdgeHit> hit;
  };
  const Case cases[] = {
      {2, {1919, 500}, PlatformEvent::EdgeHit{1919, 500, 1}},
      {2, {1925, 500}, PlatformEvent::EdgeHit{1919, 500, 1}},  // beyond the edge: clamped
      {2, {1918, 500}, std::nullopt},                          // one pixel inside
      {2, {0, 500}, std::nullopt},                             // left is not enabled
      {1, {0, 500}, PlatformEvent::EdgeHit{0, 500, 0}},
      {4, {700, 0}, PlatformEvent::EdgeHit{700, 0, 2}},
      {8, {700, 1079}, PlatformEvent::EdgeHit{700, 1079, 3}},
      {15, {0, 0}, PlatformEvent::EdgeHit{0, 0, 0}},  // a corner: left is tested first
  };
  for (const auto& c : cases) {
    Hooks h;
    h.options(edges(c.mask));
    EXPECT_EQ(h.move(c.p.x, c.p.y), HookVerdict::Pass);
    const auto hits = only<PlatformEvent::EdgeHit>(h.events());
    if (c.hit) {
      ASSERT_EQ(hits.size(), 1u) << c.p.x << "," << c.p.y;
      EXPECT_EQ(hits[0], *c.hit);
    } else {
      EXPECT_TRUE(hits.empty()) << c.p.x << "," << c.p.y;
    }
  }
}

TEST(EdgeTest, CornerMarginIgnoresPushesTooCloseToAnEnd) {
  for (std::int32_t y : {39, 40, 1040, 1039}) {
    Hooks h;
    h.options(edges(1, 40));
    h.move(0, y);
    const bool reported = !h.events().empty();
    EXPECT_EQ(reported, y == 40 || y == 1039) << y;
  }
  Hooks h;
  h.options(edges(1, 0));
  h.move(0, 0);  // with no margin the corner pixel itself counts
  EXPECT_EQ(only<PlatformEvent::EdgeHit>(h.events()).size(), 1u);
}

TEST(EdgeTest, AMonitorOfThisPcBeyondTheEdgeIsNoEdgeUnlessOwnScreensIsSet) {
  Hooks h;
  h.env.monitors = {{0, 0, 1920, 1080}, {-1280, 0, 0, 1024}};
  h.options(edges(1));
  h.env.cursor = Point{0, 500};
  EXPECT_EQ(h.move(-1, 500), HookVerdict::Pass);  // the cursor simply moves on
  EXPECT_TRUE(h.events().empty());

  EdgeOptions own = edges(0);
  own.own_screens = true;
  h.options(own);
  EXPECT_EQ(h.move(-1, 500), HookVerdict::Swallow);  // the engine decides where it goes
  const auto hits = only<PlatformEvent::EdgeHit>(h.events());
  ASSERT_EQ(hits.size(), 1u);
  EXPECT_EQ(hits[0], (PlatformEvent::EdgeHit{0, 500, 0}));
}

TEST(EdgeTest, ButtonsDecideBetweenEdgeHitDragEdgeHitAndNothing) {
  struct Case {
    std::uint8_t held;
    bool block;
    bool locked;
    int expected;  // 0 nothing, 1 EdgeHit, 2 DragEdgeHit
  };
  const Case cases[] = {
      {0, true, false, 1},  {1, true, false, 2},  // the left button: a drag reaches the edge
      {3, true, false, 2},                        // left and right: still a drag
      {2, true, false, 0},                        // right alone blocks
      {2, false, false, 1},  {16, true, false, 0},
      {0, true, true, 0},  // Scroll Lock: no edges at all
      {1, true, true, 0},
  };
  for (const auto& c : cases) {
    Hooks h;
    EdgeOptions o = edges(2);
    o.block_while_button = c.block;
    o.locked = c.locked;
    h.options(o);
    h.state.buttons_held.store(c.held);
    h.move(1919, 300);
    const auto ev = h.events();
    const int got = !only<PlatformEvent::DragEdgeHit>(ev).empty() ? 2 : (!only<PlatformEvent::EdgeHit>(ev).empty() ? 1 : 0);
    EXPECT_EQ(got, c.expected) << int(c.held) << " " << c.block << " " << c.locked;
  }
}

TEST(EdgeTest, MovesStampedJustBeforeTheLastWarpAreSwallowed) {
  Hooks h;
  h.options(edges(2));
  on_thread_message(h.state, h.env, kHookMsgPlaceCursor, 1000, 500);
  EXPECT_EQ(h.env.cursor, (Point{1000, 500}));
  EXPECT_EQ(h.move(1919, 500, h.env.ticks - 5), HookVerdict::Swallow);
  EXPECT_TRUE(h.events().empty());
  EXPECT_EQ(h.move(1919, 500, h.env.ticks), HookVerdict::Pass);
  EXPECT_EQ(only<PlatformEvent::EdgeHit>(h.events()).size(), 1u);
}

// A warp that takes long (its thread lost its processor in it) swallows only the moves stamped
// before it began: a move of the user once it began moves the cursor, as the warp home does.
TEST(EdgeTest, AMoveMadeWhileASlowWarpRanIsTheUsers) {
  for (const unsigned message : {kHookMsgRelease, kHookMsgPlaceCursor}) {
    SCOPED_TRACE(message);
    Hooks h;
    h.options(edges(2));
    h.env.ticks_per_warp = 40;
    const std::uint32_t began = h.env.ticks;
    on_thread_message(h.state, h.env, message, 1000, 500);
    EXPECT_EQ(h.env.cursor, (Point{1000, 500}));
    EXPECT_EQ(h.move(1500, 500, began - 5), HookVerdict::Swallow);
    EXPECT_EQ(h.move(300, 300, began + 10), HookVerdict::Pass);
  }
}

TEST(EdgeTest, AnEventAfterTheEngineStoppedIsDroppedQuietly) {
  Hooks h;
  h.options(edges(2));
  { auto gone = std::move(h.channel.second); }
  EXPECT_EQ(h.move(1919, 500), HookVerdict::Pass);
  EXPECT_EQ(h.key(0x24, false), HookVerdict::Pass);  // no hotkey without Ctrl+Alt
}

// ---- Parking and motion while captured --------------------------------------------------

TEST(CaptureTest, ParksAtThePrimaryCentreAndReportsMotionFromThere) {
  Hooks h;
  h.capture();
  EXPECT_TRUE(h.state.captured.load());
  EXPECT_EQ(h.env.cursor, (Point{960, 540}));
  EXPECT_EQ(h.env.hider_at, (Point{960, 540}));
  EXPECT_EQ(unpack_point(h.state.park_point.load()), (Point{960, 540}));
  EXPECT_EQ(h.state.delta_limit.load(), 270);

  EXPECT_EQ(h.move(970, 535), HookVerdict::Swallow);
  EXPECT_EQ(h.move(960, 540), HookVerdict::Swallow);  // no motion: nothing
  EXPECT_EQ(h.move(960 + 271, 540), HookVerdict::Swallow);  // beyond the limit: dropped
  EXPECT_EQ(h.move(960 - 270, 540), HookVerdict::Swallow);
  const auto deltas = only<PlatformEvent::MouseDelta>(h.events());
  ASSERT_EQ(deltas.size(), 2u);
  EXPECT_EQ(deltas[0], (PlatformEvent::MouseDelta{10, -5}));
  EXPECT_EQ(deltas[1], (PlatformEvent::MouseDelta{-270, 0}));
  EXPECT_TRUE(h.env.posted == std::vector<unsigned>{kHookMsgCapture});  // the cursor stayed parked
}

TEST(CaptureTest, MovesWhileParkingOrStampedBeforeTheParkAreSwallowedWithoutMotion) {
  Hooks h;
  begin_capture(h.state, h.env);  // the hook thread has not parked yet
  EXPECT_EQ(h.move(1500, 500), HookVerdict::Swallow);
  on_thread_message(h.state, h.env, kHookMsgCapture, 0, 0);
  EXPECT_EQ(h.move(1500, 500, h.env.ticks - 1), HookVerdict::Swallow);
  EXPECT_TRUE(h.events().empty());
}

TEST(CaptureTest, ACursorThatLeftThePointParksAgainUnlessThePlayerHoldsAButton) {
  Hooks h;
  h.capture();
  h.env.cursor = Point{1000, 540};
  h.move(1010, 540);
  EXPECT_EQ(h.env.posted.back(), kHookMsgRepark);
  EXPECT_EQ(only<PlatformEvent::MouseDelta>(h.events()).at(0), (PlatformEvent::MouseDelta{10, 0}));

  h.env.posted.clear();
  h.state.player_holds_button.store(true);
  h.move(1020, 540);
  EXPECT_TRUE(h.env.posted.empty());

  // An unreadable cursor counts as parked.
  h.env.cursor_readable = false;
  h.state.player_holds_button.store(false);
  h.move(965, 540);
  EXPECT_TRUE(h.env.posted.empty());
  EXPECT_EQ(only<PlatformEvent::MouseDelta>(h.events()).back(), (PlatformEvent::MouseDelta{5, 0}));
}

TEST(CaptureTest, ButtonsAndWheelAreReportedAndSwallowed) {
  Hooks h;
  h.capture();
  EXPECT_EQ(h.button(kRButtonDown), HookVerdict::Swallow);
  EXPECT_EQ(h.button(kRButtonUp), HookVerdict::Swallow);
  EXPECT_EQ(h.button(kXButtonDown, 2u << 16), HookVerdict::Swallow);
  EXPECT_EQ(h.button(kXButtonDown, 1u << 16), HookVerdict::Swallow);
  EXPECT_EQ(h.button(kMouseWheel, static_cast<std::uint32_t>(static_cast<std::uint16_t>(-120)) << 16),
            HookVerdict::Swallow);
  EXPECT_EQ(h.button(kMouseHWheel, 240u << 16), HookVerdict::Swallow);
  const auto ev = h.events();
  const std::vector<PlatformEvent::Button> buttons{
      {true, MouseButton::Right}, {false, MouseButton::Right}, {true, MouseButton::X2}, {true, MouseButton::X1}};
  EXPECT_EQ(only<PlatformEvent::Button>(ev), buttons);
  const std::vector<PlatformEvent::Wheel> wheels{{-120, false}, {240, true}};
  EXPECT_EQ(only<PlatformEvent::Wheel>(ev), wheels);
}

TEST(CaptureTest, AButtonPressedBeforeTheCaptureIsReleasedInWindows) {
  Hooks h;
  EXPECT_EQ(h.button(kMButtonDown), HookVerdict::Pass);
  h.capture();
  EXPECT_EQ(h.button(kMButtonUp), HookVerdict::Pass);
  EXPECT_TRUE(h.events().empty());
  // Pressed again during the capture: its release is reported, not passed.
  EXPECT_EQ(h.button(kMButtonDown), HookVerdict::Swallow);
  EXPECT_EQ(h.button(kMButtonUp), HookVerdict::Swallow);
  EXPECT_EQ(only<PlatformEvent::Button>(h.events()).size(), 2u);
}

TEST(CaptureTest, TheLeftReleaseAfterADragCrossedIsReportedNotPassed) {
  Hooks h;
  drag_button_held_flag().store(true);
  EXPECT_EQ(h.button(kLButtonDown), HookVerdict::Pass);  // the drag starts here
  note_left_released_by_us(h.state);                     // release_left_button: the drag goes on elsewhere
  h.capture();
  EXPECT_EQ(h.button(kLButtonUp), HookVerdict::Swallow);
  const auto buttons = only<PlatformEvent::Button>(h.events());
  ASSERT_EQ(buttons.size(), 1u);
  EXPECT_EQ(buttons[0], (PlatformEvent::Button{false, MouseButton::Left}));
  EXPECT_FALSE(drag_button_held_flag().load());
  EXPECT_EQ(h.state.buttons_released_by_us.load(), 0);
}

TEST(CaptureTest, AKeyHeldSinceBeforeTheCaptureRepeatsNothingAndItsReleaseReachesWindows) {
  Hooks h;
  h.env.keys[0x41] = true;  // A is down when the capture begins
  h.capture();
  EXPECT_EQ(h.key(0x41, false), HookVerdict::Swallow);  // a repeat
  EXPECT_EQ(h.key(0x41, true), HookVerdict::Pass);
  EXPECT_TRUE(h.events().empty());
  // A new press during the capture goes to the other PC, with its scan code and flags.
  EXPECT_EQ(h.key(0x41, false, 0x1E), HookVerdict::Swallow);
  EXPECT_EQ(h.key(0x2E, true, 0x53, kKeyExtended), HookVerdict::Swallow);
  const auto keys = only<PlatformEvent::Key>(h.events());
  ASSERT_EQ(keys.size(), 2u);
  EXPECT_EQ(keys[0].event, (KeyEvent{0x1E, 0x41, false, false}));
  EXPECT_EQ(keys[1].event, (KeyEvent{0x53, 0x2E, true, true}));
}

TEST(CaptureTest, ReleaseEndsTheCaptureAndPutsTheCursor) {
  Hooks h;
  h.capture();
  h.button(kLButtonDown);
  h.env.keys[0x10] = true;
  on_thread_message(h.state, h.env, kHookMsgRelease, 1917, 333);
  EXPECT_FALSE(h.state.captured.load());
  EXPECT_EQ(h.env.cursor, (Point{1917, 333}));
  EXPECT_FALSE(h.env.hider_at.has_value());
  EXPECT_EQ(h.state.buttons_down_in_windows.load(), 0);
  EXPECT_EQ(h.state.modifiers.load(), 4);  // Shift, as the system sees it now
  EXPECT_EQ(h.move(1917, 340), HookVerdict::Pass);
  EXPECT_TRUE(only<PlatformEvent::MouseDelta>(h.events()).empty());
}

TEST(CaptureTest, PlacingTheCursorAndReparkingObeyTheCaptureState) {
  Hooks h;
  h.capture();
  on_thread_message(h.state, h.env, kHookMsgPlaceCursor, 5, 5);  // not while captured
  EXPECT_EQ(h.env.cursor, (Point{960, 540}));
  h.env.cursor = Point{1, 1};
  on_display_change(h.state, h.env);
  EXPECT_EQ(h.env.cursor, (Point{960, 540}));
  on_thread_message(h.state, h.env, kHookMsgRelease, 10, 10);
  on_thread_message(h.state, h.env, kHookMsgRepark, 0, 0);  // not at home
  on_display_change(h.state, h.env);
  EXPECT_EQ(h.env.cursor, (Point{10, 10}));
}

// ---- Hotkeys ---------------------------------------------------------------------------

TEST(HotkeyTest, CtrlAltFunctionKeyAtHomeThenItsReleasesDuringTheCapture) {
  Hooks h;
  h.options(edges(2));
  h.env.keys[0x11] = h.env.keys[0xA2] = true;  // Ctrl, Alt held as the system sees them
  h.env.keys[0x12] = h.env.keys[0xA4] = true;
  EXPECT_EQ(h.key(0xA2, false), HookVerdict::Pass);
  EXPECT_EQ(h.key(0xA4, false), HookVerdict::Pass);
  EXPECT_EQ(h.key(0x71, false), HookVerdict::Swallow);  // F2
  const auto hot = only<PlatformEvent::Hotkey>(h.events());
  ASSERT_EQ(hot.size(), 1u);
  EXPECT_EQ(hot[0], (PlatformEvent::Hotkey{1, 2}));

  h.capture();  // the engine moved the cursor to PC 2
  EXPECT_EQ(h.key(0xA2, true), HookVerdict::Pass);
  EXPECT_EQ(h.key(0xA4, true), HookVerdict::Pass);
  EXPECT_EQ(h.key(0x71, true), HookVerdict::Swallow);
  EXPECT_TRUE(h.events().empty());
}

TEST(HotkeyTest, CtrlAltHomeWhileCapturedEndsTheCaptureAtOnce) {
  Hooks h;
  h.options(edges(2));
  h.capture();
  h.state.keep_alive_ms.store(h.env.clock_ms);
  EXPECT_EQ(h.key(0xA2, false), HookVerdict::Swallow);  // Ctrl and Alt go to the other PC
  EXPECT_EQ(h.key(0xA4, false), HookVerdict::Swallow);
  EXPECT_EQ(h.key(0x24, false), HookVerdict::Swallow);
  EXPECT_FALSE(h.state.captured.load());  // even when the engine is stuck
  EXPECT_EQ(h.key(0x24, false), HookVerdict::Swallow);  // its repeat
  EXPECT_EQ(h.key(0x24, true), HookVerdict::Swallow);   // and its release
  EXPECT_EQ(h.key(0x24, false), HookVerdict::Pass);     // a new Home at home, Ctrl+Alt not down
  const auto hot = only<PlatformEvent::Hotkey>(h.events());
  ASSERT_EQ(hot.size(), 1u);
  EXPECT_EQ(hot[0], (PlatformEvent::Hotkey{0, 0}));
}

TEST(HotkeyTest, TheHotkeyTable) {
  struct Case {
    bool ctrl;
    bool alt;
    std::uint8_t vk;
    std::optional<PlatformEvent::Hotkey> hotkey;
  };
  const Case cases[] = {
      {true, true, 0x24, PlatformEvent::Hotkey{0, 0}},  {true, true, 0x70, PlatformEvent::Hotkey{1, 1}},
      {true, true, 0x7B, PlatformEvent::Hotkey{1, 12}}, {true, true, 0x56, PlatformEvent::Hotkey{2, 0}},
      {false, false, 0x91, PlatformEvent::Hotkey{3, 0}},
      {true, false, 0x91, std::nullopt},  // Ctrl + Scroll Lock is Break's key: no hotkey
      {false, true, 0x91, std::nullopt},  {true, false, 0x24, std::nullopt},
      {true, true, 0x7C, std::nullopt},  // F13
      {true, true, 0x41, std::nullopt},
  };
  for (const auto& c : cases) {
    Hooks h;
    h.options(edges(2));
    h.env.keys[0x11] = c.ctrl;
    h.env.keys[0x12] = c.alt;
    const HookVerdict v = h.key(c.vk, false);
    const auto hot = only<PlatformEvent::Hotkey>(h.events());
    if (c.hotkey) {
      EXPECT_EQ(v, HookVerdict::Swallow);
      ASSERT_EQ(hot.size(), 1u);
      EXPECT_EQ(hot[0], *c.hotkey);
    } else {
      EXPECT_EQ(v, HookVerdict::Pass);
      EXPECT_TRUE(hot.empty()) << int(c.vk);
    }
  }
}

TEST(HotkeyTest, HotkeysOffOnAClient) {
  Hooks h;
  EdgeOptions o = edges(0);
  o.hotkeys = false;
  h.options(o);
  h.env.keys[0x11] = h.env.keys[0x12] = true;
  EXPECT_EQ(h.key(0x24, false), HookVerdict::Pass);
  EXPECT_EQ(h.key(0x91, false), HookVerdict::Pass);
  EXPECT_TRUE(h.events().empty());
}

// ---- Watchdog, injected input, hiding, session lock -------------------------------------

TEST(WatchdogTest, MoreThanThreeSecondsWithoutKeepAliveEndsTheCaptureAtTheNextEvent) {
  Hooks h;
  h.capture();
  h.env.clock_ms += 3000;
  EXPECT_EQ(h.move(970, 540), HookVerdict::Swallow);  // exactly 3000 ms: still captured
  keep_alive(h.state, h.env);
  h.env.clock_ms += 3001;
  EXPECT_EQ(h.key(0x41, false), HookVerdict::Pass);  // the event reaches Windows
  EXPECT_FALSE(h.state.captured.load());
  const auto ev = h.events();
  EXPECT_EQ(only<PlatformEvent::Released>(ev).size(), 1u);
  EXPECT_TRUE(only<PlatformEvent::Key>(ev).empty());
}

TEST(WatchdogTest, AClockThatWentBackCountsAsNoTimeAtAll) {
  Hooks h;
  h.capture();
  h.env.clock_ms -= 5000;
  EXPECT_EQ(h.move(970, 540), HookVerdict::Swallow);
  EXPECT_TRUE(h.state.captured.load());
}

TEST(InjectedTest, OtherProgramsInputPassesUnlessTestInputIsOn) {
  for (bool test_input : {false, true}) {
    Hooks h;
    test_input_flag().store(test_input);
    h.capture();
    const std::uint32_t flag_sets[] = {kMouseInjected, kMouseLowerIlInjected};
    for (std::uint32_t flags : flag_sets) {
      const auto v = on_mouse_event(h.state, h.env, MouseEvent{kMouseMove, {980, 540}, 0, flags, h.env.ticks, 0});
      EXPECT_EQ(v, test_input ? HookVerdict::Swallow : HookVerdict::Pass);
    }
    const auto k = on_keyboard_event(h.state, h.env, KeyboardEvent{0x41, 0x1E, kKeyInjected, h.env.ticks, 0});
    EXPECT_EQ(k, test_input ? HookVerdict::Swallow : HookVerdict::Pass);
    const auto ev = h.events();
    EXPECT_EQ(only<PlatformEvent::MouseDelta>(ev).size(), test_input ? 2u : 0u);
    EXPECT_EQ(only<PlatformEvent::Key>(ev).size(), test_input ? 1u : 0u);
  }
}

TEST(InjectedTest, ThisProgramsOwnInputAlwaysPassesUntouched) {
  Hooks h;
  test_input_flag().store(true);
  h.options(edges(2));
  h.capture();
  const auto v = on_mouse_event(h.state, h.env, MouseEvent{kLButtonDown, {980, 540}, 0, kMouseInjected, 0, kInjectTag});
  EXPECT_EQ(v, HookVerdict::Pass);
  EXPECT_EQ(h.state.buttons_held.load(), 0);  // not even counted
  const auto k = on_keyboard_event(h.state, h.env, KeyboardEvent{0x41, 0x1E, kKeyInjected, 0, kInjectTag});
  EXPECT_EQ(k, HookVerdict::Pass);
  EXPECT_TRUE(h.events().empty());
}

TEST(HideCursorTest, HiddenUntilTheMouseIsUsed) {
  Hooks h;
  h.env.cursor = Point{300, 200};
  h.state.cursor_hidden.store(true);  // Platform::hide_cursor
  on_thread_message(h.state, h.env, kHookMsgHideCursor, 0, 0);
  EXPECT_EQ(h.env.hider_at, (Point{300, 200}));
  EXPECT_EQ(h.move(300, 200), HookVerdict::Pass);  // the move of the warp itself
  EXPECT_TRUE(h.state.cursor_hidden.load());
  h.move(301, 200);
  EXPECT_FALSE(h.state.cursor_hidden.load());
  EXPECT_EQ(h.env.posted.back(), kHookMsgShowCursor);
  on_thread_message(h.state, h.env, kHookMsgShowCursor, 0, 0);
  EXPECT_FALSE(h.env.hider_at.has_value());
}

TEST(SessionTest, ALockedSessionEndsTheCaptureAndForgetsWhatWasHeld) {
  Hooks h;
  h.env.keys[0x41] = true;
  h.button(kLButtonDown);
  h.capture();
  on_session_lock(h.state, h.env);
  EXPECT_FALSE(h.state.captured.load());
  EXPECT_FALSE(h.state.keys_down_in_windows[0x41].load());
  EXPECT_EQ(h.state.buttons_down_in_windows.load(), 0);
  EXPECT_EQ(only<PlatformEvent::SessionLocked>(h.events()).size(), 1u);
  on_session_lock(h.state, h.env);  // at home: nothing to report
  EXPECT_TRUE(h.events().empty());
}

// ---- Handling that throws ----------------------------------------------------------------

// Stands in for an engine that runs out of memory while it handles the hook's input on the
// hook thread.
class ThrowingTaker : public Taker<EngineEvent> {
 public:
  bool take_now(EngineEvent&) override { throw std::bad_alloc(); }
};

// Windows calls the hook procedures: nothing thrown while an event is handled gets out of
// them, and the event passes on to Windows. The hooks go on working afterwards.
TEST(GuardTest, AnEventWhoseHandlingThrowsPassesOnAndNothingGetsOut) {
  Hooks h;
  h.capture();
  ThrowingTaker taker;
  h.channel.second.set_taker(&taker);
  EXPECT_EQ(h.move(970, 535), HookVerdict::Pass);
  EXPECT_EQ(h.button(kLButtonDown), HookVerdict::Pass);
  EXPECT_EQ(h.key(0x41, false), HookVerdict::Pass);
  on_session_lock(h.state, h.env);
  h.channel.second.set_taker(nullptr);
  h.events();

  h.capture();
  EXPECT_EQ(h.move(970, 535), HookVerdict::Swallow);
  EXPECT_EQ(only<PlatformEvent::MouseDelta>(h.events()).size(), 1u);
}

}  // namespace
}  // namespace tndl::win

// The decisions behind the window work: which windows a list shows, which display modes a
// monitor offers and in what order, when a shown window is brought back onto the monitors,
// where a caption is looked for, what a title-bar hit means, which records play a viewer's
// input, and how move reports are thinned.
// Runs natively and under Wine.

#include <gtest/gtest.h>

#include "tndl/win/input/portable/hook_logic.hpp"
#include "tndl/win/windows/portable/window_logic.hpp"

namespace tndl::win {
namespace {

using namespace input_flag;
using namespace std::chrono_literals;

// ----- Window list -----------------------------------------------------------------------

WindowFacts listed_window() {
  WindowFacts f;
  f.visible = true;
  f.title_length = 7;
  f.class_name = "Notepad";
  f.frame_width = 80;
  f.frame_height = 50;
  return f;
}

TEST(WindowListFilter, EachFactThatMakesAWindowNoOpenWindowLeavesItOut) {
  struct Case {
    const char* what;
    void (*change)(WindowFacts&);
    bool listed;
  };
  const Case cases[] = {
      {"80 x 50 is the smallest listed window", [](WindowFacts&) {}, true},
      {"invisible", [](WindowFacts& f) { f.visible = false; }, false},
      {"owned (a dialog or popup of another window)", [](WindowFacts& f) { f.owned = true; }, false},
      {"tool window", [](WindowFacts& f) { f.tool_window = true; }, false},
      {"cloaked, though visible and titled", [](WindowFacts& f) { f.cloaked = true; }, false},
      {"untitled", [](WindowFacts& f) { f.title_length = 0; }, false},
      {"this program's own", [](WindowFacts& f) { f.own_process = true; }, false},
      {"taskbar", [](WindowFacts& f) { f.class_name = "Shell_TrayWnd"; }, false},
      {"second taskbar", [](WindowFacts& f) { f.class_name = "Shell_SecondaryTrayWnd"; }, false},
      {"desktop", [](WindowFacts& f) { f.class_name = "Progman"; }, false},
      {"desktop worker", [](WindowFacts& f) { f.class_name = "WorkerW"; }, false},
      {"a class that only starts like the taskbar's", [](WindowFacts& f) { f.class_name = "Shell_TrayWndX"; }, true},
      {"79 wide", [](WindowFacts& f) { f.frame_width = 79; }, false},
      {"49 high", [](WindowFacts& f) { f.frame_height = 49; }, false},
      {"negative frame", [](WindowFacts& f) { f.frame_width = -100; }, false},
  };
  for (const auto& c : cases) {
    WindowFacts f = listed_window();
    c.change(f);
    EXPECT_EQ(window_listed(f), c.listed) << c.what;
  }
}

TEST(WindowListFilter, TheProgramIsTheFileNameOfItsPath) {
  EXPECT_EQ(program_file_name("C:\\Windows\\System32\\notepad.exe"), "notepad.exe");
  EXPECT_EQ(program_file_name("notepad.exe"), "notepad.exe");
  EXPECT_EQ(program_file_name("C:\\odd\\"), "");
  EXPECT_EQ(program_file_name(""), "");
}

// ----- Display modes ---------------------------------------------------------------------

TEST(DisplayModes, MorePixelsFirstThenWiderThenFasterWithoutRepeatsOr16BitOrTinyModes) {
  const std::vector<RawDisplayMode> raw = {
      {1920, 1080, 60, 32},  {1024, 1280, 60, 32}, {1920, 1080, 144, 32}, {2560, 720, 60, 32},
      {1920, 1080, 60, 16},  {600, 800, 60, 32},   {1920, 1200, 60, 32},  {1280, 1024, 60, 32},
      {1920, 1080, 60, 32},  {640, 479, 60, 32},   {640, 480, 75, 32},    {1920, 1080, 144, 32},
  };
  EXPECT_EQ(usable_display_modes(raw), (std::vector<DisplayMode>{
                                           {1920, 1200, 60},
                                           {1920, 1080, 144},
                                           {1920, 1080, 60},
                                           {2560, 720, 60},
                                           {1280, 1024, 60},
                                           {1024, 1280, 60},
                                           {640, 480, 75},
                                       }));
  EXPECT_TRUE(usable_display_modes({}).empty());
  EXPECT_TRUE(usable_display_modes({{800, 600, 60, 16}}).empty());
}

// ----- Placement -------------------------------------------------------------------------

TEST(OffTheMonitors, AWindowMovesBackOnlyWhenLessThanHalfOfItIsOnTheMonitors) {
  const std::vector<Rect> one = {{0, 0, 1920, 1080}};
  const std::vector<Rect> two = {{0, 0, 1920, 1080}, {1920, 0, 1920, 1080}};
  struct Case {
    const char* what;
    std::vector<Rect> monitors;
    Rect frame;
    bool off;
  };
  const Case cases[] = {
      {"wholly on", one, {100, 100, 400, 300}, false},
      {"exactly half on", one, {1720, 100, 400, 300}, false},
      {"one pixel column less than half on", one, {1721, 100, 400, 300}, true},
      {"half off the bottom", one, {100, 930, 400, 300}, false},
      {"straddling two monitors counts on both", two, {1720, 100, 400, 300}, false},
      {"off every monitor", two, {5000, 5000, 400, 300}, true},
      {"left of the first monitor", one, {-400, 0, 400, 300}, true},
      {"no width", one, {5000, 5000, 0, 300}, false},
      {"no height", one, {5000, 5000, 400, 0}, false},
      {"overlapping monitors count twice", {{0, 0, 100, 100}, {0, 0, 100, 100}}, {60, 0, 100, 100}, false},
      {"no monitors known", {}, {5000, 5000, 400, 300}, false},
  };
  for (const auto& c : cases) EXPECT_EQ(mostly_off_monitors(c.monitors, c.frame), c.off) << c.what;
}

TEST(OffTheMonitors, HugeFramesDoNotOverflow) {
  const std::vector<Rect> one = {{0, 0, 1920, 1080}};
  EXPECT_TRUE(mostly_off_monitors(one, {-2'000'000'000, -2'000'000'000, 2'000'000'000, 2'000'000'000}));
  EXPECT_FALSE(mostly_off_monitors({{INT32_MIN / 2, INT32_MIN / 2, INT32_MAX, INT32_MAX}}, {0, 0, 1000, 1000}));
}

// ----- Title bar -------------------------------------------------------------------------

TEST(TitleBarCandidates, AWideWindowTriesTheCursorRowFirstThenTheCaptionRows) {
  const auto points = title_bar_candidates(1000, 500, 300);
  // W ÷ 2 is the cursor's own column here: it is asked once.
  ASSERT_GE(points.size(), 7u);
  EXPECT_EQ(points[0], (GrabPoint{500, 300}));
  EXPECT_EQ(std::vector<GrabPoint>(points.begin(), points.begin() + 7),
            (std::vector<GrabPoint>{{500, 300}, {80, 300}, {333, 300}, {666, 300}, {140, 300}, {220, 300},
                                    {780, 300}}));
  EXPECT_EQ(points[7], (GrabPoint{500, 14}));
  std::vector<std::int32_t> rows;
  for (const auto& p : points) {
    if (rows.empty() || rows.back() != p.dy) rows.push_back(p.dy);
  }
  EXPECT_EQ(rows, (std::vector<std::int32_t>{300, 14, 10, 20, 26}));
  EXPECT_EQ(points.size(), 35u);
}

TEST(TitleBarCandidates, ColumnsAreTriedOnlyWhereTheWindowIsWideEnough) {
  struct Case {
    const char* what;
    std::int32_t width;
    std::int32_t gx;
    std::vector<std::int32_t> columns;  // of the row dy = 14
  };
  const Case cases[] = {
      {"200 wide, cursor within the caption's first 50", 200, 45, {45}},
      {"200 wide, cursor at the buttons", 200, 100, {}},
      {"200 wide, cursor too far left", 200, 39, {}},
      {"230 wide", 230, 0, {80, 76}},
      {"260 wide", 260, 0, {80, 86, 40}},
      {"300 wide", 300, 0, {80, 150, 100, 140}},
      {"400 wide", 400, 0, {80, 200, 133, 140, 220, 180}},
      {"no width", 0, 0, {}},
  };
  for (const auto& c : cases) {
    std::vector<std::int32_t> columns;
    for (const auto& p : title_bar_candidates(c.width, c.gx, 14)) {
      if (p.dy == 14) columns.push_back(p.ox);
    }
    EXPECT_EQ(columns, c.columns) << c.what;
  }
}

TEST(TitleBarCandidates, RowsAboveTheFourthPixelAreSkipped) {
  for (const auto& p : title_bar_candidates(1000, 500, 2)) EXPECT_NE(p.dy, 2);
  for (const auto& p : title_bar_candidates(1000, 500, -30)) EXPECT_GE(p.dy, 10);
  EXPECT_EQ(title_bar_candidates(1000, 500, 4).front(), (GrabPoint{500, 4}));
}

TEST(TitleBarAnswer, HitCodesBecomeTheViewersTitleBarActions) {
  const std::pair<std::int64_t, std::uint8_t> cases[] = {
      {2, 1}, {3, 1}, {8, 2}, {9, 3}, {20, 4}, {1, 0}, {0, 0}, {-1, 0}, {21, 0}, {10, 0}, {0x100000002, 0},
  };
  for (const auto& [code, answer] : cases) EXPECT_EQ(title_bar_answer(code), answer) << code;
}

// ----- Played input ----------------------------------------------------------------------

constexpr VirtualDesk kDesk{0, 0, 1920, 1080};
constexpr ScreenBox kBox{100, 200, 500, 600};

InputRecord abs_move(std::int32_t x, std::int32_t y) {
  return input_to_send_inputs(InjectInput::MoveAbs{x, y}, kDesk).front();
}

std::uint32_t flags_of(const InputRecord& r) { return r.flags; }

TEST(PlayedInput, FreeCursorMovesClicksAndWheelsAtTheWindowsPoints) {
  const PlayState free{};
  auto plan = plan_played_input(WindowInput::Move{10, 20}, kBox, true, free, kDesk);
  EXPECT_EQ(plan.records, (std::vector<InputRecord>{abs_move(110, 220)}));
  EXPECT_FALSE(plan.focus);

  plan = plan_played_input(WindowInput::Button{PointerButton::Left, true, 10, 20}, kBox, true, free, kDesk);
  ASSERT_EQ(plan.records.size(), 2u);
  EXPECT_EQ(plan.records[0], abs_move(110, 220));
  EXPECT_EQ(flags_of(plan.records[1]), kLeftDown);
  EXPECT_EQ(plan.records[1].extra, kInjectTag);
  EXPECT_TRUE(plan.focus);
  EXPECT_EQ(plan.played_buttons, 1);
  EXPECT_FALSE(plan.set_button_held);
  EXPECT_TRUE(plan.extend_hidden_input);

  // Onto a monitor nothing is focused.
  plan = plan_played_input(WindowInput::Button{PointerButton::X2, true, 1, 1}, kBox, false, free, kDesk);
  EXPECT_FALSE(plan.focus);
  EXPECT_EQ(plan.records[1].flags, kXDown);
  EXPECT_EQ(plan.records[1].mouse_data, 2u);
  EXPECT_EQ(plan.played_buttons, 1 << 4);

  plan = plan_played_input(WindowInput::Wheel{-120, true, 0, 0}, kBox, true, free, kDesk);
  ASSERT_EQ(plan.records.size(), 2u);
  EXPECT_EQ(plan.records[0], abs_move(100, 200));
  EXPECT_EQ(plan.records[1].flags, kHWheel);
  EXPECT_EQ(plan.records[1].mouse_data, static_cast<std::uint32_t>(-120));
}

TEST(PlayedInput, AReleaseWithoutPositionIsPlayedWhereTheCursorIs) {
  PlayState state;
  state.played_buttons = 1 << 1;
  const auto plan = plan_played_input(WindowInput::Button{PointerButton::Right, false, -1, -1}, kBox, true, state,
                                      kDesk);
  ASSERT_EQ(plan.records.size(), 1u);
  EXPECT_EQ(plan.records[0].flags, kRightUp);
  EXPECT_EQ(plan.played_buttons, 0);
  EXPECT_TRUE(plan.clear_button_held);
  EXPECT_FALSE(plan.focus);
  // One coordinate negative is still a position.
  EXPECT_EQ(plan_played_input(WindowInput::Button{PointerButton::Right, false, -1, 5}, kBox, true, state, kDesk)
                .records.size(),
            2u);
}

TEST(PlayedInput, WhileCapturedTheCursorStaysParkedExceptDuringAPlayedDrag) {
  PlayState state;
  state.captured = true;
  state.parked_point = Point{960, 540};

  // A move with no played button held does nothing.
  EXPECT_TRUE(plan_played_input(WindowInput::Move{5, 5}, kBox, true, state, kDesk).records.empty());

  // A left press moves there and presses, and the hook must not re-park meanwhile.
  auto plan = plan_played_input(WindowInput::Button{PointerButton::Left, true, 5, 6}, kBox, true, state, kDesk);
  EXPECT_EQ(plan.records.size(), 2u);
  EXPECT_TRUE(plan.set_button_held);
  EXPECT_FALSE(plan.clear_button_held);
  state.played_buttons = plan.played_buttons;

  // The following moves are played.
  EXPECT_EQ(plan_played_input(WindowInput::Move{7, 8}, kBox, true, state, kDesk).records,
            (std::vector<InputRecord>{abs_move(107, 208)}));

  // The release goes back to the parked point in the same batch.
  plan = plan_played_input(WindowInput::Button{PointerButton::Left, false, 9, 9}, kBox, true, state, kDesk);
  ASSERT_EQ(plan.records.size(), 3u);
  EXPECT_EQ(plan.records[0], abs_move(109, 209));
  EXPECT_EQ(plan.records[1].flags, kLeftUp);
  EXPECT_EQ(plan.records[2], abs_move(960, 540));
  EXPECT_TRUE(plan.clear_button_held);

  // A wheel turn is played at its point and the cursor goes straight back.
  state.played_buttons = 0;
  plan = plan_played_input(WindowInput::Wheel{120, false, 1, 2}, kBox, true, state, kDesk);
  ASSERT_EQ(plan.records.size(), 3u);
  EXPECT_EQ(plan.records[0], abs_move(101, 202));
  EXPECT_EQ(plan.records[1].flags, kWheel);
  EXPECT_EQ(plan.records[2], abs_move(960, 540));

  // With another button still held, releasing one does not park yet.
  state.played_buttons = 0b11;
  plan = plan_played_input(WindowInput::Button{PointerButton::Left, false, 1, 1}, kBox, true, state, kDesk);
  EXPECT_EQ(plan.records.size(), 2u);
  EXPECT_FALSE(plan.clear_button_held);
  EXPECT_EQ(plan.played_buttons, 0b10);
}

TEST(PlayedInput, KeysFocusTheWindowOnPressAndGoByScanCodeExceptPacketsNumLockAndPause) {
  const PlayState free{};
  struct Case {
    KeyEvent key;
    std::uint16_t vk;
    std::uint16_t scan;
    std::uint32_t flags;
  };
  const Case cases[] = {
      {{0x00E9, 0xE7, false, false}, 0, 0x00E9, kKeyUnicode},
      {{0x00E9, 0xE7, false, true}, 0, 0x00E9, kKeyUnicode | kKeyUp},
      {{0x45, 0x90, false, false}, 0x90, 0x45, 0},
      {{0x45, 0x13, false, false}, 0x13, 0x45, 0},
      {{0, 0x41, true, true}, 0x41, 0, kKeyExtended | kKeyUp},
      {{0x1E, 0x41, false, false}, 0, 0x1E, kKeyScanCode},
      {{0x4B, 0x25, true, false}, 0, 0x4B, kKeyScanCode | kKeyExtended},
  };
  for (const auto& c : cases) {
    const auto plan = plan_played_input(WindowInput::Key{c.key}, kBox, true, free, kDesk);
    ASSERT_EQ(plan.records.size(), 1u);
    const auto& r = plan.records[0];
    EXPECT_EQ(r.type, InputRecord::Type::Keyboard);
    EXPECT_EQ(r.vk, c.vk) << c.key.vk;
    EXPECT_EQ(r.scan, c.scan) << c.key.vk;
    EXPECT_EQ(r.flags, c.flags) << c.key.vk;
    EXPECT_EQ(plan.focus, !c.key.up);
  }
  EXPECT_FALSE(plan_played_input(WindowInput::Key{{0x1E, 0x41, false, false}}, kBox, false, free, kDesk).focus);
}

TEST(PlayedInput, AResizeIsForWindowsOnly) {
  const auto plan = plan_played_input(WindowInput::Resize{40, 20}, kBox, true, PlayState{}, kDesk);
  ASSERT_TRUE(plan.resize);
  EXPECT_EQ(*plan.resize, (WindowInput::Resize{40, 20}));
  EXPECT_TRUE(plan.records.empty());
  const auto on_screen = plan_played_input(WindowInput::Resize{40, 20}, kBox, false, PlayState{}, kDesk);
  EXPECT_FALSE(on_screen.resize);
  EXPECT_TRUE(on_screen.records.empty());
}

TEST(PlayedInput, PointsBeyondTheVirtualScreenAreClampedToIt) {
  const VirtualDesk desk{-1920, 0, 3840, 1080};
  const auto left = plan_played_input(WindowInput::Move{-5000, 10}, ScreenBox{-1920, 0, 0, 1080}, false,
                                      PlayState{}, desk);
  EXPECT_EQ(left.records[0].dx, 0);
  // The right-most column of 3840 maps to 3839 × 65536 / 3840 rounded up; beyond it, the same.
  const auto right = plan_played_input(WindowInput::Move{1919, 1079}, ScreenBox{0, 0, 1920, 1080}, false,
                                       PlayState{}, desk);
  EXPECT_EQ(right.records[0].dx, 65519);
  EXPECT_EQ(right.records[0].dy, 65476);
  EXPECT_EQ(right.records[0].flags, kMove | kVirtualDesk | kAbsolute);
  const auto beyond = plan_played_input(WindowInput::Move{9000, 9000}, ScreenBox{0, 0, 1920, 1080}, false,
                                        PlayState{}, desk);
  EXPECT_EQ(beyond.records[0], right.records[0]);
  // A one-pixel virtual screen maps everything to 0 rather than dividing by nothing.
  const auto tiny = plan_played_input(WindowInput::Move{5, 5}, ScreenBox{0, 0, 1, 1}, false, PlayState{},
                                      VirtualDesk{0, 0, 0, 1});
  EXPECT_EQ(tiny.records[0].dx, 0);
}

TEST(PlayedInput, LogLinesShowTheInputsDebugForm) {
  EXPECT_EQ(window_input_debug_text(WindowInput::Move{1, -2}), "Move { x: 1, y: -2 }");
  EXPECT_EQ(window_input_debug_text(WindowInput::Button{PointerButton::X1, true, 3, 4}),
            "Button { button: X1, down: true, x: 3, y: 4 }");
  EXPECT_EQ(window_input_debug_text(WindowInput::Wheel{-120, false, 0, 0}),
            "Wheel { delta: -120, horizontal: false, x: 0, y: 0 }");
  EXPECT_EQ(window_input_debug_text(WindowInput::Key{{30, 65, false, true}}),
            "Key(KeyEvent { scan: 30, vk: 65, extended: false, up: true })");
  EXPECT_EQ(window_input_debug_text(WindowInput::Resize{800, 600}), "Resize { w: 800, h: 600 }");
}

// ----- Move reports ----------------------------------------------------------------------

TEST(MoveThrottleTest, ABurstAfterAReportGivesOneTimerAndTheTimerReportsTheLastChange) {
  MoveThrottle t;
  const auto t0 = MoveThrottle::Clock::now();
  t.start();
  // Right after the start nothing was reported: the first change is reported at once.
  EXPECT_EQ(t.location_changed(t0), MoveThrottle::Step::Report);
  t.reported(t0);
  EXPECT_EQ(t.location_changed(t0 + 1ms), MoveThrottle::Step::StartTimer);
  EXPECT_EQ(t.location_changed(t0 + 2ms), MoveThrottle::Step::Nothing);
  EXPECT_EQ(t.location_changed(t0 + 3ms), MoveThrottle::Step::Nothing);
  EXPECT_TRUE(t.timer_running());
  EXPECT_TRUE(t.timer_fired());
  EXPECT_FALSE(t.timer_running());
  t.reported(t0 + 6ms);
  // 4 ms after a report the next change goes at once.
  EXPECT_EQ(t.location_changed(t0 + 10ms), MoveThrottle::Step::Report);
}

TEST(MoveThrottleTest, ATimerWithNothingPendingReportsNothing) {
  MoveThrottle t;
  const auto t0 = MoveThrottle::Clock::now();
  t.start();
  t.reported(t0);
  EXPECT_EQ(t.location_changed(t0 + 1ms), MoveThrottle::Step::StartTimer);
  t.reported(t0 + 5ms);  // a change at 4 ms was reported meanwhile
  EXPECT_FALSE(t.timer_fired());
  // A new move while the old timer runs waits for that timer rather than starting another.
  MoveThrottle u;
  u.start();
  u.reported(t0);
  EXPECT_EQ(u.location_changed(t0 + 1ms), MoveThrottle::Step::StartTimer);
  u.start();
  u.reported(t0 + 2ms);
  EXPECT_EQ(u.location_changed(t0 + 3ms), MoveThrottle::Step::Nothing);
  EXPECT_TRUE(u.timer_fired());
}

}  // namespace
}  // namespace tndl::win

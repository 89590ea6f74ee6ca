// The Office desk's geometry and its drag decisions: the fitted view, the screens' places in
// the window, labels, cables, picture parts, numbering, the PCs below the desk, and what a drag
// shows and sends.

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "tndl/app/gui/portable/desk_logic.hpp"

namespace tndl::app::gui {
namespace {

Cell cell(std::uint64_t node, std::vector<Rect> screens, std::vector<Point> places, std::string name = "PC") {
  return Cell{NodeId{node}, std::move(name), std::move(screens), std::move(places)};
}

PcView pc(std::uint64_t node, PcStatus status, std::string name = "PC") {
  PcView v;
  v.node = NodeId{node};
  v.status = status;
  v.name = std::move(name);
  return v;
}

TEST(DeskFitTest, OneFullHdScreenInAThousandBySixHundredAreaIsHeldAtTheLargestScale) {
  const Box area{{100, 50}, {1100, 650}};
  const std::vector<Cell> cells{cell(1, {{0, 0, 1920, 1080}}, {{0, 0}})};
  const DeskView v = fit_desk(area, desk_bounds(cells));
  EXPECT_FLOAT_EQ(v.scale, 0.16f);  // 880 / 1920 and 488 / 1080 are both larger
  const auto dc = build_desk_cells(cells, v, std::nullopt);
  ASSERT_EQ(dc.size(), 1u);
  ASSERT_EQ(dc[0].screens.size(), 1u);
  const Box s = dc[0].screens[0];
  EXPECT_NEAR(s.width(), 304.2f, 1e-3);
  EXPECT_NEAR(s.height(), 169.8f, 1e-3);
  // Centred in the area.
  EXPECT_NEAR(s.centre().x, 600.0f, 1e-3);
  EXPECT_NEAR(s.centre().y, 350.0f, 1e-3);
}

TEST(DeskFitTest, TheScaleStaysWithinItsRangeAndAnEmptyDeskFitsFullHd) {
  struct Case {
    const char* what;
    Box area;
    std::vector<Cell> cells;
    float scale;
  };
  const std::vector<Case> cases{
      {"no cells: 1920 x 1080 at the origin", {{0, 0}, {1000, 600}}, {}, 0.16f},
      {"a desk 400,000 pixels wide stays at the smallest scale",
       {{0, 0}, {1000, 600}},
       {cell(1, {{0, 0, 1920, 1080}}, {{0, 0}}), cell(2, {{0, 0, 1920, 1080}}, {{398080, 0}})},
       0.005f},
      {"an area smaller than its margins", {{0, 0}, {100, 100}}, {cell(1, {{0, 0, 1920, 1080}}, {{0, 0}})}, 0.005f},
      {"a fit between the limits",
       {{0, 0}, {1000, 600}},
       {cell(1, {{0, 0, 1920, 1080}}, {{0, 0}}), cell(2, {{0, 0, 1920, 1080}}, {{1920, 0}}),
        cell(3, {{0, 0, 1920, 1080}}, {{3840, 0}})},
       880.0f / 5760.0f},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const Rect b = desk_bounds(c.cells);
    EXPECT_NEAR(fit_desk(c.area, b).scale, c.scale, 1e-6);
  }
  EXPECT_EQ(desk_bounds({}), (Rect{0, 0, 1920, 1080}));
}

TEST(DeskFitTest, TheDeskAreaLeavesRoomForThePcsBelowIt) {
  EXPECT_FLOAT_EQ(desk_area_height(700, 0), 666);
  EXPECT_FLOAT_EQ(desk_area_height(700, 3), 700 - 346);
  EXPECT_FLOAT_EQ(desk_area_height(400, 3), 260);  // never shorter
}

TEST(DeskModelTest, TheOverrideMovesOnlyItsPcAndTouchingScreensKeepAGap) {
  const std::vector<Cell> cells{cell(1, {{0, 0, 1000, 500}}, {{0, 0}}), cell(2, {{0, 0, 1000, 500}}, {{1000, 0}})};
  const DeskView v{{10, 20}, 0.1f};
  const auto plain = build_desk_cells(cells, v, std::nullopt);
  EXPECT_NEAR(plain[1].screens[0].min.x - plain[0].screens[0].max.x, 3.0f, 1e-4);
  const auto moved = build_desk_cells(cells, v, PendingPlaces{NodeId{2}, {{2000, 100}}});
  EXPECT_EQ(moved[0].screens, plain[0].screens);
  EXPECT_NEAR(moved[1].screens[0].min.x, 10 + 200 + 1.5f, 1e-4);
  EXPECT_NEAR(moved[1].screens[0].min.y, 20 + 10 + 1.5f, 1e-4);
  EXPECT_EQ(moved[1].index, 1u);
}

TEST(DeskModelTest, PcsAreNumberedFromLeftToRightAndOnlyThoseOnTheDesk) {
  Layout layout;
  layout.cells = {cell(5, {{0, 0, 100, 100}}, {{500, 0}}), cell(6, {{0, 0, 100, 100}}, {{-300, 0}}),
                  cell(7, {{0, 0, 100, 100}}, {{100, 0}})};
  EXPECT_EQ(pc_number(layout, NodeId{6}), 1u);
  EXPECT_EQ(pc_number(layout, NodeId{7}), 2u);
  EXPECT_EQ(pc_number(layout, NodeId{5}), 3u);
  EXPECT_EQ(pc_number(layout, NodeId{9}), std::nullopt);
}

TEST(DeskModelTest, OtherPcsAreThoseNotOnTheDeskAndNeverThisPc) {
  EngineStatus st;
  st.layout.cells = {cell(2, {{0, 0, 10, 10}}, {{0, 0}})};
  st.pcs = {pc(1, PcStatus::ThisPc), pc(2, PcStatus::Connected), pc(3, PcStatus::Online), pc(4, PcStatus::Offline)};
  const auto others = other_pcs(st);
  ASSERT_EQ(others.size(), 2u);
  EXPECT_EQ(others[0].node, NodeId{3});
  EXPECT_EQ(others[1].node, NodeId{4});
}

TEST(DeskModelTest, TheCursorScreenIsTheIndexGivenOrTheOnlyScreen) {
  EngineStatus st;
  st.cursor_node = NodeId{2};
  EXPECT_TRUE(is_cursor_screen(st, NodeId{2}, 0, 1));
  EXPECT_FALSE(is_cursor_screen(st, NodeId{2}, 0, 2));  // no index given, two screens: none
  EXPECT_FALSE(is_cursor_screen(st, NodeId{3}, 0, 1));
  st.cursor_screen = 1;
  EXPECT_TRUE(is_cursor_screen(st, NodeId{2}, 1, 2));
  EXPECT_FALSE(is_cursor_screen(st, NodeId{2}, 0, 2));
}

TEST(DeskLookTest, AnOffOrUnknownPcIsFaded) {
  EngineStatus st;
  st.pcs = {pc(1, PcStatus::Connected), pc(2, PcStatus::Offline)};
  const PcLook on = pc_look(st, NodeId{1}, 0);
  EXPECT_FALSE(on.faded);
  EXPECT_EQ(on.mark, rgb(47, 129, 247));
  EXPECT_EQ(on.placeholder_fill, (Rgba{10, 28, 54, 56}));
  EXPECT_EQ(on.picture_tint, rgb(255, 255, 255));
  EXPECT_EQ(on.name, rgb(230, 236, 243));
  for (std::uint64_t node : {2, 3}) {
    const PcLook off = pc_look(st, NodeId{node}, 0);
    EXPECT_TRUE(off.faded);
    EXPECT_EQ(off.status, PcStatus::Offline);
    EXPECT_EQ(off.mark, scale_colour(rgb(47, 129, 247), 0.45f));
    EXPECT_EQ(off.placeholder_fill, scale_colour(Rgba{10, 28, 54, 56}, 0.45f));
    EXPECT_EQ(off.picture_tint, rgb(110, 110, 110));
    EXPECT_EQ(off.name, (Rgba{104, 106, 109, 115}));
  }
  EXPECT_EQ(pc_look(st, NodeId{1}, 8).mark, pc_colour(1));  // seven colours, repeating
}

TEST(DeskLookTest, LabelsSpanTheTopRowWhenItFillsItsBox) {
  struct Case {
    const char* what;
    std::vector<Box> screens;
    float left, right, top;
  };
  const std::vector<Case> cases{
      {"one screen", {{{10, 50}, {110, 110}}}, 10, 110, 50},
      {"two side by side, one height", {{{10, 50}, {110, 110}}, {{113, 50}, {213, 110}}}, 10, 213, 50},
      {"two of other heights that fill 93 %", {{{10, 50}, {110, 110}}, {{113, 52}, {213, 106}}}, 10, 213, 50},
      {"a short one beside: over the leftmost only", {{{113, 50}, {213, 110}}, {{10, 50}, {110, 70}}}, 10, 110, 50},
      {"a lower screen is not in the top row", {{{10, 50}, {110, 110}}, {{10, 113}, {300, 200}}}, 10, 110, 50},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const LabelSpan s = label_span(c.screens);
    EXPECT_FLOAT_EQ(s.left, c.left);
    EXPECT_FLOAT_EQ(s.right, c.right);
    EXPECT_FLOAT_EQ(s.top, c.top);
  }
  const LabelSpan s{0, 100, 0};  // room: 86
  EXPECT_TRUE(label_suffix_fits(40, 41, s));
  EXPECT_FALSE(label_suffix_fits(40, 42, s));
}

TEST(DeskLookTest, CablesLeaveSidewaysOrDownAndHang) {
  // Two screens that touch on the desk: 3 points apart on the window.
  const Box a{{0, 0}, {100, 60}};
  const Box b{{103, 0}, {203, 60}};
  const Cable side = cable_between(a, b);
  EXPECT_EQ(side.start, (Vec2{100, 30}));
  EXPECT_EQ(side.end, (Vec2{103, 30}));
  EXPECT_EQ(side.control1, (Vec2{114, 36}));  // handle 14, sag 6
  EXPECT_EQ(side.control2, (Vec2{89, 36}));
  // One left of the first.
  const Cable left = cable_between(b, a);
  EXPECT_EQ(left.start, (Vec2{103, 30}));
  EXPECT_EQ(left.end, (Vec2{100, 30}));
  // One below.
  const Box c{{0, 200}, {100, 260}};
  const Cable down = cable_between(a, c);
  EXPECT_EQ(down.start, (Vec2{50, 60}));
  EXPECT_EQ(down.end, (Vec2{50, 200}));
  EXPECT_NEAR(down.control1.y, 60 + 56 + 16.8f, 1e-3);  // handle 0.4 × 140, sag 0.12 × 140
  // Far apart: both clamped.
  const Cable far = cable_between(a, Box{{1000, 0}, {1100, 60}});
  EXPECT_EQ(far.control1, (Vec2{220, 70}));
}

TEST(DeskLookTest, EachScreenShowsItsPartOfThePcsPicture) {
  const Cell two = cell(1, {{0, 0, 1920, 1080}, {1920, 0, 1280, 1024}}, {});
  EXPECT_EQ(picture_part(two, 0), (Box{{0, 0}, {0.6f, 1}}));
  const Box second = picture_part(two, 1);
  EXPECT_FLOAT_EQ(second.min.x, 0.6f);
  EXPECT_FLOAT_EQ(second.max.x, 1.0f);
  EXPECT_NEAR(second.max.y, 1024.0f / 1080.0f, 1e-6);
  // A screen left of and above the primary one.
  const Cell off = cell(1, {{0, 0, 100, 100}, {-100, -50, 100, 100}}, {});
  EXPECT_EQ(picture_part(off, 0), (Box{{0.5f, 50.0f / 150}, {1, 1}}));
  // No own screens: the whole picture; an index past the list: screen 0.
  EXPECT_EQ(picture_part(cell(1, {}, {}), 0), (Box{{0, 0}, {1, 1}}));
  EXPECT_EQ(picture_part(two, 5), picture_part(two, 0));
}

TEST(DeskLookTest, TheDotGridStartsFourteenPointsInAndSteps22) {
  const auto dots = grid_dots(Box{{0, 0}, {64, 40}});
  // x: 14, 36 (58 is not below 58); y: 14 (36 is not below 34).
  ASSERT_EQ(dots.size(), 2u);
  EXPECT_EQ(dots[0], (Vec2{14, 14}));
  EXPECT_EQ(dots[1], (Vec2{36, 14}));
}

TEST(DeskDragTest, TheDisplacementIsRoundedHalvesAwayFromZero) {
  struct Case {
    float pointer_dx;
    float scale;
    std::int32_t dx;
  };
  const std::vector<Case> cases{
      {2.0f, 0.16f, 13},      // 12.5 desk pixels
      {1.984f, 0.16f, 12},    // 12.4
      {-2.0f, 0.16f, -13},    // -12.5
      {0.0f, 0.16f, 0},
      {1e9f, 0.005f, std::numeric_limits<std::int32_t>::max()},
      {-1e9f, 0.005f, std::numeric_limits<std::int32_t>::min()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.pointer_dx);
    EXPECT_EQ(drag_displacement(Vec2{100 + c.pointer_dx, 50}, {100, 50}, c.scale).x, c.dx);
  }
  EXPECT_EQ(drag_displacement(std::nullopt, {100, 50}, 0.16f), (Point{0, 0}));
  EXPECT_EQ(drag_displacement(Vec2{std::nanf(""), 50}, {100, 50}, 0.16f), (Point{0, 0}));
}

TEST(DeskDragTest, ADragShowsLivePlacesAndSendsItsDisplacementWhenReleased) {
  const std::vector<Cell> cells{cell(1, {{0, 0, 1920, 1080}, {1920, 0, 1920, 1080}}, {{0, 0}, {1920, 0}})};
  DeskDrag drag{DragKind::OneScreen, 1, NodeId{1}, {100, 100}, DeskView{{0, 0}, 0.16f}};

  const DragStep held = drag_step(cells, drag, Vec2{102, 100}, true);
  EXPECT_FALSE(held.ended);
  ASSERT_TRUE(held.live);
  // 13 desk pixels from its neighbour: snapped back beside it, as the engine will place it.
  EXPECT_EQ(held.live->second, (std::vector<Point>{{0, 0}, {1920, 0}}));
  EXPECT_FALSE(held.move);

  const DragStep released = drag_step(cells, drag, Vec2{102, 100}, false);
  EXPECT_TRUE(released.ended);
  ASSERT_TRUE(released.move);
  EXPECT_EQ(released.move->node, NodeId{1});
  EXPECT_EQ(released.move->dx, 13);
  EXPECT_EQ(released.move->dy, 0);
  EXPECT_TRUE(released.move->one_screen);
  EXPECT_EQ(released.move->screen, 1);
  ASSERT_TRUE(released.live);  // what the desk shows until the engine's layout does

  // Released where it began: nothing is sent.
  const DragStep still = drag_step(cells, drag, Vec2{100.05f, 100}, false);
  EXPECT_TRUE(still.ended);
  EXPECT_FALSE(still.move);

  // The whole PC by its name strip.
  drag.kind = DragKind::WholePc;
  drag.screen = 0;
  const DragStep whole = drag_step(cells, drag, Vec2{100, 116}, false);
  ASSERT_TRUE(whole.move);
  EXPECT_FALSE(whole.move->one_screen);
  EXPECT_EQ(whole.move->dy, 100);
  EXPECT_EQ(whole.live->second, (std::vector<Point>{{0, 100}, {1920, 100}}));
}

TEST(DeskDragTest, ADragWhosePcOrScreenIsGoneEndsWithoutSending) {
  const std::vector<Cell> cells{cell(1, {{0, 0, 1920, 1080}}, {{0, 0}})};
  const DragStep gone = drag_step(cells, DeskDrag{DragKind::OneScreen, 0, NodeId{9}, {}, {}}, Vec2{50, 0}, false);
  EXPECT_TRUE(gone.ended);
  EXPECT_FALSE(gone.live);
  EXPECT_FALSE(gone.move);
  const DragStep no_screen = drag_step(cells, DeskDrag{DragKind::OneScreen, 3, NodeId{1}, {}, {}}, Vec2{50, 0}, true);
  EXPECT_TRUE(no_screen.ended);
  EXPECT_FALSE(no_screen.move);
}

TEST(DeskDragTest, PendingPlacesStayUntilTheLayoutShowsThemOrANewDragBegins) {
  const std::vector<Cell> cells{cell(1, {{0, 0, 10, 10}}, {{5, 5}})};
  EXPECT_TRUE(keep_pending(cells, {NodeId{1}, {{7, 5}}}, false));
  EXPECT_FALSE(keep_pending(cells, {NodeId{1}, {{5, 5}}}, false));
  EXPECT_FALSE(keep_pending(cells, {NodeId{1}, {{7, 5}}}, true));
  EXPECT_TRUE(keep_pending(cells, {NodeId{2}, {{7, 5}}}, false));  // never shown: stays
}

TEST(DeskDragTest, TheNameStripIsThe19PointsAboveAScreen) {
  EXPECT_EQ(name_strip(Box{{10, 100}, {200, 200}}), (Box{{10, 81}, {200, 100}}));
}

TEST(OtherPcsTest, StateTextsScreenButtonsAndPictureFit) {
  PcView refused = pc(2, PcStatus::Online);
  refused.refused = std::pair{3u, std::string("refused")};
  EXPECT_EQ(other_pc_state(refused), (std::pair<std::string, Rgba>{"Can't connect", colour::kRed}));
  EXPECT_EQ(other_pc_state(pc(2, PcStatus::Online)).first, "Online");
  EXPECT_EQ(other_pc_state(pc(2, PcStatus::DifferentKey)), (std::pair<std::string, Rgba>{"Different key", colour::kRed}));
  EXPECT_EQ(other_pc_state(pc(2, PcStatus::Offline)).second, colour::kDim);

  using Buttons = std::vector<std::pair<std::string, std::uint8_t>>;
  EXPECT_EQ(screen_buttons(0), (Buttons{{"Open its screen", 0}}));
  EXPECT_EQ(screen_buttons(1), (Buttons{{"Open its screen", 0}}));
  EXPECT_EQ(screen_buttons(3), (Buttons{{"Screen 1", 0}, {"Screen 2", 1}, {"Screen 3", 2}}));

  const Box box{{0, 0}, {144, 81}};
  EXPECT_EQ(fit_in_box(box, 640, 360), box);
  EXPECT_EQ(fit_in_box(box, 360, 360), (Box{{31.5f, 0}, {112.5f, 81}}));
}

TEST(DeskModelTest, TheFramesModelHoldsWhatEachPcPaints) {
  EngineStatus st;
  st.cursor_node = NodeId{1};
  st.pcs = {pc(1, PcStatus::ThisPc), pc(2, PcStatus::Connected)};
  st.layout.cells = {cell(2, {{0, 0, 1920, 1080}, {1920, 0, 1920, 1080}, {0, 1080, 1920, 1080}},
                          {{1920, 0}, {3840, 0}, {1920, 1080}}),
                     cell(1, {{0, 0, 1920, 1080}}, {{0, 0}})};
  const auto model = desk_model(st, DeskView{{0, 0}, 0.1f}, std::nullopt);
  ASSERT_EQ(model.size(), 2u);
  // Three screens: two cables from the first, a label, a part of the picture for each.
  EXPECT_EQ(model[0].cables.size(), 2u);
  EXPECT_EQ(model[0].picture_parts.size(), 3u);
  EXPECT_EQ(model[0].cursor, (std::vector<bool>{false, false, false}));
  EXPECT_EQ(model[0].number, 2u);
  ASSERT_TRUE(model[0].label);
  EXPECT_NEAR(model[0].label->right, 576 - 1.5f, 1e-3);  // over both screens of the top row
  // One screen, with the cursor and no cables.
  EXPECT_TRUE(model[1].cables.empty());
  EXPECT_EQ(model[1].cursor, (std::vector<bool>{true}));
  EXPECT_EQ(model[1].number, 1u);
  EXPECT_FALSE(model[1].look.faded);
}

TEST(DeskWindowMovesTest, WindowsMoveOnlyWithAStreamingPlatformThatIsAvailable) {
  EngineStatus st;
  EXPECT_FALSE(window_moves(st));
  st.streaming_ready = true;
  EXPECT_FALSE(window_moves(st));
  st.streaming_available = true;
  EXPECT_TRUE(window_moves(st));
}

}  // namespace
}  // namespace tndl::app::gui

#include "tndl/core/settings/layout.hpp"

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <functional>
#include <limits>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "tndl/core/testing/printers.hpp"

namespace tndl {

// Readable failure messages for the desk records (rects and points: the test support's).
static void PrintTo(const NodeId& n, std::ostream* os) { *os << "NodeId(" << n.value << ")"; }
static void PrintTo(const CrossResult& c, std::ostream* os) {
  *os << "node " << c.node.value << " at ";
  PrintTo(c.point, os);
}
static void PrintTo(const EdgeStep& s, std::ostream* os) {
  if (s.kind == StepKind::Inside) {
    *os << "inside at ";
  } else {
    *os << "left by edge " << int(s.edge) << " corner " << s.corner << " at ";
  }
  PrintTo(s.point, os);
}

namespace {

constexpr std::int32_t kMax = std::numeric_limits<std::int32_t>::max();
constexpr std::int32_t kMin = std::numeric_limits<std::int32_t>::min();
constexpr Rect kHd{0, 0, 1920, 1080};

Cell make_cell(std::uint64_t id, std::vector<Rect> screens, std::vector<Point> places,
               std::string name = "PC") {
  return Cell{NodeId{id}, std::move(name), std::move(screens), std::move(places)};
}

// A PC whose own coordinates are its desk coordinates, so results read as desk points.
Cell on_desk(std::uint64_t id, std::vector<Rect> rects) {
  std::vector<Point> places;
  for (const Rect& r : rects) places.push_back({r.x, r.y});
  return make_cell(id, std::move(rects), std::move(places));
}

std::vector<Rect> many_screens(std::size_t n) {
  std::vector<Rect> out;
  for (std::size_t i = 0; i < n; ++i) out.push_back({static_cast<std::int32_t>(i) * 100, 0, 100, 100});
  return out;
}

// ---- Layout model ----------------------------------------------------------------------

TEST(NormalizeRectsTest, KeepsUsableRectsInOrderAndNeverGivesAnEmptyList) {
  struct Case {
    const char* name;
    std::vector<Rect> in;
    std::vector<Rect> out;
  };
  const std::vector<Case> cases = {
      {"empty list", {}, {kHd}},
      {"only zero sizes", {{0, 0, 0, 1080}, {5, 5, 10, 0}}, {kHd}},
      {"negative sizes dropped", {{0, 0, -5, 10}, {10, 0, 100, 100}}, {{10, 0, 100, 100}}},
      {"order kept", {{50, 0, 10, 10}, {0, 0, 0, 0}, {-50, 0, 10, 10}},
       {{50, 0, 10, 10}, {-50, 0, 10, 10}}},
  };
  for (const Case& c : cases) EXPECT_EQ(normalize_rects(c.in), c.out) << c.name;
}

TEST(DefaultPlacesTest, MovesTheWindowsArrangementToTheOrigin) {
  struct Case {
    const char* name;
    std::vector<Rect> screens;
    Point origin;
    std::vector<Point> places;
  };
  const std::vector<Case> cases = {
      {"primary with one on its left",
       {{0, 0, 1920, 1080}, {-1280, 200, 1280, 1024}}, {100, 50}, {{1380, 50}, {100, 250}}},
      {"no usable screen counts as one", {}, {5, 6}, {{5, 6}}},
      {"negative origin", {{10, 20, 100, 100}}, {-7, -9}, {{-7, -9}}},
      {"arrangement wider than 32 bits saturates",
       {{kMin, 0, 10, 10}, {kMax - 5, 0, 10, 10}}, {0, 0}, {{0, 0}, {kMax, 0}}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(default_places(c.screens, c.origin.x, c.origin.y), c.places) << c.name;
  }
}

TEST(PlacedRectsTest, UsesMatchingPlacesElseDefaultsAnchoredAtTheFirstPlace) {
  struct Case {
    const char* name;
    Cell cell;
    std::vector<Rect> placed;
  };
  const std::vector<Case> cases = {
      {"places match the screens",
       make_cell(1, {{0, 0, 1920, 1080}, {1920, 0, 1280, 1024}}, {{10, 20}, {5000, 30}}),
       {{10, 20, 1920, 1080}, {5000, 30, 1280, 1024}}},
      {"screens all without width count as one at the first place",
       make_cell(1, {{0, 0, 0, 1080}, {5, 5, 0, 3}}, {{300, 400}, {9, 9}}),
       {{300, 400, 1920, 1080}}},
      {"three screens and two places",
       make_cell(1, {{0, 0, 100, 100}, {-100, 0, 100, 100}, {100, 50, 100, 100}},
                 {{1000, 2000}, {0, 0}}),
       {{1100, 2000, 100, 100}, {1000, 2000, 100, 100}, {1200, 2050, 100, 100}}},
      {"no places at all", make_cell(1, {{-1920, 0, 1920, 1080}, kHd}, {}),
       {{0, 0, 1920, 1080}, {1920, 0, 1920, 1080}}},
  };
  for (const Case& c : cases) EXPECT_EQ(placed_rects(c.cell), c.placed) << c.name;
}

// `n` cells of different PCs, side by side.
std::vector<Cell> distinct_cells(std::size_t n) {
  std::vector<Cell> cells;
  for (std::size_t i = 0; i < n; ++i) {
    const auto x = static_cast<std::int32_t>(1920 * i);
    cells.push_back(make_cell(i + 1, {kHd}, {{x, 0}}));
  }
  return cells;
}

TEST(ValidateLayoutTest, RefusesEveryValueOutsideTheLimits) {
  const Layout base{{make_cell(1, {kHd}, {{0, 0}})}, NodeId{1}, 7};
  struct Case {
    const char* name;
    std::function<void(Layout&)> change;
    bool valid;
  };
  auto screen = [](Layout& l) -> Rect& { return l.cells[0].screens[0]; };
  auto place = [](Layout& l) -> Point& { return l.cells[0].places[0]; };
  std::string name128;
  for (int i = 0; i < 64; ++i) name128 += "\xc3\xa9";  // 64 two-byte characters
  const std::vector<Case> cases = {
      {"as made", [](Layout&) {}, true},
      {"empty layout", [](Layout& l) { l.cells.clear(); }, true},
      {"64 cells", [](Layout& l) { l.cells = distinct_cells(64); }, true},
      {"65 cells", [](Layout& l) { l.cells = distinct_cells(65); }, false},
      {"one PC in two cells",
       [](Layout& l) {
         l.cells = distinct_cells(3);
         l.cells[2].node = l.cells[0].node;
       },
       false},
      {"name of 128 bytes", [&](Layout& l) { l.cells[0].name = name128; }, true},
      {"name of 129 bytes", [&](Layout& l) { l.cells[0].name = name128 + "a"; }, false},
      {"16 screens", [](Layout& l) { l.cells[0].screens = many_screens(16); }, true},
      {"17 screens", [](Layout& l) { l.cells[0].screens = many_screens(17); }, false},
      {"16 places", [](Layout& l) { l.cells[0].places.resize(16); }, true},
      {"17 places", [](Layout& l) { l.cells[0].places.resize(17); }, false},
      {"width 0", [&](Layout& l) { screen(l).w = 0; }, false},
      {"width negative", [&](Layout& l) { screen(l).w = -10; }, false},
      {"width 99999", [&](Layout& l) { screen(l).w = 99'999; }, true},
      {"width 100000", [&](Layout& l) { screen(l).w = 100'000; }, false},
      {"height 0", [&](Layout& l) { screen(l).h = 0; }, false},
      {"height 100000", [&](Layout& l) { screen(l).h = 100'000; }, false},
      {"x -1000000", [&](Layout& l) { screen(l).x = -1'000'000; }, true},
      {"x -1000001", [&](Layout& l) { screen(l).x = -1'000'001; }, false},
      {"x 999999", [&](Layout& l) { screen(l).x = 999'999; }, true},
      {"x 1000000", [&](Layout& l) { screen(l).x = 1'000'000; }, false},
      {"y -1000001", [&](Layout& l) { screen(l).y = -1'000'001; }, false},
      {"y 1000000", [&](Layout& l) { screen(l).y = 1'000'000; }, false},
      {"place x 9999999", [&](Layout& l) { place(l).x = 9'999'999; }, true},
      {"place x 10000000", [&](Layout& l) { place(l).x = 10'000'000; }, false},
      {"place x -10000000", [&](Layout& l) { place(l).x = -10'000'000; }, true},
      {"place x -10000001", [&](Layout& l) { place(l).x = -10'000'001; }, false},
      {"place y 10000000", [&](Layout& l) { place(l).y = 10'000'000; }, false},
      {"place y -10000001", [&](Layout& l) { place(l).y = -10'000'001; }, false},
      {"main and epoch unchecked",
       [](Layout& l) {
         l.main = NodeId{99};
         l.epoch = std::numeric_limits<std::uint64_t>::max();
       },
       true},
  };
  for (const Case& c : cases) {
    Layout l = base;
    c.change(l);
    EXPECT_EQ(validate_layout(l), c.valid) << c.name;
  }
}

TEST(ValidateScreensTest, ListOutsideTheLimitsBecomesEmpty) {
  EXPECT_EQ(validate_screens(many_screens(16)), many_screens(16));
  EXPECT_TRUE(validate_screens(many_screens(17)).empty());
  EXPECT_TRUE(validate_screens({kHd, {0, 0, 0, 10}}).empty());
  EXPECT_TRUE(validate_screens({kHd, {1'000'000, 0, 10, 10}}).empty());
  EXPECT_TRUE(validate_screens({}).empty());
}

TEST(UpdateCellScreensTest, FollowsReportedScreens) {
  Layout l{{make_cell(1, {kHd}, {{500, 0}}), make_cell(2, {kHd}, {{1920, 0}})}, NodeId{1}, 1};

  EXPECT_FALSE(update_cell_screens(l, NodeId{3}, {kHd}));
  EXPECT_FALSE(update_cell_screens(l, NodeId{1}, {kHd})) << "same screens";

  // 17 screens are outside the limits: the cell keeps no screen and counts as one.
  EXPECT_TRUE(update_cell_screens(l, NodeId{1}, many_screens(17)));
  EXPECT_TRUE(l.cells[0].screens.empty());
  EXPECT_EQ(l.cells[0].places, (std::vector<Point>{{500, 0}}));
  EXPECT_EQ(placed_rects(l.cells[0]), (std::vector<Rect>{{500, 0, 1920, 1080}}));
  EXPECT_FALSE(update_cell_screens(l, NodeId{1}, many_screens(17))) << "same again";

  // A monitor added: all places again from the first old place.
  EXPECT_TRUE(update_cell_screens(l, NodeId{2}, {kHd, {-1280, 0, 1280, 1024}}));
  EXPECT_EQ(l.cells[1].screens, (std::vector<Rect>{kHd, {-1280, 0, 1280, 1024}}));
  EXPECT_EQ(l.cells[1].places, (std::vector<Point>{{3200, 0}, {1920, 0}}));

  // Only resized: the places stay, even though the Windows arrangement changed.
  EXPECT_TRUE(update_cell_screens(l, NodeId{2}, {{0, 0, 2560, 1440}, {-1920, 0, 1920, 1080}}));
  EXPECT_EQ(l.cells[1].places, (std::vector<Point>{{3200, 0}, {1920, 0}}));
  EXPECT_EQ(l.cells[1].screens[0], (Rect{0, 0, 2560, 1440}));
}

TEST(UpdateCellScreensTest, CellWithoutPlacesGetsDefaultsAtTheDeskOrigin) {
  Layout l{{make_cell(1, {kHd}, {})}, NodeId{1}, 1};
  EXPECT_TRUE(update_cell_screens(l, NodeId{1}, {kHd, {1920, 100, 1280, 1024}}));
  EXPECT_EQ(l.cells[0].places, (std::vector<Point>{{0, 0}, {1920, 100}}));
}

TEST(SetCellPlacesTest, ReplacesPlacesWholeWhenTheyDiffer) {
  Layout l{{make_cell(1, {kHd}, {{0, 0}})}, NodeId{1}, 1};
  EXPECT_FALSE(set_cell_places(l, NodeId{2}, {{5, 5}}));
  EXPECT_FALSE(set_cell_places(l, NodeId{1}, {{0, 0}}));
  EXPECT_TRUE(set_cell_places(l, NodeId{1}, {{5, 5}, {7, 7}}));  // count not checked
  EXPECT_EQ(l.cells[0].places, (std::vector<Point>{{5, 5}, {7, 7}}));
  EXPECT_EQ(placed_rects(l.cells[0]), (std::vector<Rect>{{5, 5, 1920, 1080}}));
}

TEST(RemoveCellTest, RemovesEveryCellOfTheNode) {
  const Layout before{{make_cell(1, {kHd}, {{0, 0}}), make_cell(2, {kHd}, {{1920, 0}}),
                       make_cell(3, {kHd}, {{0, 1080}}), make_cell(2, {kHd}, {{5, 5}})},
                      NodeId{1}, 4};
  Layout l = before;
  EXPECT_FALSE(remove_cell(l, NodeId{9}));
  EXPECT_EQ(l, before);
  EXPECT_TRUE(remove_cell(l, NodeId{2}));
  ASSERT_EQ(l.cells.size(), 2u);
  EXPECT_EQ(l.cells[0].node, NodeId{1});
  EXPECT_EQ(l.cells[1].node, NodeId{3});
}

TEST(SingleCellLayoutTest, HoldsThisPcAloneAsMain) {
  const std::vector<Rect> screens{kHd, {-1280, 0, 1280, 1024}, {0, 0, 0, 0}};
  const Layout l = single_cell_layout(NodeId{5}, "Desk", 42, screens);
  ASSERT_EQ(l.cells.size(), 1u);
  EXPECT_EQ(l.main, NodeId{5});
  EXPECT_EQ(l.epoch, 42u);
  EXPECT_EQ(l.cells[0].node, NodeId{5});
  EXPECT_EQ(l.cells[0].name, "Desk");
  EXPECT_EQ(l.cells[0].screens, screens) << "kept as given";
  EXPECT_EQ(l.cells[0].places, (std::vector<Point>{{1280, 0}, {0, 0}}));
}

TEST(IsPlacedAsInWindowsTest, TrueWhenOneOffsetHoldsForEveryScreen) {
  const std::vector<Rect> two{kHd, {1920, 0, 1920, 1080}};
  struct Case {
    const char* name;
    Cell cell;
    bool expected;
  };
  const std::vector<Case> cases = {
      {"shifted as a whole", make_cell(1, two, {{100, 100}, {2020, 100}}), true},
      {"second moved apart", make_cell(1, two, {{100, 100}, {2100, 100}}), false},
      {"second moved below", make_cell(1, two, {{0, 0}, {0, 1080}}), false},
      {"places not matching use defaults", make_cell(1, two, {{-50, 70}}), true},
      {"one screen", make_cell(1, {kHd}, {{12345, -999}}), true},
  };
  for (const Case& c : cases) EXPECT_EQ(is_placed_as_in_windows(c.cell), c.expected) << c.name;
}

TEST(LineUpAsInWindowsTest, FirstMonitorKeepsItsPlace) {
  Layout l{{make_cell(1, {kHd, {-1280, 0, 1280, 1024}}, {{500, 500}, {5000, 0}})}, NodeId{1}, 1};
  EXPECT_FALSE(line_up_as_in_windows(l, NodeId{2}));
  EXPECT_TRUE(line_up_as_in_windows(l, NodeId{1}));
  EXPECT_EQ(l.cells[0].places, (std::vector<Point>{{500, 500}, {-780, 500}}));
  EXPECT_TRUE(is_placed_as_in_windows(l.cells[0]));
  EXPECT_FALSE(line_up_as_in_windows(l, NodeId{1})) << "already lined up";
}

TEST(LineUpAsInWindowsTest, CellWithMismatchedPlacesGetsOnePlacePerScreen) {
  Layout l{{make_cell(1, {kHd, {1920, 0, 1920, 1080}}, {{10, 10}})}, NodeId{1}, 1};
  EXPECT_TRUE(line_up_as_in_windows(l, NodeId{1}));
  EXPECT_EQ(l.cells[0].places, (std::vector<Point>{{10, 10}, {1930, 10}}));
}

TEST(RectsBoundingBoxTest, BoxesTheListAsGiven) {
  struct Case {
    const char* name;
    std::vector<Rect> rects;
    Rect box;
  };
  const std::vector<Case> cases = {
      {"empty", {}, {0, 0, 0, 0}},
      {"one", {{5, 6, 7, 8}}, {5, 6, 7, 8}},
      {"side by side", {kHd, {1920, 0, 1920, 1080}}, {0, 0, 3840, 1080}},
      {"offset and ragged", {{-1280, 200, 1280, 1024}, kHd}, {-1280, 0, 3200, 1224}},
      {"right end past 2^31", {{2'147'483'000, 0, kMax, 10}}, {2'147'483'000, 0, kMax, 10}},
      {"span wider than 32 bits saturates", {{kMin, kMin, 1, 1}, {kMax - 1, kMax - 1, 1000, 1000}},
       {kMin, kMin, kMax, kMax}},
  };
  for (const Case& c : cases) EXPECT_EQ(rects_bounding_box(c.rects), c.box) << c.name;
}

TEST(ScreensBoundingTextTest, DescribesTheMonitors) {
  struct Case {
    std::vector<Rect> rects;
    std::string text;
  };
  const std::vector<Case> cases = {
      {{}, "no screen"},
      {{{0, 0, 2560, 1440}}, "2560x1440"},
      {{kHd, {1920, 0, 1920, 1080}}, "2 monitors, 3840x1080"},
      {{kHd, {-1280, 200, 1280, 1024}, {0, 1080, 800, 600}}, "3 monitors, 3200x1680"},
      {{{0, 0, 0, 0}, {0, 0, 100, 50}}, "2 monitors, 100x50"},  // not normalized
  };
  for (const Case& c : cases) EXPECT_EQ(screens_bounding_text(c.rects), c.text);
}

struct FileEntry {
  std::string name;
  std::uint64_t size = 0;
};

TEST(WithFirstNameTest, LabelsTheRecordWithItsFirstName) {
  const DragRecord<FileEntry> absent = with_first_name<FileEntry>(std::nullopt);
  EXPECT_EQ(absent.label, "");
  EXPECT_FALSE(absent.files.has_value());
  EXPECT_EQ(absent.counters, (std::array<std::uint64_t, 3>{0, 0, 0}));

  const auto empty = with_first_name(std::optional<std::vector<FileEntry>>(std::in_place));
  EXPECT_EQ(empty.label, "");
  ASSERT_TRUE(empty.files.has_value());
  EXPECT_TRUE(empty.files->empty());

  const auto two = with_first_name(std::optional<std::vector<FileEntry>>(
      std::vector<FileEntry>{{"report.pdf", 10}, {"photo.jpg", 20}}));
  EXPECT_EQ(two.label, "report.pdf");
  ASSERT_TRUE(two.files.has_value());
  ASSERT_EQ(two.files->size(), 2u);
  EXPECT_EQ((*two.files)[1].name, "photo.jpg");
  EXPECT_EQ((*two.files)[1].size, 20u);
  EXPECT_EQ(two.counters, (std::array<std::uint64_t, 3>{0, 0, 0}));
}

// ---- Desk geometry ---------------------------------------------------------------------

TEST(AllPlacedScreensTest, ListsCellsInOrderWithTheirScreens) {
  const std::vector<Cell> cells{make_cell(7, {kHd, {1920, 0, 100, 100}}, {{0, 0}, {5, 5}}),
                                make_cell(3, {}, {{-100, -100}})};
  const std::vector<PlacedScreen> expected{
      {NodeId{7}, 0, 0, {0, 0, 1920, 1080}},
      {NodeId{7}, 0, 1, {5, 5, 100, 100}},
      {NodeId{3}, 1, 0, {-100, -100, 1920, 1080}},
  };
  EXPECT_EQ(all_placed_screens(cells), expected);
  EXPECT_TRUE(all_placed_screens({}).empty());
}

TEST(RectIndexAtTest, FirstContainingElseNearestScreen) {
  struct Case {
    const char* name;
    std::vector<Rect> screens;
    Point p;
    std::size_t index;
  };
  const std::vector<Case> cases = {
      {"empty list", {}, {5, 5}, 0},
      {"first of two containing", {{0, 0, 100, 100}, {50, 50, 100, 100}}, {60, 60}, 0},
      {"only the second contains", {{0, 0, 100, 100}, {50, 50, 100, 100}}, {120, 120}, 1},
      {"right end is outside", {{0, 0, 100, 100}, {100, 0, 100, 100}}, {100, 5}, 1},
      {"nearest", {{0, 0, 100, 100}, {300, 0, 100, 100}}, {250, 50}, 1},
      {"nearest on both axes", {{0, 0, 100, 100}, {300, 300, 100, 100}}, {200, 210}, 1},
      {"equal distance keeps the earlier", {{0, 0, 100, 100}, {201, 0, 100, 100}}, {150, 50}, 0},
      {"distances beyond 64 bits",
       {{kMax - 1, kMax - 1, 1, 1}, {kMax - 1, kMin, 1, 1}}, {kMin, kMin}, 1},
      {"screen whose end passes 2^31", {{0, 0, 10, 10}, {2'147'483'000, 0, kMax, 10}},
       {kMax, 5}, 1},
  };
  for (const Case& c : cases) EXPECT_EQ(rect_index_at(c.screens, c.p.x, c.p.y), c.index) << c.name;
}

TEST(DeskPointsTest, MapBetweenOwnAndDeskCoordinates) {
  const Cell c = make_cell(1, {kHd, {-1280, 0, 1280, 1024}}, {{5000, 0}, {3720, 100}});
  EXPECT_EQ(local_to_desk(c, 100, 200), (Point{5100, 200}));
  EXPECT_EQ(local_to_desk(c, -100, 50), (Point{4900, 150}));
  EXPECT_EQ(local_to_desk(c, -2000, 50), (Point{3000, 150})) << "nearest screen";
  EXPECT_EQ(desk_to_local(c, 0, 5100, 200), (Point{100, 200}));
  EXPECT_EQ(desk_to_local(c, 1, 4900, 150), (Point{-100, 50}));
  EXPECT_EQ(desk_to_local(c, 99, 4900, 150), (Point{-100, 50})) << "index limited to the last";
}

TEST(DeskPointsTest, PlacesNotMatchingTheScreensNeverIndexOutOfRange) {
  const std::vector<Rect> three{{0, 0, 100, 100}, {100, 0, 100, 100}, {200, 0, 100, 100}};
  for (const std::vector<Point>& places :
       {std::vector<Point>{{1000, 1000}}, std::vector<Point>{},
        std::vector<Point>{{1000, 1000}, {0, 0}, {0, 0}, {0, 0}, {0, 0}}}) {
    const Cell c = make_cell(1, three, places);
    const Point origin = places.empty() ? Point{} : places[0];
    EXPECT_EQ(local_to_desk(c, 250, 50), (Point{origin.x + 250, origin.y + 50}));
    EXPECT_EQ(desk_to_local(c, 2, origin.x + 250, origin.y + 50), (Point{250, 50}));
  }
}

TEST(DeskPointsTest, SaturateAtThe32BitLimits) {
  const Cell c = make_cell(1, {kHd}, {{kMax - 5, kMin + 5}});
  EXPECT_EQ(local_to_desk(c, 100, 980), (Point{kMax, kMin + 5 + 980}));
  const Cell low = make_cell(1, {kHd}, {{kMin, 0}});
  EXPECT_EQ(local_to_desk(low, -10, 0), (Point{kMin, 0}));
  EXPECT_EQ(desk_to_local(low, 0, -(std::int64_t{1} << 40), 0), (Point{kMin, 0}));
  EXPECT_EQ(desk_to_local(c, 0, std::int64_t{kMax} * 3, kMin + 5), (Point{kMax, 0}));
}

TEST(StepInRectTest, StaysInsideOrLeavesByTheEdgeOfTheLargestExcess) {
  constexpr Rect r{0, 0, 100, 50};
  struct Case {
    const char* name;
    Rect rect;
    Point from;
    Point step;
    EdgeStep expected;
  };
  using D = Direction;
  auto inside = [](std::int32_t x, std::int32_t y) {
    return EdgeStep{StepKind::Inside, {x, y}, D::Left, 0};
  };
  auto left_by = [](D edge, std::int32_t x, std::int32_t y, std::int32_t corner) {
    return EdgeStep{StepKind::Left, {x, y}, edge, corner};
  };
  const std::vector<Case> cases = {
      {"inside", r, {10, 10}, {5, 5}, inside(15, 15)},
      {"onto the last column", r, {90, 10}, {9, 0}, inside(99, 10)},
      {"right", r, {99, 10}, {3, 0}, left_by(D::Right, 99, 10, 10)},
      {"left", r, {0, 10}, {-1, 0}, left_by(D::Left, 0, 10, 10)},
      {"up", r, {30, 0}, {0, -2}, left_by(D::Up, 30, 0, 30)},
      {"down", r, {80, 49}, {0, 1}, left_by(D::Down, 80, 49, 19)},
      {"bottom-right corner, equal excess", r, {99, 49}, {5, 5}, left_by(D::Down, 99, 49, 0)},
      {"bottom-left corner, equal excess", r, {0, 49}, {-5, 5}, left_by(D::Down, 0, 49, 0)},
      {"top-left corner, equal excess", r, {0, 0}, {-5, -5}, left_by(D::Up, 0, 0, 0)},
      {"top-right corner, equal excess", r, {99, 0}, {5, -5}, left_by(D::Up, 99, 0, 0)},
      {"right beats down", r, {99, 49}, {10, 5}, left_by(D::Right, 99, 49, 0)},
      {"left beats up", r, {0, 0}, {-10, -5}, left_by(D::Left, 0, 0, 0)},
      {"far out is clamped", r, {50, 25}, {1000, 10}, left_by(D::Right, 99, 35, 14)},
      {"sum saturates inside a rect at the top", {kMax - 9, 0, 10, 10}, {kMax, 5}, {100, 0},
       inside(kMax, 5)},
      {"sum saturates inside a rect at the bottom", {kMin, 0, 10, 10}, {kMin, 5}, {kMin, 0},
       inside(kMin, 5)},
      {"rect ending past 2^31", {2'147'483'000, 0, kMax, 100}, {2'147'483'600, 50}, {100, 0},
       inside(kMax, 50)},
      {"huge step down", {0, 0, 10, 10}, {5, 9}, {0, kMax}, left_by(D::Down, 5, 9, 4)},
      {"huge step left near the low end", {kMin + 5, kMin, 10, 10}, {kMin + 5, kMin + 5},
       {kMin, 0}, left_by(D::Left, kMin + 5, kMin + 5, 4)},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(step_in_rect(c.rect, c.from.x, c.from.y, c.step.x, c.step.y), c.expected)
        << c.name;
  }
}

TEST(CrossToNextScreenTest, TableOfCrossings) {
  using D = Direction;
  const Cell a = on_desk(1, {kHd});
  struct Case {
    const char* name;
    std::vector<Cell> cells;
    D direction;
    Point from;
    std::optional<CrossResult> expected;
    std::uint64_t source = 1;
  };
  auto to = [](std::uint64_t node, std::int32_t x, std::int32_t y) {
    return std::optional<CrossResult>(CrossResult{NodeId{node}, {x, y}});
  };
  const std::optional<CrossResult> none;
  const std::vector<Case> cases = {
      {"right, 2 px inside", {a, on_desk(2, {{1920, 0, 1920, 1080}})}, D::Right, {1919, 500},
       to(2, 1922, 500)},
      {"left", {a, on_desk(2, {{-1920, 0, 1920, 1080}})}, D::Left, {0, 500}, to(2, -3, 500)},
      {"up", {a, on_desk(2, {{0, -1080, 1920, 1080}})}, D::Up, {800, 0}, to(2, 800, -3)},
      {"down", {a, on_desk(2, {{0, 1080, 1920, 1080}})}, D::Down, {800, 1079}, to(2, 800, 1082)},
      {"8 px overlap tolerated", {a, on_desk(2, {{1912, 0, 1920, 1080}})}, D::Right,
       {1919, 500}, to(2, 1914, 500)},
      {"9 px overlap refused", {a, on_desk(2, {{1911, 0, 1920, 1080}})}, D::Right, {1919, 500},
       none},
      {"nothing that way", {a, on_desk(2, {{1920, 0, 1920, 1080}})}, D::Left, {0, 500}, none},
      {"straight, 300 px off, gap 0", {a, on_desk(2, {{1920, 800, 1920, 1080}})}, D::Right,
       {1919, 500}, none},
      {"straight, 300 px off, gap 150", {a, on_desk(2, {{2070, 800, 1920, 1080}})}, D::Right,
       {1919, 500}, to(2, 2072, 860)},
      {"equal cost: smaller offset wins",
       {a, on_desk(3, {{1920, 550, 1920, 1080}}), on_desk(2, {{2020, 0, 1920, 1080}})}, D::Right,
       {1919, 500}, to(2, 2022, 500)},
      {"equal cost and offset: earlier wins",
       {a, on_desk(3, {{1920, 0, 1920, 1080}}), on_desk(2, {{1920, 0, 1920, 1080}})}, D::Right,
       {1919, 500}, to(3, 1922, 500)},
      {"lower cost wins over layout order",
       {a, on_desk(3, {{2000, 0, 1920, 1080}}), on_desk(2, {{1920, 0, 1920, 1080}})}, D::Right,
       {1919, 500}, to(2, 1922, 500)},
      {"straight from outside its span: 60 px in", {a, on_desk(2, {{1920, 150, 1920, 1080}})},
       D::Right, {1919, 100}, to(2, 1922, 210)},
      {"straight from past its end: 60 px in", {a, on_desk(2, {{1920, -1000, 1920, 1080}})},
       D::Right, {1919, 130}, to(2, 1922, 19)},
      {"diagonal: 240 px in", {a, on_desk(2, {{1920, 1100, 1920, 1080}})}, D::Right,
       {1919, 1000}, to(2, 1922, 1340)},
      {"diagonal too far", {a, on_desk(2, {{1920, 1400, 1920, 1080}})}, D::Right, {1919, 1000},
       none},
      {"diagonal: offset large but separation small",
       {a, on_desk(2, {{1920, 1280, 1920, 1080}})}, D::Right, {1919, 0}, to(2, 1922, 1520)},
      {"edge of 2 px, entered from above", {a, on_desk(2, {{1920, 1200, 10, 2}})}, D::Right,
       {1919, 1000}, to(2, 1922, 1200)},
      {"edge of 2 px, entered from below", {a, on_desk(2, {{1920, -150, 10, 2}})}, D::Right,
       {1919, 0}, to(2, 1922, -149)},
      {"edge of 4 px, entered from above", {a, on_desk(2, {{1920, 1100, 10, 4}})}, D::Right,
       {1919, 1000}, to(2, 1922, 1101)},
      {"edge of 4 px, entered from below", {a, on_desk(2, {{1920, -104, 10, 4}})}, D::Right,
       {1919, 0}, to(2, 1922, -102)},
      {"edge of 4 px pushing down", {a, on_desk(2, {{2000, 1080, 4, 10}})}, D::Down,
       {1900, 1079}, to(2, 2001, 1082)},
      {"edge of 1 px", {a, on_desk(2, {{1920, 1100, 10, 1}})}, D::Right, {1919, 1000},
       to(2, 1922, 1100)},
      {"edge of 3 px", {a, on_desk(2, {{1920, 1100, 10, 3}})}, D::Right, {1919, 1000},
       to(2, 1922, 1101)},
      {"edge of 5 px", {a, on_desk(2, {{1920, 1100, 10, 5}})}, D::Right, {1919, 1000},
       to(2, 1922, 1102)},
      {"screen 1 px wide lands on its only column", {a, on_desk(2, {{1920, 0, 1, 1080}})},
       D::Right, {1919, 500}, to(2, 1920, 500)},
      {"another screen of the same PC", {on_desk(1, {kHd, {1920, 0, 1920, 1080}})}, D::Right,
       {1919, 500}, to(1, 1922, 500)},
      {"alone on the desk", {a}, D::Right, {1919, 500}, none},
      {"unknown PC", {a, on_desk(2, {{1920, 0, 1920, 1080}})}, D::Right, {1919, 500}, none, 9},
      {"entry in the entered PC's own coordinates",
       {make_cell(1, {kHd}, {{5000, 5000}}), make_cell(2, {{-1920, 0, 1920, 1080}}, {{6920, 5000}})},
       D::Right, {1919, 500}, to(2, -1918, 500)},
      {"source places not matching its screens",
       {make_cell(1, {kHd, {1920, 0, 1920, 1080}}, {{0, 0}})}, D::Right, {1919, 500},
       to(1, 1922, 500)},
      {"source ending at 2^31 with a neighbour overlapping it",
       {make_cell(1, {kHd}, {{kMax - 1919, 0}}), make_cell(2, {kHd}, {{kMax - 4, 0}})}, D::Right,
       {1919, 500}, to(2, 2, 500)},
      {"neighbour across the whole 32-bit plane",
       {make_cell(1, {kHd}, {{kMin, 0}}), make_cell(2, {kHd}, {{kMax - 1919, 0}})}, D::Right,
       {1919, 500}, to(2, 2, 500)},
      {"neighbour across the whole plane, pushing up",
       {make_cell(1, {kHd}, {{0, kMax - 1079}}), make_cell(2, {kHd}, {{0, kMin}})}, D::Up,
       {700, 0}, to(2, 700, 1077)},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(cross_to_next_screen(c.cells, NodeId{c.source}, c.direction, c.from.x, c.from.y),
              c.expected)
        << c.name;
  }
}

TEST(CrossToNextScreenTest, DirectionCodeOutOfRangeEntersNothing) {
  const std::vector<Cell> cells{on_desk(1, {kHd}), on_desk(2, {{1920, 0, 1920, 1080}})};
  EXPECT_FALSE(cross_to_next_screen(cells, NodeId{1}, static_cast<Direction>(7), 1919, 500));
}

TEST(SnapScreensTest, TableOfSnaps) {
  struct Case {
    const char* name;
    std::vector<Rect> moving;
    std::vector<Rect> others;
    Point requested;
    bool must_place;
    Point expected;
  };
  const std::vector<Case> cases = {
      {"no moving rect", {}, {kHd}, {5, 6}, true, {5, 6}},
      {"no other rect", {kHd}, {}, {5, 6}, true, {5, 6}},
      {"right of it, tops aligned", {kHd}, {kHd}, {1900, 30}, false, {1920, 0}},
      {"right of it, bottoms aligned", {{0, 0, 1920, 900}}, {kHd}, {1900, 150}, false,
       {1920, 180}},
      {"right of it, centres aligned", {{0, 0, 1920, 500}}, {kHd}, {1900, 250}, false,
       {1920, 290}},
      {"right of it, no alignment near", {{0, 0, 1920, 500}}, {kHd}, {1900, 100}, false,
       {1920, 100}},
      {"right of it, kept overlapping by 120 rows", {kHd}, {kHd}, {1900, 1050}, false,
       {1920, 960}},
      {"above it, left edges aligned", {{0, 0, 1000, 500}}, {kHd}, {50, -480}, false, {0, -500}},
      {"above it, right edges aligned", {{0, 0, 1000, 500}}, {kHd}, {900, -480}, false,
       {920, -500}},
      {"must place: nearest spot beyond 200 px", {kHd}, {kHd}, {0, 0}, true, {0, 1080}},
      {"dropped on top, nothing near", {kHd}, {kHd}, {0, 0}, false, {0, 1080}},
      {"free drop far away is kept", {{0, 0, 100, 100}}, {{0, 0, 100, 100}}, {1000, 1000},
       false, {1000, 1000}},
      {"free drop far away with must place", {{0, 0, 100, 100}}, {{0, 0, 100, 100}},
       {1000, 1000}, true, {100, 0}},
      {"spot overlapping a third rect is skipped", {kHd}, {kHd, {1920, 0, 1920, 1080}},
       {1900, 0}, false, {1920, 1080}},
      {"the group moves as one", {kHd, {1920, 0, 1920, 1080}}, {{4000, 0, 1920, 1080}},
       {100, 0}, false, {160, 0}},
      {"request at the top of the 32-bit range", {kHd}, {kHd}, {kMax, kMax}, false,
       {kMax, kMax}},
      {"request at the bottom of the 32-bit range", {kHd}, {kHd}, {kMin, kMin}, false,
       {kMin, kMin}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(snap_screens(c.moving, c.others, c.requested.x, c.requested.y, c.must_place),
              c.expected)
        << c.name;
  }
}

TEST(FitsWithoutOverlapTest, ChecksTheWindowsArrangementAtThePoint) {
  const std::vector<Rect> pair{{-1280, 0, 1280, 1024}, kHd};
  EXPECT_TRUE(fits_without_overlap({kHd}, 0, 0, {}));
  EXPECT_TRUE(fits_without_overlap({kHd}, 1920, 0, {kHd})) << "touching";
  EXPECT_FALSE(fits_without_overlap({kHd}, 1919, 0, {kHd}));
  EXPECT_FALSE(fits_without_overlap(pair, 0, 0, {{3000, 0, 100, 100}}));
  EXPECT_TRUE(fits_without_overlap(pair, 0, 2000, {{3000, 0, 100, 100}}));
  EXPECT_FALSE(fits_without_overlap({}, 0, 0, {{1900, 1000, 10, 10}})) << "counts as 1920x1080";
  EXPECT_TRUE(fits_without_overlap({kHd}, kMax, kMax, {kHd}));
}

TEST(AddCellTest, PutsANewPcBesideTheOthers) {
  struct Case {
    const char* name;
    std::vector<Cell> cells;
    std::uint64_t main;
    std::vector<Rect> screens;
    std::vector<Point> places;
  };
  const Cell a = on_desk(1, {kHd});
  const std::vector<Case> cases = {
      {"empty desk", {}, 0, {kHd}, {{0, 0}}},
      {"second PC right of the first, top-aligned", {a}, 1, {kHd}, {{1920, 0}}},
      {"right taken, left free", {a, on_desk(3, {{1920, 0, 1920, 1080}})}, 1, {kHd},
       {{-1920, 0}}},
      {"both sides taken: snapped to the nearest free spot",
       {a, on_desk(3, {{1920, 0, 1920, 1080}}), on_desk(4, {{-1920, 0, 1920, 1080}})}, 1, {kHd},
       {{1920, 1080}}},
      {"anchored at the main PC", {on_desk(3, {{5000, 0, 1920, 1080}}), a}, 1, {kHd},
       {{1920, 0}}},
      {"main not on the desk: anchored at the first cell", {on_desk(3, {{5000, 0, 1920, 1080}})},
       99, {kHd}, {{6920, 0}}},
      {"beside the anchor's whole box",
       {make_cell(1, {kHd, {1920, 200, 1280, 1024}}, {})}, 1, {kHd}, {{3200, 0}}},
      {"new PC with two monitors", {a}, 1, {{-1280, 0, 1280, 1024}, kHd},
       {{1920, 0}, {3200, 0}}},
      {"screens outside the limits count as one", {a}, 1, many_screens(17), {{1920, 0}}},
  };
  for (const Case& c : cases) {
    Layout l{c.cells, NodeId{c.main}, 1};
    ASSERT_TRUE(add_cell(l, NodeId{2}, "New", c.screens)) << c.name;
    ASSERT_EQ(l.cells.size(), c.cells.size() + 1) << c.name;
    const Cell& added = l.cells.back();
    EXPECT_EQ(added.node, NodeId{2}) << c.name;
    EXPECT_EQ(added.name, "New") << c.name;
    EXPECT_EQ(added.places, c.places) << c.name;
    EXPECT_EQ(added.screens, validate_screens(c.screens)) << c.name;
  }
}

TEST(AddCellTest, PcAlreadyOnTheDeskChangesNothing) {
  const Layout before{{on_desk(1, {kHd}), on_desk(2, {{1920, 0, 1920, 1080}})}, NodeId{1}, 1};
  Layout l = before;
  EXPECT_FALSE(add_cell(l, NodeId{2}, "Other name", {{0, 0, 800, 600}}));
  EXPECT_EQ(l, before);
}

TEST(SetCellScreensTest, PlacesNewPcsUpdatesKnownOnesAndRefusesScreensOutsideTheLimits) {
  const Cell main_pc = make_cell(1, {kHd}, {{0, 0}}, "Main");
  const Cell known = make_cell(2, {kHd}, {{1920, 0}}, "Old name");
  const Layout desk{{main_pc, known}, NodeId{1}, 5};
  const Rect side{-1280, 0, 1280, 1024};
  struct Case {
    const char* name;
    Layout before;
    std::uint64_t node;
    std::vector<Rect> screens;
    bool placed;
    Layout after;
  };
  const std::vector<Case> cases = {
      {"new PC on an empty desk", {}, 2, {kHd}, true, {{make_cell(2, {kHd}, {{0, 0}}, "New")}, {}, 0}},
      {"new PC snapped right of the main PC", {{main_pc}, NodeId{1}, 5}, 2, {kHd}, true,
       {{main_pc, make_cell(2, {kHd}, {{1920, 0}}, "New")}, NodeId{1}, 5}},
      {"new PC without screens counts as one", {{main_pc}, NodeId{1}, 5}, 2, {}, true,
       {{main_pc, make_cell(2, {}, {{1920, 0}}, "New")}, NodeId{1}, 5}},
      {"known PC keeps its place, takes name and resized screen", desk, 2, {{0, 0, 2560, 1440}}, false,
       {{main_pc, make_cell(2, {{0, 0, 2560, 1440}}, {{1920, 0}}, "New")}, NodeId{1}, 5}},
      {"known PC with a monitor more: places again from its first place", desk, 2, {kHd, side}, false,
       {{main_pc, make_cell(2, {kHd, side}, {{3200, 0}, {1920, 0}}, "New")}, NodeId{1}, 5}},
      {"known PC with the same screens: only the name", desk, 2, {kHd}, false,
       {{main_pc, make_cell(2, {kHd}, {{1920, 0}}, "New")}, NodeId{1}, 5}},
      {"16 screens are within the limits", {{main_pc}, NodeId{1}, 5}, 2, many_screens(16), true,
       {{main_pc, make_cell(2, many_screens(16), default_places(many_screens(16), 1920, 0), "New")},
        NodeId{1}, 5}},
      {"limits of size and position held", desk, 2, {{-1'000'000, 999'999, 99'999, 1}}, false,
       {{main_pc, make_cell(2, {{-1'000'000, 999'999, 99'999, 1}}, {{1920, 0}}, "New")}, NodeId{1}, 5}},
  };
  for (const Case& c : cases) {
    Layout l = c.before;
    EXPECT_EQ(set_cell_screens(l, NodeId{c.node}, "New", c.screens), c.placed) << c.name;
    EXPECT_EQ(l, c.after) << c.name;
  }

  // Screens outside the limits change nothing, for a known PC as for a new one.
  const std::vector<std::pair<const char*, std::vector<Rect>>> refused = {
      {"17 screens", many_screens(17)},
      {"width 0", {kHd, {0, 0, 0, 1080}}},
      {"height 100,000", {{0, 0, 1920, 100'000}}},
      {"negative width", {{0, 0, -1920, 1080}}},
      {"x -1,000,001", {{-1'000'001, 0, 1920, 1080}}},
      {"y 1,000,000", {{0, 1'000'000, 1920, 1080}}},
  };
  for (const auto& [name, screens] : refused) {
    for (std::uint64_t node : {2u, 3u}) {
      Layout l = desk;
      EXPECT_FALSE(set_cell_screens(l, NodeId{node}, "New", screens)) << name << ", node " << node;
      EXPECT_EQ(l, desk) << name << ", node " << node;
    }
  }
}

TEST(DragOnDeskTest, MovesAndSnapsTheDraggedScreens) {
  const std::vector<Cell> cells{on_desk(1, {kHd}), on_desk(2, {{3000, 0, 1920, 1080}})};
  using Places = std::optional<std::vector<Point>>;
  EXPECT_EQ(drag_on_desk(cells, NodeId{9}, false, 0, 5, 5), Places{});
  EXPECT_EQ(drag_on_desk(cells, NodeId{2}, true, 1, 5, 5), Places{}) << "no screen 1";
  EXPECT_EQ(drag_on_desk(cells, NodeId{2}, false, 0, -1060, 40),
            Places({{1920, 0}}))
      << "whole PC snapped right of PC 1";
  EXPECT_EQ(drag_on_desk(cells, NodeId{2}, false, 7, 5000, 5000), Places({{8000, 5000}}))
      << "free drop kept; the index matters only for one screen";
  EXPECT_EQ(drag_on_desk(cells, NodeId{2}, false, 0, kMax, kMax), Places({{kMax, kMax}}))
      << "saturates";
}

TEST(DragOnDeskTest, OneScreenSnapsToThePcsOtherScreens) {
  const std::vector<Cell> cells{on_desk(1, {kHd, {1920, 0, 1920, 1080}})};
  EXPECT_EQ(drag_on_desk(cells, NodeId{1}, true, 1, 0, 1000),
            (std::optional<std::vector<Point>>({{0, 0}, {1920, 960}})));
  // With places not matching its screens the PC still gets one place per screen.
  const std::vector<Cell> short_places{make_cell(1, {kHd, {1920, 0, 1920, 1080}}, {{0, 0}})};
  EXPECT_EQ(drag_on_desk(short_places, NodeId{1}, true, 0, 0, 3000),
            (std::optional<std::vector<Point>>({{0, 3000}, {1920, 0}})));
}

TEST(NodesLeftToRightTest, OrdersByCentreThenKeepsLayoutOrder) {
  struct Case {
    const char* name;
    std::vector<Cell> cells;
    std::vector<std::uint64_t> order;
  };
  const std::vector<Case> cases = {
      {"by x", {on_desk(1, {{1920, 0, 1920, 1080}}), on_desk(2, {kHd})}, {2, 1}},
      {"then by y", {on_desk(1, {{0, 1080, 1920, 1080}}), on_desk(2, {kHd})}, {2, 1}},
      {"by centre, not by corner", {on_desk(1, {{100, 0, 100, 100}}), on_desk(2, {{0, 0, 400, 100}})},
       {1, 2}},
      {"equal centres keep layout order", {on_desk(1, {kHd}), on_desk(2, {kHd})}, {1, 2}},
      {"equal centres keep layout order, reversed", {on_desk(2, {kHd}), on_desk(1, {kHd})},
       {2, 1}},
      {"first screen decides", {on_desk(1, {{5000, 0, 100, 100}, {-9000, 0, 100, 100}}),
                                on_desk(2, {kHd})},
       {2, 1}},
      {"no usable screen: 1920x1080 at its first place",
       {on_desk(1, {kHd}), make_cell(2, {}, {{-5000, 0}})}, {2, 1}},
      {"no screen and no place: at the desk origin",
       {on_desk(1, {{1000, 0, 10, 10}}), make_cell(2, {}, {})}, {2, 1}},
      {"centre beyond 2^31", {make_cell(1, {kHd}, {{kMax - 10, 0}}),
                              make_cell(2, {{0, 0, 100, 100}}, {{kMax - 100, 0}})},
       {2, 1}},
  };
  for (const Case& c : cases) {
    std::vector<NodeId> expected;
    for (std::uint64_t n : c.order) expected.push_back(NodeId{n});
    EXPECT_EQ(nodes_left_to_right(Layout{c.cells, NodeId{1}, 1}), expected) << c.name;
  }
}

}  // namespace
}  // namespace tndl

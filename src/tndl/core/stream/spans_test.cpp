#include "tndl/core/stream/spans.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "tndl/core/settings/layout.hpp"
#include "tndl/core/testing/printers.hpp"

namespace tndl {

// Readable failure messages for the desk records (rects and points: the test support's).
static void PrintTo(const SpanPart& s, std::ostream* os) {
  *os << "window at ";
  PrintTo(s.window, os);
  *os << ", part at ";
  PrintTo(s.part, os);
  *os << " size " << s.w << "x" << s.h;
}
static void PrintTo(const NeighbourScreen& n, std::ostream* os) {
  *os << "entered ";
  PrintTo(n.entered, os);
  *os << " index " << n.index << ", source ";
  PrintTo(n.source, os);
  *os << " on the desk ";
  PrintTo(n.source_desk, os);
}

namespace {

constexpr std::int32_t kMax = std::numeric_limits<std::int32_t>::max();
constexpr std::int32_t kMin = std::numeric_limits<std::int32_t>::min();
constexpr Rect kHd{0, 0, 1920, 1080};

Cell make_cell(std::uint64_t id, std::vector<Rect> screens, std::vector<Point> places) {
  return Cell{NodeId{id}, "PC", std::move(screens), std::move(places)};
}

// PC 1, the window's PC: one 1920 x 1080 screen at the desk origin.
const Cell kA = make_cell(1, {kHd}, {{0, 0}});

TEST(FindSpanPartTest, PartOfTheWindowOnTheNeighbour) {
  struct Case {
    const char* name;
    std::vector<Cell> cells;
    Rect window;
    std::optional<SpanPart> expected;
  };
  const std::optional<SpanPart> none;
  // PC 2 with one screen right of A and one below A, in its own coordinates far apart.
  const Cell right_and_below =
      make_cell(2, {kHd, {5000, 0, 1920, 1080}}, {{1920, 0}, {0, 1080}});
  const std::vector<Case> cases = {
      {"neighbour directly right", {kA, make_cell(2, {kHd}, {{1920, 0}})}, {1800, 100, 400, 300},
       SpanPart{{-120, 100}, {0, 100}, 280, 300}},
      {"a gap between the screens is closed", {kA, make_cell(2, {kHd}, {{2020, 0}})},
       {1800, 100, 400, 300}, SpanPart{{-120, 100}, {0, 100}, 280, 300}},
      {"in the neighbour's own coordinates",
       {kA, make_cell(2, {{-1920, 0, 1920, 1080}}, {{1920, 0}})}, {1800, 100, 400, 300},
       SpanPart{{-2040, 100}, {-1920, 100}, 280, 300}},
      {"neighbour left", {kA, make_cell(2, {kHd}, {{-1920, 0}})}, {-100, 200, 400, 300},
       SpanPart{{1820, 200}, {1820, 200}, 100, 300}},
      {"neighbour below", {kA, make_cell(2, {kHd}, {{0, 1080}})}, {500, 1000, 300, 200},
       SpanPart{{500, -80}, {500, 0}, 300, 120}},
      {"neighbour above", {kA, make_cell(2, {kHd}, {{0, -1080}})}, {500, -50, 300, 200},
       SpanPart{{500, 1030}, {500, 1030}, 300, 50}},
      {"largest part wins: below", {kA, right_and_below}, {1000, 700, 1000, 500},
       SpanPart{{6000, -380}, {6000, 0}, 920, 120}},
      {"largest part wins: right", {kA, right_and_below}, {1800, 900, 400, 300},
       SpanPart{{-120, 900}, {0, 900}, 280, 180}},
      {"equal parts: right before down", {kA, right_and_below}, {1840, 1000, 160, 160},
       SpanPart{{-80, 1000}, {0, 1000}, 80, 80}},
      {"window inside its screen", {kA, make_cell(2, {kHd}, {{1920, 0}})},
       {100, 100, 400, 300}, none},
      {"reaching over the other side", {kA, make_cell(2, {kHd}, {{1920, 0}})},
       {-100, 100, 400, 300}, none},
      {"neighbour diagonal beyond reach", {kA, make_cell(2, {kHd}, {{1920, 1500}})},
       {1800, 100, 400, 300}, none},
      {"window width past 2^31", {kA, make_cell(2, {kHd}, {{1920, 0}})},
       {1800, 100, kMax, 300}, SpanPart{{-120, 100}, {0, 100}, 1920, 300}},
      {"window at the 32-bit limit", {kA, make_cell(2, {kHd}, {{1920, 0}})},
       {kMax - 100, 100, 1000, 300}, none},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(find_span_part(c.cells, NodeId{1}, c.window, NodeId{2}), c.expected) << c.name;
  }
}

TEST(FindSpanPartTest, NoPartForItselfAnEmptyWindowOrAnUnknownPc) {
  const std::vector<Cell> cells{kA, make_cell(2, {kHd}, {{1920, 0}})};
  const Rect window{1800, 100, 400, 300};
  EXPECT_TRUE(find_span_part(cells, NodeId{1}, window, NodeId{2}));
  EXPECT_FALSE(find_span_part(cells, NodeId{1}, window, NodeId{1}));
  EXPECT_FALSE(find_span_part(cells, NodeId{1}, {1800, 100, 0, 300}, NodeId{2}));
  EXPECT_FALSE(find_span_part(cells, NodeId{1}, {1800, 100, 400, -1}, NodeId{2}));
  EXPECT_FALSE(find_span_part(cells, NodeId{1}, window, NodeId{3}));
  EXPECT_FALSE(find_span_part(cells, NodeId{3}, window, NodeId{2}));
  // A third PC in between takes the crossing.
  const std::vector<Cell> between{kA, make_cell(3, {kHd}, {{1920, 0}}),
                                  make_cell(2, {kHd}, {{3840, 0}})};
  EXPECT_FALSE(find_span_part(between, NodeId{1}, window, NodeId{2}));
}

TEST(NeighbourForRectTest, StartsFromTheScreenTheWindowOverlapsMost) {
  // PC 1 with two screens side by side, on the desk 500 px lower; PC 2 to their right.
  const std::vector<Cell> cells{make_cell(1, {kHd, {1920, 0, 1920, 1080}}, {{0, 500}, {1920, 500}}),
                                make_cell(2, {kHd}, {{3840, 500}})};
  const NeighbourScreen beyond_second{{3840, 500, 1920, 1080}, 0, {1920, 0, 1920, 1080},
                                      {1920, 500, 1920, 1080}};
  EXPECT_EQ(neighbour_for_rect(cells, NodeId{1}, {1720, 100, 400, 300}, NodeId{2},
                               Direction::Right),
            beyond_second)
      << "equal overlap: the later screen";
  EXPECT_EQ(neighbour_for_rect(cells, NodeId{1}, {10000, 10000, 10, 10}, NodeId{2},
                               Direction::Right),
            beyond_second)
      << "no overlap: the last screen";
  EXPECT_FALSE(neighbour_for_rect(cells, NodeId{1}, {100, 100, 400, 300}, NodeId{2},
                                  Direction::Right))
      << "from the first screen the push enters the second, on the same PC";
  EXPECT_FALSE(neighbour_for_rect(cells, NodeId{1}, {1720, 100, 400, 300}, NodeId{2},
                                  Direction::Left));
  EXPECT_FALSE(neighbour_for_rect(cells, NodeId{1}, {1720, 100, 400, 300}, NodeId{9},
                                  Direction::Right));
  EXPECT_FALSE(neighbour_for_rect(cells, NodeId{1}, {1720, 100, 400, 300}, NodeId{2},
                                  static_cast<Direction>(4)));
}

TEST(NeighbourForRectTest, EnteredScreenIndexCountsInTheNeighboursList) {
  const std::vector<Cell> cells{
      kA, make_cell(2, {{0, 0, 0, 0}, {5000, 0, 1920, 1080}, kHd}, {{9000, 9000}, {0, 1080}})};
  // Normalized, PC 2 has two screens, so its two places are used as they are; the screen
  // below A is the second of them.
  const NeighbourScreen below{{0, 1080, 1920, 1080}, 1, kHd, kHd};
  EXPECT_EQ(
      neighbour_for_rect(cells, NodeId{1}, {500, 1000, 300, 200}, NodeId{2}, Direction::Down),
      below);
}

TEST(HasNeighbourScreenTest, TriesEveryDirection) {
  const std::vector<Cell> cells{kA, make_cell(2, {kHd}, {{0, -1080}}),
                                make_cell(3, {kHd}, {{1920, 0}}),
                                make_cell(4, {kHd}, {{5000, 0}})};  // behind PC 3
  const Rect window{100, 100, 400, 300};
  EXPECT_TRUE(has_neighbour_screen(cells, NodeId{1}, window, NodeId{2})) << "above only";
  EXPECT_TRUE(has_neighbour_screen(cells, NodeId{1}, window, NodeId{3}));
  EXPECT_FALSE(has_neighbour_screen(cells, NodeId{1}, window, NodeId{4}));
  EXPECT_FALSE(has_neighbour_screen(cells, NodeId{1}, window, NodeId{1}));
  EXPECT_FALSE(has_neighbour_screen(cells, NodeId{1}, window, NodeId{8}));
}

TEST(KeepRectOnScreenTest, MovesTheWindowOntoItsScreen) {
  struct Case {
    const char* name;
    std::vector<Rect> screens;
    Rect window;
    std::optional<Point> expected;
  };
  const std::vector<Rect> two{kHd, {1920, 0, 1920, 1080}};
  const std::optional<Point> none;
  const std::vector<Case> cases = {
      {"already on its screen", {kHd}, {100, 100, 800, 600}, none},
      {"touching the edges", {kHd}, {0, 0, 1919, 1079}, none},
      {"wider than its screen", {kHd}, {-50, 100, 3000, 600}, Point{0, 100}},
      {"exactly the screen's size", {kHd}, {5, 5, 1920, 1080}, Point{0, 0}},
      {"hanging off the right", {kHd}, {1800, 100, 400, 300}, Point{1520, 100}},
      {"hanging off the bottom-left", {kHd}, {-20, 1000, 400, 300}, Point{0, 780}},
      {"bigger both ways", {kHd}, {300, 300, 4000, 4000}, Point{0, 0}},
      {"equal overlap: the later screen", two, {1720, -100, 400, 300}, Point{1920, 0}},
      {"no overlap: the last screen", two, {10000, 10000, 100, 100}, Point{3740, 980}},
      {"no usable screen counts as one", {}, {1800, 100, 400, 300}, Point{1520, 100}},
      {"right end past 2^31", {kHd}, {kMax - 100, 500, 400, 300}, Point{1520, 500}},
      {"huge window at the limits", {kHd}, {kMax - 10, kMin, kMax, kMax}, Point{0, 0}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(keep_rect_on_screen(c.screens, c.window), c.expected) << c.name;
  }
}

}  // namespace
}  // namespace tndl

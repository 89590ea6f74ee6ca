// Fuzz target: a desk layout as another PC sends it (its wire encoding), then queries. A
// layout that validate_layout accepts goes through the crossing and the window-span geometry,
// and on every input:
//   - a crossing lands inside a screen of the PC it enters, in that PC's own coordinates;
//   - a step in a rect ends inside the rect, on the edge it names when it left;
//   - a window part found on another PC lies inside one of that PC's screens, and that PC
//     then counts as a neighbour;
//   - the PC numbering lists every cell's PC once.
// Input: the encoded Layout, then queries of 14 bytes each: cell, direction, x, y (i32) and
// the other cell and a width and height (u16) for the window queries.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <set>
#include <vector>

#include "fuzz/fuzz_input.hpp"
#include "tndl/core/settings/layout.hpp"
#include "tndl/core/stream/spans.hpp"
#include "tndl/proto/wire/wire.hpp"

namespace {

using namespace tndl;
using fuzzing::check;

bool contains(const Rect& r, std::int64_t x, std::int64_t y) {
  return r.x <= x && x < std::int64_t{r.x} + r.w && r.y <= y && y < std::int64_t{r.y} + r.h;
}

bool inside_a_screen(const Cell& cell, Point p) {
  return std::ranges::any_of(normalize_rects(cell.screens), [&](const Rect& r) { return contains(r, p.x, p.y); });
}

void check_crossing(const std::vector<Cell>& cells, const Cell& from, Direction d, std::int32_t x, std::int32_t y) {
  auto crossed = cross_to_next_screen(cells, from.node, d, x, y);
  if (!crossed) return;
  const Cell* entered = find_cell(cells, crossed->node);
  check(entered != nullptr, "a crossing enters a PC that is not on the desk");
  check(inside_a_screen(*entered, crossed->point), "a crossing lands outside every screen of the PC it enters");
}

void check_step(const Rect& rect, std::int32_t x, std::int32_t y, std::int32_t dx, std::int32_t dy) {
  const EdgeStep step = step_in_rect(rect, x, y, dx, dy);
  check(contains(rect, step.point.x, step.point.y), "a step ends outside its rect");
  if (step.kind != StepKind::Left) return;
  const std::int64_t right = std::int64_t{rect.x} + rect.w - 1;
  const std::int64_t bottom = std::int64_t{rect.y} + rect.h - 1;
  const bool on_edge = (step.edge == Direction::Left && step.point.x == rect.x) ||
                       (step.edge == Direction::Right && step.point.x == right) ||
                       (step.edge == Direction::Up && step.point.y == rect.y) ||
                       (step.edge == Direction::Down && step.point.y == bottom);
  check(on_edge, "a step that left its rect is not on the edge it names");
}

void check_span(const std::vector<Cell>& cells, const Cell& from, const Cell& to, const Rect& window) {
  auto part = find_span_part(cells, from.node, window, to.node);
  if (part) {
    check(part->w >= 1 && part->h >= 1, "an empty window part");
    const Rect piece{part->part.x, part->part.y, part->w, part->h};
    const bool on_a_screen = std::ranges::any_of(normalize_rects(to.screens), [&](const Rect& r) {
      return contains(r, piece.x, piece.y) && contains(r, std::int64_t{piece.x} + piece.w - 1,
                                                        std::int64_t{piece.y} + piece.h - 1);
    });
    check(on_a_screen, "a window part lies outside every screen of the PC it is shown on");
    check(has_neighbour_screen(cells, from.node, window, to.node), "a window reaches a PC that is no neighbour");
  }
  for (Direction d : {Direction::Left, Direction::Right, Direction::Up, Direction::Down}) {
    auto n = neighbour_for_rect(cells, from.node, window, to.node, d);
    if (!n) continue;
    const std::vector<Rect> placed = placed_rects(to);
    check(n->index < placed.size() && placed[n->index] == n->entered, "a neighbour screen that is not the PC's");
  }
  (void)keep_rect_on_screen(from.screens, window);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  Reader reader(std::span<const std::uint8_t>(data, size));
  Layout layout;
  if (!wire_read(reader, layout)) return 0;
  if (!validate_layout(layout)) return 0;
  const std::vector<Cell>& cells = layout.cells;

  // The PC numbering: every cell's PC exactly once.
  std::vector<NodeId> order = nodes_left_to_right(layout);
  std::vector<NodeId> nodes;
  for (const Cell& c : cells) nodes.push_back(c.node);
  std::ranges::sort(order);
  std::ranges::sort(nodes);
  check(order == nodes, "the PC numbering does not list every PC once");
  if (cells.empty()) return 0;

  // From the middle of every edge of every screen, outwards.
  for (const Cell& cell : cells) {
    for (const Rect& s : normalize_rects(cell.screens)) {
      const std::int32_t mx = static_cast<std::int32_t>(s.x + s.w / 2);
      const std::int32_t my = static_cast<std::int32_t>(s.y + s.h / 2);
      check_crossing(cells, cell, Direction::Left, s.x, my);
      check_crossing(cells, cell, Direction::Right, static_cast<std::int32_t>(std::int64_t{s.x} + s.w - 1), my);
      check_crossing(cells, cell, Direction::Up, mx, s.y);
      check_crossing(cells, cell, Direction::Down, mx, static_cast<std::int32_t>(std::int64_t{s.y} + s.h - 1));
    }
  }

  fuzzing::FuzzInput queries(reader.rest());
  for (int i = 0; i < 32 && queries.size() >= 14; ++i) {
    const Cell& from = cells[queries.u8() % cells.size()];
    const auto d = static_cast<Direction>(queries.u8() % 4);
    const std::int32_t x = queries.i32();
    const std::int32_t y = queries.i32();
    const Cell& to = cells[queries.u8() % cells.size()];
    const std::int32_t w = queries.u8() * 40;
    const std::int32_t h = queries.u8() * 40;
    check_crossing(cells, from, d, x, y);
    const std::vector<Rect> screens = normalize_rects(from.screens);
    check_step(screens[static_cast<std::size_t>(w) % screens.size()], x, y, w - 5000, h - 5000);
    check_span(cells, from, to, Rect{x, y, w, h});
  }
  return 0;
}

#include "tndl/core/settings/layout.hpp"

#include <algorithm>
#include <cstdlib>
#include <limits>

#include <fmt/format.h>

#include "tndl/core/settings/names.hpp"
#include "tndl/core/settings/rect_math.hpp"

namespace tndl {
namespace {

using rect_math::clamp_to;
using rect_math::end_x;
using rect_math::end_y;
using rect_math::i64;

// Squared distances of points anywhere in the 32-bit plane need 66 bits.
__extension__ typedef unsigned __int128 u128;

u128 square(i64 v) {
  const std::uint64_t m =
      v < 0 ? 0 - static_cast<std::uint64_t>(v) : static_cast<std::uint64_t>(v);
  return u128{m} * m;
}

// A direction read from outside may hold any byte.
bool is_direction(Direction d) { return static_cast<std::uint8_t>(d) <= 3; }

bool is_horizontal(Direction d) { return d == Direction::Left || d == Direction::Right; }

// One place per rect of an already normalized list, the arrangement's top-left at (ox, oy).
std::vector<Point> places_at(const std::vector<Rect>& normalized, i64 ox, i64 oy) {
  i64 minx = std::numeric_limits<i64>::max();
  i64 miny = std::numeric_limits<i64>::max();
  for (const Rect& r : normalized) {
    minx = std::min<i64>(minx, r.x);
    miny = std::min<i64>(miny, r.y);
  }
  std::vector<Point> places;
  places.reserve(normalized.size());
  for (const Rect& r : normalized) {
    places.push_back({saturate_i32(r.x - minx + ox), saturate_i32(r.y - miny + oy)});
  }
  return places;
}

// A cell's normalized screens and their placed rects, always of the same length.
struct CellGeometry {
  std::vector<Rect> screens;
  std::vector<Rect> placed;
};

CellGeometry geometry_of(const Cell& cell) {
  CellGeometry g;
  g.screens = normalize_rects(cell.screens);
  g.placed = placed_rects(cell);
  return g;
}

bool rect_in_limits(const Rect& r) {
  return r.w >= kMinScreenSize && r.w <= kMaxScreenSize && r.h >= kMinScreenSize &&
         r.h <= kMaxScreenSize && r.x >= kMinScreenPos && r.x <= kMaxScreenPos &&
         r.y >= kMinScreenPos && r.y <= kMaxScreenPos;
}

bool place_in_limits(const Point& p) {
  return p.x >= kMinPlacePos && p.x <= kMaxPlacePos && p.y >= kMinPlacePos &&
         p.y <= kMaxPlacePos;
}

// Whether `r` moved by (ox, oy) overlaps `other`, without cutting the moved rect to 32 bits.
bool shifted_overlaps(const Rect& r, i64 ox, i64 oy, const Rect& other) {
  const i64 x = r.x + ox;
  const i64 y = r.y + oy;
  return x < end_x(other) && other.x < x + r.w && y < end_y(other) && other.y < y + r.h;
}

bool group_fits(const std::vector<Rect>& moving, i64 ox, i64 oy,
                const std::vector<Rect>& others) {
  for (const Rect& m : moving) {
    for (const Rect& o : others) {
      if (shifted_overlaps(m, ox, oy, o)) return false;
    }
  }
  return true;
}

// Where a moving rect's start goes on the axis along the other rect's side: overlapping the
// other by at least c pixels, then snapped to equal starts, equal ends or equal centres.
i64 align(i64 mstart, i64 msize, i64 ostart, i64 osize, i64 requested) {
  constexpr i64 kSnap = 80;
  const i64 c = std::min({msize, osize, i64{120}});
  const i64 t = clamp_to(mstart + requested, ostart - msize + c, ostart + osize - c);
  if (std::abs(t - ostart) <= kSnap) return ostart;
  if (std::abs(t + msize - (ostart + osize)) <= kSnap) return ostart + osize - msize;
  if (std::abs((t + msize / 2) - (ostart + osize / 2)) <= kSnap) {
    return ostart + osize / 2 - msize / 2;
  }
  return t;
}

// Desk point of a PC's own point, in 64 bits.
struct Point64 {
  i64 x = 0;
  i64 y = 0;
};

Point64 local_to_desk64(const CellGeometry& g, std::int32_t x, std::int32_t y) {
  const std::size_t i = rect_index_at(g.screens, x, y);
  return {i64{x} + g.placed[i].x - g.screens[i].x, i64{y} + g.placed[i].y - g.screens[i].y};
}

// The entry position along the entered edge [c0, c1) for a cursor at `pos` outside it: kept
// `margin`-ish pixels away from the edge's ends.
i64 entry_along(i64 pos, i64 c0, i64 c1, i64 margin) {
  i64 len = c1 - c0;
  if (len < 2) len = 1;
  i64 m = std::max(std::min(len / 4, margin), std::min(len / 2, i64{2}));
  // Edges of 2 or 4 pixels have no pixel m away from both ends: keep as much of the margin
  // as the edge allows, so the entry is still a pixel of the edge.
  m = std::min(m, (len - 1) / 2);
  return clamp_to(pos, c0 + m, c1 - 1 - m);
}

}  // namespace

std::int32_t saturate_i32(std::int64_t v) {
  return static_cast<std::int32_t>(std::clamp<i64>(v, std::numeric_limits<std::int32_t>::min(),
                                                   std::numeric_limits<std::int32_t>::max()));
}

bool rects_overlap(const Rect& a, const Rect& b) { return shifted_overlaps(a, 0, 0, b); }

std::int64_t overlap_area(const Rect& a, const Rect& b) {
  // Each side is at most the smaller of the two sizes (below 2^31), so the product fits.
  const i64 w = std::min(end_x(a), end_x(b)) - std::max(a.x, b.x);
  const i64 h = std::min(end_y(a), end_y(b)) - std::max(a.y, b.y);
  if (w <= 0 || h <= 0) return 0;
  return w * h;
}

// ---- Layout model and validation -------------------------------------------------------

std::vector<Rect> normalize_rects(const std::vector<Rect>& rects) {
  std::vector<Rect> out;
  out.reserve(rects.size());
  for (const Rect& r : rects) {
    if (r.w > 0 && r.h > 0) out.push_back(r);
  }
  if (out.empty()) out.push_back(kDefaultScreen);
  return out;
}

std::vector<Point> default_places(const std::vector<Rect>& rects, std::int32_t ox,
                                  std::int32_t oy) {
  return places_at(normalize_rects(rects), ox, oy);
}

std::vector<Rect> placed_rects(const Cell& cell) {
  const std::vector<Rect> n = normalize_rects(cell.screens);
  std::vector<Point> fallback;
  const std::vector<Point>* places = &cell.places;
  if (cell.places.size() != n.size()) {
    const Point origin = cell.places.empty() ? Point{} : cell.places.front();
    fallback = places_at(n, origin.x, origin.y);
    places = &fallback;
  }
  std::vector<Rect> out;
  const std::size_t count = std::min(n.size(), places->size());
  out.reserve(count);
  for (std::size_t i = 0; i < count; ++i) {
    out.push_back({(*places)[i].x, (*places)[i].y, n[i].w, n[i].h});
  }
  return out;
}

bool validate_layout(const Layout& layout) {
  if (layout.cells.size() > kMaxCells) return false;
  for (std::size_t i = 0; i < layout.cells.size(); ++i) {
    const Cell& cell = layout.cells[i];
    // One cell per PC: the geometry finds a PC by its node, so a second cell of the same
    // node would be crossed into by its screens and placed by the first one's.
    for (std::size_t j = 0; j < i; ++j) {
      if (layout.cells[j].node == cell.node) return false;
    }
    if (cell.name.size() > kMaxCellNameBytes) return false;
    if (cell.screens.size() > kMaxScreens || cell.places.size() > kMaxPlaces) return false;
    if (!std::ranges::all_of(cell.screens, rect_in_limits)) return false;
    if (!std::ranges::all_of(cell.places, place_in_limits)) return false;
  }
  return true;
}

std::vector<Rect> validate_screens(const std::vector<Rect>& screens) {
  if (screens.size() > kMaxScreens || !std::ranges::all_of(screens, rect_in_limits)) return {};
  return screens;
}

const Cell* find_cell(const std::vector<Cell>& cells, NodeId node) {
  auto it = std::ranges::find(cells, node, &Cell::node);
  return it == cells.end() ? nullptr : &*it;
}

Cell* find_cell(std::vector<Cell>& cells, NodeId node) {
  auto it = std::ranges::find(cells, node, &Cell::node);
  return it == cells.end() ? nullptr : &*it;
}

bool update_cell_screens(Layout& layout, NodeId node, const std::vector<Rect>& screens) {
  Cell* cell = find_cell(layout.cells, node);
  if (cell == nullptr) return false;
  std::vector<Rect> checked = validate_screens(screens);
  if (checked == cell->screens) return false;
  const std::vector<Rect> n = normalize_rects(checked);
  if (n.size() != cell->places.size()) {
    const Point origin = cell->places.empty() ? Point{} : cell->places.front();
    cell->places = places_at(n, origin.x, origin.y);
  }
  cell->screens = std::move(checked);
  return true;
}

bool set_cell_places(Layout& layout, NodeId node, std::vector<Point> places) {
  Cell* cell = find_cell(layout.cells, node);
  if (cell == nullptr || cell->places == places) return false;
  cell->places = std::move(places);
  return true;
}

bool remove_cell(Layout& layout, NodeId node) {
  return std::erase_if(layout.cells, [node](const Cell& c) { return c.node == node; }) > 0;
}

Layout single_cell_layout(NodeId node, std::string name, std::uint64_t epoch,
                          std::vector<Rect> screens) {
  Layout layout;
  std::vector<Point> places = default_places(screens, 0, 0);
  layout.cells.push_back(Cell{node, desk_name(name), std::move(screens), std::move(places)});
  layout.main = node;
  layout.epoch = epoch;
  return layout;
}

bool is_placed_as_in_windows(const Cell& cell) {
  const CellGeometry g = geometry_of(cell);
  const i64 ox = i64{g.placed[0].x} - g.screens[0].x;
  const i64 oy = i64{g.placed[0].y} - g.screens[0].y;
  const std::size_t count = std::min(g.placed.size(), g.screens.size());
  for (std::size_t i = 1; i < count; ++i) {
    if (i64{g.placed[i].x} - g.screens[i].x != ox || i64{g.placed[i].y} - g.screens[i].y != oy) {
      return false;
    }
  }
  return true;
}

bool line_up_as_in_windows(Layout& layout, NodeId node) {
  Cell* cell = find_cell(layout.cells, node);
  if (cell == nullptr) return false;
  const CellGeometry g = geometry_of(*cell);
  // The Windows arrangement moved so that the first monitor stays at its desk position.
  std::vector<Point> places;
  places.reserve(g.screens.size());
  for (const Rect& s : g.screens) {
    places.push_back({saturate_i32(i64{s.x} - g.screens[0].x + g.placed[0].x),
                      saturate_i32(i64{s.y} - g.screens[0].y + g.placed[0].y)});
  }
  if (places == cell->places) return false;
  cell->places = std::move(places);
  return true;
}

Rect rects_bounding_box(const std::vector<Rect>& rects) {
  if (rects.empty()) return {};
  i64 minx = std::numeric_limits<i64>::max();
  i64 miny = std::numeric_limits<i64>::max();
  i64 maxx = std::numeric_limits<i64>::min();
  i64 maxy = std::numeric_limits<i64>::min();
  for (const Rect& r : rects) {
    minx = std::min<i64>(minx, r.x);
    miny = std::min<i64>(miny, r.y);
    maxx = std::max(maxx, end_x(r));
    maxy = std::max(maxy, end_y(r));
  }
  return {saturate_i32(minx), saturate_i32(miny), saturate_i32(maxx - minx),
          saturate_i32(maxy - miny)};
}

std::string screens_bounding_text(const std::vector<Rect>& rects) {
  if (rects.empty()) return "no screen";
  if (rects.size() == 1) return fmt::format("{}x{}", rects[0].w, rects[0].h);
  const Rect box = rects_bounding_box(rects);
  return fmt::format("{} monitors, {}x{}", rects.size(), box.w, box.h);
}

// ---- Desk geometry ---------------------------------------------------------------------

std::vector<PlacedScreen> all_placed_screens(const std::vector<Cell>& cells) {
  std::vector<PlacedScreen> out;
  for (std::size_t c = 0; c < cells.size(); ++c) {
    const std::vector<Rect> placed = placed_rects(cells[c]);
    for (std::size_t i = 0; i < placed.size(); ++i) {
      out.push_back({cells[c].node, c, i, placed[i]});
    }
  }
  return out;
}

std::size_t rect_index_at(const std::vector<Rect>& screens, std::int32_t x, std::int32_t y) {
  for (std::size_t i = 0; i < screens.size(); ++i) {
    const Rect& r = screens[i];
    if (r.x <= x && x < end_x(r) && r.y <= y && y < end_y(r)) return i;
  }
  std::size_t best = 0;
  u128 best_dist = 0;
  for (std::size_t i = 0; i < screens.size(); ++i) {
    const Rect& r = screens[i];
    const i64 cx = clamp_to(x, r.x, end_x(r) - 1);
    const i64 cy = clamp_to(y, r.y, end_y(r) - 1);
    const u128 dist = square(x - cx) + square(y - cy);
    if (i == 0 || dist < best_dist) {
      best = i;
      best_dist = dist;
    }
  }
  return best;
}

Point local_to_desk(const Cell& cell, std::int32_t x, std::int32_t y) {
  const Point64 p = local_to_desk64(geometry_of(cell), x, y);
  return {saturate_i32(p.x), saturate_i32(p.y)};
}

Point desk_to_local(const Cell& cell, std::size_t index, std::int64_t x, std::int64_t y) {
  // Both lists come from the same normalized screens, so neither is empty and they have the
  // same length, whatever the number of stored places.
  const CellGeometry g = geometry_of(cell);
  const std::size_t i = std::min(index, g.screens.size() - 1);
  return {saturate_i32(x + g.screens[i].x - g.placed[i].x),
          saturate_i32(y + g.screens[i].y - g.placed[i].y)};
}

EdgeStep step_in_rect(const Rect& rect, std::int32_t x, std::int32_t y, std::int32_t dx,
                      std::int32_t dy) {
  const i64 nx = saturate_i32(i64{x} + dx);
  const i64 ny = saturate_i32(i64{y} + dy);
  const i64 x0 = rect.x;
  const i64 y0 = rect.y;
  const i64 right = end_x(rect) - 1;
  const i64 bottom = end_y(rect) - 1;
  if (nx >= x0 && nx <= right && ny >= y0 && ny <= bottom) {
    return EdgeStep{StepKind::Inside, {saturate_i32(nx), saturate_i32(ny)}, Direction::Left, 0};
  }
  const i64 ex_left = x0 - nx;
  const i64 ex_right = nx - right;
  const i64 ex_up = y0 - ny;
  const i64 ex_down = ny - bottom;
  Direction edge = Direction::Left;
  if (ex_down >= ex_left && ex_down >= ex_right && ex_down >= ex_up) {
    edge = Direction::Down;
  } else if (ex_up >= ex_left && ex_up >= ex_right) {
    edge = Direction::Up;
  } else if (ex_right >= ex_left) {
    edge = Direction::Right;
  }
  const i64 cx = clamp_to(nx, x0, right);
  const i64 cy = clamp_to(ny, y0, bottom);
  const i64 corner =
      is_horizontal(edge) ? std::min(cy - y0, bottom - cy) : std::min(cx - x0, right - cx);
  return EdgeStep{StepKind::Left, {saturate_i32(cx), saturate_i32(cy)}, edge,
                  saturate_i32(corner)};
}

std::optional<CrossResult> cross_to_next_screen(const std::vector<Cell>& cells, NodeId node,
                                                Direction direction, std::int32_t x,
                                                std::int32_t y) {
  const Cell* source = find_cell(cells, node);
  if (source == nullptr || !is_direction(direction)) return std::nullopt;
  const CellGeometry g = geometry_of(*source);
  const std::size_t s = rect_index_at(g.screens, x, y);
  const Rect& S = g.placed[s];
  const Point64 P = local_to_desk64(g, x, y);

  const bool horizontal = is_horizontal(direction);
  const i64 src0 = horizontal ? S.y : S.x;
  const i64 src1 = horizontal ? end_y(S) : end_x(S);
  const i64 pos = horizontal ? P.y : P.x;

  struct Best {
    i64 cost = 0;
    i64 e = 0;
    std::size_t cell = 0;
    std::size_t index = 0;
    Point64 entry;
  };
  std::optional<Best> best;

  for (const PlacedScreen& cand : all_placed_screens(cells)) {
    if (cand.node == node && cand.index == s) continue;
    const Rect& C = cand.rect;
    i64 gap = 0;
    switch (direction) {
      case Direction::Left: gap = S.x - end_x(C); break;
      case Direction::Right: gap = C.x - end_x(S); break;
      case Direction::Up: gap = S.y - end_y(C); break;
      case Direction::Down: gap = C.y - end_y(S); break;
    }
    if (gap < -8) continue;  // up to 8 px of overlap are tolerated
    const i64 g0 = std::max<i64>(gap, 0);

    const i64 c0 = horizontal ? C.y : C.x;
    const i64 c1 = horizontal ? end_y(C) : end_x(C);
    const i64 e = pos < c0 ? c0 - pos : (pos >= c1 ? pos - c1 + 1 : 0);

    i64 margin = 0;
    if (src0 < c1 && c0 < src1) {
      margin = 60;
      if (e > g0 + 200) continue;
    } else {
      margin = 240;
      const i64 sep = c1 <= src0 ? src0 - c1 : c0 - src1;
      if (e > g0 + 200 && sep > g0 + 200) continue;
    }

    const i64 cost = g0 + 2 * e;
    if (best && !(cost < best->cost || (cost == best->cost && e < best->e))) continue;

    const i64 along = e == 0 ? pos : entry_along(pos, c0, c1, margin);
    const i64 size = horizontal ? C.w : C.h;
    const i64 k = std::min<i64>(size - 1, 2);  // land 2 px inside the crossed edge
    Point64 entry;
    switch (direction) {
      case Direction::Left: entry = {end_x(C) - 1 - k, along}; break;
      case Direction::Right: entry = {C.x + k, along}; break;
      case Direction::Up: entry = {along, end_y(C) - 1 - k}; break;
      case Direction::Down: entry = {along, C.y + k}; break;
    }
    best = Best{cost, e, cand.cell, cand.index, entry};
  }

  if (!best) return std::nullopt;
  const Cell& target = cells[best->cell];
  return CrossResult{target.node, desk_to_local(target, best->index, best->entry.x, best->entry.y)};
}

Point snap_screens(const std::vector<Rect>& moving, const std::vector<Rect>& others,
                   std::int32_t dx, std::int32_t dy, bool must_place) {
  if (moving.empty() || others.empty()) return {dx, dy};

  struct Candidate {
    Point offset;
    u128 dist = 0;
  };
  std::optional<Candidate> nearest;         // the nearest valid candidate
  std::optional<Candidate> nearest_within;  // the same, when within 200 px
  constexpr u128 kWithin = 40001;

  auto consider = [&](i64 x, i64 y, const Rect& m) {
    // The offset is cut to 32 bits first, so the one checked is the one returned.
    const Point offset{saturate_i32(x - m.x), saturate_i32(y - m.y)};
    const u128 dist = square(i64{offset.x} - dx) + square(i64{offset.y} - dy);
    // Only strictly nearer candidates replace a best; the one within 200 px, when there is
    // one, is always the nearest overall, so a candidate no nearer changes neither.
    if (nearest && dist >= nearest->dist) return;
    if (!group_fits(moving, offset.x, offset.y, others)) return;
    nearest = Candidate{offset, dist};
    if (dist < kWithin) nearest_within = nearest;
  };

  for (const Rect& m : moving) {
    for (const Rect& o : others) {
      const i64 beside_y = align(m.y, m.h, o.y, o.h, dy);
      const i64 beside_x = align(m.x, m.w, o.x, o.w, dx);
      consider(end_x(o), beside_y, m);         // right of O
      consider(i64{o.x} - m.w, beside_y, m);   // left of O
      consider(beside_x, end_y(o), m);         // below O
      consider(beside_x, i64{o.y} - m.h, m);   // above O
    }
  }

  if (nearest_within) return nearest_within->offset;
  if (!must_place && group_fits(moving, dx, dy, others)) return {dx, dy};
  if (nearest) return nearest->offset;
  return {dx, dy};
}

bool fits_without_overlap(const std::vector<Rect>& screens, std::int32_t x, std::int32_t y,
                          const std::vector<Rect>& others) {
  const std::vector<Rect> n = normalize_rects(screens);
  const std::vector<Point> places = places_at(n, x, y);
  for (std::size_t i = 0; i < n.size(); ++i) {
    const Rect placed{places[i].x, places[i].y, n[i].w, n[i].h};
    for (const Rect& o : others) {
      if (rects_overlap(placed, o)) return false;
    }
  }
  return true;
}

std::string desk_name(std::string_view name) { return first_bytes(strip_control_chars(name), kMaxCellNameBytes); }

void clean_desk_names(Layout& layout) {
  for (Cell& cell : layout.cells) cell.name = desk_name(cell.name);
}

bool add_cell(Layout& layout, NodeId node, std::string name, const std::vector<Rect>& screens) {
  if (find_cell(layout.cells, node) != nullptr) return false;
  name = desk_name(name);
  std::vector<Rect> checked = validate_screens(screens);
  const std::vector<Rect> n = normalize_rects(checked);

  std::vector<Rect> others;
  for (const PlacedScreen& p : all_placed_screens(layout.cells)) others.push_back(p.rect);

  i64 ox = 0;
  i64 oy = 0;
  if (!layout.cells.empty()) {
    const Cell* anchor = find_cell(layout.cells, layout.main);
    if (anchor == nullptr) anchor = &layout.cells.front();
    const std::vector<Rect> box = placed_rects(*anchor);
    i64 left = std::numeric_limits<i64>::max();
    i64 top = std::numeric_limits<i64>::max();
    i64 right = std::numeric_limits<i64>::min();
    for (const Rect& r : box) {
      left = std::min<i64>(left, r.x);
      top = std::min<i64>(top, r.y);
      right = std::max(right, end_x(r));
    }
    i64 new_left = std::numeric_limits<i64>::max();
    i64 new_right = std::numeric_limits<i64>::min();
    for (const Rect& r : n) {
      new_left = std::min<i64>(new_left, r.x);
      new_right = std::max(new_right, end_x(r));
    }
    const std::int32_t beside_right = saturate_i32(right);
    const std::int32_t beside_left = saturate_i32(left - (new_right - new_left));
    const std::int32_t anchor_top = saturate_i32(top);
    ox = beside_right;
    oy = anchor_top;
    if (!fits_without_overlap(checked, beside_right, anchor_top, others) &&
        fits_without_overlap(checked, beside_left, anchor_top, others)) {
      ox = beside_left;
    }
  }

  std::vector<Point> places = places_at(n, ox, oy);
  std::vector<Rect> moving;
  moving.reserve(n.size());
  for (std::size_t i = 0; i < n.size(); ++i) {
    moving.push_back({places[i].x, places[i].y, n[i].w, n[i].h});
  }
  const Point offset = snap_screens(moving, others, 0, 0, true);
  for (Point& p : places) {
    p = {saturate_i32(i64{p.x} + offset.x), saturate_i32(i64{p.y} + offset.y)};
  }
  layout.cells.push_back(Cell{node, std::move(name), std::move(checked), std::move(places)});
  return true;
}

bool set_cell_screens(Layout& layout, NodeId node, std::string name, const std::vector<Rect>& screens) {
  // Unlike update_cell_screens and add_cell, which keep the PC with no screens, a report
  // outside the limits is not taken at all: the desk keeps what it knew.
  if (screens.size() > kMaxScreens || !std::ranges::all_of(screens, rect_in_limits)) return false;
  if (Cell* cell = find_cell(layout.cells, node)) {
    cell->name = desk_name(name);
    update_cell_screens(layout, node, screens);
    return false;
  }
  return add_cell(layout, node, std::move(name), screens);
}

std::optional<std::vector<Point>> drag_on_desk(const std::vector<Cell>& cells, NodeId node,
                                               bool one_screen, std::size_t index,
                                               std::int32_t dx, std::int32_t dy) {
  const auto it = std::ranges::find(cells, node, &Cell::node);
  if (it == cells.end()) return std::nullopt;
  const std::size_t cell_pos = static_cast<std::size_t>(it - cells.begin());
  const std::vector<Rect> placed = placed_rects(*it);
  if (one_screen && index >= placed.size()) return std::nullopt;

  auto is_moving = [&](std::size_t cell, std::size_t i) {
    return cell == cell_pos && (!one_screen || i == index);
  };
  std::vector<Rect> moving;
  for (std::size_t i = 0; i < placed.size(); ++i) {
    if (is_moving(cell_pos, i)) moving.push_back(placed[i]);
  }
  std::vector<Rect> others;
  for (const PlacedScreen& p : all_placed_screens(cells)) {
    if (!is_moving(p.cell, p.index)) others.push_back(p.rect);
  }

  const Point offset = snap_screens(moving, others, dx, dy, false);
  std::vector<Point> places;
  places.reserve(placed.size());
  for (std::size_t i = 0; i < placed.size(); ++i) {
    Point p{placed[i].x, placed[i].y};
    if (is_moving(cell_pos, i)) {
      p = {saturate_i32(i64{p.x} + offset.x), saturate_i32(i64{p.y} + offset.y)};
    }
    places.push_back(p);
  }
  return places;
}

std::vector<NodeId> nodes_left_to_right(const Layout& layout) {
  struct Entry {
    i64 cx;
    i64 cy;
    NodeId node;
  };
  std::vector<Entry> entries;
  entries.reserve(layout.cells.size());
  for (const Cell& cell : layout.cells) {
    const Rect first = placed_rects(cell).front();
    entries.push_back({first.x + i64{first.w} / 2, first.y + i64{first.h} / 2, cell.node});
  }
  std::ranges::stable_sort(entries, [](const Entry& a, const Entry& b) {
    return a.cx != b.cx ? a.cx < b.cx : a.cy < b.cy;
  });
  std::vector<NodeId> nodes;
  nodes.reserve(entries.size());
  for (const Entry& e : entries) nodes.push_back(e.node);
  return nodes;
}

}  // namespace tndl

#include "tndl/core/stream/spans.hpp"

#include <algorithm>
#include <array>

#include "tndl/core/settings/rect_math.hpp"

namespace tndl {
namespace {

using rect_math::clamp_to;
using rect_math::end_x;
using rect_math::end_y;
using rect_math::i64;

// The screen the rect overlaps most; the later one on equal areas, so the last screen when
// it overlaps none. `screens` is a normalized list, never empty.
std::size_t most_overlapped(const std::vector<Rect>& screens, const Rect& rect) {
  std::size_t best = 0;
  i64 best_area = -1;
  for (std::size_t i = 0; i < screens.size(); ++i) {
    const i64 area = overlap_area(screens[i], rect);
    if (area >= best_area) {
      best = i;
      best_area = area;
    }
  }
  return best;
}

// The order in which spans look for a neighbour.
constexpr std::array<Direction, 4> kSpanOrder{Direction::Right, Direction::Left, Direction::Down,
                                              Direction::Up};

}  // namespace

std::optional<NeighbourScreen> neighbour_for_rect(const std::vector<Cell>& cells,
                                                  NodeId source, const Rect& rect,
                                                  NodeId target, Direction direction) {
  const Cell* from = find_cell(cells, source);
  const Cell* to = find_cell(cells, target);
  if (from == nullptr || to == nullptr) return std::nullopt;

  const std::vector<Rect> screens = normalize_rects(from->screens);
  const std::size_t s = most_overlapped(screens, rect);
  const Rect& S = screens[s];

  // The rect's centre, on the screen, moved onto the edge the push leaves by.
  i64 x = clamp_to(i64{rect.x} + rect.w / 2, S.x, end_x(S) - 1);
  i64 y = clamp_to(i64{rect.y} + rect.h / 2, S.y, end_y(S) - 1);
  switch (direction) {
    case Direction::Left: x = S.x; break;
    case Direction::Right: x = end_x(S) - 1; break;
    case Direction::Up: y = S.y; break;
    case Direction::Down: y = end_y(S) - 1; break;
    default: return std::nullopt;  // not a direction
  }

  const std::optional<CrossResult> cross =
      cross_to_next_screen(cells, source, direction, saturate_i32(x), saturate_i32(y));
  if (!cross || cross->node != target) return std::nullopt;

  const std::size_t entered =
      rect_index_at(normalize_rects(to->screens), cross->point.x, cross->point.y);
  return NeighbourScreen{placed_rects(*to)[entered], entered, S, placed_rects(*from)[s]};
}

bool has_neighbour_screen(const std::vector<Cell>& cells, NodeId source, const Rect& rect,
                          NodeId target) {
  if (source == target) return false;
  return std::ranges::any_of(kSpanOrder, [&](Direction d) {
    return neighbour_for_rect(cells, source, rect, target, d).has_value();
  });
}

std::optional<SpanPart> find_span_part(const std::vector<Cell>& cells, NodeId source,
                                       const Rect& rect, NodeId target) {
  if (source == target || rect.w < 1 || rect.h < 1) return std::nullopt;
  const Cell* to = find_cell(cells, target);
  if (to == nullptr) return std::nullopt;

  struct Best {
    i64 area = 0;
    std::size_t index = 0;
    i64 x = 0;  // the carried rect's desk origin
    i64 y = 0;
    i64 px = 0;  // the intersection on the desk
    i64 py = 0;
    i64 pw = 0;
    i64 ph = 0;
  };
  std::optional<Best> best;

  for (Direction d : kSpanOrder) {
    const std::optional<NeighbourScreen> n = neighbour_for_rect(cells, source, rect, target, d);
    if (!n) continue;
    const Rect& S = n->source;
    const Rect& SD = n->source_desk;
    const Rect& T = n->entered;

    // The rect must reach past the screen's edge in this direction, and is carried to the
    // desk with the gap between the two screens closed.
    i64 gap_x = 0;
    i64 gap_y = 0;
    bool reaches = false;
    switch (d) {
      case Direction::Left:
        reaches = rect.x < S.x;
        gap_x = end_x(T) - SD.x;
        break;
      case Direction::Right:
        reaches = end_x(rect) > end_x(S);
        gap_x = T.x - end_x(SD);
        break;
      case Direction::Up:
        reaches = rect.y < S.y;
        gap_y = end_y(T) - SD.y;
        break;
      case Direction::Down:
        reaches = end_y(rect) > end_y(S);
        gap_y = T.y - end_y(SD);
        break;
    }
    if (!reaches) continue;
    const i64 x = i64{rect.x} - S.x + SD.x + gap_x;
    const i64 y = i64{rect.y} - S.y + SD.y + gap_y;

    const i64 px = std::max<i64>(x, T.x);
    const i64 py = std::max<i64>(y, T.y);
    const i64 pw = std::min(x + rect.w, end_x(T)) - px;
    const i64 ph = std::min(y + rect.h, end_y(T)) - py;
    if (pw <= 0 || ph <= 0) continue;
    // Each side is at most the entered screen's, so the product fits in 64 bits.
    const i64 area = pw * ph;
    if (!best || area > best->area) best = Best{area, n->index, x, y, px, py, pw, ph};
  }

  if (!best) return std::nullopt;
  return SpanPart{desk_to_local(*to, best->index, best->x, best->y),
                  desk_to_local(*to, best->index, best->px, best->py), saturate_i32(best->pw),
                  saturate_i32(best->ph)};
}

std::optional<Point> keep_rect_on_screen(const std::vector<Rect>& screens, const Rect& rect) {
  const std::vector<Rect> n = normalize_rects(screens);
  const Rect& s = n[most_overlapped(n, rect)];
  auto axis = [](i64 start, i64 size, i64 screen_start, i64 screen_size) {
    if (size < screen_size) return clamp_to(start, screen_start, screen_start + screen_size - size);
    return screen_start;
  };
  const i64 x = axis(rect.x, rect.w, s.x, s.w);
  const i64 y = axis(rect.y, rect.h, s.y, s.h);
  if (x == rect.x && y == rect.y) return std::nullopt;
  return Point{saturate_i32(x), saturate_i32(y)};
}

}  // namespace tndl

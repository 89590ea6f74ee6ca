#pragma once
// The geometry behind windows that reach over a screen edge towards a neighbouring PC on the
// desk: which screen of that PC lies beyond, which part of the window falls on it and where,
// and where a window must go to lie wholly on one screen. Pure functions of the desk cells.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include "tndl/core/settings/layout.hpp"
#include "tndl/proto/wire/types.hpp"

namespace tndl {

// The screen of another PC that lies beyond a window's screen in one direction.
struct NeighbourScreen {
  Rect entered;            // the entered screen's desk rect
  std::size_t index = 0;   // its index in its PC's normalized screen list
  Rect source;             // the window's screen, in its own PC's coordinates
  Rect source_desk;        // the window's screen on the desk
  friend bool operator==(const NeighbourScreen&, const NeighbourScreen&) = default;
};

// The part of a window that falls on another PC's screen, in that PC's coordinates.
struct SpanPart {
  Point window;            // the whole window rect's top-left corner
  Point part;              // the top-left corner of the part on the screen
  std::int32_t w = 0;      // the part's width and height
  std::int32_t h = 0;
  friend bool operator==(const SpanPart&, const SpanPart&) = default;
};

// The screen of PC `target` that the cursor would enter when pushed off the edge
// `direction` of the screen holding `rect` (in PC `source`'s coordinates), starting from the
// rect's centre; none when the push enters another PC's screen or none at all.
std::optional<NeighbourScreen> neighbour_for_rect(const std::vector<Cell>& cells,
                                                  NodeId source, const Rect& rect,
                                                  NodeId target, Direction direction);

// True when PC `target` lies beyond the screen of `rect` in any direction (never for itself).
bool has_neighbour_screen(const std::vector<Cell>& cells, NodeId source, const Rect& rect,
                          NodeId target);

// The part of the window `rect` of PC `source` that reaches over onto a screen of PC
// `target`, the gap between the two screens closed; none when it reaches over to none.
std::optional<SpanPart> find_span_part(const std::vector<Cell>& cells, NodeId source,
                                       const Rect& rect, NodeId target);

// The top-left position that puts the window wholly on the screen it overlaps most (or at
// that screen's top-left corner on an axis where it is too big); none when it is there
// already.
std::optional<Point> keep_rect_on_screen(const std::vector<Rect>& screens, const Rect& rect);

}  // namespace tndl

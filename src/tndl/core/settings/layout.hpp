#pragma once
// The office desk: the monitors of every PC on one plane. This module keeps the desk
// records consistent (normalizing screen lists, places, limits of a received layout, the
// engine's small edits) and computes the geometry on the desk: which screen holds a point,
// moving between a PC's own and desk coordinates, mouse steps that leave a screen, the
// screen the cursor enters when it is pushed off an edge, placing and snapping PCs, and the
// left-to-right numbering of the PCs.
//
// Everything is a pure function of its arguments. Coordinates are 32-bit, but every sum,
// difference and product is taken in 64 bits (or wider), and results that must fit 32 bits
// saturate at the 32-bit limits, so rects anywhere in the 32-bit range give sound results.

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "tndl/proto/wire/types.hpp"

namespace tndl {

// Edges and push directions on the desk; the numbers are the codes used on the wire and by
// the hook's edge events.
enum class Direction : std::uint8_t { Left = 0, Right = 1, Up = 2, Down = 3 };

// ---- Limits ----------------------------------------------------------------------------

inline constexpr std::size_t kMaxCells = 64;
inline constexpr std::size_t kMaxCellNameBytes = 128;
inline constexpr std::size_t kMaxScreens = 16;
inline constexpr std::size_t kMaxPlaces = 16;
inline constexpr std::int32_t kMinScreenSize = 1;
inline constexpr std::int32_t kMaxScreenSize = 99'999;
inline constexpr std::int32_t kMinScreenPos = -1'000'000;
inline constexpr std::int32_t kMaxScreenPos = 999'999;
inline constexpr std::int32_t kMinPlacePos = -10'000'000;
inline constexpr std::int32_t kMaxPlacePos = 9'999'999;

// The screen a PC counts as when it reports none that is usable.
inline constexpr Rect kDefaultScreen{0, 0, 1920, 1080};

// ---- Arithmetic helpers shared by the desk geometry ------------------------------------

// `v` limited to the 32-bit signed range.
std::int32_t saturate_i32(std::int64_t v);

// True when, on both axes, each rect starts before the other ends: for rects with positive
// width and height, when they share a pixel (rects that only touch do not overlap).
bool rects_overlap(const Rect& a, const Rect& b);

// The number of pixels the two rects share (0 when they do not overlap).
std::int64_t overlap_area(const Rect& a, const Rect& b);

// ---- Layout model and validation -------------------------------------------------------

// The rects with positive width and height, in order; when none is left, `kDefaultScreen`.
std::vector<Rect> normalize_rects(const std::vector<Rect>& rects);

// One place per normalized rect: the Windows arrangement moved so that its top-left corner
// is at (ox, oy).
std::vector<Point> default_places(const std::vector<Rect>& rects, std::int32_t ox,
                                  std::int32_t oy);

// The cell's normalized screens at their desk places. When the number of stored places
// does not match the screens, default places anchored at the first stored place (or the
// desk origin) are used, so there is always exactly one placed rect per normalized screen.
std::vector<Rect> placed_rects(const Cell& cell);

// True when a layout received from another PC keeps every limit and has one cell per PC.
bool validate_layout(const Layout& layout);

// A PC's own reported screens when they keep the limits, else an empty list.
std::vector<Rect> validate_screens(const std::vector<Rect>& screens);

// The first cell of `node`, or null.
const Cell* find_cell(const std::vector<Cell>& cells, NodeId node);
Cell* find_cell(std::vector<Cell>& cells, NodeId node);

// Follows the screens a PC reports; true when the cell's screens changed.
bool update_cell_screens(Layout& layout, NodeId node, const std::vector<Rect>& screens);

// Replaces the cell's places; true when they changed.
bool set_cell_places(Layout& layout, NodeId node, std::vector<Point> places);

// Removes every cell of `node`; true when one was removed.
bool remove_cell(Layout& layout, NodeId node);

// A new desk holding this PC alone, as main PC.
Layout single_cell_layout(NodeId node, std::string name, std::uint64_t epoch,
                          std::vector<Rect> screens);

// True when the desk places equal the Windows arrangement shifted by one offset.
bool is_placed_as_in_windows(const Cell& cell);

// Lines the PC's monitors up as Windows arranges them, the first monitor keeping its desk
// position; true when the places changed.
bool line_up_as_in_windows(Layout& layout, NodeId node);

// The smallest rect holding every rect of the list, taken as given; (0, 0, 0, 0) when empty.
Rect rects_bounding_box(const std::vector<Rect>& rects);

// "no screen", "{w}x{h}" or "{n} monitors, {w}x{h}" for log lines and hover texts.
std::string screens_bounding_text(const std::vector<Rect>& rects);

// A file drag the engine follows: a label for the user (the first file's name), the file
// list it came with, and three counters the engine keeps while the drag goes on.
template <typename Entry>
struct DragRecord {
  std::string label;
  std::optional<std::vector<Entry>> files;
  std::array<std::uint64_t, 3> counters{};
};

// The drag record for an optional file list whose entries carry a `name`.
template <typename Entry>
DragRecord<Entry> with_first_name(std::optional<std::vector<Entry>> files) {
  DragRecord<Entry> record;
  if (files && !files->empty()) record.label = files->front().name;
  record.files = std::move(files);
  return record;
}

// ---- Desk geometry ---------------------------------------------------------------------

// The result of `cross_to_next_screen`: the PC entered and the entry point in its own
// coordinates.
struct CrossResult {
  NodeId node;
  Point point;
  friend bool operator==(const CrossResult&, const CrossResult&) = default;
};

// Whether a relative mouse step stays inside a screen or leaves it by an edge.
enum class StepKind : std::uint8_t { Inside, Left };

// The result of `step_in_rect`. Inside: `point` is the new point. Left: `edge` is the edge
// left by, `point` the new point clamped into the rect (on that edge), and `corner` the
// distance from that point to the nearer end of the edge.
struct EdgeStep {
  StepKind kind = StepKind::Inside;
  Point point;
  Direction edge = Direction::Left;
  std::int32_t corner = 0;
  friend bool operator==(const EdgeStep&, const EdgeStep&) = default;
};

// One monitor on the desk: its PC, the position of its cell in the cell list, its index in
// the PC's normalized screen list and its desk rect.
struct PlacedScreen {
  NodeId node;
  std::size_t cell = 0;
  std::size_t index = 0;
  Rect rect;
  friend bool operator==(const PlacedScreen&, const PlacedScreen&) = default;
};

// Every placed rect of every cell: cells in layout order, screens in list order.
std::vector<PlacedScreen> all_placed_screens(const std::vector<Cell>& cells);

// The index of the first screen containing (x, y), else of the nearest one (the earlier on
// equal distances); 0 for an empty list.
std::size_t rect_index_at(const std::vector<Rect>& screens, std::int32_t x, std::int32_t y);

// A point in the PC's own coordinates, in desk coordinates.
Point local_to_desk(const Cell& cell, std::int32_t x, std::int32_t y);

// A desk point, in the PC's own coordinates relative to screen `index` (limited to the last
// screen). It takes 64-bit coordinates so that points computed on the desk need not be cut
// to 32 bits before they are mapped; the result saturates.
Point desk_to_local(const Cell& cell, std::size_t index, std::int64_t x, std::int64_t y);

// Moves (x, y) by (dx, dy), saturating, and tells whether it left `rect`, and by which edge.
EdgeStep step_in_rect(const Rect& rect, std::int32_t x, std::int32_t y, std::int32_t dx,
                      std::int32_t dy);

// The screen the cursor enters when it is pushed off the edge `direction` at (x, y) of the
// source PC (in that PC's own coordinates); none when no screen lies that way.
std::optional<CrossResult> cross_to_next_screen(const std::vector<Cell>& cells, NodeId node,
                                                Direction direction, std::int32_t x,
                                                std::int32_t y);

// The offset to apply to the moving desk rects so that they land beside the others, given
// the requested offset (dx, dy). With `must_place` a spot beside the others is always
// preferred to the requested one.
Point snap_screens(const std::vector<Rect>& moving, const std::vector<Rect>& others,
                   std::int32_t dx, std::int32_t dy, bool must_place);

// True when the screens, laid out as Windows arranges them with their top-left at (x, y),
// overlap none of the other desk rects.
bool fits_without_overlap(const std::vector<Rect>& screens, std::int32_t x, std::int32_t y,
                          const std::vector<Rect>& others);

// A PC's name as a cell holds it: control characters removed and cut to kMaxCellNameBytes
// bytes of whole characters, so that the desk it goes into stays within its limits (a name of
// 40 characters can take 160 bytes).
std::string desk_name(std::string_view name);
// Every cell's name through desk_name: for a desk that came from another PC.
void clean_desk_names(Layout& layout);

// Puts a PC the desk does not hold yet beside the others; false when it holds it already.
// The name goes in through desk_name, as with set_cell_screens and single_cell_layout.
bool add_cell(Layout& layout, NodeId node, std::string name, const std::vector<Rect>& screens);

// Follows a PC's name and reported screens on the desk. Screens outside the limits (more
// than 16, a width or height outside 1 to 99,999, an x or y outside -1,000,000 to 999,999)
// change nothing. A PC already on the desk keeps its place and takes the name and screens
// (its places follow the screens as with update_cell_screens); a PC not on the desk yet gets
// a cell beside the others (add_cell). True only when a new cell was placed, so a caller
// that must tell others of a changed name or screens compares the layout itself.
bool set_cell_screens(Layout& layout, NodeId node, std::string name, const std::vector<Rect>& screens);

// The PC's new places when the user drags one of its monitors (`one_screen`, screen
// `index`) or the whole PC by (dx, dy) on the desk, snapped beside the others; none for an
// unknown PC or screen. The layout itself is not changed.
std::optional<std::vector<Point>> drag_on_desk(const std::vector<Cell>& cells, NodeId node,
                                               bool one_screen, std::size_t index,
                                               std::int32_t dx, std::int32_t dy);

// The PCs in desk order, left to right then top to bottom: PC number n is entry n - 1.
std::vector<NodeId> nodes_left_to_right(const Layout& layout);

}  // namespace tndl

#pragma once
// The decisions of the Office desk page that are not drawing: how the desk is fitted into its
// area, where every screen of every PC lands in the window, the PCs' numbers and colours, the
// geometry of labels, cables and badges, what a drag on the desk shows and sends, and the list
// of PCs that are not on the desk. The page draws what these give, from the frame's copy of
// the engine's status.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "tndl/app/gui/portable/palette.hpp"
#include "tndl/core/engine/engine.hpp"
#include "tndl/proto/wire/types.hpp"

namespace tndl::app::gui {

// Window points.
struct Vec2 {
  float x = 0;
  float y = 0;
  friend constexpr bool operator==(const Vec2&, const Vec2&) = default;
};

struct Box {
  Vec2 min;
  Vec2 max;
  float width() const { return max.x - min.x; }
  float height() const { return max.y - min.y; }
  Vec2 centre() const { return {(min.x + max.x) / 2, (min.y + max.y) / 2}; }
  Box shrunk(float by) const { return {{min.x + by, min.y + by}, {max.x - by, max.y - by}}; }
  Box shrunk(float x, float y) const { return {{min.x + x, min.y + y}, {max.x - x, max.y - y}}; }
  bool contains(Vec2 p) const { return p.x >= min.x && p.x < max.x && p.y >= min.y && p.y < max.y; }
  friend constexpr bool operator==(const Box&, const Box&) = default;
};

// A desk point p is drawn at offset + p × scale.
struct DeskView {
  Vec2 offset;
  float scale = 1;
  Vec2 to_window(std::int64_t x, std::int64_t y) const {
    return {offset.x + static_cast<float>(x) * scale, offset.y + static_cast<float>(y) * scale};
  }
  friend constexpr bool operator==(const DeskView&, const DeskView&) = default;
};

enum class DragKind : std::uint8_t { WholePc = 0, OneScreen = 1 };

// A drag on the desk: what is dragged, where the pointer was when it began and the view of that
// moment, which stays until the drag ends so that the desk does not move under the pointer.
struct DeskDrag {
  DragKind kind = DragKind::OneScreen;
  std::size_t screen = 0;
  NodeId node;
  Vec2 start;
  DeskView view;
};

// The places sent with the last move, shown until the engine's layout shows them.
using PendingPlaces = std::pair<NodeId, std::vector<Point>>;

// ---- The page's arrangement and the fitted view ---------------------------------------------

inline constexpr float kDeskMinHeight = 260;
inline constexpr float kDeskScaleMin = 0.005f;
inline constexpr float kDeskScaleMax = 0.16f;

// The height of the desk area: what is available less the room of the section below it (34
// without other PCs, else 70 + 92 per PC), never below 260.
float desk_area_height(float available, std::size_t other_pcs);

// The union of every placed screen of the cells, or (0, 0, 1920, 1080) when there is none;
// width and height at least 1.
Rect desk_bounds(const std::vector<Cell>& cells);

// The view that centres the bounds in the area less 60 points left and right and 56 at the top
// and bottom, as large as fits within 0.005 to 0.16 points per desk pixel.
DeskView fit_desk(const Box& area, const Rect& bounds);

// ---- The desk model of a frame ------------------------------------------------------------

struct DeskCell {
  Cell cell;                 // with the frame's places override applied
  std::size_t index = 0;     // in the layout's cells: the PC's colour
  std::vector<Box> screens;  // window points, 1.5 points inside the desk rectangle
};

// One DeskCell per cell, in order; the override replaces one PC's places.
std::vector<DeskCell> build_desk_cells(const std::vector<Cell>& cells, const DeskView& view,
                                       const std::optional<PendingPlaces>& override_places);

// The PC's number on the desk: its place, from 1, among the PCs from left to right; none when
// it is not on the desk.
std::optional<std::size_t> pc_number(const Layout& layout, NodeId node);

// The PCs the engine knows that are not on the desk (and are not this PC), in list order.
std::vector<PcView> other_pcs(const EngineStatus& status);

// Windows and screens of other PCs can be shown here.
bool window_moves(const EngineStatus& status);

// Whether screen k of the PC (with `screen_count` screens on the desk) has the cursor.
bool is_cursor_screen(const EngineStatus& status, NodeId node, std::size_t k, std::size_t screen_count);

// How a PC is painted: faded when the list has no such PC or it is off.
struct PcLook {
  PcStatus status = PcStatus::Offline;  // Offline when the list has no such PC
  bool faded = false;
  Rgba mark;
  Rgba placeholder_fill;
  Rgba placeholder_glyph;
  Rgba picture_tint;
  Rgba name;
};
PcLook pc_look(const EngineStatus& status, NodeId node, std::size_t index);

// The name label's span: over the whole top row of screens when they fill at least 93 % of
// their box, else over the leftmost screen of that row. Needs at least one screen.
struct LabelSpan {
  float left = 0;
  float right = 0;
  float top = 0;  // the label's centre line is 9 points above
};
LabelSpan label_span(const std::vector<Box>& screens);
// Whether the "  ·  N screens" suffix fits after the name.
bool label_suffix_fits(float name_width, float suffix_width, const LabelSpan& span);

// The cable from the PC's first screen to another: a cubic curve that leaves and enters the
// screens straight and hangs down.
struct Cable {
  Vec2 start;
  Vec2 control1;
  Vec2 control2;
  Vec2 end;
};
Cable cable_between(const Box& first, const Box& other);

// The part of the PC's whole-desktop picture that shows its own screen k (screen 0 when it has
// fewer), as texture coordinates.
Box picture_part(const Cell& cell, std::size_t k);

// The places of the dots of the desk's grid.
std::vector<Vec2> grid_dots(const Box& area);

// ---- One frame's model of the desk ------------------------------------------------------------

// Everything the desk paints, worked out from the frame's status: the cells at their places
// (with the override), their looks and numbers, labels, cables and the parts of their pictures.
struct DeskPc {
  DeskCell cell;
  PcLook look;
  std::optional<std::size_t> number;
  std::optional<LabelSpan> label;     // when it has a screen
  std::vector<Cable> cables;          // from its first screen to each other one
  std::vector<Box> picture_parts;     // one per screen
  std::vector<bool> cursor;           // one per screen: the cursor is on it
};
std::vector<DeskPc> desk_model(const EngineStatus& status, const DeskView& view,
                               const std::optional<PendingPlaces>& override_places);

// ---- Dragging ----------------------------------------------------------------------------

// The desk displacement of the pointer since the drag began, rounded to whole desk pixels
// (halves away from zero), held within 32 bits; (0, 0) without a pointer position.
Point drag_displacement(std::optional<Vec2> pointer, Vec2 start, float scale);

// One frame of a drag in progress.
struct DragStep {
  bool ended = false;                            // the drag is over (released, or its PC went)
  std::optional<PendingPlaces> live;             // the places shown this frame
  std::optional<Command::MoveScreens> move;      // sent when it ended with a displacement
};
DragStep drag_step(const std::vector<Cell>& cells, const DeskDrag& drag, std::optional<Vec2> pointer,
                   bool primary_down);

// Whether the pending places are still shown: not while a drag is in progress, and no longer
// once the engine's layout shows them.
bool keep_pending(const std::vector<Cell>& cells, const PendingPlaces& pending, bool dragging);

// The pointer regions of one screen: the screen itself and the name strip above it.
Box name_strip(const Box& screen);

// ---- The PCs below the desk --------------------------------------------------------------

// The row's state text and colour: "Can't connect" in red when its link was refused, else its
// state's label and colour.
std::pair<std::string, Rgba> other_pc_state(const PcView& pc);

// The screen buttons of a linked PC: "Open its screen" for fewer than 2 screens, else
// "Screen 1" … "Screen n"; each with the index it opens.
std::vector<std::pair<std::string, std::uint8_t>> screen_buttons(std::size_t screens);

// Where a picture of w × h is drawn in the preview box: fitted with its proportions, centred.
Box fit_in_box(const Box& box, float w, float h);

}  // namespace tndl::app::gui

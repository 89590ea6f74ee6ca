#include "tndl/app/gui/portable/desk_logic.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include <fmt/format.h>

#include "tndl/core/settings/layout.hpp"

namespace tndl::app::gui {
namespace {

constexpr float kInset = 1.5f;

std::int32_t round_saturated(double v) {
  if (std::isnan(v)) return 0;
  const double r = std::round(v);  // halves away from zero
  if (r >= static_cast<double>(std::numeric_limits<std::int32_t>::max())) return std::numeric_limits<std::int32_t>::max();
  if (r <= static_cast<double>(std::numeric_limits<std::int32_t>::min())) return std::numeric_limits<std::int32_t>::min();
  return static_cast<std::int32_t>(r);
}

const PcView* find_pc(const EngineStatus& status, NodeId node) {
  for (const PcView& pc : status.pcs) {
    if (pc.node == node) return &pc;
  }
  return nullptr;
}

bool on_desk(const Layout& layout, NodeId node) {
  return std::ranges::any_of(layout.cells, [&](const Cell& c) { return c.node == node; });
}

}  // namespace

float desk_area_height(float available, std::size_t other_pcs) {
  const float reserve = other_pcs == 0 ? 34.0f : 70.0f + 92.0f * static_cast<float>(other_pcs);
  return std::max(available - reserve, kDeskMinHeight);
}

Rect desk_bounds(const std::vector<Cell>& cells) {
  bool any = false;
  std::int64_t x0 = 0, y0 = 0, x1 = 0, y1 = 0;
  for (const Cell& cell : cells) {
    for (const Rect& r : placed_rects(cell)) {
      const std::int64_t rx1 = std::int64_t{r.x} + r.w;
      const std::int64_t ry1 = std::int64_t{r.y} + r.h;
      if (!any) {
        x0 = r.x, y0 = r.y, x1 = rx1, y1 = ry1;
        any = true;
      } else {
        x0 = std::min<std::int64_t>(x0, r.x), y0 = std::min<std::int64_t>(y0, r.y);
        x1 = std::max(x1, rx1), y1 = std::max(y1, ry1);
      }
    }
  }
  if (!any) return Rect{0, 0, 1920, 1080};
  const std::int32_t w = saturate_i32(std::max<std::int64_t>(x1 - x0, 1));
  const std::int32_t h = saturate_i32(std::max<std::int64_t>(y1 - y0, 1));
  return Rect{saturate_i32(x0), saturate_i32(y0), w, h};
}

DeskView fit_desk(const Box& area, const Rect& bounds) {
  const Box inner = area.shrunk(60, 56);
  const float bw = static_cast<float>(std::max(bounds.w, 1));
  const float bh = static_cast<float>(std::max(bounds.h, 1));
  const float sx = inner.width() / bw;
  const float sy = inner.height() / bh;
  float scale = std::isnan(sx) ? sy : std::isnan(sy) ? sx : std::min(sx, sy);
  if (std::isnan(scale)) scale = kDeskScaleMin;
  scale = std::clamp(scale, kDeskScaleMin, kDeskScaleMax);
  const Vec2 c = inner.centre();
  DeskView v;
  v.scale = scale;
  v.offset = {c.x - bw * scale / 2 - static_cast<float>(bounds.x) * scale,
              c.y - bh * scale / 2 - static_cast<float>(bounds.y) * scale};
  return v;
}

std::vector<DeskCell> build_desk_cells(const std::vector<Cell>& cells, const DeskView& view,
                                       const std::optional<PendingPlaces>& override_places) {
  std::vector<DeskCell> out;
  out.reserve(cells.size());
  for (std::size_t i = 0; i < cells.size(); ++i) {
    DeskCell dc{cells[i], i, {}};
    if (override_places && override_places->first == dc.cell.node) dc.cell.places = override_places->second;
    for (const Rect& r : placed_rects(dc.cell)) {
      const Box b{view.to_window(r.x, r.y), view.to_window(std::int64_t{r.x} + r.w, std::int64_t{r.y} + r.h)};
      dc.screens.push_back(b.shrunk(kInset));
    }
    out.push_back(std::move(dc));
  }
  return out;
}

std::optional<std::size_t> pc_number(const Layout& layout, NodeId node) {
  const auto order = nodes_left_to_right(layout);
  for (std::size_t i = 0; i < order.size(); ++i) {
    if (order[i] == node) return i + 1;
  }
  return std::nullopt;
}

std::vector<PcView> other_pcs(const EngineStatus& status) {
  std::vector<PcView> out;
  for (const PcView& pc : status.pcs) {
    if (pc.status == PcStatus::ThisPc || on_desk(status.layout, pc.node)) continue;
    out.push_back(pc);
  }
  return out;
}

bool window_moves(const EngineStatus& status) { return status.streaming_ready && status.streaming_available; }

bool is_cursor_screen(const EngineStatus& status, NodeId node, std::size_t k, std::size_t screen_count) {
  if (node != status.cursor_node) return false;
  if (status.cursor_screen) return *status.cursor_screen == k;
  return screen_count < 2 && k == 0;
}

PcLook pc_look(const EngineStatus& status, NodeId node, std::size_t index) {
  PcLook look;
  const PcView* pc = find_pc(status, node);
  look.status = pc ? pc->status : PcStatus::Offline;
  look.faded = pc == nullptr || pc->status == PcStatus::Offline;
  const Rgba c = pc_colour(index);
  const float f = look.faded ? 0.45f : 1.0f;
  look.mark = look.faded ? scale_colour(c, 0.45f) : c;
  look.placeholder_fill = scale_colour(c, 0.22f);
  look.placeholder_glyph = scale_colour(c, 0.7f);
  if (look.faded) {
    look.placeholder_fill = scale_colour(look.placeholder_fill, f);
    look.placeholder_glyph = scale_colour(look.placeholder_glyph, f);
  }
  look.picture_tint = look.faded ? rgb(110, 110, 110) : colour::kWhite;
  look.name = look.faded ? Rgba{104, 106, 109, 115} : colour::kText;
  return look;
}

LabelSpan label_span(const std::vector<Box>& screens) {
  LabelSpan span;
  if (screens.empty()) return span;
  float top = screens.front().min.y;
  for (const Box& b : screens) top = std::min(top, b.min.y);
  std::vector<Box> row;
  for (const Box& b : screens) {
    if (b.min.y - top <= 3.0f) row.push_back(b);
  }
  std::ranges::stable_sort(row, [](const Box& a, const Box& b) { return a.min.x < b.min.x; });
  Box all = row.front();
  double area = 0;
  for (const Box& b : row) {
    all.min.x = std::min(all.min.x, b.min.x), all.min.y = std::min(all.min.y, b.min.y);
    all.max.x = std::max(all.max.x, b.max.x), all.max.y = std::max(all.max.y, b.max.y);
    area += static_cast<double>(b.width()) * b.height();
  }
  const double box_area = static_cast<double>(all.width()) * all.height();
  if (area >= 0.93 * box_area) {
    span = {all.min.x, all.max.x, all.min.y};
  } else {
    span = {row.front().min.x, row.front().max.x, row.front().min.y};
  }
  return span;
}

bool label_suffix_fits(float name_width, float suffix_width, const LabelSpan& span) {
  return name_width + suffix_width + 4.0f < span.right - span.left - 14.0f;
}

Cable cable_between(const Box& first, const Box& other) {
  const Vec2 c0 = first.centre();
  const Vec2 ck = other.centre();
  const float dx = ck.x - c0.x;
  const float dy = ck.y - c0.y;
  Cable cable;
  Vec2 dir;
  if (std::fabs(dx) * first.height() >= std::fabs(dy) * first.width()) {
    const float s = dx < 0 ? -1.0f : 1.0f;
    cable.start = {s > 0 ? first.max.x : first.min.x, c0.y};
    cable.end = {s > 0 ? other.min.x : other.max.x, ck.y};
    dir = {s, 0};
  } else {
    const float s = dy < 0 ? -1.0f : 1.0f;
    cable.start = {c0.x, s > 0 ? first.max.y : first.min.y};
    cable.end = {ck.x, s > 0 ? other.min.y : other.max.y};
    dir = {0, s};
  }
  const float d = std::hypot(cable.end.x - cable.start.x, cable.end.y - cable.start.y);
  const float handle = std::clamp(0.4f * d, 14.0f, 120.0f);
  const float sag = std::clamp(0.12f * d, 6.0f, 40.0f);
  cable.control1 = {cable.start.x + handle * dir.x, cable.start.y + handle * dir.y + sag};
  cable.control2 = {cable.end.x - handle * dir.x, cable.end.y - handle * dir.y + sag};
  return cable;
}

Box picture_part(const Cell& cell, std::size_t k) {
  const std::vector<Rect> own = cell.screens.empty() ? std::vector<Rect>{Rect{0, 0, 1920, 1080}} : cell.screens;
  std::int64_t x0 = own.front().x, y0 = own.front().y, x1 = x0 + own.front().w, y1 = y0 + own.front().h;
  for (const Rect& r : own) {
    x0 = std::min<std::int64_t>(x0, r.x), y0 = std::min<std::int64_t>(y0, r.y);
    x1 = std::max<std::int64_t>(x1, std::int64_t{r.x} + r.w), y1 = std::max<std::int64_t>(y1, std::int64_t{r.y} + r.h);
  }
  const double w = static_cast<double>(std::max<std::int64_t>(x1 - x0, 1));
  const double h = static_cast<double>(std::max<std::int64_t>(y1 - y0, 1));
  const Rect s = k < own.size() ? own[k] : own.front();
  return Box{{static_cast<float>((s.x - x0) / w), static_cast<float>((s.y - y0) / h)},
             {static_cast<float>((std::int64_t{s.x} + s.w - x0) / w), static_cast<float>((std::int64_t{s.y} + s.h - y0) / h)}};
}

std::vector<Vec2> grid_dots(const Box& area) {
  std::vector<Vec2> dots;
  for (float y = area.min.y + 14; y < area.max.y - 6; y += 22) {
    for (float x = area.min.x + 14; x < area.max.x - 6; x += 22) dots.push_back({x, y});
  }
  return dots;
}

std::vector<DeskPc> desk_model(const EngineStatus& status, const DeskView& view,
                               const std::optional<PendingPlaces>& override_places) {
  std::vector<DeskPc> out;
  std::vector<DeskCell> cells = build_desk_cells(status.layout.cells, view, override_places);
  const auto order = nodes_left_to_right(status.layout);
  out.reserve(cells.size());
  for (DeskCell& dc : cells) {
    DeskPc pc;
    pc.look = pc_look(status, dc.cell.node, dc.index);
    if (auto it = std::ranges::find(order, dc.cell.node); it != order.end()) {
      pc.number = static_cast<std::size_t>(it - order.begin()) + 1;
    }
    if (!dc.screens.empty()) pc.label = label_span(dc.screens);
    for (std::size_t k = 1; k < dc.screens.size(); ++k) pc.cables.push_back(cable_between(dc.screens[0], dc.screens[k]));
    for (std::size_t k = 0; k < dc.screens.size(); ++k) {
      pc.picture_parts.push_back(picture_part(dc.cell, k));
      pc.cursor.push_back(is_cursor_screen(status, dc.cell.node, k, dc.screens.size()));
    }
    pc.cell = std::move(dc);
    out.push_back(std::move(pc));
  }
  return out;
}

Point drag_displacement(std::optional<Vec2> pointer, Vec2 start, float scale) {
  if (!pointer) return {};
  const double dx = (static_cast<double>(pointer->x) - start.x) / scale;
  const double dy = (static_cast<double>(pointer->y) - start.y) / scale;
  return {round_saturated(dx), round_saturated(dy)};
}

DragStep drag_step(const std::vector<Cell>& cells, const DeskDrag& drag, std::optional<Vec2> pointer,
                   bool primary_down) {
  DragStep step;
  const Point d = drag_displacement(pointer, drag.start, drag.view.scale);
  const bool one = drag.kind == DragKind::OneScreen;
  auto places = drag_on_desk(cells, drag.node, one, drag.screen, d.x, d.y);
  if (!places) {
    step.ended = true;
    return step;
  }
  step.live = PendingPlaces{drag.node, std::move(*places)};
  if (primary_down) return step;
  step.ended = true;
  if (d.x != 0 || d.y != 0) {
    step.move = Command::MoveScreens{drag.node, d.x, d.y, one, static_cast<std::uint8_t>(std::min<std::size_t>(drag.screen, 255))};
  }
  return step;
}

bool keep_pending(const std::vector<Cell>& cells, const PendingPlaces& pending, bool dragging) {
  if (dragging) return false;
  const Cell* cell = find_cell(cells, pending.first);
  return !(cell && cell->places == pending.second);
}

Box name_strip(const Box& screen) { return Box{{screen.min.x, screen.min.y - 19}, {screen.max.x, screen.min.y}}; }

std::pair<std::string, Rgba> other_pc_state(const PcView& pc) {
  if (pc.refused) return {"Can't connect", colour::kRed};
  return {pc_status_label(pc.status), status_colour(pc.status)};
}

std::vector<std::pair<std::string, std::uint8_t>> screen_buttons(std::size_t screens) {
  std::vector<std::pair<std::string, std::uint8_t>> out;
  if (screens < 2) {
    out.emplace_back("Open its screen", 0);
    return out;
  }
  for (std::size_t i = 0; i < screens && i < 256; ++i) {
    out.emplace_back(fmt::format("Screen {}", i + 1), static_cast<std::uint8_t>(i));
  }
  return out;
}

Box fit_in_box(const Box& box, float w, float h) {
  if (!(w > 0) || !(h > 0)) return Box{box.centre(), box.centre()};
  const float s = std::min(box.width() / w, box.height() / h);
  const Vec2 c = box.centre();
  return Box{{c.x - w * s / 2, c.y - h * s / 2}, {c.x + w * s / 2, c.y + h * s / 2}};
}

}  // namespace tndl::app::gui

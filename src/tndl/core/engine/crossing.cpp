// Where the cursor goes when it is pushed off an edge, the engine's copy of the cursor while it
// is on another PC, and handing the cursor from PC to PC.

#include <algorithm>
#include <cstdlib>

#include "tndl/core/engine/state.hpp"
#include "tndl/core/settings/layout.hpp"
#include "tndl/proto/base/utf8.hpp"

namespace tndl {
namespace {

constexpr std::chrono::milliseconds kBounceGuard{300};
constexpr std::int64_t kMovedFar = 120;

Point centre(const Rect& r) { return {r.x + r.w / 2, r.y + r.h / 2}; }

}  // namespace

std::string Engine::pc_name(NodeId node) const {
  if (node == node_id()) return own_name();
  auto it = peers.find(node);
  if (it != peers.end() && !it->second.name.empty() && (it->second.link || it->second.key_matches)) {
    return it->second.name;
  }
  if (const Cell* cell = find_cell(layout.cells, node)) return cell->name;
  if (it != peers.end() && !it->second.name.empty()) return it->second.name;
  return node_hex(node);
}

std::optional<std::pair<std::vector<Rect>, Rect>> Engine::peer_screens(NodeId node) const {
  auto it = peers.find(node);
  if (it == peers.end() || !it->second.link || it->second.screens.empty()) return std::nullopt;
  std::vector<Rect> list = normalize_rects(it->second.screens);
  return std::pair{list, rects_bounding_box(list)};
}

std::optional<CrossResult> Engine::find_target_screen(NodeId from, std::uint8_t edge, std::int32_t x, std::int32_t y) {
  if (edge > 3) return std::nullopt;
  // The PCs that take part: the source, this PC, and linked PCs that reported screens.
  std::vector<Cell> cells;
  cells.reserve(layout.cells.size());
  for (const Cell& cell : layout.cells) {
    bool takes_part = cell.node == from || cell.node == node_id();
    if (!takes_part) {
      auto it = peers.find(cell.node);
      takes_part = it != peers.end() && it->second.link && !it->second.screens.empty();
    }
    if (takes_part) cells.push_back(cell);
  }
  auto best = cross_to_next_screen(cells, from, static_cast<Direction>(edge), x, y);
  if (!best) return std::nullopt;

  // The bounce guard: no return to the PC the cursor just came from within 300 ms, unless the
  // cursor moved far from where it entered.
  if (last_switch && best->node != from && best->node == last_switch->previous && !last_switch->left_entry) {
    const Instant now = clock.now();
    const auto age = now > last_switch->at ? now - last_switch->at : Instant::duration::zero();
    if (age < kBounceGuard) return std::nullopt;
  }

  std::vector<Rect> entered;
  if (best->node == node_id()) {
    entered = normalize_rects(screens);
  } else if (auto s = peer_screens(best->node)) {
    entered = std::move(s->first);
  } else {
    return std::nullopt;
  }
  const Rect& r = entered[rect_index_at(entered, best->point.x, best->point.y)];
  best->point.x = static_cast<std::int32_t>(
      std::clamp<std::int64_t>(best->point.x, r.x, std::int64_t{r.x} + r.w - 1));
  best->point.y = static_cast<std::int32_t>(
      std::clamp<std::int64_t>(best->point.y, r.y, std::int64_t{r.y} + r.h - 1));
  return best;
}

std::optional<EdgeStep> Engine::step_on_owner_screen(std::int32_t dx, std::int32_t dy) {
  auto owner_screens = peer_screens(cursor_owner);
  if (!owner_screens) return std::nullopt;
  const std::vector<Rect>& list = owner_screens->first;
  const Rect& screen = list[rect_index_at(list, cursor_pos.x, cursor_pos.y)];
  return step_in_rect(screen, cursor_pos.x, cursor_pos.y, dx, dy);
}

void Engine::move_on_owner(Point p) {
  if (p == cursor_pos) return;
  cursor_pos = p;
  send_to_peer(cursor_owner, Msg::MouseMove{p.x, p.y});
}

void Engine::step_inside(const EdgeStep& step) {
  if (last_switch && !last_switch->left_entry &&
      std::max(std::llabs(std::int64_t{step.point.x} - last_switch->x),
               std::llabs(std::int64_t{step.point.y} - last_switch->y)) >= kMovedFar) {
    last_switch->left_entry = true;
  }
  move_on_owner(step.point);
}

bool Engine::move_inside(std::int32_t dx, std::int32_t dy) {
  const auto step = step_on_owner_screen(dx, dy);
  if (!step || step->kind != StepKind::Inside) return false;
  step_inside(*step);
  return true;
}

void Engine::on_mouse_delta(std::int32_t dx, std::int32_t dy) {
  if (!away) return;
  const auto found = step_on_owner_screen(dx, dy);
  if (!found) {
    cursor_back_home();
    return;
  }
  const EdgeStep& step = *found;
  if (step.kind == StepKind::Inside) {
    step_inside(step);
    return;
  }

  // At an edge.
  const auto edge = static_cast<std::uint8_t>(step.edge);
  auto target = find_target_screen(cursor_owner, edge, step.point.x, step.point.y);
  if (target && target->node == cursor_owner) {
    // Another screen of the same PC: no corner guard, button rule or switch delay.
    cursor_pos = target->point;
    send_to_peer(cursor_owner, Msg::MouseMove{target->point.x, target->point.y});
    return;
  }
  const auto corner_guard = static_cast<std::int64_t>(config.options.corner_guard_px);
  const bool outside_corner = std::int64_t{step.corner} >= corner_guard;
  const Instant now = clock.now();
  if (held_buttons > 0 && !cursor_locked && outside_corner && !pending_drag_query && now >= drag_not_before &&
      target) {
    send_to_peer(cursor_owner, Msg::DragQuery{});
    pending_drag_query = PendingDragQuery{cursor_owner, step.point.x, step.point.y, edge, now};
  }
  if (!cursor_locked && !(config.options.block_switch_while_button_down && held_buttons > 0) && outside_corner &&
      target && switch_delay_passed(edge)) {
    switch_cursor_to(target->node, target->point.x, target->point.y);
    return;
  }
  move_on_owner(step.point);
}

void Engine::switch_cursor_to(NodeId node, std::int32_t x, std::int32_t y) {
  const NodeId from = away ? cursor_owner : node_id();
  // What a phone holds down stays on the PC it was pressed on; nothing may stay pressed there.
  if (from != node) release_phone_input();
  last_switch = LastSwitch{clock.now(), from, x, y, false};
  if (away && cursor_owner != node) send_to_peer(cursor_owner, Msg::Leave{});
  held_buttons = 0;
  switch_push.reset();
  if (node == node_id()) {
    away = false;
    platform->end_capture(x, y);
    hand_clipboard_to(node_id());
  } else {
    const bool was_home = !away;
    away = true;
    cursor_pos = Point{x, y};
    cursor_owner = node;
    hand_clipboard_to(node);
    send_to_peer(node, Msg::Enter{x, y});
    if (was_home) platform->capture_input();
  }
  kEngineLog.info("cursor -> {}", pc_name(node));
  changed = true;
}

void Engine::end_capture_at_home() {
  const Point c = centre(normalize_rects(screens).front());
  platform->end_capture(c.x, c.y);
}

void Engine::cursor_back_home() {
  if (!away) return;
  release_phone_input();
  send_to_peer(cursor_owner, Msg::Leave{});
  away = false;
  held_buttons = 0;
  end_capture_at_home();
  hand_clipboard_to(node_id());
  kEngineLog.info("cursor back on this PC");
  changed = true;
}

void Engine::cursor_to_pc(NodeId node) {
  if (node == node_id()) {
    cursor_back_home();
    return;
  }
  auto s = peer_screens(node);
  if (!s) {
    kEngineLog.info("{} is not connected", pc_name(node));
    return;
  }
  const Point c = centre(s->first.front());
  switch_cursor_to(node, c.x, c.y);
}

void Engine::cursor_to_screen(NodeId node, std::uint8_t screen) {
  if (client) return;
  std::vector<Rect> list;
  if (node == node_id()) {
    list = normalize_rects(screens);
  } else if (auto s = peer_screens(node)) {
    list = std::move(s->first);
  } else {
    kEngineLog.info("{} is not connected", pc_name(node));
    return;
  }
  if (screen >= list.size()) return;
  const Point c = centre(list[screen]);
  if (node != node_id() || away) {
    switch_cursor_to(node, c.x, c.y);
  } else {
    platform->set_cursor_pos(c.x, c.y);
  }
}

}  // namespace tndl

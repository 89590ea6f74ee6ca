// Routing of what the input hook reports: pushes against an edge, relative motion, buttons,
// the wheel and keys while the cursor is on another PC, and the hotkeys; and the edge filter
// the hook works with.

#include <algorithm>
#include <limits>
#include <type_traits>

#include "tndl/core/engine/state.hpp"
#include "tndl/core/settings/layout.hpp"

namespace tndl {
namespace {

constexpr std::chrono::milliseconds kPushPause{250};
constexpr std::int32_t kEdgeOverlap = 8;

}  // namespace

void Engine::handle_platform_event(PlatformEvent event) { route_input_event(std::move(event)); }

bool Engine::take_now(EngineEvent& event) {
  if (auto* received = event.get_if<EngineEvent::PeerMessage>()) {
    // Input from the main PC, played into the system here as the engine's thread would.
    const Msg& msg = received->msg;
    if (!msg.is<Msg::MouseMove>() && !msg.is<Msg::MouseButton>() && !msg.is<Msg::Wheel>() && !msg.is<Msg::Key>()) {
      return false;
    }
    on_peer_message(std::move(*received));
    return true;
  }
  auto* local = event.get_if<EngineEvent::Platform>();
  if (local == nullptr) return false;
  // The hook's input while the cursor is on another PC goes out as a message. A move that
  // reaches an edge may take the cursor elsewhere, which calls into the system: the engine's
  // thread does that.
  auto& input = static_cast<PlatformEvent::variant&>(local->event);
  if (const auto* delta = std::get_if<PlatformEvent::MouseDelta>(&input)) return !away || move_inside(delta->dx, delta->dy);
  if (std::holds_alternative<PlatformEvent::Button>(input) || std::holds_alternative<PlatformEvent::Wheel>(input) ||
      std::holds_alternative<PlatformEvent::Key>(input)) {
    route_input_event(std::move(local->event));
    return true;
  }
  return false;
}

void Engine::route_input_event(PlatformEvent event) {
  std::visit(
      [&](auto& ev) {
        using E = std::decay_t<decltype(ev)>;
        if constexpr (std::is_same_v<E, PlatformEvent::EdgeHit>) {
          on_local_edge(ev.edge, ev.x, ev.y);
        } else if constexpr (std::is_same_v<E, PlatformEvent::MouseDelta>) {
          on_mouse_delta(ev.dx, ev.dy);
        } else if constexpr (std::is_same_v<E, PlatformEvent::Button>) {
          if (!away) return;
          if (ev.down) {
            if (held_buttons < 255) ++held_buttons;
          } else if (held_buttons > 0) {
            --held_buttons;
          }
          send_to_peer(cursor_owner, Msg::MouseButton{ev.button, ev.down});
        } else if constexpr (std::is_same_v<E, PlatformEvent::Wheel>) {
          if (away) send_to_peer(cursor_owner, Msg::Wheel{ev.delta, ev.horizontal});
        } else if constexpr (std::is_same_v<E, PlatformEvent::Key>) {
          if (away) send_to_peer(cursor_owner, Msg::Key{ev.event});
        } else if constexpr (std::is_same_v<E, PlatformEvent::Hotkey>) {
          on_hotkey(ev.kind, ev.number);
        } else if constexpr (std::is_same_v<E, PlatformEvent::Released>) {
          kEngineLog.warn("the input hook took the cursor back by itself (the engine was too slow)");
          cursor_back_home();
        } else if constexpr (std::is_same_v<E, PlatformEvent::SessionLocked>) {
          kEngineLog.info("this PC was locked: the cursor is back on it");
          cursor_back_home();
        } else if constexpr (std::is_same_v<E, PlatformEvent::ClipboardChanged>) {
          on_clipboard_changed(std::move(ev.data));
        } else if constexpr (std::is_same_v<E, PlatformEvent::DragEdgeHit>) {
          on_drag_edge_hit(ev.edge, ev.x, ev.y);
        } else if constexpr (std::is_same_v<E, PlatformEvent::FilesCaught>) {
          drag_timers(std::move(ev.paths));
        } else if constexpr (std::is_same_v<E, PlatformEvent::FileDragEnded>) {
          on_file_drag_ended(ev.dropped, ev.moved);
        } else if constexpr (std::is_same_v<E, PlatformEvent::WindowMoving>) {
          on_window_moving(std::move(ev.title), ev.window, ev.rect);
        } else if constexpr (std::is_same_v<E, PlatformEvent::WindowMoveEnded>) {
          on_window_move_ended(ev.rect, ev.window);
        } else if constexpr (std::is_same_v<E, PlatformEvent::AddressesChanged>) {
          // At once rather than at the next 10-second look: a link or beacon from an address
          // this PC just got is this PC's own from now on.
          refresh_own_addresses();
        }
      },
      static_cast<PlatformEvent::variant&>(event));
}

void Engine::on_hotkey(std::uint8_t kind, std::uint8_t number) {
  switch (kind) {
    case 0:
      cursor_back_home();
      break;
    case 1: {
      if (client) return;
      const auto order = nodes_left_to_right(layout);
      if (number >= 1 && number <= order.size()) cursor_to_pc(order[number - 1]);
      break;
    }
    case 2:
      shelf_summary();
      break;
    case 3:
      if (client) return;
      cursor_locked = !cursor_locked;
      kEngineLog.info("cursor {} on {}", cursor_locked ? "LOCKED" : "unlocked", pc_name(away ? cursor_owner : node_id()));
      update_edge_mask();
      changed = true;
      break;
    default:
      break;
  }
}

std::optional<CrossResult> Engine::edge_target_elsewhere(std::uint8_t edge, std::int32_t x, std::int32_t y) {
  if (client || away || cursor_locked) return std::nullopt;
  auto target = find_target_screen(node_id(), edge, x, y);
  if (target && target->node == node_id()) {
    platform->set_cursor_pos(target->point.x, target->point.y);
    return std::nullopt;
  }
  return target;
}

void Engine::on_local_edge(std::uint8_t edge, std::int32_t x, std::int32_t y) {
  auto target = edge_target_elsewhere(edge, x, y);
  if (!target) return;
  if (config.options.switch_delay_ms != 0 && !switch_delay_passed(edge)) return;
  switch_cursor_to(target->node, target->point.x, target->point.y);
}

bool Engine::switch_delay_passed(std::uint8_t edge) {
  const std::uint64_t delay_ms = config.options.switch_delay_ms;
  if (delay_ms == 0) return true;
  const Instant now = clock.now();
  if (switch_push && switch_push->edge == edge) {
    const auto gap = now > switch_push->last ? now - switch_push->last : Instant::duration::zero();
    if (gap < kPushPause) {
      switch_push->last = now;
      const auto held = now > switch_push->start ? now - switch_push->start : Instant::duration::zero();
      const auto held_ns = std::chrono::duration_cast<std::chrono::nanoseconds>(held).count();
      constexpr std::uint64_t kMaxMs = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()) / 1'000'000;
      if (delay_ms > kMaxMs) return false;
      return held_ns >= static_cast<std::int64_t>(delay_ms) * 1'000'000;
    }
  }
  switch_push = SwitchPush{now, edge, now};
  return false;
}

void Engine::update_edge_mask() {
  // Runs at every tick: the edges follow the desk and the links, which seldom change, so they
  // are worked out again only when one of them did.
  edge_linked_scratch.clear();
  if (!client) {
    for (const auto& [node, peer] : peers) {
      if (peer.link) edge_linked_scratch.push_back(node);
    }
  }
  if (!edge_geometry || edge_geometry->client != client || edge_geometry->node != node_id() ||
      edge_geometry->linked != edge_linked_scratch || edge_geometry->layout != layout) {
    edge_geometry = EdgeGeometry{layout, edge_linked_scratch, node_id(), client, edge_mask()};
  }
  EdgeOptions o = edge_geometry->edges;
  o.corner_px = static_cast<std::uint32_t>(std::max(config.options.corner_guard_px, 0));
  o.block_while_button = config.options.block_switch_while_button_down;
  o.locked = cursor_locked;
  o.hotkeys = !client;
  if (last_edge_options && *last_edge_options == o) return;
  platform->set_edge_options(o);
  last_edge_options = o;
}

EdgeOptions Engine::edge_mask() const {
  EdgeOptions o;
  if (!client) {
    if (const Cell* own = find_cell(layout.cells, node_id())) {
      const std::vector<Rect> mine = placed_rects(*own);
      for (const Cell& cell : layout.cells) {
        if (cell.node == node_id()) continue;
        auto it = peers.find(cell.node);
        if (it == peers.end() || !it->second.link) continue;
        for (const Rect& other : placed_rects(cell)) {
          for (const Rect& s : mine) {
            const std::int64_t sx = s.x, sy = s.y, sw = s.w, sh = s.h;
            if (std::int64_t{other.x} + other.w <= sx + kEdgeOverlap) o.edges |= 1;
            if (std::int64_t{other.x} >= sx + sw - kEdgeOverlap) o.edges |= 2;
            if (std::int64_t{other.y} + other.h <= sy + kEdgeOverlap) o.edges |= 4;
            if (std::int64_t{other.y} >= sy + sh - kEdgeOverlap) o.edges |= 8;
          }
        }
      }
      o.own_screens = !is_placed_as_in_windows(*own);
    }
  }
  return o;
}

}  // namespace tndl

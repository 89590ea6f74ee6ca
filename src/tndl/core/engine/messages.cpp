// Messages on the control links: what every PC answers, what a controlled PC plays into
// Windows for its main PC, and what the main PC takes from its clients.

#include <algorithm>
#include <limits>

#include "tndl/core/engine/state.hpp"
#include "tndl/core/settings/layout.hpp"

namespace tndl {
namespace {

template <class T>
const T* as(const Msg& msg) {
  return msg.get_if<T>();
}

}  // namespace

void Engine::inject_input(InjectInput input) {
  if (const auto* b = std::get_if<InjectInput::Button>(&input)) {
    const auto n = static_cast<std::uint8_t>(b->button);
    if (b->down) {
      pressed_buttons.insert(n);
    } else {
      pressed_buttons.erase(n);
    }
  } else if (const auto* k = std::get_if<InjectInput::Key>(&input)) {
    const HeldKey key{k->event.scan, k->event.vk, k->event.extended};
    if (k->event.up) {
      pressed_keys.erase(key);
    } else {
      pressed_keys.insert(key);
    }
  }
  platform->inject(std::move(input));
}

void Engine::on_peer_message(engine_event::PeerMessage ev) {
  auto it = peers.find(ev.node);
  if (it == peers.end() || !it->second.link || it->second.link->id != ev.link) return;
  Peer& peer = it->second;
  const Instant now = clock.now();
  peer.last_seen = now;
  const bool from_controller = controller && *controller == ev.node;
  const Msg& msg = ev.msg;

  // Accepted from any PC.
  if (const auto* ping = as<Msg::Ping>(msg)) {
    peer.link->queue.send(Msg::Pong{ping->value});
    return;
  }
  if (const auto* pong = as<Msg::Pong>(msg)) {
    std::uint64_t rtt = 0;
    if (auto wall = clock.wall_ms(); wall && *wall > pong->value) rtt = *wall - pong->value;
    const auto ms = static_cast<std::uint32_t>(std::min<std::uint64_t>(rtt, std::numeric_limits<std::uint32_t>::max()));
    // The window shows the delay: a steady link republishes nothing, and a new delay alone is
    // written into the published status without rebuilding it.
    if (peer.round_trip_ms != ms) {
      peer.round_trip_ms = ms;
      delays_changed = true;
    }
    return;
  }
  if (const auto* sc = as<Msg::ScreensChanged>(msg)) {
    kEngineLog.info("{} screens changed: {}", peer.name, screens_bounding_text(sc->screens));
    peer.screens = checked_peer_screens(sc->screens);
    changed = true;
    if (!client && update_cell_screens(layout, ev.node, sc->screens)) broadcast_layout();
    return;
  }
  if (const auto* clip = as<Msg::Clipboard>(msg)) {
    on_clipboard_message(ev.node, clip->offer, peer.link->remote.ip());
    return;
  }
  if (msg.is<Msg::DragInfo>()) {
    on_drag_info(ev.node, msg);
    return;
  }
  if (const auto* shelf = as<Msg::Shelf>(msg); shelf && !from_controller) {
    if (!client && shelf->items.empty()) {
      kEngineLog.info("{} cleared the clipboard shelf", peer.name);
      clear_shelf_history();
      return;
    }
    kEngineLog.debug("ignored {} from {}: not the controlling PC", msg_name(msg), peer.name);
    return;
  }

  // Only the controlling main PC may drive this PC.
  const bool control_message = msg.is<Msg::Enter>() || msg.is<Msg::Leave>() || msg.is<Msg::MouseMove>() ||
                               msg.is<Msg::MouseButton>() || msg.is<Msg::Wheel>() || msg.is<Msg::Key>() ||
                               msg.is<Msg::TypeText>() || msg.is<Msg::Power>() || msg.is<Msg::Shelf>() ||
                               msg.is<Msg::Layout>() || msg.is<Msg::Phones>() || msg.is<Msg::DragQuery>() ||
                               msg.is<Msg::DragHandoff>() || msg.is<Msg::ReceiveWindow>() ||
                               msg.is<Msg::ReceiveFiles>();
  if (!from_controller) {
    kEngineLog.debug("ignored {} from {}: not the controlling PC", msg_name(msg), peer.name);
    return;
  }
  if (!control_message) {
    kEngineLog.debug("unexpected {} on a control link", msg_name(msg));
    return;
  }

  if (const auto* enter = as<Msg::Enter>(msg)) {
    kEngineLog.info("Enter at ({}, {}): this PC has the cursor", enter->x, enter->y);
    inject_input(InjectInput::MoveAbs{enter->x, enter->y});
    platform->show_cursor();
  } else if (msg.is<Msg::Leave>()) {
    kEngineLog.info("Leave: the cursor went to another PC");
    release_held_keys();
    platform->hide_cursor();
    end_span(std::nullopt);
  } else if (const auto* move = as<Msg::MouseMove>(msg)) {
    inject_input(InjectInput::MoveAbs{move->x, move->y});
  } else if (const auto* button = as<Msg::MouseButton>(msg)) {
    inject_input(InjectInput::Button{button->button, button->down});
  } else if (const auto* wheel = as<Msg::Wheel>(msg)) {
    inject_input(InjectInput::Wheel{wheel->delta, wheel->horizontal});
  } else if (const auto* key = as<Msg::Key>(msg)) {
    inject_input(InjectInput::Key{key->event});
  } else if (const auto* text = as<Msg::TypeText>(msg)) {
    inject_input(InjectInput::Text{text->text});
  } else if (const auto* power = as<Msg::Power>(msg)) {
    kEngineLog.info("{} asks this PC to {}", pc_name(ev.node), power_verb(static_cast<std::uint8_t>(power->action)));
    platform->power(power->action);
  } else if (const auto* shelf = as<Msg::Shelf>(msg)) {
    on_controller_shelf(shelf->items, peer.link->remote.ip());
  } else if (const auto* lay = as<Msg::Layout>(msg)) {
    if (validate_layout(lay->layout) && lay->layout.main == ev.node) {
      layout = lay->layout;
      clean_desk_names(layout);  // the names reach this PC's log lines and window
      save_settings();
    } else {
      kEngineLog.warn("a layout from {} was refused (not its own desk)", pc_name(ev.node));
    }
  } else if (const auto* list = as<Msg::Phones>(msg)) {
    if (list->phones != phones) {
      kEngineLog.info("the main PC allows {} phone(s) with their own key", list->phones.size());
      seal_phone_keys(list->phones);
    }
  } else if (msg.is<Msg::DragQuery>()) {
    on_drag_query(ev.node);
  } else if (const auto* handoff = as<Msg::DragHandoff>(msg)) {
    on_drag_handoff(handoff->drag, handoff->target);
  } else if (msg.is<Msg::ReceiveWindow>()) {
    on_receive_window(msg, peer.link->remote.ip());
  } else if (msg.is<Msg::ReceiveFiles>()) {
    on_receive_files(msg, peer.link->remote.ip());
  }
}

void Engine::on_drag_info(NodeId from, const Msg& msg) {
  auto query = std::exchange(pending_drag_query, std::nullopt);
  const auto* info = msg.get_if<Msg::DragInfo>();
  if (!query || !info || !away || cursor_owner != from || query->node != from || held_buttons == 0 ||
      !info->details) {
    return;
  }
  if (auto target = find_target_screen(from, query->edge, query->x, query->y)) {
    start_move_to_peer(from, target->node, target->point.x, target->point.y, *info->details);
  }
}

}  // namespace tndl

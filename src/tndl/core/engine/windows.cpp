// Windows between PCs in the engine: window lists, showing a window of one PC on another,
// windows whose part reaches over to a neighbour while they are dragged, windows carried over
// an edge and arriving on the PC the cursor enters, and the stream list of the Windows page.

#include <algorithm>

#include "tndl/core/engine/state.hpp"
#include "tndl/core/settings/names.hpp"
#include "tndl/core/stream/spans.hpp"
#include "tndl/core/stream/stream.hpp"
#include "tndl/core/stream/viewer.hpp"
#include "tndl/proto/os/thread.hpp"

namespace tndl {
namespace {

using namespace std::chrono_literals;

constexpr auto kMoveGuard = 400ms;  // no new drag query or window move after a move
constexpr std::size_t kEndedStreamsKept = 5;

// The new top-left corner of a window that comes home under the cursor: the cursor stays on
// its title bar.
Point arrival_corner(const Msg::ReceiveWindow& a) {
  const std::int32_t upper = std::max<std::int32_t>(static_cast<std::int32_t>(std::min<std::uint32_t>(a.width, 1u << 30)) - 160, 48);
  const std::int32_t gx = std::clamp(a.grab_x, 48, upper);
  const std::int32_t gy = std::clamp(a.grab_y, 6, 22);
  return Point{static_cast<std::int32_t>(std::int64_t{a.x} - gx), static_cast<std::int32_t>(std::int64_t{a.y} - gy)};
}

// An address text as an IP address (IPv4, else IPv6); none when it is neither.
std::optional<IpAddr> ip_of(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  return IpAddr::parse(*text);
}

}  // namespace

std::optional<SocketAddr> Engine::reachable_address(NodeId node) const {
  auto it = peers.find(node);
  if (it == peers.end() || !(it->second.link || it->second.key_matches)) return std::nullopt;
  return peer_data_address(it->second);
}

// ----- Window lists and showing a window elsewhere ----------------------------------------------

void Engine::list_windows_of(NodeId node) {
  if (node == node_id()) {
    auto stream_platform = shared->streams.platform();
    window_lists.insert_or_assign(node, stream_platform ? stream_platform->list_windows() : std::vector<WindowEntry>{});
    changed = true;
    return;
  }
  auto address = reachable_address(node);
  if (!address) {
    window_lists.insert_or_assign(node, std::string("that PC cannot be reached"));
    changed = true;
    return;
  }
  (void)spawn_detached_thread("tndl-windows", [shared = shared, address = *address, node] {
    auto list = fetch_window_list(*shared, address);
    WindowListResult result = list ? WindowListResult(std::move(*list)) : WindowListResult(list.error().text());
    (void)shared->events.send(EngineEvent::WindowList{std::move(result), node});
  });
}

void Engine::on_window_list(WindowListResult result, NodeId node) {
  if (const auto* error = std::get_if<std::string>(&result)) {
    kEngineLog.warn("cannot list the windows of {}: {}", pc_name(node), *error);
  }
  window_lists.insert_or_assign(node, std::move(result));
  changed = true;
}

void Engine::ask_peer_to_show_window(NodeId source, std::uint64_t window, std::string title, NodeId target,
                                     bool move) {
  if (source == target) {
    kEngineLog.info("that window is already on {}", pc_name(target));
    return;
  }
  if (target == node_id()) {
    auto address = reachable_address(source);
    if (!address) {
      kEngineLog.warn("{} cannot be reached", pc_name(source));
      return;
    }
    ViewerSpec spec;
    spec.peer_name = pc_name(source);
    spec.title = std::move(title);
    spec.address = *address;
    spec.node = source;
    spec.window = window;
    spec.hide_window = move ? 1 : 0;
    if (auto st = spawn_viewer(shared, std::move(spec)); !st) kEngineLog.warn("cannot show the window: {}", st.error());
    return;
  }
  auto target_address = reachable_address(target);
  if (!target_address) {
    kEngineLog.warn("{} cannot be reached", pc_name(target));
    return;
  }
  std::optional<std::string> source_text;
  std::uint16_t port = shared->net.link_port;
  if (source != node_id()) {
    auto source_address = reachable_address(source);
    if (!source_address) {
      kEngineLog.warn("{} cannot be reached", pc_name(source));
      return;
    }
    source_text = source_address->ip().to_string();
    port = source_address->port();
  }
  const std::string target_name = pc_name(target);
  kEngineLog.info("asking {} to show \"{}\" from {}", target_name, strip_control_chars(title), pc_name(source));
  Msg::OpenViewer request{source, pc_name(source), std::move(source_text), port, window, std::move(title), move};
  (void)spawn_detached_thread("tndl-show", [shared = shared, address = *target_address, target_name,
                                            request = std::move(request)] {
    if (auto st = request_show_window(*shared, address, request); !st) {
      kEngineLog.warn("{} could not open the window: {}", target_name, st.error());
    }
  });
}

void Engine::on_streams_changed(StreamStatus record) {
  auto it = std::find_if(streams.begin(), streams.end(),
                         [&](const StreamStatus& s) { return s.stream_id == record.stream_id; });
  if (it != streams.end()) {
    *it = std::move(record);
  } else {
    streams.push_back(std::move(record));
  }
  const auto ended = [](const StreamStatus& s) { return std::holds_alternative<StreamState::Ended>(s.state); };
  std::size_t count = static_cast<std::size_t>(std::count_if(streams.begin(), streams.end(), ended));
  if (count > kEndedStreamsKept) {
    // The oldest ended ones go; running streams stay.
    std::erase_if(streams, [&](const StreamStatus& s) {
      if (count <= kEndedStreamsKept || !ended(s)) return false;
      --count;
      return true;
    });
  }
  changed = true;
}

// ----- A window dragged on this PC ---------------------------------------------------------------

void Engine::on_window_moving(std::string title, std::uint64_t window, Rect rect) {
  if (moved_windows.contains(window) || !current_office_keyset(*shared)) return;
  if (find_cell(layout.cells, node_id()) == nullptr) return;
  for (const Cell& cell : layout.cells) {
    const NodeId q = cell.node;
    if (q == node_id()) continue;
    const auto part = find_span_part(layout.cells, node_id(), rect, q);
    auto& asked = spans[window];
    if (asked.contains(q)) {
      if (part) {
        shared->streams.send_stream_place(window, q, part->window.x, part->window.y, true);
      } else {
        shared->streams.send_stream_place(window, q, kHiddenPlace, kHiddenPlace, false);
      }
      continue;
    }
    if (!part && !has_neighbour_screen(layout.cells, node_id(), rect, q)) continue;
    auto it = peers.find(q);
    if (it == peers.end()) continue;
    const Peer& peer = it->second;
    const bool usable = peer.link || (peer.key_matches && peer.beacon_protocol == kProtocolVersion && peer.beacon_address);
    if (!usable) continue;
    auto address = peer_data_address(peer);
    if (!address) continue;
    asked.insert(q);
    kEngineLog.debug("span: \"{}\" may reach over to {}: ready there", strip_control_chars(title), pc_name(q));
    const Point at = part ? part->window : Point{kHiddenPlace, kHiddenPlace};
    (void)spawn_span_show(shared, *address,
                          Msg::SpanShow{shared->net.link_port, window, title, static_cast<std::uint32_t>(std::max(rect.w, 0)),
                                        static_cast<std::uint32_t>(std::max(rect.h, 0)), at.x, at.y});
  }
  if (auto it = spans.find(window); it != spans.end() && it->second.empty()) spans.erase(it);
}

void Engine::on_window_move_ended(Rect rect, std::uint64_t window) {
  moved_windows.erase(window);
  auto it = spans.find(window);
  if (it == spans.end()) return;
  spans.erase(it);
  shared->streams.end_span(window);
  // A window let go while it reached over stays wholly on this PC.
  for (const Cell& cell : layout.cells) {
    if (!find_span_part(layout.cells, node_id(), rect, cell.node)) continue;
    if (auto point = keep_rect_on_screen(platform->screens(), rect)) {
      platform->place_arrived_window(window, point->x, point->y);
    }
    return;
  }
}

// ----- Moves over the edge --------------------------------------------------------------------------

std::optional<DragDetails> Engine::window_drag_info(const MovingWindow& w) {
  DragDetails d;
  d.drag = w.window;
  if (auto shown = shared->streams.find_span(w.window)) {
    d.kind = DragKind::MovedWindow{shown->node, shown->peer_name, shown->address.ip().to_string(),
                                   shown->address.port(), shown->window};
  } else {
    d.kind = DragKind::Window{w.window};
  }
  d.title = w.title;
  d.grab_x = w.grab_x;
  d.grab_y = w.grab_y;
  d.width = static_cast<std::uint32_t>(std::max(w.width, 0));
  d.height = static_cast<std::uint32_t>(std::max(w.height, 0));
  return d;
}

void Engine::move_window_to_peer(NodeId from, NodeId to, std::int32_t x, std::int32_t y, const DragDetails& what) {
  // Where the PC the window goes to finds it.
  Msg::ReceiveWindow arrival;
  if (const auto* viewed = std::get_if<DragKind::MovedWindow>(&what.kind)) {
    arrival.owner = viewed->owner;
    arrival.name = viewed->owner_name;
    arrival.address = viewed->owner_address;
    arrival.port = viewed->owner_port;
    arrival.window = viewed->window;
  } else {
    arrival.owner = from;
    arrival.window = std::get<DragKind::Window>(what.kind).window;
    if (from == node_id()) {
      arrival.port = shared->net.link_port;
    } else {
      auto address = reachable_address(from);
      if (!address) return;  // the drag stays where it is
      arrival.address = address->ip().to_string();
      arrival.port = address->port();
    }
    arrival.name = pc_name(from);
  }
  arrival.title = what.title;
  arrival.x = x;
  arrival.y = y;
  arrival.grab_x = what.grab_x;
  arrival.grab_y = what.grab_y;
  arrival.width = what.width;
  arrival.height = what.height;

  kEngineLog.info("moving \"{}\" from {} to {}", strip_control_chars(what.title), pc_name(from), pc_name(to));
  if (from != node_id()) {
    send_to_peer(from, Msg::DragHandoff{what.drag, to});
  } else {
    window_span_goes_on(what.drag, to);
    end_window_span(what.drag);
    if (to != node_id()) platform->release_left_button();
  }
  if (to == node_id()) {
    switch_cursor_to(node_id(), x, y);
    window_part_arrives(arrival, std::nullopt);
  } else {
    send_to_peer(to, arrival);
    switch_cursor_to(to, x, y);
    held_buttons = 1;  // the button is still held and now drives the window there
  }
  pending_drag_query.reset();
  drag_not_before = clock.now() + kMoveGuard;
}

void Engine::window_span_goes_on(std::uint64_t window, NodeId node) {
  moved_windows.insert(window);
  spans.erase(window);
  if (shared->streams.hide_window_for_span(window, node)) {
    kEngineLog.info("span: the part on {} goes on as the window", pc_name(node));
  }
  shared->streams.end_span(window);
}

void Engine::end_window_span(std::uint64_t window) {
  platform->cancel_window_mode(window);
  // A viewer window dragged away: the window goes on elsewhere, streamed from its own PC.
  if (auto shown = shared->streams.find_span(window)) shared->streams.close_stream(shown->stream_id);
}

void Engine::on_receive_window(const Msg& msg, const IpAddr& link_ip) {
  if (const auto* arrival = msg.get_if<Msg::ReceiveWindow>()) window_part_arrives(*arrival, link_ip);
}

void Engine::window_part_arrives(const Msg::ReceiveWindow& a, std::optional<IpAddr> link_ip) {
  platform->mark_drag_button_held();
  const std::string title = strip_control_chars(a.title);
  if (a.owner == node_id()) {
    shared->streams.unflag_moved_window(a.window);
    shared->streams.forget_moved_window(a.window);
    if (auto stream_platform = shared->streams.platform()) stream_platform->set_window_hidden(a.window, false);
    const Point corner = arrival_corner(a);
    platform->place_arrived_window(a.window, corner.x, corner.y);
    platform->keep_dragging(a.x, a.y);
    kEngineLog.info("\"{}\" is back on this PC", title);
  } else if (shared->streams.part_becomes_window(a.owner, a.window, a.x, a.y)) {
    kEngineLog.info("\"{}\" goes on here from its part", title);
  } else {
    std::optional<IpAddr> ip = ip_of(a.address);
    if (!ip) ip = link_ip;
    if (ip) {
      shared->streams.close_span_part(a.owner, a.window);
      ViewerSpec spec;
      spec.peer_name = clean_peer_name(a.name);
      spec.title = title;
      spec.address = SocketAddr(*ip, a.port);
      spec.node = a.owner;
      spec.window = a.window;
      spec.drag = DragArrival{a.x, a.y, a.grab_x, a.grab_y};
      spec.size = std::pair{a.width, a.height};
      spec.hide_window = 1;
      if (auto st = spawn_viewer(shared, std::move(spec)); !st) kEngineLog.warn("cannot show \"{}\": {}", title, st.error());
    }
  }
  if (client) pressed_buttons.insert(0);
}

}  // namespace tndl

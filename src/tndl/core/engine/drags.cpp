// Files dragged over a screen edge. The main PC decides every move: a drag against an edge of
// its own screens places the file catcher (Explorer files are found out that way), a drag on
// another PC is asked for with DragQuery; the files then go on on the PC the cursor enters,
// whose engine starts their drag at once while it fetches them from the PC that has them.
// The window parts of the same operations come with window moves (later.cpp).

#include <algorithm>

#include "tndl/core/engine/helpers.hpp"
#include "tndl/core/engine/state.hpp"
#include "tndl/core/transfer/fetch.hpp"
#include "tndl/proto/files/fs.hpp"
#include "tndl/proto/os/random.hpp"

namespace tndl {
namespace {

constexpr std::chrono::milliseconds kMoveQuiet{400};
constexpr std::chrono::milliseconds kCatchAgainAfter{1500};
constexpr std::uint16_t kDefaultLinkPort = 47322;

// This PC's IP address as `to` sees it: the local address of a datagram socket aimed at it.
std::optional<std::string> local_address_towards(const SocketAddr& to) {
  auto udp = Socket::udp_bind(SocketAddr(IpAddr::any_v4(), 0));
  if (!udp || !udp->udp_connect(to)) return std::nullopt;
  auto local = udp->local_addr();
  if (!local) return std::nullopt;
  return local->ip().to_string();
}

}  // namespace

void Engine::drag_timers(std::vector<std::filesystem::path> files) {
  auto pending = std::exchange(pending_catch, std::nullopt);
  if (!pending) return;
  const Instant now = clock.now();
  if (files.empty()) {
    if (pending->asked) {
      send_to_peer(*pending->asked, Msg::DragInfo{std::nullopt});
    } else {
      catch_not_before = now + kCatchAgainAfter;
    }
    return;
  }

  FilesInfo info;
  info.id = random_u64() | 1;
  info.names = file_names_of(files);
  info.total = plain_files_size(*shared->file_hooks, files);
  if (auto thumb = platform->file_thumbnails(files.front())) {
    info.picture = FilePicture{thumb->width, thumb->height, std::move(thumb->bgra)};
  }
  shared->current_drag.set(FileOffer{info.id, files});
  DragDetails record;
  record.title = info.names.empty() ? std::string() : info.names.front();
  record.kind = DragKind::Files{node_id(), std::nullopt, shared->net.link_port, std::move(info)};

  if (pending->asked) {
    send_to_peer(*pending->asked, Msg::DragInfo{std::move(record)});
    return;
  }
  if (client || away || cursor_locked) return;
  auto target = find_target_screen(node_id(), pending->edge, pending->x, pending->y);
  if (target && target->node != node_id())
    start_move_to_peer(node_id(), target->node, target->point.x, target->point.y, record);
}

void Engine::on_drag_edge_hit(std::uint8_t edge, std::int32_t x, std::int32_t y) {
  auto target = edge_target_elsewhere(edge, x, y);
  if (!target) return;
  const Instant now = clock.now();
  if (auto window = platform->window_being_moved()) {
    if (now < drag_not_before) return;
    if (auto details = window_drag_info(*window)) {
      start_move_to_peer(node_id(), target->node, target->point.x, target->point.y, *details);
    }
    return;
  }
  if (now < drag_not_before) return;
  if (drag) {
    DragDetails record;
    record.title = drag->files.names.empty() ? std::string() : drag->files.names.front();
    record.kind = DragKind::Files{drag->source, drag->address, drag->port, drag->files};
    start_move_to_peer(node_id(), target->node, target->point.x, target->point.y, record);
    return;
  }
  if (!pending_catch && now >= catch_not_before) {
    kEngineLog.debug("button held at the edge, no window moving: files? (catcher at {}, {})", x, y);
    platform->catch_files(x, y);
    pending_catch = PendingCatch{edge, x, y, now, std::nullopt};
  }
  if (!config.options.block_switch_while_button_down) on_local_edge(edge, x, y);
}

void Engine::on_file_drag_ended(bool dropped, bool moved) {
  auto record = std::exchange(drag, std::nullopt);
  if (!record) return;
  kEngineLog.info("the dragged files were {}", dropped && moved ? "moved here"
                                               : dropped        ? "copied here"
                                                                : "not dropped");
  if (!dropped || !moved || record->source == node_id() || !record->address) return;
  // Only files that all arrived under the paths the drop was given were moved here: otherwise
  // the originals are the only copy, and recycling them would lose them.
  if (!record->ready || record->ready->state() != DragReady::State::Ready) {
    kEngineLog.warn("the dragged files did not all arrive: the originals stay on {}", pc_name(record->source));
    return;
  }
  auto ip = IpAddr::parse(*record->address);
  if (!ip) return;
  // The originals go only when nothing of the drag is left here; what the drop took is looked
  // at off this thread (the drag's folder may be on a slow disk).
  spawn_moved(shared, SocketAddr(*ip, record->port), record->files.id, record->folder, record->names,
              pc_name(record->source));
}

void Engine::on_drag_query(NodeId from) {
  if (auto window = platform->window_being_moved()) {
    if (auto details = window_drag_info(*window)) send_to_peer(from, Msg::DragInfo{std::move(*details)});
    return;
  }
  if (drag) {
    DragDetails record;
    record.title = drag->files.names.empty() ? std::string() : drag->files.names.front();
    record.kind = DragKind::Files{drag->source, drag->address, drag->port, drag->files};
    send_to_peer(from, Msg::DragInfo{std::move(record)});
    return;
  }
  const Point at = platform->cursor_pos().value_or(Point{0, 0});
  platform->catch_files(at.x, at.y);
  pending_catch = PendingCatch{0, at.x, at.y, clock.now(), from};
}

void Engine::on_drag_handoff(std::uint64_t window, NodeId target) {
  if (window != 0) window_span_goes_on(window, target);
  end_span(window != 0 ? std::optional(window) : std::nullopt);
}

void Engine::end_span(std::optional<std::uint64_t> window) {
  if (std::exchange(drag, std::nullopt)) platform->cancel_drag();
  if (window) end_window_span(*window);
}

void Engine::on_receive_files(const Msg& msg, const IpAddr& link_ip) {
  const auto* r = msg.get_if<Msg::ReceiveFiles>();
  if (!r) return;
  drag_files_arrive(r->source, r->address, r->port, r->files, r->x, r->y, link_ip);
}

void Engine::drag_files_arrive(NodeId source, const std::optional<std::string>& address, std::uint16_t port,
                               const FilesInfo& files, std::int32_t x, std::int32_t y, std::optional<IpAddr> fallback) {
  if (source == node_id()) {
    kEngineLog.info("the dragged files are back on this PC");
    return;
  }
  std::optional<IpAddr> ip = address ? IpAddr::parse(*address) : std::nullopt;
  if (!ip) ip = fallback;
  if (!ip) return;
  // The names come from another PC and become paths here: nothing may land outside the folder.
  auto names = drop_names(files.names);
  if (!names) return;

  platform->mark_drag_button_held();
  const auto folder = shared->clipboard_folder / drag_folder_name(files.id);
  std::vector<std::filesystem::path> paths;
  paths.reserve(names->size());
  // The drop hands the paths to the program it lands on: in the form every program takes.
  for (const auto& name : *names) paths.push_back(shell_path(folder / name));
  auto ready = DragReady::pending();
  spawn_fetch_drag(shared, SocketAddr(*ip, port), pc_name(source), files.id, folder, *names, ready);
  drag = DraggedIn{files, ip->to_string(), source, port, ready, folder, *names};
  kEngineLog.info("{} dragged file(s) arrive here", files.names.size());
  std::optional<FileThumb> thumb;
  if (files.picture) thumb = FileThumb{files.picture->width, files.picture->height, files.picture->pixels};
  platform->lift_files(x, y, std::move(paths), std::move(ready), std::move(thumb));
  if (client) pressed_buttons.insert(static_cast<std::uint8_t>(MouseButton::Left));
}

void Engine::start_move_to_peer(NodeId from, NodeId to, std::int32_t x, std::int32_t y, const DragDetails& what) {
  const auto* kind = std::get_if<DragKind::Files>(&what.kind);
  if (!kind) {
    move_window_to_peer(from, to, x, y, what);
    return;
  }
  // A copy: ending the drag here drops the record `what` may come from.
  const DragKind::Files files = *kind;

  // 1. Where the target finds the files.
  std::optional<std::string> address = files.address;
  if (!address && files.source != node_id()) {
    auto it = peers.find(files.source);
    if (it == peers.end() || !(it->second.link || it->second.key_matches)) return;
    if (it->second.beacon_address) {
      address = it->second.beacon_address->ip().to_string();
    } else if (it->second.link) {
      address = it->second.link->remote.ip().to_string();
    } else {
      return;
    }
  }

  kEngineLog.info("dragging {} file(s) from {} to {}", files.files.names.size(), pc_name(from), pc_name(to));

  // 2. The PC the drag leaves lets go of it.
  if (from != node_id()) {
    send_to_peer(from, Msg::DragHandoff{0, to});
  } else {
    end_span();
    platform->release_left_button();
  }

  // 3. The drag goes on where the cursor goes.
  if (to == node_id()) {
    switch_cursor_to(node_id(), x, y);
    drag_files_arrive(files.source, address, files.port, files.files, x, y, std::nullopt);
  } else {
    std::optional<std::string> sent;
    if (to != files.source) {
      sent = address;
      if (!sent) {
        // The files are on this PC: the target fetches them at this PC's address as it sees it.
        if (auto it = peers.find(to); it != peers.end()) {
          std::optional<SocketAddr> target = it->second.beacon_address;
          if (!target && it->second.link) target = SocketAddr(it->second.link->remote.ip(), kDefaultLinkPort);
          if (target) sent = local_address_towards(*target);
        }
      }
    }
    send_to_peer(to, Msg::ReceiveFiles{files.source, std::move(sent), files.port, files.files, x, y});
    switch_cursor_to(to, x, y);
    held_buttons = 1;
  }
  pending_drag_query.reset();
  drag_not_before = clock.now() + kMoveQuiet;
}

}  // namespace tndl

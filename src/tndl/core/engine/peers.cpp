// The engine's picture of the other PCs: beacons, links coming up and going down, failed
// dials, and which of two main PCs stays main.

#include <algorithm>

#include "tndl/core/engine/state.hpp"
#include "tndl/core/net/links.hpp"
#include "tndl/core/settings/layout.hpp"
#include "tndl/core/settings/names.hpp"

namespace tndl {
namespace {

constexpr std::chrono::seconds kDialRetry{3};
constexpr std::chrono::seconds kRedialAfterClose{1};

// A MAC address that names one network card: globally administered and not all zero.
bool usable_mac(const MacAddress& mac) {
  if ((mac[0] & 0x02) != 0) return false;
  return std::any_of(mac.begin(), mac.end(), [](std::uint8_t b) { return b != 0; });
}

}  // namespace

void Engine::on_beacon(engine_event::BeaconHeard ev) {
  const Beacon& b = ev.beacon;
  if (b.node == node_id()) return;
  // The name is anyone's on the LAN: cleaned once, for the peer, the log and the desk.
  const std::string name = clean_peer_name(b.name);
  const bool have_key = current_office_keyset(*shared).has_value();
  const Instant now = clock.now();
  Peer& peer = peer_entry(b.node, now);

  if (!ev.key_matched) {
    if (peer.link) return;
    // A PC of this office also sends beacons without the key (for instance to phones); a fresh
    // matching beacon of it is the one that counts.
    if (peer.key_matches && peer.last_beacon && (now < *peer.last_beacon || now - *peer.last_beacon < kBeaconFresh)) {
      return;
    }
  }
  const bool news = !peer.last_beacon || peer.key_matches != ev.key_matched;

  peer.name = name;
  peer.beacon_address = SocketAddr(ev.from.ip(), b.tcp_port);
  peer.last_beacon = now;
  peer.key_matches = ev.key_matched;
  peer.key_fingerprint = b.fingerprint;
  peer.role = static_cast<std::uint8_t>(b.role);
  peer.main_epoch = b.main_epoch;
  if (b.version != peer.version) make_main_refusals.erase(b.node);
  peer.version = b.version;
  peer.beacon_protocol = b.protocol;
  if (!peer.link) peer.screens = checked_peer_screens(b.screens);

  if (news) {
    kEngineLog.info("found {} at {} ({})", name, ev.from.ip(),
                    ev.key_matched ? "same office key"
                    : have_key     ? "DIFFERENT office key"
                                   : "no office key on this PC yet");
  }
  changed = true;

  if (ev.key_matched && !client && b.role == Role::Main &&
      main_wins(b.main_epoch, b.node, config.main_epoch, node_id())) {
    kEngineLog.info("{} is now the main PC: this PC becomes a client", name);
    another_pc_is_main();
    if (client) return;
  }
  if (ev.key_matched && !client) {
    bool renamed = false;
    for (Cell& cell : layout.cells) {
      if (cell.node == b.node && cell.name != name) {
        cell.name = name;
        renamed = true;
      }
    }
    if (renamed) broadcast_layout();
  }
}

void Engine::on_link_up(PeerLink link) {
  // The name is the other PC's own: cleaned once, for the peer, every log line of the link
  // and the desk.
  link.hello.name = clean_peer_name(link.hello.name);
  const Msg::Hello& h = link.hello;
  const NodeId node = h.node;
  const Instant now = clock.now();

  // 1. What the PC's network cards are, for waking it later.
  if (!h.macs.empty() && node != node_id()) {
    auto known = std::find_if(config.macs.begin(), config.macs.end(), [&](const auto& m) { return m.first == node; });
    if (known == config.macs.end() || known->second != h.macs) {
      std::erase_if(config.macs, [&](const auto& m) { return m.first == node; });
      config.macs.emplace_back(node, h.macs);
      save_settings();
    }
  }

  // 2. The main PC keeps links it dialed; a link another PC dialed is either a main PC with
  // precedence (this PC yields) or refused.
  if (!client && link.accepted) {
    if (h.role == Role::Main && main_wins(h.main_epoch, node, config.main_epoch, node_id())) {
      kEngineLog.info("{} is now the main PC: this PC becomes a client", h.name);
      another_pc_is_main();
    } else {
      link.queue.send(Msg::Bye{"this PC is the main PC"});
      close_link(std::move(link));
      return;
    }
  }

  if (!client) {
    // 3. The main path.
    Peer& peer = peer_entry(node, now);
    peer.dialing = false;
    peer.dial_failures = 0;
    peer.note.clear();
    if (peer.link) {
      // The new link replaces the old one; the old one's LinkClosed is then ignored.
      peer.link->socket.shutdown();
      peer.link.reset();
    }
    peer.name = h.name;
    peer.screens = checked_peer_screens(h.screens);
    peer.last_seen = now;
    const bool listed = std::any_of(dial_list.begin(), dial_list.end(),
                                    [&](const DialTarget& t) { return t.address == link.remote; });
    if (!peer.beacon_address || listed) peer.beacon_address = link.remote;
    link.accepted = false;
    peer.link = link;
    kEngineLog.info("connected to {} ({})", peer.name, screens_bounding_text(h.screens));
    make_main_refusals.erase(node);

    // The desk.
    const bool off_desk = std::find(config.off_desk.begin(), config.off_desk.end(), node) != config.off_desk.end();
    bool placed = false;
    if (off_desk) {
      if (remove_cell(layout, node)) {
        broadcast_layout();
      } else {
        link.queue.send(Msg::Layout{layout});
      }
      placed = true;
    } else if (std::any_of(h.macs.begin(), h.macs.end(), usable_mac) && !find_cell(layout.cells, node)) {
      // A PC that comes back with new settings (a new node id) but the same network card takes
      // its old place.
      for (Cell& cell : layout.cells) {
        if (cell.node == node_id() || cell.node == node) continue;
        auto old = peers.find(cell.node);
        if (old != peers.end() && old->second.link) continue;
        auto macs = std::find_if(config.macs.begin(), config.macs.end(),
                                 [&](const auto& m) { return m.first == cell.node; });
        if (macs == config.macs.end()) continue;
        const bool same_card = std::any_of(h.macs.begin(), h.macs.end(), [&](const MacAddress& mac) {
          return usable_mac(mac) && std::find(macs->second.begin(), macs->second.end(), mac) != macs->second.end();
        });
        if (!same_card) continue;
        const NodeId old_node = cell.node;
        cell.node = node;
        cell.name = h.name;
        update_cell_screens(layout, node, h.screens);
        peers.erase(old_node);
        std::erase_if(config.macs, [&](const auto& m) { return m.first == old_node; });
        kEngineLog.info("{} is back with new settings: it takes its old place on the desk", h.name);
        broadcast_layout();
        placed = true;
        break;
      }
    }
    if (!placed) {
      // A PC already on the desk takes its reported name and screens here too, so whether the
      // desk changed is seen by comparing it.
      const Layout before = layout;
      if (set_cell_screens(layout, node, h.name, h.screens)) {
        kEngineLog.info("{} placed on the desk; drag it to where its screens really are", h.name);
        broadcast_layout();
      } else if (layout != before) {
        broadcast_layout();
      } else {
        link.queue.send(Msg::Layout{layout});
      }
    }

    link.queue.send(Msg::Phones{phones});
    forget_offer_given(node);
    changed = true;
    update_edge_mask();
    return;
  }

  // 4. The client path: only a main PC that dialed this PC controls it.
  if (!link.accepted || h.role != Role::Main) {
    link.queue.send(Msg::Bye{"this PC is not a main PC"});
    close_link(std::move(link));
    return;
  }
  if (controller && *controller != node) {
    const NodeId x = *controller;
    auto xp = peers.find(x);
    const std::uint64_t x_epoch = xp != peers.end() ? xp->second.main_epoch : 0;
    if (main_wins(x_epoch, x, h.main_epoch, node)) {
      link.queue.send(Msg::Bye{"a newer main PC controls this PC"});
      close_link(std::move(link));
      return;
    }
    if (xp != peers.end() && xp->second.link) {
      xp->second.link->socket.shutdown();
      xp->second.link.reset();
    }
  }
  release_held_keys();
  Peer& peer = peer_entry(node, now);
  if (peer.link) {
    peer.link->socket.shutdown();
    peer.link.reset();
  }
  peer.name = h.name;
  peer.role = 0;
  peer.main_epoch = h.main_epoch;
  peer.screens = checked_peer_screens(h.screens);
  peer.last_seen = now;
  peer.link = std::move(link);
  controller = node;
  kEngineLog.info("controlled by {} (the main PC)", peer.name);
  changed = true;
  update_edge_mask();
}

void Engine::on_link_closed(engine_event::LinkClosed ev) {
  auto it = peers.find(ev.node);
  if (it == peers.end() || !it->second.link || it->second.link->id != ev.link) return;
  Peer& peer = it->second;
  peer.link.reset();
  peer.dialing = false;
  peer.next_dial = clock.now() + kRedialAfterClose;
  kEngineLog.info("link to {} closed: {}", peer.name, ev.reason);
  if (away && cursor_owner == ev.node) {
    kEngineLog.warn("{} disconnected while it had the cursor: back to this PC", peer.name);
    away = false;
    end_capture_at_home();
  }
  if (controller && *controller == ev.node) {
    controller.reset();
    release_held_keys();
    platform->show_cursor();
  }
  changed = true;
  update_edge_mask();
}

void Engine::on_dial_failed(engine_event::DialFailed ev) {
  auto it = peers.find(ev.node);
  if (it == peers.end()) return;
  Peer& peer = it->second;
  peer.dialing = false;
  peer.next_dial = clock.now() + kDialRetry;
  ++peer.dial_failures;
  if (peer.dial_failures == 3) {
    kEngineLog.warn(
        "{} is on the network but does not accept the link ({}): its firewall may block Tandrel, for example when "
        "Windows treats its network as Public",
        peer.name, ev.error);
  } else {
    kEngineLog.debug("cannot reach {}: {}", peer.name, ev.error);
  }
  peer.note = std::move(ev.error);
}

}  // namespace tndl

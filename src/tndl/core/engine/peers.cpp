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

bool heard_within(const Instant& heard, Instant now, std::chrono::seconds span) {
  return heard > now || now - heard < span;
}

// Notes that the peer's beacon came from `address` now; the address heard longest ago goes
// beyond kBeaconSourcesPerPeer.
void note_beacon_source(Peer& peer, const SocketAddr& address, Instant now) {
  std::erase_if(peer.beacon_sources, [&](const BeaconSource& s) { return s.address == address; });
  peer.beacon_sources.push_back(BeaconSource{address, now});
  if (peer.beacon_sources.size() > kBeaconSourcesPerPeer) peer.beacon_sources.erase(peer.beacon_sources.begin());
}

bool heard_lately_at(const Peer& peer, const SocketAddr& address, Instant now) {
  return std::any_of(peer.beacon_sources.begin(), peer.beacon_sources.end(), [&](const BeaconSource& s) {
    return s.address == address && heard_within(s.heard, now, kBeaconFresh);
  });
}

// True when a beacon from `heard_at` only names an address to dial: the peer's known address
// was proven by a link and has fallen silent, and this one proved nothing. A beacon's MAC
// covers no address, so this may be a recording replayed from elsewhere while the PC is
// switched off; a PC that really moved is shown there once the dial there links.
bool only_to_dial(const Peer& peer, const SocketAddr& heard_at, Instant now) {
  if (peer.link || !peer.beacon_address || *peer.beacon_address == heard_at) return false;
  if (!peer.proven_ip || *peer.proven_ip != peer.beacon_address->ip() || heard_at.ip() == *peer.proven_ip) return false;
  return !heard_lately_at(peer, *peer.beacon_address, now);
}

// Where the peer is reached after a beacon from `heard_at`. The address of a live link stays
// (a beacon from the link's own IP may only name its port); a known address stays while
// beacons still come from it; otherwise the beacon's address is taken.
void follow_beacon_address(Peer& peer, const SocketAddr& heard_at, Instant now) {
  if (!peer.beacon_address || *peer.beacon_address == heard_at) {
    peer.beacon_address = heard_at;
  } else if (peer.link) {
    if (peer.link->remote.ip() == heard_at.ip()) peer.beacon_address = heard_at;
  } else if (!heard_lately_at(peer, *peer.beacon_address, now)) {
    peer.beacon_address = heard_at;
  }
}

}  // namespace

bool Engine::is_stranger(NodeId node, const Peer& peer) const {
  return !peer.link && !peer.key_matches && !find_cell(layout.cells, node) && controller != node;
}

void Engine::forget_strangers(Instant now) {
  const std::size_t before = peers.size();
  std::erase_if(peers, [&](const auto& entry) {
    const auto& [node, peer] = entry;
    if (!is_stranger(node, peer)) return false;
    const Instant heard = peer.last_beacon.value_or(peer.last_seen);
    return !heard_within(heard, now, kStrangerLife);
  });
  if (peers.size() != before) changed = true;
}

bool Engine::room_for_stranger(Instant now) {
  const auto strangers = [&] {
    return static_cast<std::size_t>(
        std::count_if(peers.begin(), peers.end(), [&](const auto& e) { return is_stranger(e.first, e.second); }));
  };
  if (strangers() < kMaxStrangers) return true;
  forget_strangers(now);
  return strangers() < kMaxStrangers;
}

bool Engine::stranger_line_allowed(Instant now) {
  if (!stranger_burst_last || !heard_within(*stranger_burst_last, now, kStrangerBurstQuiet)) stranger_burst = 0;
  stranger_burst_last = now;
  ++stranger_burst;
  if (stranger_burst == kStrangerLines + 1) {
    kEngineLog.warn("more PCs outside this office send beacons: they are not logged one by one, and at most {} of "
                    "them are kept",
                    kMaxStrangers);
  }
  return stranger_burst <= kStrangerLines;
}

std::vector<SocketAddr> Engine::dial_addresses(const Peer& peer, Instant now) const {
  std::vector<SocketAddr> out;
  if (peer.beacon_address && heard_lately_at(peer, *peer.beacon_address, now)) out.push_back(*peer.beacon_address);
  for (auto it = peer.beacon_sources.rbegin(); it != peer.beacon_sources.rend(); ++it) {
    if (!heard_within(it->heard, now, kBeaconFresh)) continue;
    if (std::find(out.begin(), out.end(), it->address) == out.end()) out.push_back(it->address);
  }
  return out;
}

void Engine::on_beacon(const engine_event::BeaconHeard& ev) {
  const Beacon& b = ev.beacon;
  if (b.node == node_id()) return;
  // The name is anyone's on the LAN: cleaned once, for the peer, the log and the desk, into
  // room kept from the last beacon.
  clean_peer_name_into(b.name, beacon_name);
  const std::string& name = beacon_name;
  const bool have_key = current_office_keyset(*shared).has_value();
  const Instant now = clock.now();
  // Anyone on the LAN can send beacons under new node ids: a PC outside the office is taken
  // only while there is room, and a burst of them is logged once.
  const bool new_stranger = !ev.key_matched && !peers.contains(b.node) && !find_cell(layout.cells, b.node);
  if (new_stranger && !room_for_stranger(now)) {
    (void)stranger_line_allowed(now);
    return;
  }
  Peer& peer = peer_entry(b.node, now);

  if (!ev.key_matched) {
    if (peer.link) return;
    // A PC of this office also sends beacons without the key (for instance to phones); a fresh
    // matching beacon of it is the one that counts.
    if (peer.key_matches && peer.last_beacon && (now < *peer.last_beacon || now - *peer.last_beacon < kBeaconFresh)) {
      return;
    }
  }
  const SocketAddr heard_at(ev.from.ip(), b.tcp_port);
  if (only_to_dial(peer, heard_at, now)) {
    // Nothing of the beacon is shown until a link there proves the office key; the address
    // is dialed when the beacon had the key.
    if (ev.key_matched) note_beacon_source(peer, heard_at, now);
    return;
  }
  const bool news = !peer.last_beacon || peer.key_matches != ev.key_matched;
  // The same beacon again from a PC that is still fresh changes nothing the window shows:
  // the status is published only for what differs.
  bool shown_differs = news || !beacon_fresh(peer.last_beacon, now) || peer.name != name ||
                       peer.key_matches != ev.key_matched || peer.key_fingerprint != b.fingerprint ||
                       peer.role != static_cast<std::uint8_t>(b.role) || peer.main_epoch != b.main_epoch ||
                       peer.version != b.version || peer.beacon_protocol != b.protocol;
  const std::optional<SocketAddr> address_before = peer.beacon_address;

  if (peer.name != name) peer.name = name;
  note_beacon_source(peer, heard_at, now);
  follow_beacon_address(peer, heard_at, now);
  if (peer.beacon_address != address_before) shown_differs = true;
  peer.last_beacon = now;
  peer.key_matches = ev.key_matched;
  if (peer.key_fingerprint != b.fingerprint) peer.key_fingerprint = b.fingerprint;
  peer.role = static_cast<std::uint8_t>(b.role);
  peer.main_epoch = b.main_epoch;
  if (b.version != peer.version) {
    make_main_refusals.erase(b.node);
    peer.version = b.version;
  }
  peer.beacon_protocol = b.protocol;
  if (!peer.link) {
    // As checked_peer_screens, without a new list for every beacon.
    const bool plausible = peer_screens_plausible(b.screens);
    if (plausible ? peer.screens != b.screens : !peer.screens.empty()) {
      if (plausible) {
        peer.screens = b.screens;
      } else {
        peer.screens.clear();
      }
      shown_differs = true;
    }
  }

  if (news && (!new_stranger || stranger_line_allowed(now))) {
    kEngineLog.info("found {} at {} ({})", name, ev.from.ip(),
                    ev.key_matched ? "same office key"
                    : have_key     ? "DIFFERENT office key"
                                   : "no office key on this PC yet");
  }
  if (shown_differs) changed = true;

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
    peer.dialed.reset();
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
    // This PC dialed the link: the PC proved itself at that address, which is where it is
    // reached from now on, whatever address its beacons (or recordings of them) name.
    peer.beacon_address = link.remote;
    peer.proven_ip = link.remote.ip();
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
  // The main PC proved the office key from this IP: its beacons from there name where it is.
  peer.proven_ip = link.remote.ip();
  if (!peer.beacon_address || peer.beacon_address->ip() != link.remote.ip()) {
    for (auto it = peer.beacon_sources.rbegin(); it != peer.beacon_sources.rend(); ++it) {
      if (it->address.ip() != link.remote.ip()) continue;
      peer.beacon_address = it->address;
      break;
    }
  }
  peer.link = std::move(link);
  controller = node;
  // Pushes are taken from the main PC from the moment it controls this PC, not from the next
  // tick on: one it sends right after would be refused.
  publish_update_policy();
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
    publish_update_policy();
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
  const std::optional<SocketAddr> dialed = std::exchange(peer.dialed, std::nullopt);
  if (dialed && dialed != peer.beacon_address) {
    // Another address its beacons came from: whatever answers there (or nothing) says nothing
    // of the PC itself, which may be switched off while its beacon is replayed.
    kEngineLog.debug("cannot reach {} at {}: {}", peer.name, *dialed, ev.error);
    return;
  }
  if (ev.fault != DialFault::Unreached) {
    // A listener that was busy, or an address of this PC itself, says nothing of the PC's
    // firewall: tried again later, never counted towards blaming it.
    kEngineLog.debug("cannot reach {}: {}", peer.name, ev.error);
    peer.note = std::move(ev.error);
    return;
  }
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

// Small services of the engine: messages to a PC by its id, peer records and their links,
// silent links, Wake-on-LAN, and the desk for the other threads and PCs.

#include <algorithm>
#include <set>

#include <fmt/format.h>

#include "tndl/core/engine/helpers.hpp"
#include "tndl/core/engine/state.hpp"
#include "tndl/core/net/links.hpp"
#include "tndl/core/settings/layout.hpp"
#include "tndl/proto/files/fs.hpp"
#include "tndl/proto/wire/channel.hpp"

namespace tndl {
namespace {

constexpr std::chrono::seconds kSilentAfter{5};

}  // namespace

std::vector<std::string> file_names_of(const std::vector<std::filesystem::path>& paths) {
  std::vector<std::string> out;
  for (const auto& p : paths) {
    const auto name = p.filename();
    if (name.empty() || name == "." || name == "..") continue;
    out.push_back(path_display(name));
  }
  return out;
}

std::optional<std::string> last_component_text(const std::filesystem::path& path) {
  // The components as a path reader sees them: a trailing separator adds none, and "." counts
  // only at the start of a relative path.
  std::optional<std::string> last;
  bool first = true;
  for (const auto& part : path) {
    const bool leading = first;
    first = false;
    if (part.empty()) continue;
    if (part == "." && !leading) continue;
    if (path.has_root_directory() && part == path.root_directory()) {
      last = std::string("\\");
    } else {
      last = path_display(part);
    }
  }
  return last;
}

std::vector<PhoneEntry> phones_without(const std::vector<PhoneEntry>& phones, std::uint64_t id) {
  std::vector<PhoneEntry> out;
  for (const auto& p : phones) {
    if (p.id != id) out.push_back(p);
  }
  return out;
}

std::string node_hex(NodeId node) { return fmt::format("{:016x}", node.value); }

bool peer_screens_plausible(const std::vector<Rect>& screens) {
  if (screens.size() > kMaxScreens) return false;
  for (const Rect& r : screens) {
    if (r.w < kMinScreenSize || r.w > kMaxScreenSize || r.h < kMinScreenSize || r.h > kMaxScreenSize) return false;
    if (r.x < -1'000'000 || r.x > 1'000'000 || r.y < -1'000'000 || r.y > 1'000'000) return false;
  }
  return true;
}

std::vector<Rect> checked_peer_screens(const std::vector<Rect>& screens) {
  return peer_screens_plausible(screens) ? screens : std::vector<Rect>{};
}

bool main_wins(std::uint64_t epoch_a, NodeId node_a, std::uint64_t epoch_b, NodeId node_b) {
  if (epoch_a != epoch_b) return epoch_a > epoch_b;
  return node_a.value > node_b.value;
}

const char* power_verb(std::uint8_t action) {
  switch (action) {
    case 0:
      return "lock";
    case 1:
      return "sleep";
    case 2:
      return "restart";
    default:
      return "shut down";
  }
}

bool beacon_fresh(const std::optional<Instant>& last, Instant now) {
  if (!last) return false;
  return *last > now || now - *last < kBeaconFresh;
}

std::vector<PeerLink> stale_peers(const std::map<NodeId, Peer>& peers, Instant now) {
  std::vector<PeerLink> out;
  for (const auto& [node, peer] : peers) {
    if (!peer.link) continue;
    if (peer.last_seen < now && now - peer.last_seen > kSilentAfter) out.push_back(*peer.link);
  }
  return out;
}

std::array<std::uint8_t, 102> magic_packet(const MacAddress& mac) {
  std::array<std::uint8_t, 102> p{};
  std::fill_n(p.begin(), 6, std::uint8_t{0xFF});
  for (std::size_t i = 0; i < 16; ++i) std::copy(mac.begin(), mac.end(), p.begin() + 6 + 6 * i);
  return p;
}

std::vector<IpAddr> wake_destinations(const std::vector<std::uint32_t>& broadcast) {
  std::set<IpAddr> all;
  for (std::uint32_t b : broadcast) all.insert(IpAddr::v4(b));
  all.insert(IpAddr::v4(255, 255, 255, 255));
  return {all.begin(), all.end()};
}

Result<std::size_t> send_wake_on_lan_to(const std::vector<MacAddress>& macs, const std::vector<IpAddr>& destinations,
                                        std::uint16_t first_port, std::uint16_t second_port) {
  auto socket = Socket::udp_bind(SocketAddr(IpAddr::any_v4(), 0));
  if (!socket) return fail(std::move(socket).error());
  if (auto st = socket->set_broadcast(true); !st) return fail(std::move(st).error());
  std::size_t sent = 0;
  std::optional<Error> last;
  for (const MacAddress& mac : macs) {
    const auto packet = magic_packet(mac);
    for (const IpAddr& to : destinations) {
      for (std::uint16_t port : {first_port, second_port}) {
        if (auto n = socket->send_to(packet, SocketAddr(to, port))) {
          ++sent;
        } else {
          last = n.error();
        }
      }
    }
  }
  if (sent == 0 && last) return fail(*last);
  return sent;
}

Result<std::size_t> send_wake_on_lan(const std::vector<MacAddress>& macs, const std::vector<std::uint32_t>& broadcast) {
  return send_wake_on_lan_to(macs, wake_destinations(broadcast), 9, 7);
}

bool Engine::send_to_peer(NodeId node, Msg msg) {
  auto it = peers.find(node);
  if (it == peers.end() || !it->second.link) return false;
  // What carries texts, file names and pictures of any size is measured: one message past the
  // channel's limit would stop the link's writer, and with it the link.
  if (msg.is<Msg::Clipboard>() || msg.is<Msg::Shelf>() || msg.is<Msg::DragInfo>() || msg.is<Msg::ReceiveFiles>() ||
      msg.is<Msg::TypeText>()) {
    if (const std::size_t size = encode_msg(msg).size(); size > kMaxMsgBytes) {
      kEngineLog.warn("{} for {} is too large to send ({} bytes): left out", msg_name(msg), it->second.name, size);
      return false;
    }
  }
  // Input goes out on this thread when nothing is ahead of it on the link, without waiting
  // for the link's writer thread to wake.
  if (msg.is<Msg::MouseMove>() || msg.is<Msg::MouseButton>() || msg.is<Msg::Wheel>() || msg.is<Msg::Key>()) {
    return it->second.link->queue.send_now(std::move(msg));
  }
  return it->second.link->queue.send(std::move(msg));
}

Peer& Engine::peer_entry(NodeId node, Instant now) {
  auto [it, added] = peers.try_emplace(node);
  if (added) {
    Peer& p = it->second;
    p.node_id = node;
    p.next_dial = now;
    p.last_seen = now;
  }
  return it->second;
}

void Engine::drop_link(Peer& peer, std::optional<std::string> bye) {
  if (!peer.link) return;
  PeerLink link = std::move(*peer.link);
  peer.link.reset();
  if (bye) link.queue.send(Msg::Bye{std::move(*bye)});
  // What is queued (a Leave, the Bye) still goes out before the connection is shut down.
  close_link(std::move(link));
}

std::optional<SocketAddr> Engine::peer_data_address(const Peer& peer) const {
  if (peer.beacon_address) return peer.beacon_address;
  if (peer.link) return SocketAddr(peer.link->remote.ip(), kInstanceZeroLinkPort);
  return std::nullopt;
}

void Engine::publish_layout() { shared->layout.set(layout); }

void Engine::broadcast_layout() {
  save_settings();
  for (auto& [node, peer] : peers) {
    if (peer.link) peer.link->queue.send(Msg::Layout{layout});
  }
  update_edge_mask();
}

}  // namespace tndl

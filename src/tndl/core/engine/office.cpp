// Which office this PC belongs to and who leads it: a new office key, another PC becoming the
// main PC, this PC becoming the main PC, and power actions.

#include <algorithm>

#include "tndl/core/engine/state.hpp"
#include "tndl/core/net/links.hpp"
#include "tndl/core/net/pairing.hpp"
#include "tndl/core/settings/layout.hpp"
#include "tndl/core/settings/names.hpp"
#include "tndl/proto/base/hex.hpp"
#include "tndl/proto/crypto/keys.hpp"
#include "tndl/proto/os/thread.hpp"

namespace tndl {
namespace {

constexpr std::chrono::milliseconds kBecomeMainAnswer{5000};

// What become_main_request_thread needs; it owns its copies.
struct BecomeMainRequest {
  std::string name;
  SharedPtr shared;
  std::optional<Layout> desk;
  SocketAddr address;
  NodeId node;
};

void become_main_request_thread(BecomeMainRequest req) {
  auto link = open_data_link(*req.shared, req.address, LinkKind::Data);
  if (!link) {
    kEngineLog.warn("could not ask {} to become the main PC: {}", req.name, link.error());
    return;
  }
  Status st = send_msg(link->channel, Msg::BecomeMain{std::move(req.desk)});
  if (st) st = set_socket_timeout(link->channel, kBecomeMainAnswer);
  Result<Msg> answer = st ? recv_msg(link->channel) : Result<Msg>(unexpected<Error>(st.error()));
  shutdown_channel(link->channel);
  if (!answer) {
    kEngineLog.warn("could not ask {} to become the main PC: {}", req.name, answer.error());
    return;
  }
  if (const auto* bye = answer->get_if<Msg::Bye>()) {
    if (bye->reason == "ok") return;
    const std::string reason = strip_control_chars(bye->reason);
    kEngineLog.warn("{} cannot become the main PC: {}", req.name, reason);
    req.shared->events.send(EngineEvent::MakeMainResult{reason, req.node});
  }
}

}  // namespace

void start_become_main_request(const std::string& name, const SharedPtr& shared, std::optional<Layout> desk,
                               const SocketAddr& address, NodeId node) {
  BecomeMainRequest req{name, shared, std::move(desk), address, node};
  (void)spawn_detached_thread("tndl-cmd", [req = std::move(req)]() mutable { become_main_request_thread(std::move(req)); });
}

void Engine::set_office_key(const std::string& text) {
  auto normal = parse_office_key(text);
  if (!normal) {
    kEngineLog.warn("that office key is not valid: it has 16 letters and digits, like ABCD-EFGH-JKMN-PQRS");
    return;
  }
  auto keys = keyset_from_key_text(*normal);
  if (!keys) {
    kEngineLog.warn("that office key is not valid: it has 16 letters and digits, like ABCD-EFGH-JKMN-PQRS");
    return;
  }
  std::optional<std::string> sealed;
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(normal->data());
  if (auto s = platform->seal_key(std::span<const std::uint8_t>(bytes, normal->size()))) {
    sealed = hex_string(*s);
  } else {
    kEngineLog.error("Windows could not protect the office key: it is used for this session only");
  }
  const bool is_new = !office_key || *office_key != *normal;
  stop_pairing_code(*shared);

  if (is_new) {
    release_phone_input();
    if (away) {
      send_to_peer(cursor_owner, Msg::Leave{});
      away = false;
      end_capture_at_home();
    }
    client = true;
    config.main_epoch = 0;
    layout = single_cell_layout(node_id(), own_name(), 0, screens);
    publish_identity();
    update_edge_mask();
  }
  config.key_sealed = sealed;
  shared->office_keys.set(*keys);
  office_key = *normal;

  // Every link is made anew with the new key; what is queued (a Leave) still goes out first.
  for (auto& [node, peer] : peers) {
    drop_link(peer, std::nullopt);
    peer.key_matches = false;
    peer.proven_ip.reset();  // proven with the old key
    peer.dialing = false;
  }
  controller.reset();
  publish_update_policy();
  release_held_keys();
  platform->show_cursor();
  save_settings();
  kEngineLog.info("office key set (fingerprint {}): every PC with the same key will show up", keys->label);
}

void Engine::another_pc_is_main() {
  release_phone_input();  // a client takes no phone input, nor its release
  if (away) {
    send_to_peer(cursor_owner, Msg::Leave{});
    away = false;
    end_capture_at_home();
  }
  client = true;
  for (auto& [node, peer] : peers) {
    drop_link(peer, std::string("another PC is now the main PC"));
    peer.dialing = false;
  }
  save_settings();
  publish_identity();
  update_edge_mask();
}

void Engine::become_main(std::optional<Layout> proposed) {
  if (!platform->can_be_main()) {
    kEngineLog.warn("this PC cannot become the main PC: {}", kOnlyWindowsMain);
    return;
  }
  if (proposed && validate_layout(*proposed)) {
    layout = std::move(*proposed);
    clean_desk_names(layout);
  }

  std::uint64_t epoch = config.main_epoch + 1;
  std::uint64_t heard = 0;
  for (const auto& [node, peer] : peers) {
    if (peer.key_matches) heard = std::max(heard, peer.main_epoch);
  }
  epoch = std::max(epoch, heard + 1);
  if (auto wall = clock.wall_ms()) epoch = std::max(epoch, *wall);

  if (controller) {
    if (auto it = peers.find(*controller); it != peers.end()) {
      drop_link(it->second, std::string("this PC is now the main PC"));
    }
    controller.reset();
  }
  release_held_keys();
  platform->show_cursor();
  client = false;
  config.main_epoch = epoch;
  layout.main = node_id();
  layout.epoch = epoch;
  if (!add_cell(layout, node_id(), own_name(), screens)) update_cell_screens(layout, node_id(), screens);
  save_settings();
  publish_identity();
  update_edge_mask();
  kEngineLog.info("this PC is now the main PC: its keyboard and mouse drive the others");
}

void Engine::power_command(NodeId node, std::uint8_t action) {
  const auto act = static_cast<PowerAction>(std::min<std::uint8_t>(action, 3));
  if (node == node_id()) {
    kEngineLog.info("this PC will {}", power_verb(action));
    platform->power(act);
    return;
  }
  if (client) {
    kEngineLog.warn("only the main PC can do that to another PC");
    return;
  }
  if (send_to_peer(node, Msg::Power{act})) {
    kEngineLog.info("asked {} to {}", pc_name(node), power_verb(action));
  } else {
    kEngineLog.info("{} is not connected", pc_name(node));
  }
}

}  // namespace tndl

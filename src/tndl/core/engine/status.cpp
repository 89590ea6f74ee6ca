// The snapshot the main window draws from, rebuilt whole from the engine's state, and the
// office as phones see it.

#include <algorithm>

#include <fmt/format.h>

#include "tndl/core/engine/state.hpp"
#include "tndl/core/net/pairing.hpp"
#include "tndl/core/remote/remote.hpp"
#include "tndl/proto/base/utf8.hpp"
#include "tndl/proto/crypto/blake2s.hpp"
#include "tndl/proto/files/fs.hpp"

namespace tndl {
namespace {

// "XXXX-XXXX" of this PC's remote-access public key.
std::string remote_key_fingerprint(const std::array<std::uint8_t, 64>& pair) {
  constexpr std::string_view kLabel = "Tandrel remote key";
  Bytes in(kLabel.begin(), kLabel.end());
  in.push_back(0);
  in.insert(in.end(), pair.begin() + 32, pair.end());
  const auto d = blake2s_256(in);
  return fmt::format("{:02X}{:02X}-{:02X}{:02X}", d[0], d[1], d[2], d[3]);
}

bool can_wake(const Config& config, NodeId node) {
  return std::any_of(config.macs.begin(), config.macs.end(),
                     [&](const auto& m) { return m.first == node && !m.second.empty(); });
}

}  // namespace

const char* pc_status_label(PcStatus status) {
  switch (status) {
    case PcStatus::ThisPc:
      return "This PC";
    case PcStatus::Connected:
      return "Connected";
    case PcStatus::Connecting:
      return "Connecting";
    case PcStatus::Online:
      return "Online";
    case PcStatus::DifferentKey:
      return "Different key";
    case PcStatus::OtherVersion:
      return "Other version";
    case PcStatus::Offline:
      return "Offline";
  }
  return "Offline";
}

EngineStatus status_default() { return EngineStatus{}; }

void Engine::refresh_shared_state() {
  const Instant now = clock.now();
  const auto keys = current_office_keyset(*shared);
  EngineStatus st;

  st.name = own_name();
  PcView self;
  self.name = st.name;
  self.screens = screens;
  self.version = std::string(program_version());
  self.fingerprint = keys ? keys->label : std::string();
  const bool may_be_main = platform->can_be_main();
  if (!may_be_main) self.why_not_main = kOnlyWindowsMain;
  self.node = node_id();
  self.client = client;
  self.status = PcStatus::ThisPc;
  st.pcs.push_back(std::move(self));

  next_fresh_change.reset();
  for (const auto& [node, peer] : peers) {
    if (beacon_fresh(peer.last_beacon, now)) {
      const Instant ends = *peer.last_beacon + kBeaconFresh;
      if (!next_fresh_change || ends < *next_fresh_change) next_fresh_change = ends;
    }
    PcView v;
    v.name = peer.name.empty() ? node_hex(node) : peer.name;
    v.screens = peer.screens;
    v.version = peer.version;
    v.fingerprint = peer.key_fingerprint;
    if (peer.beacon_address) v.address = peer.beacon_address->ip().to_string();
    if (auto r = make_main_refusals.find(node); r != make_main_refusals.end()) v.why_not_main = r->second;
    v.delay_ms = peer.round_trip_ms;
    v.node = node;
    v.client = peer.role == static_cast<std::uint8_t>(Role::Client);
    v.can_wake = can_wake(config, node);
    if (peer.link) {
      v.status = PcStatus::Connected;
    } else if (!beacon_fresh(peer.last_beacon, now)) {
      v.status = PcStatus::Offline;
    } else if (keys && !peer.key_matches) {
      v.status = PcStatus::DifferentKey;
    } else if (peer.beacon_protocol != kProtocolVersion) {
      v.status = PcStatus::OtherVersion;
    } else {
      v.status = peer.dialing ? PcStatus::Connecting : PcStatus::Online;
      if (peer.dial_failures >= 3) v.refused = std::pair{peer.dial_failures, peer.note};
    }
    st.pcs.push_back(std::move(v));
  }

  for (const Cell& cell : layout.cells) {
    if (cell.node == node_id() || peers.contains(cell.node)) continue;
    PcView v;
    v.name = cell.name;
    if (auto r = make_main_refusals.find(cell.node); r != make_main_refusals.end()) v.why_not_main = r->second;
    v.node = cell.node;
    v.client = true;
    v.can_wake = can_wake(config, cell.node);
    v.status = PcStatus::Offline;
    st.pcs.push_back(std::move(v));
  }

  if (!client) {
    st.main_pc = st.name;
  } else if (controller) {
    st.main_pc = pc_name(*controller);
  } else {
    const Peer* best = nullptr;
    for (const auto& [node, peer] : peers) {
      if (!peer.key_matches || peer.role != static_cast<std::uint8_t>(Role::Main)) continue;
      if (!beacon_fresh(peer.last_beacon, now)) continue;
      if (!best || peer.main_epoch >= best->main_epoch) best = &peer;
    }
    if (best) st.main_pc = best->name;
  }

  if (auto code = pairing_session_snapshot(*shared)) {
    const std::uint64_t left_ms = static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::milliseconds>(code->time_left).count());
    st.code = ShownCode{code->code, clock.wall_ms().value_or(0) + left_ms, code->tries};
    st.code_phone = code->phone_name;
  }
  if (remote_keypair) st.remote_fingerprint = remote_key_fingerprint(*remote_keypair);

  st.cursor_screen = cursor_screen;
  st.layout = layout;
  st.transfers = transfers;
  st.options = config.options;
  st.receive_dir = normal_path(shared->receive_folder.get());
  st.streams = streams;
  for (const auto& p : phones) st.phones.emplace_back(p.id, p.name);
  st.remote_status = remote_status_text(shared->remote);
  // A yes grants the access the question was asked with, not what the window shows.
  for (auto& q : pending_remote_questions(shared->remote)) {
    st.remote_questions.push_back(RemoteQuestionView{std::move(q.name), q.id, std::move(q.fingerprint), q.full_control});
  }
  st.update_pushes = update_pushes;
  st.shelf = client_shelf;
  st.office_key = office_key;
  if (keys) st.fingerprint = keys->label;
  st.phone_key = phone_key_shown;
  st.joined_pc = joined_pc;
  st.paired_phone = paired_phone;
  st.mode_change = keep_mode;
  st.join = join_outcome;
  st.node = node_id();
  st.cursor_node = away ? cursor_owner : node_id();
  st.window_lists = window_lists;
  st.display_modes = display_modes;
  st.remote_id = shared->remote.remote_id.load();
  st.tcp_port = start.link_port;
  st.settings_dir = start.settings_path.parent_path();
  st.client = client;
  st.locked = cursor_locked;
  st.dry_run = start.dry_run;
  st.stopping = stop;
  const auto stream_platform = shared->streams.platform();
  st.streaming_ready = stream_platform != nullptr;
  st.can_be_main = may_be_main;
  st.streaming_available = stream_platform && stream_platform->is_available();
  st.remote_password_set = config.remote_password.has_value();

  // The office for phones: one entry per PC shown, with where a phone reaches it.
  if (client) {
    shared->office_snapshot.set(std::nullopt);
  } else {
    OfficeSnapshot snap;
    for (const PcView& v : st.pcs) {
      PcState s;
      s.node = v.node;
      s.name = v.name;
      s.connected = v.status == PcStatus::ThisPc || v.status == PcStatus::Connected;
      s.main = !v.client;
      s.screens = v.screens;
      s.can_wake = v.can_wake;
      s.has_cursor = v.node == st.cursor_node;
      s.port = start.link_port;
      if (auto it = peers.find(v.node); it != peers.end() && (it->second.link || it->second.key_matches)) {
        if (it->second.beacon_address) {
          s.address = it->second.beacon_address->ip().to_string();
          s.port = it->second.beacon_address->port();
        } else if (it->second.link) {
          s.address = it->second.link->remote.ip().to_string();
          s.port = kInstanceZeroLinkPort;
        }
      }
      snap.pcs.push_back(std::move(s));
    }
    snap.layout = layout;
    shared->office_snapshot.set(std::move(snap));
  }

  {
    std::lock_guard lock(status->mu);
    std::swap(status->value, st);
    ++status->publishes;
  }
  changed = false;
  delays_changed = false;
  last_publish = now;
}

void Engine::publish_delays() {
  // Nothing else changed since the last rebuild, so the published PCs are the known ones: each
  // gets its delay as a rebuild would give it. A link's delay moves by a millisecond now and
  // then, and this costs no new status. The last rebuild stays the last publish for what
  // depends on it (a PC heard then and silent since).
  {
    std::lock_guard lock(status->mu);
    for (PcView& v : status->value.pcs) {
      if (auto it = peers.find(v.node); it != peers.end()) v.delay_ms = it->second.round_trip_ms;
    }
    ++status->publishes;
  }
  delays_changed = false;
}

}  // namespace tndl

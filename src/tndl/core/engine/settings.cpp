// Saving the settings, this PC's identity for beacons and Hello, the beacon targets, letting
// go of held keys, waking a PC and handing the remote-access settings over.

#include <algorithm>

#include "tndl/core/engine/state.hpp"
#include "tndl/core/remote/remote.hpp"
#include "tndl/proto/base/utf8.hpp"

namespace tndl {

std::string Engine::own_name() const {
  return trim_unicode_white_space(config.name).empty() ? start.default_name : config.name;
}

void Engine::save_settings() {
  publish_layout();
  config.layout = layout;
  config.role = client ? Role::Client : Role::Main;
  // A damaged settings file that could not be set aside at start is the only copy of what it
  // held: nothing is written over it until it can be moved away.
  if (settings_damaged_kept && set_damaged_settings_aside(start.settings_path)) settings_damaged_kept = false;
  if (!settings_damaged_kept) {
    if (auto st = write_json_atomic(config, start.settings_path); !st) {
      kEngineLog.error("cannot save settings: {}", st.error());
    }
  }
  platform->settings_saved(config);
  changed = true;
}

void Engine::publish_identity() {
  shared->identity.set(Identity{own_name(), screens, config.main_epoch, client ? Role::Client : Role::Main});
  changed = true;
}

void Engine::set_manual_peers() {
  std::vector<IpAddr> targets;
  for (std::uint32_t b : platform->broadcast_addresses()) targets.push_back(IpAddr::v4(b));
  for (const auto& text : config.options.manual_peers) {
    if (auto ip = IpAddr::parse(trim_unicode_white_space(text))) {
      targets.push_back(*ip);
    } else {
      kEngineLog.warn("manual PC address {} is not an IP address", text);
    }
  }
  // Looked at again every 10 s: the same targets are left as they are.
  shared->beacon_targets.with([&](std::vector<IpAddr>& published) {
    if (published != targets) published = std::move(targets);
  });
}

void Engine::refresh_own_addresses() {
  std::vector<IpAddr> own = platform->own_addresses();
  // Looked at again every 10 s: the same list is left as it is.
  shared->own_addresses.write([&](std::vector<IpAddr>& published) {
    if (published != own) published = std::move(own);
  });
}

void Engine::release_held_keys() {
  auto keys = std::exchange(pressed_keys, {});
  auto buttons = std::exchange(pressed_buttons, {});
  for (const auto& k : keys) platform->inject(InjectInput::Key{KeyEvent{k.scan, k.vk, k.extended, true}});
  for (std::uint8_t b : buttons) {
    platform->inject(InjectInput::Button{static_cast<MouseButton>(b), false});
  }
  if (const std::size_t n = keys.size() + buttons.size(); n > 0) {
    kEngineLog.info("key release: let go of {} held key(s)/button(s)", n);
  }
}

void Engine::wake_pc(NodeId node) {
  auto entry = std::find_if(config.macs.begin(), config.macs.end(), [&](const auto& m) { return m.first == node; });
  if (entry == config.macs.end() || entry->second.empty()) {
    kEngineLog.warn("{} cannot be woken: its network card is not known yet (it must be on once)", pc_name(node));
    return;
  }
  auto sent = send_wake_on_lan(entry->second, platform->broadcast_addresses());
  if (sent) {
    kEngineLog.info("wake-up sent to {} ({} packets)", pc_name(node), *sent);
  } else {
    kEngineLog.warn("wake-up for {} failed: {}", pc_name(node), sent.error());
  }
}

void Engine::push_remote_options() {
  const RemoteOptions& o = config.options.remote;
  RemoteConfig rc;
  rc.enabled = o.enabled;
  rc.ask = o.ask;
  rc.full_control = o.full_control;
  rc.relay = o.relay;
  rc.relay_key = parse_relay_key(o.relay_key);
  rc.password_hash = config.remote_password;
  if (remote_keypair) put_key_pair(rc, *remote_keypair);
  set_remote_config(shared->remote, std::move(rc));
  changed = true;
}

}  // namespace tndl

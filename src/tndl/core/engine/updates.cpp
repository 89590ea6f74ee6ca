// Update pushes: the PushUpdate command, the outcomes the push threads report, and what the
// update receiver must know of the office (which PC is the main PC now).

#include "tndl/core/engine/state.hpp"
#include "tndl/core/update/update.hpp"

namespace tndl {

void Engine::push_update_to_older_pcs() {
  const std::string_view mine = program_version();
  if (store_package()) {
    kEngineLog.info("installed from the Microsoft Store: every PC updates from the Store");
    return;
  }
  // The other PCs take a program only from the office's main PC: from here it would be sent
  // whole to each of them only to be refused.
  if (client) {
    kEngineLog.info("only the office's main PC sends its version to the other PCs, and this PC is not the main PC");
    return;
  }
  for (const auto& [pc, outcome] : update_pushes) {
    if (!outcome) {
      kEngineLog.info("the new version is still being sent");
      return;
    }
  }
  update_pushes.clear();
  for (const auto& [node, peer] : peers) {
    if (!peer.key_matches || peer.version.empty() || !compare_versions(mine, peer.version)) continue;
    auto address = reachable_address(node);
    if (!address) continue;
    kEngineLog.info("sending Tandrel {} to {} ({})", mine, peer.name, peer.version);
    spawn_update_push(shared, *address, peer.name);
    update_pushes.emplace_back(peer.name, std::nullopt);
  }
  if (update_pushes.empty()) kEngineLog.info("every PC runs Tandrel {} already", mine);
}

void Engine::on_update_progress(std::string pc, std::string outcome) {
  for (auto& [name, result] : update_pushes) {
    if (name == pc && !result) {
      result = std::move(outcome);
      break;
    }
  }
  changed = true;
}

void Engine::publish_update_policy() {
  // Runs at every tick: compared in place, so that an unchanged policy costs no copy.
  const Peer* main = nullptr;
  if (client && controller) {
    if (auto it = peers.find(*controller); it != peers.end() && it->second.link) main = &it->second;
  }
  shared->update_policy.with([&](UpdatePolicy& published) {
    const std::optional<IpAddr> main_pc = main ? std::optional<IpAddr>(main->link->remote.ip()) : std::nullopt;
    const std::string_view main_name = main ? std::string_view(main->name) : std::string_view();
    if (published.this_pc_is_main == !client && published.allow_unsigned == config.options.allow_unsigned_updates &&
        published.main_pc == main_pc && published.main_name == main_name) {
      return;
    }
    published.this_pc_is_main = !client;
    published.allow_unsigned = config.options.allow_unsigned_updates;
    published.main_pc = main_pc;
    published.main_name.assign(main_name);
  });
}

}  // namespace tndl

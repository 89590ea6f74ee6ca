// The tick's live previews: while the desk page shows them, a fetch thread per previewed PC
// keeps that PC's picture in the PreviewStore; a fetch that fails is tried again after a
// growing pause.

#include <algorithm>
#include <chrono>
#include <thread>

#include "tndl/core/engine/state.hpp"
#include "tndl/core/stream/thumbs.hpp"

namespace tndl {
namespace {

constexpr std::uint32_t kMaxBackoffExponent = 5;
constexpr std::chrono::seconds kMaxBackoff{30};
constexpr std::chrono::milliseconds kOwnPreviewEndWait{1000};

// min(2^min(failures, 5), 30) seconds.
std::chrono::seconds backoff(std::uint32_t failures) {
  const std::chrono::seconds wait{1ll << std::min(failures, kMaxBackoffExponent)};
  return std::min(wait, kMaxBackoff);
}

}  // namespace

void Engine::tick_previews(Instant now) {
  PreviewStore& store = *shared->previews;
  const bool wanted = preview_store_wanted(store);
  if (!wanted && preview_fetches.empty()) return;

  // The PCs to preview: this PC when it can capture, then every reachable PC of the office.
  std::vector<std::pair<NodeId, std::optional<SocketAddr>>> want;
  if (wanted && current_office_keyset(*shared)) {
    auto stream_platform = shared->streams.platform();
    if (stream_platform && stream_platform->is_available()) want.emplace_back(node_id(), std::nullopt);
    for (const auto& [node, peer] : peers) {
      if (peer.beacon_protocol != kProtocolVersion) continue;
      const bool fresh = peer.last_beacon && (*peer.last_beacon > now || now - *peer.last_beacon < kBeaconFresh);
      if (!peer.link && !(peer.key_matches && fresh)) continue;
      if (auto address = peer_data_address(peer)) want.emplace_back(node, address);
    }
  }
  const auto in_want = [&](NodeId node) {
    return std::any_of(want.begin(), want.end(), [&](const auto& w) { return w.first == node; });
  };

  for (auto& [node, fetch] : preview_fetches) {
    if (!fetch.running) continue;
    const auto& flags = *fetch.running->flags;
    if (flags.finished.load()) {
      if (flags.has_picture.load()) {
        fetch.failures = 0;
      } else if (fetch.failures < 0xFFFFFFFFu) {
        ++fetch.failures;
      }
      fetch.next_start = now + backoff(fetch.failures);
      fetch.running.reset();
    } else if (!in_want(node)) {
      fetch.running->flags->stop = true;
    }
  }
  std::erase_if(preview_fetches, [&](const auto& entry) { return !entry.second.running && !in_want(entry.first); });

  if (wanted) {
    for (NodeId node : preview_store_keys(store)) {
      if (!in_want(node)) preview_store_remove(store, node);
    }
  }

  for (const auto& [node, address] : want) {
    auto [it, added] = preview_fetches.try_emplace(node, PreviewFetch{now, std::nullopt, 0});
    PreviewFetch& fetch = it->second;
    if (fetch.running || now < fetch.next_start) continue;
    fetch.running = spawn_thumb(shared, node, pc_name(node), address);
  }
}

void Engine::end_previews() {
  std::shared_ptr<ThumbHandle::Flags> own;
  for (auto& [node, fetch] : preview_fetches) {
    if (!fetch.running) continue;
    fetch.running->flags->stop = true;
    if (node == node_id()) own = fetch.running->flags;
  }
  if (!own) return;
  // A turn of the fetch waits at most 200 ms for a picture.
  const auto until = std::chrono::steady_clock::now() + kOwnPreviewEndWait;
  while (!own->finished.load() && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

}  // namespace tndl

// Files sent to another PC with "Send files", the progress of every transfer as the Transfers
// page shows it, and the source side of a file drag whose files were moved elsewhere.

#include <algorithm>

#include "tndl/core/engine/state.hpp"
#include "tndl/core/transfer/send.hpp"

namespace tndl {
namespace {

constexpr std::size_t kTransfersShown = 30;

}  // namespace

void Engine::send_files(NodeId node, std::vector<std::filesystem::path> paths) {
  // Files go only to a PC whose beacons carry this office's key, at the address they came from.
  auto it = peers.find(node);
  if (it == peers.end() || !it->second.beacon_address || !it->second.key_matches) {
    kEngineLog.warn("{} cannot be reached: files not sent", pc_name(node));
    return;
  }
  spawn_push(shared, *it->second.beacon_address, pc_name(node), std::move(paths));
}

void Engine::on_files_moved(std::string to, std::vector<std::filesystem::path> paths) {
  kEngineLog.info("{} file(s) moved to {}: the originals go to the Recycle Bin", paths.size(), to);
  platform->recycle_files(std::move(paths));
}

void Engine::on_transfer_progress(TransferStatus progress) {
  auto it =
      std::find_if(transfers.begin(), transfers.end(), [&](const TransferStatus& t) { return t.id == progress.id; });
  if (it != transfers.end()) {
    *it = std::move(progress);
  } else {
    transfers.push_back(std::move(progress));
  }
  if (transfers.size() > kTransfersShown) {
    transfers.erase(transfers.begin(),
                    transfers.begin() + static_cast<std::ptrdiff_t>(transfers.size() - kTransfersShown));
  }
  changed = true;
}

}  // namespace tndl

#pragma once
// The transfers' part of the state the engine shares with its threads: where received files
// and clipboard files go, the file-system facts, this PC's file offers and the sends running.

#include <atomic>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <optional>

#include "tndl/core/net/net.hpp"
#include "tndl/core/transfer/filehooks.hpp"
#include "tndl/core/transfer/reports.hpp"
#include "tndl/core/transfer/transfer.hpp"
#include "tndl/proto/base/guarded.hpp"
#include "tndl/proto/files/fs.hpp"

namespace tndl {

class TransferPart : public virtual NetPart {
 public:
  // Fixed at start.
  const std::filesystem::path clipboard_folder;  // the cache of copied and dragged files
  const TransferReporter transfer_events;
  // The file-system facts of transfers; replaced only before any other thread uses the state.
  FileHooksPtr file_hooks = system_file_hooks();

  // Written by the engine, read by the transfer threads. Both folders are held in the
  // extended form (extended_absolute), so that no path of a tree that arrives is too long for
  // the system; what the user reads shows them in the usual form.
  Guarded<std::filesystem::path> receive_folder;
  std::atomic<std::uint64_t> clipboard_files_limit{2147483648ull};

  // This PC's file offers that another PC may fetch.
  Guarded<std::optional<FileOffer>> current_copy;
  Guarded<std::optional<FileOffer>> current_drag;
  Guarded<std::deque<FileOffer>> recent_offers;  // oldest first, at most kRecentFileOffers
  // Running sends of files (spawn_push), so that a closing viewer can wait for them.
  std::atomic<std::uint64_t> pushes_running{0};

 protected:
  // The network part is made by the state that composes the parts.
  TransferPart(std::filesystem::path clipboard, TransferReporter events)
      : clipboard_folder(extended_absolute(clipboard)), transfer_events(std::move(events)) {}
};

}  // namespace tndl

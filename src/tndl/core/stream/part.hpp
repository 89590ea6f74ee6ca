#pragma once
// The streams' part of the state the engine shares with its threads: the registry of running
// streams, the desk's live previews, and display-mode changes waiting to be kept. A stream's
// viewer also sends files dropped on it (the transfers' part) and views far PCs through the
// relay (remote access's part).

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>

#include "tndl/core/remote/part.hpp"
#include "tndl/core/stream/display.hpp"
#include "tndl/core/stream/reports.hpp"
#include "tndl/core/stream/stream.hpp"
#include "tndl/core/stream/thumbs.hpp"
#include "tndl/core/transfer/part.hpp"
#include "tndl/proto/base/guarded.hpp"

namespace tndl {

class StreamPart : public virtual TransferPart, public virtual RemotePart {
 public:
  const StreamReporter stream_events;
  std::atomic<bool> share_screen_preview{true};
  StreamRegistry streams;
  // The desk's live previews; the main window reads them through the engine's handle.
  const std::shared_ptr<PreviewStore> previews = std::make_shared<PreviewStore>();

  // Display-mode changes waiting to be kept, by monitor, and their tokens (from 1).
  Guarded<std::map<std::uint8_t, PendingMode>> pending_modes;
  std::atomic<std::uint64_t> mode_token{1};

 protected:
  // The parts below are made by the state that composes the parts.
  explicit StreamPart(StreamReporter events) : stream_events(std::move(events)) {}
};

}  // namespace tndl

#pragma once
// Live previews of the office desk: the newest small picture of each PC's whole desktop,
// kept current while (and only while) the desk page shows them. The store is shared by the
// engine, the main window and the fetch threads ("tndl-thumb", one per previewed PC: this PC
// captures its own desktop, another PC is asked for a small H.264 stream with ScreenRequest).
// This PC serves such streams with serve_screen_request. scale_preview is the area average
// that shrinks the desktop to preview size.
//
// A preview changes with every change on its PC's screen, a few times a second. Each fetch
// thread draws its pictures' buffers from PreviewBuffers, and a picture that a newer one
// replaced goes back there once the window let go of it, so a steady preview allocates no
// picture memory and no picture is freed on a thread other than the one that made it.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "tndl/proto/base/error.hpp"
#include "tndl/proto/base/guarded.hpp"
#include "tndl/proto/os/socket.hpp"
#include "tndl/proto/wire/channel.hpp"
#include "tndl/proto/wire/types.hpp"
#include "tndl/proto/wire/wire.hpp"

namespace tndl {

class StreamPart;

// One PC's newest preview: RGBA, packed rows; the bytes are shared, never copied.
struct PreviewPicture {
  std::shared_ptr<const Bytes> rgba;
  std::uint64_t sequence = 0;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
};

// One entry of a snapshot of the store.
struct PreviewEntry {
  NodeId node;
  std::shared_ptr<const Bytes> rgba;
  std::uint64_t sequence = 0;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
};

// The newest preview of each PC by node id, numbered by one counter (the first picture ever
// stored has 1), and the last time the desk showed previews.
struct PreviewStore {
  Guarded<std::map<NodeId, PreviewPicture>> pictures;
  Guarded<std::optional<std::chrono::steady_clock::time_point>> last_shown;
  std::atomic<std::uint64_t> counter{0};
};

inline constexpr std::chrono::milliseconds kPreviewsWantedFor{2500};

// The spare picture buffers of one preview's producer: buffers of pictures it stored that
// were replaced and that nobody reads any more. At most `keep` are kept; the rest, and all
// of them when the producer drops this, are freed.
class PreviewBuffers {
 public:
  explicit PreviewBuffers(std::size_t keep = 2) : keep_(keep) {}
  PreviewBuffers(const PreviewBuffers&) = delete;
  PreviewBuffers& operator=(const PreviewBuffers&) = delete;

  // A buffer of `n` bytes (what it held before is left in it): a spare one whose capacity
  // suffices when there is one, else a new one.
  Bytes take(std::size_t n);
  // Keeps the buffer for a later take, unless `keep` are kept already or it has no capacity.
  void give_back(Bytes buffer);
  std::size_t spares() const;

 private:
  const std::size_t keep_;
  Guarded<std::vector<Bytes>> spare_;
};

// How many times since the process started a producer of previews found no spare buffer and
// took a new one, so that tests can see whether pictures are allocated.
std::uint64_t preview_buffers_made();

std::vector<PreviewEntry> preview_store_snapshot(const PreviewStore& store);
// Stores the picture under the node id with the next sequence number, replacing the old one.
// With `back_to`, the buffer goes back there once the picture is replaced or removed and the
// last snapshot holding it is gone, for as long as the producer keeps `back_to`.
void preview_store_put(PreviewStore& store, NodeId node, std::uint32_t width, std::uint32_t height, Bytes rgba,
                       const std::shared_ptr<PreviewBuffers>& back_to = nullptr);
void preview_store_mark_shown(PreviewStore& store);
// True when the desk showed previews less than 2.5 s ago.
bool preview_store_wanted(const PreviewStore& store);
std::vector<NodeId> preview_store_keys(const PreviewStore& store);
void preview_store_remove(PreviewStore& store, NodeId node);

// What the engine holds of one fetch thread.
struct ThumbHandle {
  struct Flags {
    std::atomic<bool> stop{false};         // written by the engine: end at the next turn
    std::atomic<bool> finished{false};     // the thread ended (or never started)
    std::atomic<bool> has_picture{false};  // a picture of this fetch reached the store
  };
  std::shared_ptr<Flags> flags = std::make_shared<Flags>();
};

// Starts "tndl-thumb" for one PC: this PC without an address, another PC at its address.
ThumbHandle spawn_thumb(const std::shared_ptr<StreamPart>& shared, NodeId node, std::string name,
                        std::optional<SocketAddr> address);

// Serves a ScreenRequest: a small H.264 stream of this PC's desktop at the asked size (64 × 36
// up to 1,280 × 720) and rate (1 to 15 a second), until the watcher goes away, sharing is
// switched off or something fails. The link is the call's.
Status serve_screen_request(const std::shared_ptr<StreamPart>& shared, Channel link, const std::string& watcher,
                            std::uint16_t max_width, std::uint16_t max_height, std::uint8_t fps);

// Writes the source (BGRA, rows `stride` bytes apart) shrunk to the target size into `out`
// (target width × height × 4 bytes, packed rows) by averaging each target pixel's block of
// source pixels; alpha 255. All zero when a size is 0, the stride is below the width × 4 or
// the source is too short; nothing is written when `out` is shorter than the target.
void scale_preview(std::span<const std::uint8_t> source, std::uint32_t source_width, std::uint32_t source_height,
                   std::size_t stride, std::uint32_t target_width, std::uint32_t target_height,
                   std::span<std::uint8_t> out);

namespace thumbs_detail {
// The store's rule at a given time.
void preview_store_mark_shown_at(PreviewStore& store, std::chrono::steady_clock::time_point when);
bool preview_store_wanted_at(const PreviewStore& store, std::chrono::steady_clock::time_point now);
}  // namespace thumbs_detail

}  // namespace tndl

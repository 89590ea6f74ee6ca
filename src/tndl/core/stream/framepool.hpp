#pragma once
// The process-wide pool of picture buffers. Screens are captured many times a second into
// buffers of several megabytes; the pool hands the buffer of a picture nobody needs any more
// to the next capture, so steady streaming allocates no picture memory. Buffers come out
// empty and are never zero-filled: the capture writes every byte it uses.
//
// `Picture` is one captured BGRA picture whose buffer goes back to the pool when the picture
// is dropped, wherever that happens.

#include <cstddef>
#include <cstdint>
#include <utility>
#include <vector>

#include "tndl/proto/wire/channel.hpp"

namespace tndl {

// A byte buffer whose growth leaves the new bytes uninitialized.
using FrameBuffer = RawBytes;

inline constexpr std::size_t kFramePoolSmallest = 262'144;      // 256 KiB
inline constexpr std::size_t kFramePoolLargest = 75'497'472;    // 72 MiB
inline constexpr std::size_t kFramePoolBudget = 75'497'472;     // all pooled capacities together

// An empty buffer (length 0) with a capacity of at least `n` bytes: a pooled one whose
// capacity lies in [n, 2n] when there is one, else a new one of exactly `n`. Requests below
// the smallest pooled size always get a new buffer.
FrameBuffer take_frame_buffer(std::size_t n);

// Takes a buffer back; only its capacity matters. Buffers below the smallest or above the
// largest pooled size are freed; when the pool goes over its budget the oldest buffers go.
void recycle_frame_buffer(FrameBuffer buffer);

// The pool's own counts since the process started, so that tests can see whether pictures
// are allocated: `fresh` counts new buffers of a pooled size (a miss), `reused` buffers
// handed out again, `kept` buffers taken back into the pool and `freed` buffers dropped for
// the budget.
struct FramePoolCounters {
  std::uint64_t fresh = 0;
  std::uint64_t reused = 0;
  std::uint64_t kept = 0;
  std::uint64_t freed = 0;
};
FramePoolCounters frame_pool_counters();

// The capacities in the pool, oldest first (for tests).
std::vector<std::size_t> frame_pool_capacities();
// Frees every pooled buffer (for tests that need a known pool).
void frame_pool_clear();

// One captured picture: BGRA pixels, rows top to bottom, packed (width × 4 bytes a row).
// Dropping it gives its buffer back to the pool.
struct Picture {
  FrameBuffer bgra;
  std::uint32_t width = 0;
  std::uint32_t height = 0;

  Picture() = default;
  Picture(FrameBuffer pixels, std::uint32_t w, std::uint32_t h) : bgra(std::move(pixels)), width(w), height(h) {}
  Picture(Picture&& o) noexcept : bgra(std::move(o.bgra)), width(o.width), height(o.height) {}
  Picture& operator=(Picture&& o) noexcept {
    if (this != &o) {
      recycle_frame_buffer(std::exchange(bgra, std::move(o.bgra)));
      width = o.width;
      height = o.height;
    }
    return *this;
  }
  Picture(const Picture&) = delete;
  Picture& operator=(const Picture&) = delete;
  ~Picture() { recycle_frame_buffer(std::move(bgra)); }

  // Whether the buffer holds every pixel of width × height.
  bool complete() const { return bgra.size() >= static_cast<std::size_t>(width) * height * 4; }
};

}  // namespace tndl

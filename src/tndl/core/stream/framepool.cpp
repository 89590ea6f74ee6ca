#include "tndl/core/stream/framepool.hpp"

#include <atomic>
#include <mutex>
#include <vector>

namespace tndl {
namespace {

struct Pool {
  std::mutex mu;
  std::vector<FrameBuffer> buffers;  // oldest first
  // Set when an allocation failed while the list was being changed: from then on the list is
  // left alone and every buffer is new or freed.
  bool unusable = false;
};

Pool& pool() {
  static Pool* p = new Pool();  // never destroyed: pictures may be dropped during exit
  return *p;
}

std::atomic<std::uint64_t> g_fresh{0};
std::atomic<std::uint64_t> g_reused{0};
std::atomic<std::uint64_t> g_kept{0};
std::atomic<std::uint64_t> g_freed{0};

FrameBuffer fresh_buffer(std::size_t n) {
  FrameBuffer b;
  b.reserve(n);
  return b;
}

}  // namespace

FrameBuffer take_frame_buffer(std::size_t n) {
  if (n < kFramePoolSmallest) return fresh_buffer(n);
  FrameBuffer found;
  bool hit = false;
  {
    Pool& p = pool();
    std::lock_guard lock(p.mu);
    if (!p.unusable) {
      for (std::size_t i = 0; i < p.buffers.size(); ++i) {
        const std::size_t c = p.buffers[i].capacity();
        if (c >= n && c - n <= n) {  // n <= c <= 2n
          found = std::move(p.buffers[i]);
          if (i + 1 != p.buffers.size()) p.buffers[i] = std::move(p.buffers.back());
          p.buffers.pop_back();
          hit = true;
          break;
        }
      }
    }
  }
  if (hit) {
    g_reused.fetch_add(1, std::memory_order_relaxed);
    found.clear();
    return found;
  }
  g_fresh.fetch_add(1, std::memory_order_relaxed);
  return fresh_buffer(n);
}

void recycle_frame_buffer(FrameBuffer buffer) {
  const std::size_t c = buffer.capacity();
  if (c < kFramePoolSmallest || c > kFramePoolLargest) return;  // freed as it goes out of scope
  Pool& p = pool();
  std::lock_guard lock(p.mu);
  if (p.unusable) return;
  try {
    p.buffers.push_back(std::move(buffer));
  } catch (...) {
    p.unusable = true;
    return;
  }
  g_kept.fetch_add(1, std::memory_order_relaxed);
  std::size_t sum = 0;
  for (const auto& b : p.buffers) sum += b.capacity();
  std::size_t drop = 0;
  while (sum > kFramePoolBudget && drop < p.buffers.size()) {
    sum -= p.buffers[drop].capacity();
    ++drop;
  }
  if (drop > 0) {
    // The oldest go; the others keep their order.
    p.buffers.erase(p.buffers.begin(), p.buffers.begin() + static_cast<std::ptrdiff_t>(drop));
    g_freed.fetch_add(drop, std::memory_order_relaxed);
  }
}

FramePoolCounters frame_pool_counters() {
  return FramePoolCounters{g_fresh.load(), g_reused.load(), g_kept.load(), g_freed.load()};
}

std::vector<std::size_t> frame_pool_capacities() {
  Pool& p = pool();
  std::lock_guard lock(p.mu);
  std::vector<std::size_t> out;
  for (const auto& b : p.buffers) out.push_back(b.capacity());
  return out;
}

void frame_pool_clear() {
  std::vector<FrameBuffer> dropped;
  Pool& p = pool();
  std::lock_guard lock(p.mu);
  dropped.swap(p.buffers);
}

}  // namespace tndl

// The memory the main window's state keeps as the office works, natively: the window's logic
// that runs without a window (its copy of the status, the places of its actions, the ticks and
// pictures of the shelf's cards, the preview textures' plan), frame after frame, while files
// copied on the other PC are fetched here (a new shelf card and a new fetch each time, both
// lists at their caps of 30) and the link to the other PC drops and is made again
// (bench/window_workload.hpp). The bytes held by this program's allocations are counted
// (operator new and malloc's own sizes) before and after a few thousand of each.
//
// Goal: at most 1 KB kept per offer and per link made again once both lists are at their caps.
// Under Wine, win-window-memory.exe measures the same with the window drawn.

#include <malloc.h>

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <map>
#include <mutex>
#include <new>
#include <set>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "bench/figures.hpp"
#include "bench/window_workload.hpp"
#include "tndl/app/gui/portable/frame_logic.hpp"
#include "tndl/app/gui/portable/shelf_logic.hpp"
#include "tndl/core/stream/thumbs.hpp"

namespace {
std::atomic<std::int64_t> g_live_bytes{0};

void* counted(void* p) {
  if (p == nullptr) throw std::bad_alloc();
  g_live_bytes.fetch_add(static_cast<std::int64_t>(malloc_usable_size(p)), std::memory_order_relaxed);
  return p;
}
void* counted_aligned(std::size_t n, std::align_val_t a) {
  const std::size_t al = static_cast<std::size_t>(a);
  return counted(std::aligned_alloc(al, (n + al - 1) / al * al + (n == 0 ? al : 0)));
}
void uncounted(void* p) noexcept {
  if (p == nullptr) return;
  g_live_bytes.fetch_sub(static_cast<std::int64_t>(malloc_usable_size(p)), std::memory_order_relaxed);
  std::free(p);
}
}  // namespace

void* operator new(std::size_t n) { return counted(std::malloc(n == 0 ? 1 : n)); }
void* operator new[](std::size_t n) { return counted(std::malloc(n == 0 ? 1 : n)); }
void* operator new(std::size_t n, const std::nothrow_t&) noexcept {
  void* p = std::malloc(n == 0 ? 1 : n);
  if (p != nullptr) g_live_bytes.fetch_add(static_cast<std::int64_t>(malloc_usable_size(p)), std::memory_order_relaxed);
  return p;
}
void* operator new[](std::size_t n, const std::nothrow_t& t) noexcept { return operator new(n, t); }
void* operator new(std::size_t n, std::align_val_t a) { return counted_aligned(n, a); }
void* operator new[](std::size_t n, std::align_val_t a) { return counted_aligned(n, a); }
void operator delete(void* p) noexcept { uncounted(p); }
void operator delete[](void* p) noexcept { uncounted(p); }
void operator delete(void* p, std::size_t) noexcept { uncounted(p); }
void operator delete[](void* p, std::size_t) noexcept { uncounted(p); }
void operator delete(void* p, std::align_val_t) noexcept { uncounted(p); }
void operator delete[](void* p, std::align_val_t) noexcept { uncounted(p); }
void operator delete(void* p, std::size_t, std::align_val_t) noexcept { uncounted(p); }
void operator delete[](void* p, std::size_t, std::align_val_t) noexcept { uncounted(p); }

namespace {

using namespace tndl;
using namespace tndl::app::gui;
using tndl::bench::WindowWorkload;

constexpr std::size_t kWarmUp = 200;
constexpr std::size_t kOffers = 3000;
constexpr std::size_t kLinks = 300;

// The main window's state that lives without a window, and its frames as the window runs them.
class WindowState {
 public:
  WindowState() {
    cell_.value = WindowWorkload::office();
    cell_.publishes = 1;
  }

  void offer() {
    publish([this](EngineStatus& st) { work_.offer(st); });
    // Every third card is ticked, as a user picks several to drag.
    if (work_.offers() % 3 == 0) ticked_.insert(copy_.status.shelf->front().offer);
    frame();
  }

  void link_again() {
    preview_store_remove(previews_, NodeId{WindowWorkload::kOtherPc});
    publish(WindowWorkload::drop_link);
    publish(WindowWorkload::make_link);
    preview_store_put(previews_, NodeId{WindowWorkload::kOtherPc}, WindowWorkload::kPreviewWidth,
                      WindowWorkload::kPreviewHeight, work_.preview());
    frame();
  }

 private:
  void publish(const std::function<void(EngineStatus&)>& change) {
    {
      std::lock_guard lock(cell_.mu);
      change(cell_.value);
      ++cell_.publishes;
    }
    frame();
  }

  // One frame of the window, drawn: what it keeps and notes, without the drawing.
  void frame() {
    copy_.refresh(cell_);
    boxes_.next_frame();
    const EngineStatus& st = copy_.status;
    // The desk's previews: textures freed and made by their plan.
    const std::vector<PreviewEntry> snapshot = preview_store_snapshot(previews_);
    const TexturePlan plan = plan_textures(snapshot, textures_);
    for (NodeId node : plan.free) textures_.erase(node);
    for (const PreviewEntry* e : plan.upload) textures_[e->node] = e->sequence;
    for (const PcView& pc : st.pcs) {
      boxes_.note(fmt::format("preview:{}", pc.node.value), Box{});
      boxes_.note(fmt::format("other:{}", pc.node.value), Box{});
    }
    // The Transfers page's cards.
    for (std::size_t i = 0; i < st.transfers.size(); ++i) boxes_.note("transfer:label", Box{});
    // The shelf: its cards' ticks, pictures (their textures by FilesInfo id), texts and places.
    if (st.shelf) {
      keep_ticks_on_shelf(ticked_, *st.shelf);
      std::set<std::uint64_t> present;
      for (const ShelfItem& item : *st.shelf) {
        if (auto id = files_id(item.content)) present.insert(*id);
      }
      std::erase_if(pictures_, [&](const auto& p) { return !present.contains(p.first); });
      for (const ShelfItem& item : *st.shelf) {
        const auto id = files_id(item.content);
        if (id && !pictures_.contains(*id)) {
          if (auto pic = shelf_picture(item.content)) pictures_.emplace(*id, std::pair{pic->width, pic->height});
        }
        const ShelfCardText t = shelf_card_text(item.content);
        (void)t;
        for (const char* what : {"tick", "picture", "paste", "card"}) {
          boxes_.note(fmt::format("shelf:{}:{}", what, item.offer), Box{});
        }
      }
      (void)ticked_count(*st.shelf, ticked_);
    }
  }

  StatusCell cell_;
  PreviewStore previews_;
  WindowWorkload work_;
  StatusCopy copy_;
  ItemBoxes boxes_;
  std::set<std::uint64_t> ticked_;
  std::map<std::uint64_t, std::pair<std::uint32_t, std::uint32_t>> pictures_;
  std::map<NodeId, std::uint64_t> textures_;
};

void BM_WindowMemoryPerOffer(benchmark::State& state) {
  for (auto _ : state) {
    WindowState w;
    for (std::size_t i = 0; i < kWarmUp; ++i) w.offer();
    const std::int64_t before = g_live_bytes.load();
    for (std::size_t i = 0; i < kOffers; ++i) w.offer();
    const std::int64_t after = g_live_bytes.load();
    state.counters["bytes_per_offer"] = static_cast<double>(after - before) / kOffers;
  }
}
BENCHMARK(BM_WindowMemoryPerOffer)->Iterations(1)->Unit(benchmark::kMillisecond);

void BM_WindowMemoryPerLink(benchmark::State& state) {
  for (auto _ : state) {
    WindowState w;
    for (std::size_t i = 0; i < kWarmUp; ++i) w.offer();
    for (std::size_t i = 0; i < 10; ++i) w.link_again();
    const std::int64_t before = g_live_bytes.load();
    for (std::size_t i = 0; i < kLinks; ++i) w.link_again();
    const std::int64_t after = g_live_bytes.load();
    state.counters["bytes_per_link"] = static_cast<double>(after - before) / kLinks;
  }
}
BENCHMARK(BM_WindowMemoryPerLink)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

TNDL_BENCH_MAIN({"memory kept per fetched file offer, main window's state live (native)",
                 "BM_WindowMemoryPerOffer/iterations:1", "", tndl::bench::Measure::Counter, tndl::bench::Goal::AtMost,
                 1024, "bytes_per_offer"},
                {"memory kept per link made again, main window's state live (native)",
                 "BM_WindowMemoryPerLink/iterations:1", "", tndl::bench::Measure::Counter, tndl::bench::Goal::AtMost,
                 1024, "bytes_per_link"})

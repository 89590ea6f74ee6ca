// One frame of the Office desk page with four PCs and their live pictures, without the
// drawing: the copy of the engine's status, the picture-texture decisions and the desk's
// layout math (fit, places, looks, numbers, labels, cables, picture parts, the PCs below).
//
// Goal: far below the 200 ms repaint period of the window (a frame's own work is a small
// part of the 16 ms of a smooth frame).

#include <benchmark/benchmark.h>

#include <map>

#include "tndl/app/gui/portable/demo_office.hpp"
#include "tndl/app/gui/portable/desk_logic.hpp"
#include "tndl/app/gui/portable/frame_logic.hpp"
#include "tndl/core/stream/thumbs.hpp"

namespace {

using namespace tndl;
using namespace tndl::app::gui;

struct Office {
  StatusCell cell;
  PreviewStore store;
  std::map<NodeId, std::uint64_t> held;  // the stamps the textures hold

  Office() {
    cell.value = demo_status();
    cell.publishes = 1;
    for (DemoPicture& p : demo_pictures()) preview_store_put(store, p.node, p.width, p.height, std::move(p.rgba));
  }
};

// The frame's work; `uploads` counts the pictures that would go to the graphics card.
std::size_t desk_frame(Office& office, StatusCopy& copy) {
  copy.refresh(office.cell);
  preview_store_mark_shown(office.store);
  const auto snapshot = preview_store_snapshot(office.store);
  const TexturePlan plan = plan_textures(snapshot, office.held);
  for (const PreviewEntry* e : plan.upload) office.held[e->node] = e->sequence;
  const EngineStatus& st = copy.status;
  const Box area{{240, 144}, {924, 706}};
  const std::vector<PcView> others = other_pcs(st);
  const DeskView view = fit_desk(area, desk_bounds(st.layout.cells));
  const auto model = desk_model(st, view, std::nullopt);
  const auto dots = grid_dots(area);
  benchmark::DoNotOptimize(others);
  benchmark::DoNotOptimize(model);
  benchmark::DoNotOptimize(dots);
  return plan.upload.size();
}

// A steady desk: the pictures have not changed since the last frame.
void BM_DeskFrameSteady(benchmark::State& state) {
  Office office;
  StatusCopy copy;
  desk_frame(office, copy);
  for (auto _ : state) benchmark::DoNotOptimize(desk_frame(office, copy));
}
BENCHMARK(BM_DeskFrameSteady)->Unit(benchmark::kMicrosecond);

// Every PC has a new picture in every frame.
void BM_DeskFrameNewPictures(benchmark::State& state) {
  Office office;
  StatusCopy copy;
  for (auto _ : state) {
    office.held.clear();
    benchmark::DoNotOptimize(desk_frame(office, copy));
  }
}
BENCHMARK(BM_DeskFrameNewPictures)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();

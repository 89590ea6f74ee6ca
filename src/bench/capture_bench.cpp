// Capture-side picture work that runs on every PC: the BGRA-to-NV12 conversion that feeds the
// hardware encoder, for a 1080p picture on 1, 2 and 4 threads, beside a plain copy of the same
// bytes (the floor any conversion pays for touching them). The Windows-only capture paths
// (GDI desktop thumbnail, PrintWindow) are timed by win-capture-bench.exe of the Windows build.
//
// Goals: on one thread the conversion of a 1080p picture takes at most twice the plain copy
// (the figure below); on 4 threads it takes under 4 ms, so that it stays well inside a 60
// pictures per second budget beside the encoder itself.

#include <benchmark/benchmark.h>

#include <cstring>
#include <vector>

#include "bench/figures.hpp"
#include "tndl/win/capture/portable/nv12.hpp"

namespace {

using namespace tndl::win;

std::vector<std::uint8_t> desktop_1080p() {
  std::vector<std::uint8_t> p(std::size_t{1920} * 1080 * 4);
  for (std::size_t i = 0; i < p.size(); ++i) p[i] = static_cast<std::uint8_t>((i * 2654435761u) >> 13);
  return p;
}

void BM_Nv12From1080p(benchmark::State& state) {
  const auto bgra = desktop_1080p();
  const Nv12Size size = nv12_size_for(1920, 1080);
  std::vector<std::uint8_t> nv12(size.bytes());
  const auto threads = static_cast<std::uint32_t>(state.range(0));
  for (auto _ : state) {
    bgra_to_nv12(bgra.data(), 1920, 1080, nv12.data(), size, threads);
    benchmark::DoNotOptimize(nv12.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bgra.size()));
}
BENCHMARK(BM_Nv12From1080p)->Arg(1)->Arg(2)->Arg(4)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_Copy1080p(benchmark::State& state) {
  const auto bgra = desktop_1080p();
  std::vector<std::uint8_t> out(bgra.size());
  for (auto _ : state) {
    std::memcpy(out.data(), bgra.data(), bgra.size());
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bgra.size()));
}
BENCHMARK(BM_Copy1080p)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

TNDL_BENCH_MAIN({"NV12 conversion of a 1080p picture (one thread)", "BM_Nv12From1080p/1/real_time",
                 "BM_Copy1080p/real_time", tndl::bench::Measure::Time, tndl::bench::Goal::AtMost, 2.0})

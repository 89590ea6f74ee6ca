// The memory a fetched file offer keeps: an office of two whole engines over loopback
// (bench/fetch_workload.hpp), files copied on the client again and again, each copy a new
// offer that the main PC fetches with its own fetch thread and puts on its clipboard. After
// a warm-up of 100 offers, which brings every list the engines keep of offers and transfers
// to its cap, the heap in use (every arena of malloc, in-use chunks and mapped blocks) is
// read before and after 2000 offers more; what stays of it is divided by the offers. Three
// kinds of copy: one 100-byte file, one 300 KB file, an office mix of 14 files.
//
// Goal: at most 1 KB (1024 bytes) kept per fetched offer, for each kind.
//
// TNDL_BENCH_OFFERS sets the number of measured offers (default 2000).
// TNDL_BENCH_FETCH_MINUTES=M runs, in place of the figures, an office's pace for M minutes:
// one copy every TNDL_BENCH_FETCH_EVERY seconds (default 3) of TNDL_BENCH_FETCH_FILES (tiny,
// picture or mix; default picture), the heap in use and the resident memory printed every
// minute, then their growth in MiB an hour over the whole run and over its last 20 minutes.

#include <benchmark/benchmark.h>
#include <malloc.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <string>

#include "bench/fetch_workload.hpp"
#include "bench/figures.hpp"

namespace {

using namespace tndl;
using Clock = std::chrono::steady_clock;

constexpr std::uint64_t kWarmUp = 100;

double env_number(const char* name, double fallback) {
  const char* v = std::getenv(name);
  if (v == nullptr || *v == '\0') return fallback;
  const double d = std::strtod(v, nullptr);
  return d > 0 ? d : fallback;
}

// What the heap holds now: the chunks in use in every arena and the blocks mapped on their own.
double heap_in_use_kib() {
  const struct mallinfo2 m = mallinfo2();
  return static_cast<double>(m.uordblks + m.hblkhd) / 1024.0;
}

double resident_kib() {
  std::ifstream in("/proc/self/statm");
  std::uint64_t size = 0, resident = 0;
  if (!(in >> size >> resident)) return 0;
  return static_cast<double>(resident * static_cast<std::uint64_t>(sysconf(_SC_PAGESIZE))) / 1024.0;
}

void fetched_offers(benchmark::State& state, bench::CopiedFiles what) {
  const auto offers = static_cast<std::uint64_t>(env_number("TNDL_BENCH_OFFERS", 2000));
  for (auto _ : state) {
    bench::FetchOffice office(what);
    if (!office.linked(std::chrono::seconds(30))) {
      state.SkipWithError(office.error().c_str());
      return;
    }
    for (std::uint64_t i = 0; i < kWarmUp; ++i) {
      if (!office.offer()) {
        state.SkipWithError(office.error().c_str());
        return;
      }
    }
    office.trim_cache();
    malloc_trim(0);
    const double heap_before = heap_in_use_kib();
    const double resident_before = resident_kib();
    const auto t0 = Clock::now();
    for (std::uint64_t i = 0; i < offers; ++i) {
      if (!office.offer()) {
        state.SkipWithError(office.error().c_str());
        return;
      }
    }
    const double seconds = std::chrono::duration<double>(Clock::now() - t0).count();
    office.trim_cache();
    malloc_trim(0);
    const double heap_after = heap_in_use_kib();
    const double resident_after = resident_kib();
    state.SetIterationTime(seconds);
    const auto n = static_cast<double>(offers);
    state.counters["bytes_per_offer"] = (heap_after - heap_before) * 1024 / n;
    state.counters["resident_bytes_per_offer"] = (resident_after - resident_before) * 1024 / n;
    state.counters["heap_MiB"] = heap_after / 1024;
    state.counters["ms_per_offer"] = seconds * 1000 / n;
    state.counters["offers"] = n;
  }
}

void BM_FetchedOffer_Tiny(benchmark::State& s) { fetched_offers(s, bench::CopiedFiles::Tiny); }
void BM_FetchedOffer_Picture(benchmark::State& s) { fetched_offers(s, bench::CopiedFiles::Picture); }
void BM_FetchedOffer_OfficeMix(benchmark::State& s) { fetched_offers(s, bench::CopiedFiles::OfficeMix); }

// An office's pace for a number of minutes, printed as it goes (TNDL_BENCH_FETCH_MINUTES).
void BM_FetchedOffersAtOfficePace(benchmark::State& state) {
  const double minutes = env_number("TNDL_BENCH_FETCH_MINUTES", 30);
  const double every = env_number("TNDL_BENCH_FETCH_EVERY", 3);
  const char* files = std::getenv("TNDL_BENCH_FETCH_FILES");
  const std::string kind = files != nullptr ? files : "picture";
  const auto what = kind == "tiny" ? bench::CopiedFiles::Tiny
                    : kind == "mix" ? bench::CopiedFiles::OfficeMix
                                    : bench::CopiedFiles::Picture;
  for (auto _ : state) {
    const auto t0 = Clock::now();
    const int rc = bench::office_pace(what, minutes, every,
                                      {{"heap in use", heap_in_use_kib}, {"resident", resident_kib}});
    state.SetIterationTime(std::chrono::duration<double>(Clock::now() - t0).count());
    if (rc != 0) state.SkipWithError("the run stopped");
  }
}

// The figures, or the run at an office's pace in their place.
const bool registered = [] {
  if (std::getenv("TNDL_BENCH_FETCH_MINUTES") != nullptr) {
    benchmark::RegisterBenchmark("BM_FetchedOffersAtOfficePace", BM_FetchedOffersAtOfficePace)
        ->Iterations(1)
        ->UseManualTime()
        ->Unit(benchmark::kSecond);
    return true;
  }
  struct Run {
    const char* name;
    void (*fn)(benchmark::State&);
  };
  for (const Run& run : {Run{"BM_FetchedOffer/tiny", BM_FetchedOffer_Tiny},
                         Run{"BM_FetchedOffer/picture", BM_FetchedOffer_Picture},
                         Run{"BM_FetchedOffer/office_mix", BM_FetchedOffer_OfficeMix}}) {
    benchmark::RegisterBenchmark(run.name, run.fn)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);
  }
  return true;
}();

}  // namespace

TNDL_BENCH_MAIN({"memory kept per fetched file offer, one 100-byte file", "BM_FetchedOffer/tiny/iterations:1/manual_time",
                 "", tndl::bench::Measure::Counter, tndl::bench::Goal::AtMost, 1024, "bytes_per_offer"},
                {"memory kept per fetched file offer, one 300 KB file",
                 "BM_FetchedOffer/picture/iterations:1/manual_time", "", tndl::bench::Measure::Counter,
                 tndl::bench::Goal::AtMost, 1024, "bytes_per_offer"},
                {"memory kept per fetched file offer, an office mix",
                 "BM_FetchedOffer/office_mix/iterations:1/manual_time", "", tndl::bench::Measure::Counter,
                 tndl::bench::Goal::AtMost, 1024, "bytes_per_offer"})

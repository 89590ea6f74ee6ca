// The memory the app keeps per fetched file offer, with the program's own threads and the
// Windows file layer: an office of two whole engines over loopback in this process
// (bench/fetch_workload.hpp), files copied on the client again and again, each copy a new
// offer that the main PC fetches with its fetch thread into its clipboard cache folder and
// puts on its clipboard; the client serves each fetch with its dispatcher. After a warm-up of
// 100 offers, which brings every list the engines keep of offers and transfers to its cap,
// the private bytes are read before and after the measured offers. Google Benchmark is not
// built for Windows, so this is a plain program:
//
//   win-fetch-memory.exe [--offers N]     the figures: memory kept per fetched offer of one
//                                         100-byte file, one 300 KB file and an office mix
//                                         (1000 offers each unless said)
//   win-fetch-memory.exe --minutes M [--offer-every S] [--files tiny|picture|mix]
//                                         an office's pace (one 300 KB file every 3 s unless
//                                         said), its memory printed every minute, with MiB
//                                         an hour over the whole run and its last 20 minutes
//
// Goal: at most 1 KB kept per fetched offer.

#include <windows.h>
#include <psapi.h>

#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>

#include "bench/fetch_workload.hpp"

namespace {

using namespace tndl;

constexpr double kGoalKiB = 1.0;
constexpr std::uint64_t kWarmUp = 100;

PROCESS_MEMORY_COUNTERS_EX counters() {
  PROCESS_MEMORY_COUNTERS_EX c{};
  c.cb = sizeof c;
  if (!GetProcessMemoryInfo(GetCurrentProcess(), reinterpret_cast<PROCESS_MEMORY_COUNTERS*>(&c), sizeof c)) return {};
  return c;
}

// The private bytes (Wine counts them as the page file's only), the figure compared: what the
// process keeps shows there without the pages the system lends and takes back.
double private_kib() {
  const auto c = counters();
  const SIZE_T bytes = c.PrivateUsage != 0 ? c.PrivateUsage : c.PagefileUsage;
  return static_cast<double>(bytes) / 1024.0;
}

double working_set_kib() { return static_cast<double>(counters().WorkingSetSize) / 1024.0; }

// One figure: the private bytes kept per offer of `what` over `offers` offers after the warm-up.
bool figure(bench::CopiedFiles what, std::uint64_t offers) {
  bench::FetchOffice office(what);
  const auto failed = [&] {
    std::printf("figure  memory kept per fetched file offer, %s (under Wine): not measured (%s)\n",
                bench::copied_files_name(what), office.error().c_str());
    std::fflush(stdout);
    return false;
  };
  if (!office.linked(std::chrono::seconds(60))) return failed();
  for (std::uint64_t i = 0; i < kWarmUp; ++i) {
    if (!office.offer()) return failed();
  }
  office.trim_cache();
  const double before = private_kib();
  const double working_before = working_set_kib();
  const auto t0 = std::chrono::steady_clock::now();
  for (std::uint64_t i = 0; i < offers; ++i) {
    if (!office.offer()) return failed();
  }
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  office.trim_cache();
  const double after = private_kib();
  const double working_after = working_set_kib();
  const double n = static_cast<double>(offers);
  const double kept = (after - before) / n;
  std::printf("%s: private bytes %.1f MiB after the warm-up, %.1f MiB after %llu offers more (%.0f ms an offer); "
              "working set %.1f MiB, %.1f MiB\n",
              bench::copied_files_name(what), before / 1024, after / 1024, static_cast<unsigned long long>(offers),
              seconds * 1000 / n, working_before / 1024, working_after / 1024);
  std::printf("figure  memory kept per fetched file offer, %s (under Wine): %.2f KB over %llu (goal at most %.0f KB): %s\n",
              bench::copied_files_name(what), kept, static_cast<unsigned long long>(offers), kGoalKiB,
              kept <= kGoalKiB ? "met" : "SHORT");
  std::fflush(stdout);
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  std::optional<double> minutes;
  double every = 3;
  std::string files = "picture";
  std::uint64_t offers = 1000;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string name = argv[i];
    const std::string value = argv[i + 1];
    if (name == "--minutes") minutes = std::atof(value.c_str());
    else if (name == "--offer-every") every = std::atof(value.c_str());
    else if (name == "--files") files = value;
    else if (name == "--offers") offers = static_cast<std::uint64_t>(std::atof(value.c_str()));
  }
  if (minutes) {
    const auto what = files == "tiny" ? bench::CopiedFiles::Tiny
                      : files == "mix" ? bench::CopiedFiles::OfficeMix
                                       : bench::CopiedFiles::Picture;
    return bench::office_pace(what, *minutes, every,
                              {{"private bytes", private_kib}, {"working set", working_set_kib}});
  }
  bool all = true;
  for (auto what : {bench::CopiedFiles::Tiny, bench::CopiedFiles::Picture, bench::CopiedFiles::OfficeMix}) {
    all = figure(what, offers) && all;
  }
  return all ? 0 : 1;
}

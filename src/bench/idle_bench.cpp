// An idle office: three engines linked over loopback (a main PC and two clients, each with its
// real listener, discovery and links on ports of its own), nothing moving, for 10 s after the
// links settled. What the office costs then: the process's CPU time per engine (a third of the
// whole), as a share of one core, and the allocations made per second (counted by the global
// operator new of this program). The CPU time of each kind of thread, by its name, is printed
// beside them to show where it goes.
//
// Goals: at most 0.3% of one core per engine, and no allocation in the steady state.

#include <benchmark/benchmark.h>
#include <dirent.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <new>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "bench/bench_engine.hpp"
#include "bench/figures.hpp"
#include "bench/quiet_platform.hpp"
#include "tndl/core/engine/engine.hpp"
#include "tndl/proto/base/hex.hpp"
#include "tndl/proto/os/random.hpp"

namespace {
std::atomic<std::uint64_t> g_allocations{0};

void* counted_alloc(std::size_t n) {
  g_allocations.fetch_add(1, std::memory_order_relaxed);
  if (void* p = std::malloc(n == 0 ? 1 : n)) return p;
  throw std::bad_alloc();
}
void* counted_aligned_alloc(std::size_t n, std::align_val_t a) {
  g_allocations.fetch_add(1, std::memory_order_relaxed);
  const std::size_t al = static_cast<std::size_t>(a);
  if (void* p = std::aligned_alloc(al, (n + al - 1) / al * al + (n == 0 ? al : 0))) return p;
  throw std::bad_alloc();
}
}  // namespace

void* operator new(std::size_t n) { return counted_alloc(n); }
void* operator new[](std::size_t n) { return counted_alloc(n); }
void* operator new(std::size_t n, const std::nothrow_t&) noexcept {
  g_allocations.fetch_add(1, std::memory_order_relaxed);
  return std::malloc(n == 0 ? 1 : n);
}
void* operator new[](std::size_t n, const std::nothrow_t&) noexcept {
  g_allocations.fetch_add(1, std::memory_order_relaxed);
  return std::malloc(n == 0 ? 1 : n);
}
void* operator new(std::size_t n, std::align_val_t a) { return counted_aligned_alloc(n, a); }
void* operator new[](std::size_t n, std::align_val_t a) { return counted_aligned_alloc(n, a); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }
void operator delete(void* p, std::align_val_t) noexcept { std::free(p); }
void operator delete[](void* p, std::align_val_t) noexcept { std::free(p); }
void operator delete(void* p, std::size_t, std::align_val_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t, std::align_val_t) noexcept { std::free(p); }

namespace {

using namespace tndl;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr const char* kKey = "ABCD-EFGH-JKMN-PQRS";
constexpr auto kSettle = 3s;
constexpr auto kSteady = 10s;

// Three consecutive pairs of free loopback ports (UDP discovery, TCP link), as the test
// instances use them but away from theirs, so that the bench runs beside the tests.
std::vector<std::uint16_t> free_port_pairs() {
  for (int attempt = 0; attempt < 200; ++attempt) {
    const auto base = static_cast<std::uint16_t>(20000 + (random_u64() % 2000) * 10);
    std::vector<Socket> held;
    bool ok = true;
    for (std::uint16_t i = 0; i < 3 && ok; ++i) {
      const auto port = static_cast<std::uint16_t>(base + 10 * i);
      auto u = Socket::udp_bind(SocketAddr(IpAddr::loopback_v4(), port));
      auto t = Socket::tcp_listen(SocketAddr(IpAddr::loopback_v4(), static_cast<std::uint16_t>(port + 1)));
      ok = u && t;
    }
    if (ok) return {base, static_cast<std::uint16_t>(base + 10), static_cast<std::uint16_t>(base + 20)};
  }
  return {};
}

// What a PC of the office starts with: loopback ports of its own, and the other PCs' ports to
// send its beacons to.
EngineStart office_start(std::uint16_t port, const std::vector<std::uint16_t>& office_ports) {
  EngineStart start;
  start.discovery_ports = office_ports;
  start.bind_address = IpAddr::loopback_v4();
  start.discovery_port = port;
  start.link_port = static_cast<std::uint16_t>(port + 1);
  start.local_test = true;
  return start;
}

struct Pc : bench::BenchEngine {
  Pc(const std::string& name, Role role, std::uint16_t port, const std::vector<std::uint16_t>& office_ports)
      : BenchEngine(name, role, kKey, office_start(port, office_ports),
                    std::make_unique<bench::QuietPlatform>()) {}
  std::uint64_t publishes() const {
    std::lock_guard lock(handle.status->mu);
    return handle.status->publishes;
  }
  bool shows_connected(NodeId other) const {
    const auto st = handle.status->copy();
    for (const auto& v : st.pcs) {
      if (v.node == other) return v.status == PcStatus::Connected;
    }
    return false;
  }
};

// The CPU time (user + system) of each of this process's threads, summed by thread name.
std::map<std::string, double> cpu_by_thread_name() {
  std::map<std::string, double> out;
  const double tick = static_cast<double>(sysconf(_SC_CLK_TCK));
  DIR* d = opendir("/proc/self/task");
  if (!d) return out;
  while (dirent* e = readdir(d)) {
    if (e->d_name[0] == '.') continue;
    std::ifstream in(std::string("/proc/self/task/") + e->d_name + "/stat");
    std::string line;
    if (!std::getline(in, line)) continue;
    const auto open = line.find('(');
    const auto close = line.rfind(')');
    if (open == std::string::npos || close == std::string::npos) continue;
    const std::string name = line.substr(open + 1, close - open - 1);
    std::istringstream rest(line.substr(close + 2));
    std::string field;
    double utime = 0, stime = 0;
    // Fields 3 to 15: state ... utime (14) stime (15).
    for (int i = 3; i <= 15 && rest >> field; ++i) {
      if (i == 14) utime = std::strtod(field.c_str(), nullptr);
      if (i == 15) stime = std::strtod(field.c_str(), nullptr);
    }
    out[name] += (utime + stime) / tick;
  }
  closedir(d);
  return out;
}

double process_cpu_seconds() {
  timespec ts{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

void BM_IdleOffice(benchmark::State& state) {
  const auto ports = free_port_pairs();
  if (ports.empty()) {
    state.SkipWithError("no free loopback ports");
    return;
  }
  for (auto _ : state) {
    auto main = std::make_unique<Pc>("PC-1", Role::Main, ports[0], ports);
    auto two = std::make_unique<Pc>("PC-2", Role::Client, ports[1], ports);
    auto three = std::make_unique<Pc>("PC-3", Role::Client, ports[2], ports);
    const auto deadline = Clock::now() + 30s;
    while (!(main->shows_connected(two->node) && main->shows_connected(three->node))) {
      if (Clock::now() > deadline) {
        state.SkipWithError("the three PCs did not link");
        return;
      }
      std::this_thread::sleep_for(50ms);
    }
    std::this_thread::sleep_for(kSettle);

    const auto threads_before = cpu_by_thread_name();
    const double cpu_before = process_cpu_seconds();
    const std::uint64_t publishes_before = main->publishes() + two->publishes() + three->publishes();
    const std::uint64_t allocs_before = g_allocations.load();
    const auto t0 = Clock::now();
    std::this_thread::sleep_for(kSteady);
    const double wall = std::chrono::duration<double>(Clock::now() - t0).count();
    const std::uint64_t allocs = g_allocations.load() - allocs_before;
    const double cpu = process_cpu_seconds() - cpu_before;
    const std::uint64_t publishes = main->publishes() + two->publishes() + three->publishes() - publishes_before;
    const auto threads_after = cpu_by_thread_name();
    const bool still_linked = main->shows_connected(two->node) && main->shows_connected(three->node);

    state.SetIterationTime(wall);
    state.counters["core_pct_per_engine"] = cpu / wall / 3 * 100;
    state.counters["allocs_per_s"] = static_cast<double>(allocs) / wall;
    // How often the engines rewrote their status for the window: only for a change.
    state.counters["publishes_per_s"] = static_cast<double>(publishes) / wall;
    for (const auto& [name, after] : threads_after) {
      auto it = threads_before.find(name);
      const double spent = after - (it == threads_before.end() ? 0.0 : it->second);
      if (spent > 0) state.counters["pct " + name] = spent / wall * 100;
    }
    if (!still_linked) state.SkipWithError("a link dropped while idle");
  }
}
BENCHMARK(BM_IdleOffice)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);

}  // namespace

TNDL_BENCH_MAIN({"an idle office, CPU per engine (% of one core)", "BM_IdleOffice/iterations:1/manual_time", "",
                 tndl::bench::Measure::Counter, tndl::bench::Goal::AtMost, 0.3, "core_pct_per_engine"},
                {"an idle office, allocations per second", "BM_IdleOffice/iterations:1/manual_time", "",
                 tndl::bench::Measure::Counter, tndl::bench::Goal::AtMost, 0.0, "allocs_per_s"})

#pragma once
// A PC busy with other work: one thread per core, at normal priority, computing without pause
// for as long as the object lives. Users' PCs are seldom idle; a benchmark run beside this
// shows what the program keeps of its speed when every core has other work to do.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <thread>
#include <vector>

namespace tndl::bench {

class BusyCores {
 public:
  BusyCores() {
    const unsigned n = std::max(1u, std::thread::hardware_concurrency());
    for (unsigned i = 0; i < n; ++i) {
      threads_.emplace_back([this, i] {
        // Work that stays in registers and cannot be optimised away: no memory traffic, so
        // what it takes from the measured threads is the processor, nothing else.
        std::uint64_t x = 0x9E3779B97F4A7C15ull + i;
        while (!stop_.load(std::memory_order_relaxed)) {
          for (int k = 0; k < 4096; ++k) x = x * 6364136223846793005ull + 1442695040888963407ull;
          benchmark::DoNotOptimize(x);
        }
      });
    }
  }
  BusyCores(const BusyCores&) = delete;
  BusyCores& operator=(const BusyCores&) = delete;
  ~BusyCores() {
    stop_.store(true);
    for (auto& t : threads_) t.join();
  }

 private:
  std::atomic<bool> stop_{false};
  std::vector<std::thread> threads_;
};

}  // namespace tndl::bench

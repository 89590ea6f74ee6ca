#pragma once
// The figures a benchmark program stands for: each a measured benchmark beside the benchmark
// that bounds it, as a ratio, with its goal. A program lists its figures in place of
// BENCHMARK_MAIN():
//
//   TNDL_BENCH_MAIN({"channel throughput, 1 MiB messages", "BM_ChannelThroughput/1048576",
//                    "BM_RawAeadSeal/1048576", tndl::bench::Measure::Rate, tndl::bench::Goal::AtLeast, 0.80});
//
// After the runs (printed as usual) it prints the machine's load and one line per figure:
//   figure  channel throughput, 1 MiB messages: 1046 MB/s beside 1312 MB/s = 0.80 (goal at least 0.80): met
// A figure bounded by two things at once (a transfer by the channel and by the disk it writes
// to) names a second bound with or_smaller(): it is then measured against the smaller of the
// two, and its ratio to the first is printed beside it:
//   figure  one file: 1000 MB/s beside 1100 MB/s, the smaller of the channel's 1500 MB/s and
//   the disk's 1100 MB/s, = 0.91 (goal at least 0.90): met; beside the channel's alone 0.67
// A figure whose runs were filtered out or skipped says so. Where a run is repeated, the
// median of its repetitions counts.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <map>
#include <string>
#include <utility>
#include <vector>

namespace tndl::bench {

// What of a run is compared.
enum class Measure {
  Rate,  // bytes per second (SetBytesProcessed)
  Time,  // real (or manual) time per iteration
  // A user counter named by `counter` (its value as the run reports it).
  Counter,
};
enum class Goal { AtLeast, AtMost };

struct Figure {
  Figure(std::string title_, std::string measured_, std::string bound_, Measure measure_, Goal goal_kind_,
         double goal_, std::string counter_ = {})
      : title(std::move(title_)),
        measured(std::move(measured_)),
        bound(std::move(bound_)),
        measure(measure_),
        goal_kind(goal_kind_),
        goal(goal_),
        counter(std::move(counter_)) {}
  std::string title;
  std::string measured;  // the run's name, as the console prints it
  std::string bound;     // the bounding run's name; empty: the measured value is compared with `goal` itself
  Measure measure = Measure::Time;
  Goal goal_kind = Goal::AtMost;
  double goal = 1.0;
  std::string counter;  // for Measure::Counter

  // A second bound: the counter `counter_` of the run `run_`, in the measured value's unit (a
  // rate in bytes per second for Measure::Rate). The figure is then the measured value against
  // the smaller of `bound` and it; `bound_name_` and `second_name_` name the two in its line.
  Figure or_smaller(std::string bound_name_, std::string second_name_, std::string run_, std::string counter_) && {
    bound_name = std::move(bound_name_);
    second_name = std::move(second_name_);
    second_run = std::move(run_);
    second_counter = std::move(counter_);
    return std::move(*this);
  }
  std::string bound_name;
  std::string second_name;
  std::string second_run;  // empty: `bound` alone bounds the figure
  std::string second_counter;
};

namespace detail {

inline double value_of(const benchmark::BenchmarkReporter::Run& run, Measure measure, const std::string& counter) {
  switch (measure) {
    case Measure::Rate: {
      auto it = run.counters.find("bytes_per_second");
      return it == run.counters.end() ? 0.0 : static_cast<double>(it->second);
    }
    case Measure::Time:
      return run.iterations == 0 ? 0.0 : run.real_accumulated_time / static_cast<double>(run.iterations);
    case Measure::Counter: {
      auto it = run.counters.find(counter);
      return it == run.counters.end() ? 0.0 : static_cast<double>(it->second);
    }
  }
  return 0.0;
}

inline double value_of(const benchmark::BenchmarkReporter::Run& run, const Figure& f) {
  return value_of(run, f.measure, f.counter);
}

inline std::string shown(double v, const Figure& f) {
  char buf[64];
  switch (f.measure) {
    case Measure::Rate:
      std::snprintf(buf, sizeof buf, "%.0f MB/s", v / 1e6);
      break;
    case Measure::Time:
      if (v < 1e-3) {
        std::snprintf(buf, sizeof buf, "%.1f us", v * 1e6);
      } else {
        std::snprintf(buf, sizeof buf, "%.2f ms", v * 1e3);
      }
      break;
    case Measure::Counter:
      std::snprintf(buf, sizeof buf, "%.4g %s", v, f.counter.c_str());
      break;
  }
  return buf;
}

// Keeps every plain run (not the aggregates of repetitions) by name while the console prints.
class Collector : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& r : runs) {
      if (r.run_type == Run::RT_Iteration && !r.error_occurred) runs_[r.benchmark_name()].push_back(r);
    }
    ConsoleReporter::ReportRuns(runs);
  }
  // The median of a run's repetitions, by the figure's measure; none when it did not run.
  bool median(const std::string& name, const Figure& f, double& out) const {
    auto it = runs_.find(name);
    if (it == runs_.end() || it->second.empty()) return false;
    std::vector<double> v;
    for (const Run& r : it->second) v.push_back(value_of(r, f));
    std::sort(v.begin(), v.end());
    out = v[v.size() / 2];
    return true;
  }
  // The median of a counter over a run's repetitions; none when the run did not report it.
  bool counter_median(const std::string& name, const std::string& counter, double& out) const {
    auto it = runs_.find(name);
    if (it == runs_.end() || it->second.empty()) return false;
    std::vector<double> v;
    for (const Run& r : it->second) {
      if (!r.counters.contains(counter)) return false;
      v.push_back(value_of(r, Measure::Counter, counter));
    }
    std::sort(v.begin(), v.end());
    out = v[v.size() / 2];
    return true;
  }

 private:
  std::map<std::string, std::vector<Run>> runs_;
};

inline std::string load_text() {
  std::ifstream in("/proc/loadavg");
  std::string one, five, fifteen;
  if (!(in >> one >> five >> fifteen)) return "unknown";
  return one + " " + five + " " + fifteen;
}

inline void print_figures(const Collector& c, const std::vector<Figure>& figures) {
  std::printf("\nmachine load (1, 5, 15 min): %s\n", load_text().c_str());
  for (const Figure& f : figures) {
    double m = 0;
    double b = 1;
    if (!c.median(f.measured, f, m) || (!f.bound.empty() && !c.median(f.bound, f, b))) {
      std::printf("figure  %s: not measured in this run\n", f.title.c_str());
      continue;
    }
    double second = 0;
    if (!f.second_run.empty() && !c.counter_median(f.second_run, f.second_counter, second)) {
      std::printf("figure  %s: not measured in this run (%s bound)\n", f.title.c_str(), f.second_name.c_str());
      continue;
    }
    const double first = b;
    if (!f.second_run.empty()) b = std::min(b, second);
    const double ratio = f.bound.empty() ? m : (b == 0 ? 0 : m / b);
    const bool met = f.goal_kind == Goal::AtLeast ? ratio >= f.goal : ratio <= f.goal;
    const char* goal_words = f.goal_kind == Goal::AtLeast ? "at least" : "at most";
    if (!f.second_run.empty()) {
      std::printf("figure  %s: %s beside %s, the smaller of %s %s and %s %s, = %.2f (goal %s %.2f): %s; "
                  "beside %s alone %.2f\n",
                  f.title.c_str(), shown(m, f).c_str(), shown(b, f).c_str(), f.bound_name.c_str(),
                  shown(first, f).c_str(), f.second_name.c_str(), shown(second, f).c_str(), ratio, goal_words,
                  f.goal, met ? "met" : "SHORT", f.bound_name.c_str(), first == 0 ? 0.0 : m / first);
    } else if (f.bound.empty()) {
      std::printf("figure  %s: %s (goal %s %.4g): %s\n", f.title.c_str(), shown(m, f).c_str(), goal_words, f.goal,
                  met ? "met" : "SHORT");
    } else {
      std::printf("figure  %s: %s beside %s = %.2f (goal %s %.2f): %s\n", f.title.c_str(), shown(m, f).c_str(),
                  shown(b, f).c_str(), ratio, goal_words, f.goal, met ? "met" : "SHORT");
    }
  }
  std::fflush(stdout);
}

inline int run(int argc, char** argv, const std::vector<Figure>& figures) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  Collector collector;
  benchmark::RunSpecifiedBenchmarks(&collector);
  benchmark::Shutdown();
  print_figures(collector, figures);
  return 0;
}

}  // namespace detail
}  // namespace tndl::bench

#define TNDL_BENCH_MAIN(...)                                                    \
  int main(int argc, char** argv) {                                            \
    return ::tndl::bench::detail::run(argc, argv, {__VA_ARGS__});              \
  }

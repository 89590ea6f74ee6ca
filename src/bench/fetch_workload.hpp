#pragma once
// An office of two for the benchmarks of the memory a fetched file offer keeps: a main PC and
// a client, each a whole engine with its real listener, discovery and links on loopback ports
// of its own, on a quiet platform. Files are copied on the client again and again, each copy
// a new offer; the main PC, which has the cursor, fetches every one at once with its own fetch
// thread over a data link into its clipboard cache folder and puts it on its clipboard, as
// copies follow the cursor in an office. The client serves each fetch with its dispatcher.
// What is measured, and how, is the benchmark's: this only drives the office.

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "bench/bench_engine.hpp"
#include "bench/quiet_platform.hpp"
#include "tndl/core/engine/engine.hpp"
#include "tndl/core/settings/logbuf.hpp"
#include "tndl/proto/files/file.hpp"
#include "tndl/proto/os/random.hpp"
#include "tndl/proto/os/socket.hpp"
#include "tndl/proto/os/thread.hpp"

namespace tndl::bench {

// What is copied each time: one small text file, one 300 KB picture, or an office's mix (a
// 300 KB document beside a folder of a dozen pictures and notes of 1 to 120 KB).
enum class CopiedFiles { Tiny, Picture, OfficeMix };

inline const char* copied_files_name(CopiedFiles what) {
  switch (what) {
    case CopiedFiles::Tiny:
      return "one 100-byte file";
    case CopiedFiles::Picture:
      return "one 300 KB file";
    case CopiedFiles::OfficeMix:
      return "an office mix of 14 files, 1.1 MB";
  }
  return "";
}

class FetchOffice {
 public:
  static constexpr const char* kKey = "ABCD-EFGH-JKMN-PQRS";

  explicit FetchOffice(CopiedFiles what)
      : sources_(std::filesystem::temp_directory_path() / fmt::format("tndl-bench-copied-{:016x}", random_u64())),
        fetched_(std::make_shared<Fetched>()) {
    log_as_the_program_does();
    make_sources(what);
    const auto ports = free_port_pairs();
    if (ports.empty()) {
      error_ = "no free loopback ports";
      return;
    }
    main_.emplace("PC-1", Role::Main, kKey, start_on(ports[0], ports), std::make_unique<MainPlatform>(fetched_));
    client_.emplace("PC-2", Role::Client, kKey, start_on(ports[1], ports), std::make_unique<QuietPlatform>());
  }
  ~FetchOffice() {
    client_.reset();
    main_.reset();
    std::error_code ec;
    std::filesystem::remove_all(sources_, ec);
  }
  FetchOffice(const FetchOffice&) = delete;
  FetchOffice& operator=(const FetchOffice&) = delete;

  // Why the office cannot work; empty when it can.
  const std::string& error() const { return error_; }

  // Waits until the main PC controls the client; false when it did not within `timeout`.
  bool linked(std::chrono::seconds timeout) {
    if (!error_.empty()) return false;
    const auto until = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < until) {
      const EngineStatus m = main_->handle.status->copy();
      const EngineStatus c = client_->handle.status->copy();
      const bool shown = std::any_of(m.pcs.begin(), m.pcs.end(), [&](const PcView& v) {
        return v.node == client_->node && v.status == PcStatus::Connected;
      });
      if (shown && c.main_pc == std::optional<std::string>("PC-1")) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    error_ = "the two PCs did not link";
    return false;
  }

  // Files copied once more on the client, as a new offer, and fetched by the main PC: true
  // once they are on the main PC's clipboard and the fetch thread has ended.
  bool offer() {
    const std::uint64_t before = fetched_->count();
    const std::size_t threads = detached_threads_running();
    client_->handle.events.send(
        EngineEvent::Platform{PlatformEvent::ClipboardChanged{ClipboardData::Files{copied_}}});
    if (!fetched_->wait_beyond(before, std::chrono::seconds(60))) {
      error_ = "a copy did not arrive within 60 s";
      return false;
    }
    ++offers_;
    // The fetch thread ends just after it handed the files over, and the client's thread
    // that served it just after its last answer: what they held is counted once they are gone.
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (detached_threads_running() > threads && std::chrono::steady_clock::now() < until) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    if (offers_ % 50 == 0) trim_cache();
    return true;
  }

  std::uint64_t offers() const { return offers_; }

  // The folders of fetched copies stay in the clipboard cache folder (the cache is cleaned
  // when the program starts); the benchmark keeps only the newest 40 of them, so that a long
  // run does not fill the disk.
  void trim_cache() {
    std::vector<std::pair<std::filesystem::file_time_type, std::filesystem::path>> entries;
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator(main_->dir / "clip", ec)) {
      entries.emplace_back(e.last_write_time(ec), e.path());
    }
    if (entries.size() <= 40) return;
    std::sort(entries.begin(), entries.end());
    for (std::size_t i = 0; i + 40 < entries.size(); ++i) std::filesystem::remove_all(entries[i].second, ec);
  }

 private:
  // How many file lists the main PC put on its clipboard, with a wait for the next.
  struct Fetched {
    std::mutex mu;
    std::condition_variable cv;
    std::uint64_t n = 0;
    void add() {
      {
        std::lock_guard lock(mu);
        ++n;
      }
      cv.notify_all();
    }
    std::uint64_t count() {
      std::lock_guard lock(mu);
      return n;
    }
    bool wait_beyond(std::uint64_t before, std::chrono::seconds timeout) {
      std::unique_lock lock(mu);
      return cv.wait_for(lock, timeout, [&] { return n > before; });
    }
  };

  class MainPlatform : public QuietPlatform {
   public:
    explicit MainPlatform(std::shared_ptr<Fetched> fetched) : fetched_(std::move(fetched)) {}
    void set_clipboard(ClipboardData data) const override {
      if (std::holds_alternative<ClipboardData::Files>(data)) fetched_->add();
    }

   private:
    std::shared_ptr<Fetched> fetched_;
  };

  // The program's log sink, with its file and its ring of recent lines, as the app has it:
  // every fetch logs. TNDL_BENCH_LOG=1 copies the lines to the standard error.
  static void log_as_the_program_does() {
    static const bool installed = [] {
      const char* console = std::getenv("TNDL_BENCH_LOG");
      init_logging(std::filesystem::temp_directory_path() / "tndl-bench-fetch" / "tndl.log",
                   console != nullptr && *console == '1', false, {});
      return true;
    }();
    (void)installed;
  }

  // Two consecutive pairs of free loopback ports (UDP discovery, TCP link), away from the
  // test instances' ports, so that the benchmark runs beside the tests.
  static std::vector<std::uint16_t> free_port_pairs() {
    for (int attempt = 0; attempt < 200; ++attempt) {
      const auto base = static_cast<std::uint16_t>(22000 + (random_u64() % 2000) * 10);
      bool ok = true;
      for (std::uint16_t i = 0; i < 2 && ok; ++i) {
        const auto port = static_cast<std::uint16_t>(base + 10 * i);
        auto u = Socket::udp_bind(SocketAddr(IpAddr::loopback_v4(), port));
        auto t = Socket::tcp_listen(SocketAddr(IpAddr::loopback_v4(), static_cast<std::uint16_t>(port + 1)));
        ok = u && t;
      }
      if (ok) return {base, static_cast<std::uint16_t>(base + 10)};
    }
    return {};
  }

  static EngineStart start_on(std::uint16_t port, const std::vector<std::uint16_t>& office_ports) {
    EngineStart start;
    start.discovery_ports = office_ports;
    start.bind_address = IpAddr::loopback_v4();
    start.discovery_port = port;
    start.link_port = static_cast<std::uint16_t>(port + 1);
    start.local_test = true;
    return start;
  }

  void put(const std::filesystem::path& path, std::size_t bytes) {
    std::error_code ec;
    std::filesystem::create_directories(path.parent_path(), ec);
    Bytes content(bytes);
    os_random_or_die(content);
    auto f = File::create_new(path);
    if (!f || !f->write_all(content)) error_ = "cannot write the copied files";
  }

  void make_sources(CopiedFiles what) {
    switch (what) {
      case CopiedFiles::Tiny:
        put(sources_ / "note.txt", 100);
        copied_ = {sources_ / "note.txt"};
        break;
      case CopiedFiles::Picture:
        put(sources_ / "photo.jpg", 300 * 1000);
        copied_ = {sources_ / "photo.jpg"};
        break;
      case CopiedFiles::OfficeMix:
        put(sources_ / "quarterly report.docx", 300 * 1000);
        for (int i = 0; i < 10; ++i) {
          put(sources_ / "site visit" / fmt::format("picture {:02}.jpg", i), static_cast<std::size_t>(10 + i * 12) * 1000);
        }
        for (int i = 0; i < 3; ++i) put(sources_ / "site visit" / fmt::format("notes {}.txt", i), 1000 + 400 * i);
        copied_ = {sources_ / "quarterly report.docx", sources_ / "site visit"};
        break;
    }
  }

  std::filesystem::path sources_;
  std::vector<std::filesystem::path> copied_;
  std::shared_ptr<Fetched> fetched_;
  std::optional<BenchEngine> main_;
  std::optional<BenchEngine> client_;
  std::uint64_t offers_ = 0;
  std::string error_;
};

// One way of reading this process's memory, in KiB.
struct MemoryMeasure {
  std::string name;
  std::function<double()> kib;
};

// An office at its pace: files of `what` copied once every `every_s` seconds for `minutes`
// minutes, each fetched; every measure sampled once a minute and printed, then each one's
// growth in MiB an hour over the whole run and over its last 20 minutes (its second half when
// it lasts 20 minutes or less), from the samples at their ends. 0 when the run went through.
inline int office_pace(CopiedFiles what, double minutes, double every_s, const std::vector<MemoryMeasure>& measures) {
  using Clock = std::chrono::steady_clock;
  FetchOffice office(what);
  if (!office.linked(std::chrono::seconds(30))) {
    std::printf("the office could not start: %s\n", office.error().c_str());
    return 1;
  }
  std::printf("an offer of %s every %.1f s for %.0f minutes\n", copied_files_name(what), every_s, minutes);
  const auto start = Clock::now();
  const auto end = start + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(minutes * 60));
  const auto period = std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(every_s));
  std::vector<std::pair<double, std::vector<double>>> samples;
  const auto sample = [&](double t) {
    std::vector<double> values;
    std::string line = fmt::format("{:6.0f} s  {:5} offers", t, office.offers());
    for (const auto& m : measures) {
      values.push_back(m.kib());
      line += fmt::format("  {} {:.2f} MiB", m.name, values.back() / 1024);
    }
    samples.emplace_back(t, std::move(values));
    std::printf("%s\n", line.c_str());
    std::fflush(stdout);
  };
  auto next_offer = start;
  auto next_sample = start;
  for (auto now = Clock::now(); now < end; now = Clock::now()) {
    if (now >= next_sample) {
      sample(std::chrono::duration<double>(now - start).count());
      next_sample += std::chrono::minutes(1);
    }
    if (now >= next_offer) {
      if (!office.offer()) {
        std::printf("the run stopped: %s\n", office.error().c_str());
        return 1;
      }
      next_offer += period;
    }
    std::this_thread::sleep_until(std::min(next_offer, next_sample));
  }
  sample(std::chrono::duration<double>(Clock::now() - start).count());
  const auto& last = samples.back();
  const double window = last.first > 20.0 * 60 ? 20.0 * 60 : last.first / 2;
  const auto from = std::find_if(samples.begin(), samples.end(),
                                 [&](const auto& s) { return s.first >= last.first - window - 1; });
  for (std::size_t i = 0; i < measures.size(); ++i) {
    const auto per_hour = [&](const std::pair<double, std::vector<double>>& a) {
      return (last.second[i] - a.second[i]) / 1024 / ((last.first - a.first) / 3600);
    };
    std::printf("%s: %+.2f MiB an hour over the whole run, %+.2f MiB an hour over its last %.0f minutes\n",
                measures[i].name.c_str(), per_hour(samples.front()), per_hour(*from), (last.first - from->first) / 60);
  }
  std::fflush(stdout);
  return 0;
}

}  // namespace tndl::bench

// What a keyed push may cost the receiver in memory: the most the heap holds above what it held
// before, while the receiver names the entries a sender announced, and while links whose sender
// stopped inside a chunk wait.
//
// (a) Naming deep names: TNDL_BENCH_NAMES (default 8000) empty files, each 64 folders deep in
//     folders of its own, 63-byte names (4 KB a name, 31 MiB of names for 8000), received from a
//     scripted sender into a folder on a memory file system where there is one. The figure is
//     the heap's peak above where it was, per byte of names. Goal: at most 12.
// (b) Naming 100,000 short names ("folder 042/file 04242.txt", 100 folders): the same peak.
//     Goal: at most 160 MiB, no more than it took before (a).
// (c) Stalled links: 8 links (a phone's most) each announce one file and send one chunk of 31
//     MiB, of which a relay between the two ends lets the first 30 MiB through and then nothing
//     more; the heap's peak above where it was, per link, once every link stalled. Goal: at most
//     3 MiB a link (a block's message, and the buffers of its fragments in flight).
//
// Measured on the development machine (8 cores, every one busy with other builds, the bench on
// two of them), before and after the received folders were kept as a tree of one node per
// folder (each with its own name, and the destinations as the texts of their paths) and each
// message after a transfer's start was held to a block's:
//   (a) before 1609 MiB (51.5 bytes per byte of names), 52 s;  after 321 MiB (10.3), 23 s
//   (b) before 154 MiB, 9.5 s;                                  after 96 MiB, 4.4 s
//   (c) before 81.7 to 88.9 MiB a link;                         after 1.8 to 2.0 MiB a link
// Before, each entry kept the folded path of every folder on its way, so an entry of d levels
// cost the sum of its d prefixes, and a message could take the channel's 32 MiB.
//
// The peak is counted by this program's own operator new and delete, which every allocation of
// the receive goes through.

#include <benchmark/benchmark.h>
#include <malloc.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <limits>
#include <mutex>
#include <new>
#include <span>
#include <thread>
#include <vector>

#include "bench/data_link_pcs.hpp"
#include "bench/figures.hpp"
#include "tndl/core/engine/shared.hpp"
#include "tndl/core/transfer/receive.hpp"
#include "tndl/core/transfer/records.hpp"
#include "tndl/proto/os/random.hpp"
#include "tndl/proto/wire/channel.hpp"

namespace {

// ----- The heap's peak --------------------------------------------------------------------------

std::atomic<std::int64_t> g_in_use{0};
std::atomic<std::int64_t> g_peak{0};

void count_in(void* p) {
  if (p == nullptr) return;
  const auto now = g_in_use.fetch_add(static_cast<std::int64_t>(malloc_usable_size(p))) +
                   static_cast<std::int64_t>(malloc_usable_size(p));
  auto peak = g_peak.load(std::memory_order_relaxed);
  while (now > peak && !g_peak.compare_exchange_weak(peak, now, std::memory_order_relaxed)) {
  }
}
void count_out(void* p) {
  if (p != nullptr) g_in_use.fetch_sub(static_cast<std::int64_t>(malloc_usable_size(p)));
}

// The peak from now on starts where the heap is; gives that.
std::int64_t restart_peak() {
  const auto now = g_in_use.load();
  g_peak.store(now);
  return now;
}

}  // namespace

// The replacements below take their memory from malloc and give it back to free, which the
// compiler, seeing both inlined at a delete, takes for a mismatch.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

void* operator new(std::size_t n) {
  void* p = std::malloc(n == 0 ? 1 : n);
  if (p == nullptr) throw std::bad_alloc();
  count_in(p);
  return p;
}
void* operator new[](std::size_t n) { return operator new(n); }
void* operator new(std::size_t n, std::align_val_t a) {
  const auto align = std::max(static_cast<std::size_t>(a), sizeof(void*));
  void* p = std::aligned_alloc(align, (std::max<std::size_t>(n, 1) + align - 1) / align * align);
  if (p == nullptr) throw std::bad_alloc();
  count_in(p);
  return p;
}
void* operator new[](std::size_t n, std::align_val_t a) { return operator new(n, a); }
void operator delete(void* p) noexcept {
  count_out(p);
  std::free(p);
}
void operator delete[](void* p) noexcept { operator delete(p); }
void operator delete(void* p, std::size_t) noexcept { operator delete(p); }
void operator delete[](void* p, std::size_t) noexcept { operator delete(p); }
void operator delete(void* p, std::align_val_t) noexcept { operator delete(p); }
void operator delete[](void* p, std::align_val_t) noexcept { operator delete(p); }
void operator delete(void* p, std::size_t, std::align_val_t) noexcept { operator delete(p); }
void operator delete[](void* p, std::size_t, std::align_val_t) noexcept { operator delete(p); }

#pragma GCC diagnostic pop

namespace {

using namespace tndl;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

constexpr double kMiB = 1024.0 * 1024.0;

std::uint64_t env_count(const char* name, std::uint64_t fallback) {
  const char* v = std::getenv(name);
  const std::uint64_t n = v != nullptr ? std::strtoull(v, nullptr, 10) : 0;
  return n > 0 ? n : fallback;
}

// A folder of its own on a memory file system where there is one.
fs::path scratch(std::string_view what) {
  std::error_code ec;
  const fs::path memory("/dev/shm");
  const fs::path base = fs::is_directory(memory, ec) ? memory : fs::temp_directory_path();
  const fs::path dir = base / fmt::format("tndl-bench-{}-{:016x}", what, random_u64());
  fs::create_directories(dir);
  return dir;
}

// ----- (a), (b): naming ---------------------------------------------------------------------------

// A sender that sends the end of every file, all empty, and the transfer's end.
class EmptyFilesLink final : public TransferLink {
 public:
  explicit EmptyFilesLink(std::uint32_t files) : files_(files) {}
  Status send(const Msg&) override { return {}; }
  Result<Msg> recv() override {
    if (next_ < files_) return Msg(Msg::FileEnd{next_++});
    return Msg(Msg::TransferEnd{});
  }
  Status set_timeout(std::chrono::milliseconds) override { return {}; }

 private:
  std::uint32_t files_;
  std::uint32_t next_ = 0;
};

// Receives `names` (empty files) into a scratch folder: the time, and the heap's peak above
// where it was before, in the run's counters.
void receive_names(benchmark::State& state, const std::vector<std::string>& names) {
  std::uint64_t name_bytes = 0;
  Msg::TransferStart start{1, TransferKind::Sent, {}, 0};
  for (const auto& name : names) {
    name_bytes += name.size();
    start.entries.push_back(TransferEntry{name, 0, false});
  }
  auto paths = check_transfer_header(start, kNoSizeLimit);
  if (!paths) {
    state.SkipWithError(paths.error().text().c_str());
    return;
  }
  double peak = 0;
  for (auto _ : state) {
    state.PauseTiming();
    const fs::path dir = scratch("names");
    auto [tx, rx] = unbounded_channel<EngineEvent>();
    auto record = new_transfer_status(tx, 1, "Main", 0, "bench");
    EmptyFilesLink link(static_cast<std::uint32_t>(names.size()));
    malloc_trim(0);
    const auto before = restart_peak();
    state.ResumeTiming();
    auto items = receive_files(link, start, *paths, dir, record);
    state.PauseTiming();
    peak = std::max(peak, static_cast<double>(g_peak.load() - before));
    if (!items) state.SkipWithError(items.error().text().c_str());
    items = {};
    (void)remove_tree(*system_file_hooks(), dir);
    state.ResumeTiming();
  }
  state.counters["peak_MiB"] = peak / kMiB;
  state.counters["names_MiB"] = static_cast<double>(name_bytes) / kMiB;
  state.counters["per_name_byte"] = peak / static_cast<double>(name_bytes);
}

void BM_NamingDeepNames(benchmark::State& state) {
  const auto count = env_count("TNDL_BENCH_NAMES", 8000);
  std::vector<std::string> names;
  names.reserve(count);
  for (std::uint64_t i = 0; i < count; ++i) {
    std::string name;
    for (int level = 0; level < 64; ++level) {
      // Each name's folders are its own: "{i}-{level}" and padding, 63 bytes.
      std::string part = fmt::format("{:06}-{:02}-", i, level);
      part.resize(63, 'f');
      if (level > 0) name += '/';
      name += part;
    }
    names.push_back(std::move(name));
  }
  receive_names(state, names);
}
BENCHMARK(BM_NamingDeepNames)->Iterations(1)->Unit(benchmark::kMillisecond);

void BM_NamingShortNames(benchmark::State& state) {
  std::vector<std::string> names;
  for (int i = 0; i < 100000; ++i) names.push_back(fmt::format("folder {:03}/file {:05}.txt", i % 100, i));
  receive_names(state, names);
}
BENCHMARK(BM_NamingShortNames)->Iterations(1)->Unit(benchmark::kMillisecond);

// ----- (c): stalled links -----------------------------------------------------------------------

// Stands between a sender and the receiver: what the receiver sends goes through whole, what
// the sender sends up to `budget` bytes, and then nothing more while the connection stays open.
class Relay {
 public:
  Relay(SocketAddr to, std::uint64_t budget) : to_(to), budget_(budget) {
    listener_ = std::move(*Socket::tcp_listen(SocketAddr(IpAddr::loopback_v4(), 0)));
    address = *listener_.local_addr();
    thread_ = std::thread([this] {
      auto conn = listener_.accept();
      if (!conn) return;
      auto far = Socket::tcp_connect(to_, 2000ms);
      if (!far) return;
      {
        std::lock_guard lock(mu_);
        near_ = std::move(conn->first);
        far_ = std::move(*far);
      }
      std::thread back([this] { pump(far_, near_, std::numeric_limits<std::uint64_t>::max()); });
      pump(near_, far_, budget_);
      back.join();
    });
  }
  ~Relay() {
    {
      std::lock_guard lock(mu_);
      near_.shutdown_both();
      far_.shutdown_both();
    }
    listener_.shutdown_both();
    thread_.join();
  }
  // Waits until the budget went through (or the receiver ended the link), at most `most`.
  bool spent(std::chrono::milliseconds most) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, most, [this] { return done_; });
  }
  SocketAddr address;

 private:
  void pump(Socket& from, Socket& to, std::uint64_t budget) {
    Bytes buf(64 * 1024);
    std::uint64_t passed = 0;
    for (;;) {
      const std::size_t room = static_cast<std::size_t>(std::min<std::uint64_t>(buf.size(), budget - passed));
      if (room == 0) break;
      auto n = from.recv(std::span(buf).first(room));
      if (!n || *n == 0 || !to.send_all(std::span(buf).first(*n))) break;
      passed += *n;
    }
    if (budget != std::numeric_limits<std::uint64_t>::max()) {
      {
        std::lock_guard lock(mu_);
        done_ = true;
      }
      cv_.notify_all();
    }
  }

  SocketAddr to_;
  std::uint64_t budget_;
  Socket listener_;
  Socket near_;
  Socket far_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool done_ = false;
  std::thread thread_;
};

void BM_StalledLinks(benchmark::State& state) {
  constexpr int kLinks = 8;
  constexpr std::size_t kChunk = 31u << 20;
  constexpr std::uint64_t kBudget = 30u << 20;
  const fs::path dir = scratch("stalled");
  auto [tx, rx] = unbounded_channel<EngineEvent>();
  const auto sender = bench::data_link_sender(dir, tx);
  const Msg chunk = Msg::FileChunk{0, Bytes(kChunk, 0x5A), false};
  const Msg::TransferStart start{1, TransferKind::Sent, {{"big.bin", 64u << 20, false}}, 64u << 20};
  double per_link = 0;
  for (auto _ : state) {
    bench::DataLinkReceiver receiver(dir);
    std::vector<std::unique_ptr<Relay>> relays;
    for (int i = 0; i < kLinks; ++i) relays.push_back(std::make_unique<Relay>(receiver.address, kBudget));
    malloc_trim(0);
    const auto before = restart_peak();
    std::vector<std::thread> senders;
    for (auto& relay : relays) {
      senders.emplace_back([&, address = relay->address] {
        auto link = open_data_link(*sender, address, LinkKind::Data);
        if (!link) return;
        if (!send_msg(link->channel, start)) return;
        auto accept = recv_msg(link->channel);
        if (!accept || !accept->is<Msg::TransferAccept>()) return;
        (void)send_msg(link->channel, chunk);  // until the relay lets nothing more through
      });
    }
    for (auto& relay : relays) (void)relay->spent(60s);
    // What the receiver read last is in before the peak is read.
    std::this_thread::sleep_for(500ms);
    per_link = static_cast<double>(g_peak.load() - before) / kLinks;
    relays.clear();
    for (auto& t : senders) t.join();
  }
  state.counters["peak_per_link_MiB"] = per_link / kMiB;
  std::error_code ec;
  fs::remove_all(dir, ec);
}
BENCHMARK(BM_StalledLinks)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace

TNDL_BENCH_MAIN({"naming deep names, heap held per byte of names", "BM_NamingDeepNames/iterations:1", "",
                 tndl::bench::Measure::Counter, tndl::bench::Goal::AtMost, 12, "per_name_byte"},
                {"naming 100,000 short names, heap held", "BM_NamingShortNames/iterations:1", "",
                 tndl::bench::Measure::Counter, tndl::bench::Goal::AtMost, 160, "peak_MiB"},
                {"links stalled inside a chunk, heap held per link", "BM_StalledLinks/iterations:1/real_time", "",
                 tndl::bench::Measure::Counter, tndl::bench::Goal::AtMost, 3, "peak_per_link_MiB"})

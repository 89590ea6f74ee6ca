// Speed of one file transfer over a loopback data link, from the first TransferStart to the
// receiver's closing TransferEnd (sent once the last file was renamed into place), for
// (a) one 1 GiB file of random bytes, (b) a 1 GiB tree of 20,000 small files of mixed
// content, (c) 1 GiB of compressible text; beside the same bytes as 1 MiB FileChunks on the
// channel alone and as plain loopback TCP, measured in the same run.
//
// A transfer can be no faster than the slower of what carries it and what it writes to: on a
// PC whose disk takes writes more slowly than the channel carries them, a figure against the
// channel alone measures the disk. So (a) also measures the receiving disk's own speed for the
// same work, right before each of its transfers: one new file of the same size in the folder the
// transfer writes to, written as the big-file writer writes a received file (see
// disk_write_seconds). The same folder, not only the same disk: the file system places a file's
// blocks near its folder, and two parts of this virtual disk differ by half in speed, steadily
// through a run: with the disk's run in a folder of its own, one run's six pairs had the disk
// at 0.61-0.69 s and the transfer at 0.90-1.02 s, the next one's the disk at 0.78-0.91 s and
// the transfer at 0.74-0.85 s. Its figure is the transfer against the smaller of the channel
// and the disk, the ratio to the channel alone printed beside it. The disk of a shared machine swings from run to run (by a
// factor of three on the virtual disk here), so (a) runs six such pairs and the figure is of
// their sums.
//
// Goals: (a) at 90% or more of the smaller of the channel and the disk, 80% or more when
// every core of the PC is busy with other work (a thread per core at normal priority beside
// the transfer, the disk's own run and the channel's); (b) at 50% or more of (a), (c) faster
// than (a). Both files of (a) are on the same disk, in the temporary folder.
//
// TNDL_BENCH_MIB sets the size of every source and of the channel's run in MiB (default 1024,
// the size the figures are for), for a quick run on a small disk.

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <future>
#include <optional>
#include <thread>
#include <vector>

#include <unistd.h>

#include "bench/busy_cores.hpp"
#include "bench/data_link_pcs.hpp"
#include "bench/figures.hpp"
#include "tndl/core/engine/shared.hpp"
#include "tndl/core/transfer/receive.hpp"
#include "tndl/core/transfer/send.hpp"
#include "tndl/proto/files/file.hpp"
#include "tndl/proto/files/folder.hpp"
#include "tndl/proto/os/random.hpp"
#include "tndl/proto/wire/channel.hpp"

namespace {

using namespace tndl;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

// The bytes of each source and of the channel's run: 1 GiB unless TNDL_BENCH_MIB says otherwise.
std::uint64_t total_bytes() {
  static const std::uint64_t bytes = [] {
    const char* mib = std::getenv("TNDL_BENCH_MIB");
    const std::uint64_t n = mib != nullptr ? std::strtoull(mib, nullptr, 10) : 0;
    return (n > 0 ? n : 1024) << 20;
  }();
  return bytes;
}

fs::path bench_root() {
  static const fs::path root = fs::temp_directory_path() / fmt::format("tndl-bench-{:016x}", random_u64());
  return root;
}

void write_bytes(const fs::path& path, const Bytes& bytes) {
  fs::create_directories(path.parent_path());
  auto f = File::create_new(path);
  if (!f || !f->write_all(bytes)) std::abort();
}

Bytes random_bytes(std::size_t n) {
  Bytes b(n);
  os_random_or_die(b);
  return b;
}

// Text that compresses as office documents do, a few times over but not to nothing.
Bytes text_bytes(std::size_t n, std::uint64_t seed) {
  static const char* words[] = {"quarterly", "report", "the", "of", "invoice", "meeting", "and", "customer",
                                "project", "total", "March", "budget", "delivery", "to", "a", "status"};
  Bytes b;
  b.reserve(n);
  while (b.size() < n) {
    seed = seed * 6364136223846793005ull + 1442695040888963407ull;
    const char* w = words[(seed >> 33) % 16];
    for (const char* c = w; *c && b.size() < n; ++c) b.push_back(static_cast<std::uint8_t>(*c));
    if (b.size() < n) b.push_back((seed >> 40) % 9 == 0 ? '\n' : ' ');
    if ((seed >> 20) % 7 == 0 && b.size() + 6 < n) {
      const auto num = fmt::format("{} ", (seed >> 8) % 100000);
      b.insert(b.end(), num.begin(), num.end());
    }
  }
  return b;
}

// The three sources, made once.
const fs::path& source(char which) {
  static std::map<char, fs::path> made;
  auto it = made.find(which);
  if (it != made.end()) return it->second;
  const fs::path dir = bench_root() / fmt::format("src-{}", which);
  fs::create_directories(dir);
  if (which == 'a') {
    auto f = File::create_new(dir / "random.bin");
    for (std::uint64_t i = 0; i < total_bytes() / (1 << 20); ++i) (void)f->write_all(random_bytes(1 << 20));
  } else if (which == 'c') {
    auto f = File::create_new(dir / "text.log");
    for (std::uint64_t i = 0; i < total_bytes() / (1 << 20); ++i) (void)f->write_all(text_bytes(1 << 20, i));
  } else {
    // 20,000 files in 100 folders: every other one text, the others random, sizes spread
    // around 53 KiB so that they add up to 1 GiB (less for a smaller run).
    const std::uint64_t each = total_bytes() / 20000;
    std::uint64_t left = total_bytes();
    for (int i = 0; i < 20000; ++i) {
      std::uint64_t n = i == 19999 ? left : each / 2 + (static_cast<std::uint64_t>(i) * 7919 % each);
      n = std::min(n, left);
      left -= n;
      const auto path = dir / "tree" / fmt::format("folder {:03}", i % 100) / fmt::format("file {:05}.dat", i);
      write_bytes(path, i % 2 ? text_bytes(n, static_cast<std::uint64_t>(i)) : random_bytes(n));
    }
  }
  // The source's bytes go to the disk now, not while the disk's own speed or a transfer is
  // measured: the system writes what it caches a while later, on the disk they both write to.
  ::sync();
  return made.emplace(which, dir).first->second;
}

// The receiving disk's own speed for the work a received big file gives it, written the way the
// big-file writer writes one, through the same file layer: the name is reserved by an empty part
// file; that file is opened again, past the system's cache; it is given its length a reserve step
// ahead of the bytes; the bytes go in buffers of kWriteBatch blocks from aligned memory, as many
// in turn as the writer cycles through; the file is cut to its length and renamed to its final
// name. Gives the seconds from the reservation to the rename, or the error. The file is removed
// afterwards, outside the time.
Result<double> disk_write_seconds(const fs::path& folder, std::uint64_t bytes) {
  // The writer writes from the buffers of its queue, each of other bytes, in turn: those the
  // queue holds, the one being filled and the one being written. One buffer written again and
  // again went to this virtual disk faster (1.57-1.62 GB/s against 1.37-1.42 GB/s from two to six
  // buffers in turn, runs taken alternately): the disk's speed for other work than the writer's.
  static const std::vector<BlockBuffer> contents = [] {
    std::vector<BlockBuffer> buffers;
    for (std::size_t i = 0; i < kBigFileQueue / kWriteBatch + 2; ++i) {
      BlockBuffer& b = buffers.emplace_back(kWriteBatch * kBlockSize);
      b.append(random_bytes(b.capacity()));
    }
    return buffers;
  }();
  fs::create_directories(folder);
  auto held = HeldFolder::open(folder);
  if (!held) return fail(std::move(held).error());
  const fs::path name = "disk.bin";
  const fs::path part = part_file_name(name);
  const auto t0 = std::chrono::steady_clock::now();
  ItemIdentity reserved;
  {
    auto made = held->create_file(part, false);
    if (!made) return fail(std::move(made).error());
    auto id = made->identity();
    if (!id) return fail(std::move(id).error());
    reserved = *id;
  }
  auto file = held->open_reserved(part, bytes >= BlockWriter::kBytes, reserved);
  if (!file) return fail(std::move(file).error());
  BlockWriter writer;
  writer.start(std::move(*file));
  std::uint64_t written = 0;
  std::uint64_t length = 0;
  Status st;
  for (std::size_t turn = 0; st && written < bytes; ++turn) {
    const BlockBuffer& content = contents[turn % contents.size()];
    const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(bytes - written, content.size()));
    if (written + n > length) {
      length = std::min(bytes, written + n + kReserveStep);
      st = writer.file().set_length(length);
    }
    if (st) st = writer.write_all(content.bytes().first(n));
    written += n;
  }
  if (st) st = writer.finish();
  if (st) {
    auto id = writer.file().identity();
    writer.file().close();
    st = id ? held->rename_new(part, name, *id) : Status(fail(std::move(id).error()));
  }
  const auto t1 = std::chrono::steady_clock::now();
  writer.file().close();
  (void)held->remove(name);
  (void)held->remove(part);
  if (!st) return fail(std::move(st).error());
  return std::chrono::duration<double>(t1 - t0).count();
}

void transfer(benchmark::State& state, bool busy) {
  const char which = static_cast<char>(state.range(0));
  const fs::path& src = source(which);
  bench::DataLinkReceiver receiver(bench_root());
  auto [tx, rx] = unbounded_channel<EngineEvent>();
  const auto sender = bench::data_link_sender(bench_root(), tx);
  std::vector<fs::path> paths;
  for (const auto& e : fs::directory_iterator(src)) paths.push_back(e.path());
  auto entries = collect_send_entries(*system_file_hooks(), paths);
  if (!entries) {
    state.SkipWithError("no entries");
    return;
  }
  const auto start = transfer_file_list(1, TransferKind::Sent, *entries);
  std::optional<tndl::bench::BusyCores> others;
  if (busy) others.emplace();
  double disk_seconds = 0;
  for (auto _ : state) {
    std::error_code ec;
    fs::remove_all(bench_root() / "received", ec);
    // The disk's own speed for this work, right before the transfer and beside the same load:
    // one file of the transfer's size, in the folder the receive writes to. Each of the two
    // starts on a disk that has written out what came before (the last transfer's file and its
    // removal, then this gigabyte). A disk still busy with the last gigabyte (a virtual disk's host
    // writes it out after it said it was written) slows whichever of the two runs next: with the
    // transfer always second, the figure compared a transfer on a busy disk with a disk that
    // was not.
    if (which == 'a') {
      ::sync();
      auto disk = disk_write_seconds(bench_root() / "received", start.total);
      ::sync();
      if (!disk) {
        state.SkipWithError(("disk: " + disk.error().text()).c_str());
        return;
      }
      disk_seconds += *disk;
    }
    auto link = open_data_link(*sender, receiver.address, LinkKind::Data);
    if (!link) {
      state.SkipWithError("no link");
      return;
    }
    ChannelTransferLink port(link->channel);
    auto record = new_transfer_status(tx, 1, "Main", 1, "bench");
    const auto t0 = std::chrono::steady_clock::now();
    const Status sent = send_transfer(port, start, *entries, record);
    const auto t1 = std::chrono::steady_clock::now();
    if (!sent) state.SkipWithError(sent.error().text().c_str());
    state.SetIterationTime(std::chrono::duration<double>(t1 - t0).count());
    while (rx.try_recv()) {
    }
  }
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(start.total));
  if (disk_seconds > 0) {
    state.counters["disk_bytes_per_second"] =
        static_cast<double>(state.iterations()) * static_cast<double>(start.total) / disk_seconds;
  }
  std::error_code ec;
  fs::remove_all(bench_root() / "received", ec);
}

void BM_Transfer(benchmark::State& state) { transfer(state, false); }
void BM_TransferBusy(benchmark::State& state) { transfer(state, true); }
BENCHMARK(BM_Transfer)->Name("BM_Transfer/a_one_random_file")->Arg('a')->UseManualTime()->Iterations(6)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Transfer)->Name("BM_Transfer/b_20000_small_files")->Arg('b')->UseManualTime()->Iterations(2)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Transfer)->Name("BM_Transfer/c_compressible_text")->Arg('c')->UseManualTime()->Iterations(2)->Unit(benchmark::kMillisecond);
// (a) with every core busy with other work.
BENCHMARK(BM_TransferBusy)->Name("BM_TransferBusy/a_one_random_file")->Arg('a')->UseManualTime()->Iterations(6)->Unit(benchmark::kMillisecond);

// The channel's own throughput for the same bytes: 1 MiB FileChunks of random content.
void channel_chunks(benchmark::State& state, bool busy) {
  auto l = Socket::tcp_listen(SocketAddr(IpAddr::loopback_v4(), 0));
  auto c = Socket::tcp_connect(*l->local_addr(), 2000ms);
  auto s = l->accept();
  auto server = std::async(std::launch::async, [&, sock = std::move(s->first)]() mutable {
    return accept_link(std::move(sock), std::vector<KeySet>{bench::office_keys()});
  });
  auto a = link_handshake(std::move(*c), bench::office_keys(), true);
  auto b = std::move(server.get()->first);
  const Msg chunk = Msg::FileChunk{0, random_bytes(1 << 20), false};
  std::optional<tndl::bench::BusyCores> others;
  if (busy) others.emplace();
  for (auto _ : state) {
    std::thread receiver([&] {
      for (std::uint64_t got = 0; got < total_bytes() / (1 << 20); ++got) {
        if (!recv_msg(b)) break;
      }
    });
    for (std::uint64_t i = 0; i < total_bytes() / (1 << 20); ++i) {
      if (!send_msg(*a, chunk)) state.SkipWithError("send failed");
    }
    receiver.join();
  }
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(total_bytes()));
}
void BM_ChannelChunks(benchmark::State& state) { channel_chunks(state, false); }
BENCHMARK(BM_ChannelChunks)->Iterations(2)->UseRealTime()->Unit(benchmark::kMillisecond);
void BM_ChannelChunksBusy(benchmark::State& state) { channel_chunks(state, true); }
BENCHMARK(BM_ChannelChunksBusy)->Iterations(2)->UseRealTime()->Unit(benchmark::kMillisecond);

// Plain loopback TCP of the same bytes, no encryption, no files.
void BM_PlainTcp(benchmark::State& state) {
  auto l = Socket::tcp_listen(SocketAddr(IpAddr::loopback_v4(), 0));
  auto c = Socket::tcp_connect(*l->local_addr(), 2000ms);
  auto s = l->accept();
  Socket a = std::move(*c);
  Socket b = std::move(s->first);
  const Bytes block = random_bytes(1 << 20);
  for (auto _ : state) {
    std::thread receiver([&] {
      Bytes in(1 << 20);
      std::uint64_t got = 0;
      while (got < total_bytes()) {
        auto n = b.recv(in);
        if (!n || *n == 0) break;
        got += *n;
      }
    });
    for (std::uint64_t i = 0; i < total_bytes() / (1 << 20); ++i) {
      if (!a.send_all(block)) state.SkipWithError("send failed");
    }
    receiver.join();
  }
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(total_bytes()));
}
BENCHMARK(BM_PlainTcp)->Iterations(2)->UseRealTime()->Unit(benchmark::kMillisecond);

// The sources are removed when the run ends.
struct Cleanup {
  Cleanup() { (void)bench_root(); }  // made first, so it is still there when this goes
  ~Cleanup() {
    std::error_code ec;
    fs::remove_all(bench_root(), ec);
  }
} cleanup;

}  // namespace

// (a) against the smaller of the channel and the disk, with its ratio to the channel alone.
TNDL_BENCH_MAIN(tndl::bench::Figure("one 1 GiB random file, sender's disk to receiver's disk",
                                    "BM_Transfer/a_one_random_file/97/iterations:6/manual_time",
                                    "BM_ChannelChunks/iterations:2/real_time", tndl::bench::Measure::Rate,
                                    tndl::bench::Goal::AtLeast, 0.90)
                    .or_smaller("the channel's", "the disk's",
                                "BM_Transfer/a_one_random_file/97/iterations:6/manual_time", "disk_bytes_per_second"),
                tndl::bench::Figure("one 1 GiB random file, every core busy",
                                    "BM_TransferBusy/a_one_random_file/97/iterations:6/manual_time",
                                    "BM_ChannelChunksBusy/iterations:2/real_time", tndl::bench::Measure::Rate,
                                    tndl::bench::Goal::AtLeast, 0.80)
                    .or_smaller("the channel's", "the disk's",
                                "BM_TransferBusy/a_one_random_file/97/iterations:6/manual_time",
                                "disk_bytes_per_second"))

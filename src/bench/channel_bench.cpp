// Channel speed beside the figures that bound it: throughput of large messages next to raw
// ChaCha20-Poly1305 on the same bytes, and the round trip of a mouse move next to a plain TCP
// ping-pong of the same bytes.
//
// Goals: large messages at 80% or more of the raw cipher's throughput, on a quiet PC and on one
// whose every core is busy with other work (BM_ChannelThroughputBusy: a thread per core at
// normal priority beside the channel); a mouse-move round trip within 1.5 times the plain TCP
// ping-pong. A large message is sealed while its previous fragment is written, and decrypted
// while its next one is read, so each side pays about the cipher alone; BM_TcpStream shows
// the loopback copy that runs beside it. The CPU time each side spends per MiB is printed with
// the throughput: on a busy machine it shows the cost where the throughput cannot.

#include <benchmark/benchmark.h>
#include <sodium.h>

#include <time.h>

#include <atomic>
#include <future>
#include <optional>
#include <thread>

#include "bench/busy_cores.hpp"
#include "bench/figures.hpp"
#include "tndl/proto/wire/channel.hpp"

namespace {

using namespace tndl;
using namespace std::chrono_literals;

struct SocketPair {
  Socket a;
  Socket b;
};

SocketPair tcp_pair() {
  auto l = Socket::tcp_listen(SocketAddr(IpAddr::loopback_v4(), 0));
  auto c = Socket::tcp_connect(*l->local_addr(), 2000ms);
  auto s = l->accept();
  return {std::move(*c), std::move(s->first)};
}

struct LinkPair {
  Channel a;
  Channel b;
};

LinkPair link_pair() {
  auto keys = *keyset_from_key_text("ABCD-EFGH-JKMN-PQRS");
  auto p = tcp_pair();
  auto server = std::async(std::launch::async, [&, s = std::move(p.b)]() mutable {
    return accept_link(std::move(s), std::vector<KeySet>{keys});
  });
  auto client = link_handshake(std::move(p.a), keys, true);
  return {std::move(*client), std::move(server.get()->first)};
}

Msg chunk(std::size_t bytes) { return Msg::FileChunk{0, Bytes(bytes, 0x42), false}; }

// The CPU time the calling thread has used, in nanoseconds.
double thread_cpu_ns() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) * 1e9 + static_cast<double>(ts.tv_nsec);
}

void channel_throughput(benchmark::State& state, bool busy) {
  const auto size = static_cast<std::size_t>(state.range(0));
  auto link = link_pair();
  std::optional<tndl::bench::BusyCores> others;
  if (busy) others.emplace();
  const Msg msg = chunk(size);
  std::atomic<std::int64_t> received{0};
  double receiver_cpu = 0;
  std::thread receiver([&] {
    const double cpu0 = thread_cpu_ns();
    while (auto m = recv_msg(link.b)) received.fetch_add(1);
    receiver_cpu = thread_cpu_ns() - cpu0;
  });
  std::int64_t sent = 0;
  const double cpu0 = thread_cpu_ns();
  for (auto _ : state) {
    if (!send_msg(link.a, msg)) state.SkipWithError("send failed");
    // The run ends when the receiver has every message, not when the last one is in the
    // kernel's buffers.
    if (++sent == static_cast<std::int64_t>(state.max_iterations)) {
      while (received.load() < sent) std::this_thread::yield();
    }
  }
  const double sender_cpu = thread_cpu_ns() - cpu0;
  while (received.load() < sent) std::this_thread::yield();
  shutdown_channel(link.a);
  receiver.join();
  state.SetBytesProcessed(sent * static_cast<std::int64_t>(size));
  const double mib = static_cast<double>(sent) * static_cast<double>(size) / (1 << 20);
  state.counters["tx_cpu_us_per_MiB"] = sender_cpu / 1e3 / mib;
  state.counters["rx_cpu_us_per_MiB"] = receiver_cpu / 1e3 / mib;
}

void BM_ChannelThroughput(benchmark::State& state) { channel_throughput(state, false); }
BENCHMARK(BM_ChannelThroughput)->Arg(1 << 20)->Arg(60000)->UseRealTime();

// The same with every core busy with other work.
void BM_ChannelThroughputBusy(benchmark::State& state) { channel_throughput(state, true); }
BENCHMARK(BM_ChannelThroughputBusy)->Arg(1 << 20)->UseRealTime();

// Both, with one thread per side: what the helpers add, or cost. With every core busy the
// helpers get a processor less often than the calling threads need one, but a message never
// waits for a helper that has none, so the channel keeps at least this.
void BM_ChannelThroughputAlone(benchmark::State& state) {
  channel_detail::set_helpers_enabled(false);
  channel_throughput(state, state.range(1) != 0);
  channel_detail::set_helpers_enabled(true);
}
BENCHMARK(BM_ChannelThroughputAlone)->Args({1 << 20, 0})->Args({1 << 20, 1})->UseRealTime();

// With each number of helpers a half may have (the second argument), quiet and with every core
// busy (the third): what the second helper adds where the ciphers of one half bound the channel.
void BM_ChannelThroughputHelpers(benchmark::State& state) {
  const std::size_t before = channel_detail::helpers_per_half();
  channel_detail::set_helpers_per_half(static_cast<std::size_t>(state.range(1)));
  channel_throughput(state, state.range(2) != 0);
  channel_detail::set_helpers_per_half(before);
}
BENCHMARK(BM_ChannelThroughputHelpers)
    ->ArgsProduct({{1 << 20}, {1, static_cast<std::int64_t>(channel_detail::kMostHelpers)}, {0, 1}})
    ->UseRealTime();

// What one side of the channel cannot beat: sealing the same bytes in 60000-byte pieces.
void BM_RawAeadSeal(benchmark::State& state) {
  if (sodium_init() < 0) state.SkipWithError("libsodium did not start");
  const auto size = static_cast<std::size_t>(state.range(0));
  std::vector<std::uint8_t> plain(60001, 0x42), cipher(60001 + 16);
  std::uint8_t key[32] = {1};
  std::uint8_t nonce[12] = {};
  for (auto _ : state) {
    for (std::size_t off = 0; off < size; off += 60000) {
      const std::size_t n = std::min<std::size_t>(60000, size - off) + 1;
      unsigned long long clen = 0;
      crypto_aead_chacha20poly1305_ietf_encrypt(cipher.data(), &clen, plain.data(), n, nullptr, 0, nullptr,
                                                nonce, key);
      benchmark::DoNotOptimize(cipher.data());
    }
  }
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(size));
}
// In the sealing thread's CPU time: what the machine can do, however busy it is.
BENCHMARK(BM_RawAeadSeal)->Arg(1 << 20)->Arg(60000);

// The other bound of the channel's sending thread: plain TCP over loopback with the same
// frames, unencrypted. The channel pays for this and for the cipher on one thread.
void BM_TcpStream(benchmark::State& state) {
  const auto size = static_cast<std::size_t>(state.range(0));
  auto p = tcp_pair();
  std::vector<std::uint8_t> frame(2 + 60001 + 16, 0x42);
  std::atomic<std::int64_t> received{0};
  std::thread receiver([&] {
    std::vector<std::uint8_t> in(65536);
    for (;;) {
      auto n = p.b.recv(in);
      if (!n || *n == 0) break;
      received.fetch_add(static_cast<std::int64_t>(*n));
    }
  });
  std::int64_t sent = 0;
  for (auto _ : state) {
    for (std::size_t off = 0; off < size; off += 60000) {
      const std::size_t n = 2 + std::min<std::size_t>(60000, size - off) + 1 + 16;
      if (!p.a.send_all(std::span(frame).first(n))) state.SkipWithError("send failed");
      sent += static_cast<std::int64_t>(n);
    }
  }
  while (received.load() < sent) std::this_thread::yield();
  p.a.shutdown_both();
  receiver.join();
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(size));
}
BENCHMARK(BM_TcpStream)->Arg(1 << 20)->Arg(60000)->UseRealTime();

void BM_MouseMoveRoundTrip(benchmark::State& state) {
  auto link = link_pair();
  std::thread echo([&] {
    while (auto m = recv_msg(link.b)) {
      if (!send_msg(link.b, *m)) break;
    }
  });
  const Msg move = Msg::MouseMove{1234, 567};
  for (auto _ : state) {
    if (!send_msg(link.a, move)) state.SkipWithError("send failed");
    auto back = recv_msg(link.a);
    if (!back) state.SkipWithError("receive failed");
  }
  shutdown_channel(link.a);
  echo.join();
}
BENCHMARK(BM_MouseMoveRoundTrip)->UseRealTime();

// The same bytes as an encoded mouse move, echoed over plain TCP.
void BM_TcpPingPong(benchmark::State& state) {
  auto p = tcp_pair();
  (void)p.a.set_nodelay(true);
  (void)p.b.set_nodelay(true);
  const Bytes bytes = encode_msg(Msg::MouseMove{1234, 567});
  std::thread echo([&] {
    Bytes buf(bytes.size());
    while (p.b.recv_exact(buf)) {
      if (!p.b.send_all(buf)) break;
    }
  });
  Bytes back(bytes.size());
  for (auto _ : state) {
    if (!p.a.send_all(bytes) || !p.a.recv_exact(back)) state.SkipWithError("ping failed");
  }
  p.a.shutdown_both();
  echo.join();
}
BENCHMARK(BM_TcpPingPong)->UseRealTime();

}  // namespace

// Only large messages have a figure: a message of one fragment is sealed and written on the
// sending thread, one after the other (its run shows that cost).
TNDL_BENCH_MAIN({"channel throughput, 1 MiB messages", "BM_ChannelThroughput/1048576/real_time",
                 "BM_RawAeadSeal/1048576", tndl::bench::Measure::Rate, tndl::bench::Goal::AtLeast, 0.80},
                {"channel throughput, 1 MiB messages, every core busy", "BM_ChannelThroughputBusy/1048576/real_time",
                 "BM_RawAeadSeal/1048576", tndl::bench::Measure::Rate, tndl::bench::Goal::AtLeast, 0.80},
                {"channel throughput, 1 MiB messages, every core busy, beside one thread per side",
                 "BM_ChannelThroughputBusy/1048576/real_time", "BM_ChannelThroughputAlone/1048576/1/real_time",
                 tndl::bench::Measure::Rate, tndl::bench::Goal::AtLeast, 1.00})

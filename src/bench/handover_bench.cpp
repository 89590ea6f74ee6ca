// Input hand-over over loopback: a main engine gets local mouse moves and keys from its input
// hook while the cursor is on a client; the time from the hook's event to the client playing
// the input, beside half the round trip of a plain TCP ping-pong measured in the same run.
//
// Goals: p99 under 1 ms, and p50 within 2 times the plain half round trip. On the way the
// input passes the main PC's engine (the one owner of the cursor), the network and the
// client's engine. When nothing waits ahead of it, the hook's thread has its own engine handle
// it in the engine's turn, which writes it on the link at once, and the client's reader plays
// it in its engine's turn likewise: then only the network's one thread hop is left, as in the
// ping-pong. BM_QueueHalfRoundTrip shows what a hop through an engine's queue costs when an
// engine is busy.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>

#include "bench/bench_engine.hpp"
#include "bench/figures.hpp"
#include "bench/quiet_platform.hpp"
#include "tndl/core/engine/engine.hpp"
#include "tndl/core/engine/shared.hpp"
#include "tndl/core/net/links.hpp"
#include "tndl/proto/base/hex.hpp"
#include "tndl/proto/crypto/keys.hpp"
#include "tndl/proto/os/random.hpp"
#include "tndl/proto/wire/channel.hpp"

namespace {

using namespace tndl;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr const char* kKey = "ABCD-EFGH-JKMN-PQRS";

// A PC with one 1920 x 1080 screen that does nothing but count what is played into it.
class CountingPlatform : public bench::QuietPlatform {
 public:
  struct Counter {
    std::mutex mu;
    std::condition_variable cv;
    std::uint64_t injected = 0;
    Clock::time_point last;  // when the last input was played, on the thread that played it
  };
  explicit CountingPlatform(std::shared_ptr<Counter> c) : c_(std::move(c)) {}

  void inject(InjectInput) const override {
    const auto now = Clock::now();
    {
      std::lock_guard lock(c_->mu);
      ++c_->injected;
      c_->last = now;
    }
    c_->cv.notify_all();
  }

 private:
  std::shared_ptr<Counter> c_;
};

std::pair<Socket, Socket> tcp_pair() {
  auto l = Socket::tcp_listen(SocketAddr(IpAddr::loopback_v4(), 0));
  auto c = Socket::tcp_connect(*l->local_addr(), 2000ms);
  auto s = l->accept();
  (void)c->set_nodelay(true);
  (void)s->first.set_nodelay(true);
  return {std::move(*c), std::move(s->first)};
}

EngineStart without_network() {
  EngineStart start;
  start.network = false;
  return start;
}

struct Pc {
  std::shared_ptr<CountingPlatform::Counter> counter = std::make_shared<CountingPlatform::Counter>();
  bench::BenchEngine engine;
  EngineHandle& handle = engine.handle;

  Pc(const std::string& name, Role role)
      : engine(name, role, kKey, without_network(), std::make_unique<CountingPlatform>(counter)) {}
  std::uint64_t injected() {
    std::lock_guard lock(counter->mu);
    return counter->injected;
  }
  // Waits for the input and gives the instant it was played.
  Clock::time_point wait_injected(std::uint64_t at_least) {
    std::unique_lock lock(counter->mu);
    counter->cv.wait(lock, [&] { return counter->injected >= at_least; });
    return counter->last;
  }
};

// The main PC's link to the client, made as the listener and a dialer would make it.
void link(Pc& main, Pc& client) {
  auto keys = *keyset_from_key_text(kKey);
  auto [dialer, accepted] = tcp_pair();
  auto server = std::async(std::launch::async, [&, s = std::move(accepted)]() mutable {
    auto ch = accept_link(std::move(s), std::vector<KeySet>{keys});
    auto hello = recv_msg(ch->first);
    (void)send_msg(ch->first, identity_hello(*client.handle.shared, LinkKind::Control));
    return start_link_threads(client.handle.shared, std::move(ch->first), std::get<Msg::Hello>(hello->value),
                              SocketAddr(IpAddr::loopback_v4(), 1), true);
  });
  auto ch = link_handshake(std::move(dialer), keys, true);
  (void)send_msg(*ch, identity_hello(*main.handle.shared, LinkKind::Control));
  auto hello = recv_msg(*ch);
  auto up = start_link_threads(main.handle.shared, std::move(*ch), std::get<Msg::Hello>(hello->value),
                               SocketAddr(IpAddr::loopback_v4(), 2), false);
  main.handle.events.send(std::move(*up));
  client.handle.events.send(std::move(*server.get()));
}

void report(benchmark::State& state, std::vector<double>& us) {
  if (us.empty()) return;
  std::sort(us.begin(), us.end());
  state.counters["p50_us"] = us[us.size() / 2];
  state.counters["p99_us"] = us[std::min(us.size() - 1, us.size() * 99 / 100)];
}

void BM_HandOver(benchmark::State& state) {
  const bool keys = state.range(0) == 1;
  Pc main("Main", Role::Main);
  Pc client("Client", Role::Client);
  link(main, client);
  // The cursor goes to the client once its link is up on both sides.
  std::uint64_t seen = 0;
  for (int i = 0; i < 200 && seen == 0; ++i) {
    main.handle.events.send(EngineEvent::Command{Command::CursorTo{client.handle.shared->node_id}});
    std::this_thread::sleep_for(20ms);
    seen = client.injected();
  }
  if (seen == 0) {
    state.SkipWithError("the cursor did not reach the client");
    return;
  }
  std::vector<double> us;
  std::int32_t step = 1;
  for (auto _ : state) {
    const std::uint64_t before = client.injected();
    const auto t0 = Clock::now();
    // Sent as the input hook sends it.
    if (keys) {
      main.handle.events.send_or_take(EngineEvent::Platform{PlatformEvent::Key{KeyEvent{30, 65, false, step < 0}}});
    } else {
      main.handle.events.send_or_take(EngineEvent::Platform{PlatformEvent::MouseDelta{step, 0}});
    }
    const auto t1 = client.wait_injected(before + 1);
    step = -step;
    const double d = std::chrono::duration<double, std::micro>(t1 - t0).count();
    us.push_back(d);
    state.SetIterationTime(d / 1e6);
  }
  report(state, us);
}
BENCHMARK(BM_HandOver)->Arg(0)->Arg(1)->ArgName("keys")->UseManualTime()->Iterations(20000);

// The floor: half the round trip of one small message over plain loopback TCP.
void BM_TcpHalfRoundTrip(benchmark::State& state) {
  auto [a, b] = tcp_pair();
  std::thread echo([s = std::move(b)]() mutable {
    std::uint8_t buf[16];
    while (true) {
      auto n = s.recv(buf);
      if (!n || *n == 0) break;
      if (!s.send_all(std::span<const std::uint8_t>(buf, *n))) break;
    }
  });
  std::vector<double> us;
  const std::uint8_t msg[12] = {1, 2, 3};
  std::uint8_t back[12];
  for (auto _ : state) {
    const auto t0 = Clock::now();
    (void)a.send_all(msg);
    (void)a.recv_exact(back);
    const double d = std::chrono::duration<double, std::micro>(Clock::now() - t0).count() / 2;
    us.push_back(d);
    state.SetIterationTime(d / 1e6);
  }
  a.shutdown_both();
  echo.join();
  report(state, us);
}
BENCHMARK(BM_TcpHalfRoundTrip)->UseManualTime()->Iterations(20000);

// What a hop through an engine's queue costs: half the round trip of a small value between two
// threads through the engine's own queue type. Input takes that hop only behind other events.
void BM_QueueHalfRoundTrip(benchmark::State& state) {
  auto [to_echo, echo_in] = unbounded_channel<std::uint64_t>();
  auto [to_main, main_in] = unbounded_channel<std::uint64_t>();
  std::thread echo([in = std::move(echo_in), out = std::move(to_main)]() mutable {
    while (auto v = in.recv()) out.send(*v);
  });
  std::vector<double> us;
  std::uint64_t n = 0;
  for (auto _ : state) {
    const auto t0 = Clock::now();
    to_echo.send(++n);
    (void)main_in.recv();
    const double d = std::chrono::duration<double, std::micro>(Clock::now() - t0).count() / 2;
    us.push_back(d);
    state.SetIterationTime(d / 1e6);
  }
  to_echo = Sender<std::uint64_t>();
  echo.join();
  report(state, us);
}
BENCHMARK(BM_QueueHalfRoundTrip)->UseManualTime()->Iterations(20000);

}  // namespace

// The p50 of each kind of input beside the plain half round trip's p50; the p99 on its own
// against 1 ms (1000 us).
TNDL_BENCH_MAIN({"input hand-over p50, mouse moves", "BM_HandOver/keys:0/iterations:20000/manual_time",
                 "BM_TcpHalfRoundTrip/iterations:20000/manual_time", tndl::bench::Measure::Counter,
                 tndl::bench::Goal::AtMost, 2.0, "p50_us"},
                {"input hand-over p50, keys", "BM_HandOver/keys:1/iterations:20000/manual_time",
                 "BM_TcpHalfRoundTrip/iterations:20000/manual_time", tndl::bench::Measure::Counter,
                 tndl::bench::Goal::AtMost, 2.0, "p50_us"},
                {"input hand-over p99, mouse moves", "BM_HandOver/keys:0/iterations:20000/manual_time", "",
                 tndl::bench::Measure::Counter, tndl::bench::Goal::AtMost, 1000.0, "p99_us"},
                {"input hand-over p99, keys", "BM_HandOver/keys:1/iterations:20000/manual_time", "",
                 tndl::bench::Measure::Counter, tndl::bench::Goal::AtMost, 1000.0, "p99_us"})

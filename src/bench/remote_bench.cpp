// Remote access through the test relay on loopback: the time from the viewer's RelayConnect to
// the far PC's RemoteAccept (two IK handshakes with the relay and one end to end, the relay's
// pairing of the data connections, the far PC's decision), once for a viewer the far PC let in
// lately and once with the unattended-access password at its stored cost; and the throughput
// of the end-to-end channel through the relay beside the same channel made directly.
//
// What to look for: the relayed channel's throughput stays close to the direct one (the relay
// only copies bytes); a connection through a lately admitted viewer costs a few milliseconds on
// loopback, and the password's Argon2id hash (19 MiB, 2 passes) adds its own time on top.

#include <benchmark/benchmark.h>

#include <atomic>
#include <future>
#include <thread>

#include "tndl/core/engine/shared.hpp"
#include "tndl/core/remote/relay.hpp"
#include "tndl/core/testing/test_relay.hpp"
#include "tndl/proto/os/random.hpp"
#include "tndl/proto/os/thread.hpp"

namespace {

using namespace tndl;
using namespace std::chrono_literals;

std::array<std::uint8_t, 64> both_halves(const KeyPair& k) {
  std::array<std::uint8_t, 64> pair{};
  std::copy(k.private_key.begin(), k.private_key.end(), pair.begin());
  std::copy(k.public_key.begin(), k.public_key.end(), pair.begin() + 32);
  return pair;
}

SharedPtr quiet_pc(const std::string& name) {
  auto [tx, rx] = unbounded_channel<EngineEvent>();
  Identity id{name, {}, 0, Role::Client};
  // Nobody reads the events: the channel is unbounded, and the runs are short.
  return Shared::create(NodeId::random(), NetStart{}, id, "received", "clipboard", std::move(tx));
}

// A far PC registered with the test relay, and a viewer that asks for it.
struct RelayedPair {
  testing::TestRelay relay;
  KeyPair far_keys = *generate_keypair();
  KeyPair viewer_keys = *generate_keypair();
  SharedPtr far = quiet_pc("Far PC");
  SharedPtr viewer = quiet_pc("Viewer");
  std::uint32_t id = 0;

  explicit RelayedPair(std::optional<std::string> password_hash) {
    RemoteConfig c;
    c.relay = relay.setting();
    c.relay_key = relay.public_key();
    c.enabled = true;
    c.ask = false;
    c.full_control = true;
    c.password_hash = std::move(password_hash);
    put_key_pair(c, both_halves(far_keys));
    set_remote_config(far->remote, c);
    spawn_remote_thread(far);
    while (far->remote.remote_id.load() == 0) std::this_thread::sleep_for(1ms);
    id = far->remote.remote_id.load();
    RemoteConfig v = c;
    v.enabled = false;
    v.password_hash.reset();
    put_key_pair(v, both_halves(viewer_keys));
    set_remote_config(viewer->remote, v);
  }
  ~RelayedPair() {
    far->network_stop.request();
    (void)wait_detached_threads_done(10s);
  }
};

void connect_once(benchmark::State& state, RelayedPair& pair) {
  auto link = connect_remote(*pair.viewer);
  if (!link) {
    state.SkipWithError(link.error().text().c_str());
    return;
  }
  state.PauseTiming();
  shutdown_channel(*link);
  state.ResumeTiming();
}

void BM_ConnectLetInLately(benchmark::State& state) {
  RelayedPair pair(std::nullopt);
  pair.viewer->remote_target.set(RemoteTarget{pair.id, std::nullopt});
  remember_viewer(pair.viewer_keys.public_key, pair.far->remote);
  for (auto _ : state) connect_once(state, pair);
}
BENCHMARK(BM_ConnectLetInLately)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_ConnectWithPassword(benchmark::State& state) {
  RelayedPair pair(*hash_remote_password("far password"));
  pair.viewer->remote_target.set(RemoteTarget{pair.id, std::string("far password")});
  for (auto _ : state) {
    // Every round goes through the password, not through the admission of the last one.
    state.PauseTiming();
    pair.far->remote.let_in.set({});
    state.ResumeTiming();
    connect_once(state, pair);
  }
}
BENCHMARK(BM_ConnectWithPassword)->Unit(benchmark::kMillisecond)->UseRealTime();

// One check of the password as a far PC does it, at the stored cost, beside the same hash made
// by the crypto library.
void BM_PasswordCheck(benchmark::State& state) {
  const std::string phc = *hash_remote_password("far password");
  for (auto _ : state) benchmark::DoNotOptimize(verify_remote_password(phc, "far password"));
}
BENCHMARK(BM_PasswordCheck)->Unit(benchmark::kMillisecond);

void BM_PasswordHashOfTheCryptoLibrary(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(hash_remote_password("far password"));
}
BENCHMARK(BM_PasswordHashOfTheCryptoLibrary)->Unit(benchmark::kMillisecond);

// The end-to-end channel: two connections, joined by the relay or connected directly, with the
// far PC's handshake as responder.
std::pair<Channel, Channel> end_to_end(Socket far_side, Socket viewer_side, const KeyPair& far, const KeyPair& viewer) {
  auto responder = std::async(std::launch::async, [&, s = std::move(far_side)]() mutable {
    return remote_handshake(std::move(s), far.private_key, std::nullopt);
  });
  auto initiator = remote_handshake(std::move(viewer_side), viewer.private_key, far.public_key);
  auto answered = responder.get();
  return {std::move(answered->first), std::move(initiator->first)};
}

void stream_through(benchmark::State& state, Channel& from, Channel& to) {
  const auto size = static_cast<std::size_t>(state.range(0));
  const Msg msg = Msg::FileChunk{0, Bytes(size, 0x42), false};
  std::atomic<std::int64_t> received{0};
  std::thread receiver([&] {
    while (auto m = recv_msg(to)) received.fetch_add(1);
  });
  std::int64_t sent = 0;
  for (auto _ : state) {
    if (!send_msg(from, msg)) state.SkipWithError("send failed");
    ++sent;
  }
  while (received.load() < sent) std::this_thread::yield();
  shutdown_channel(from);
  receiver.join();
  state.SetBytesProcessed(sent * static_cast<std::int64_t>(size));
}

void BM_EndToEndThroughRelay(benchmark::State& state) {
  testing::TestRelay relay;
  const KeyPair far = *generate_keypair();
  const KeyPair viewer = *generate_keypair();
  std::array<std::uint8_t, 17> opening{};
  opening[0] = kRelayDataByte;
  os_random_or_die(std::span(opening).subspan(1));
  auto a = open_relay_connection(relay.address(), opening, 2000ms);
  auto b = open_relay_connection(relay.address(), opening, 2000ms);
  if (!a || !b) {
    state.SkipWithError("no relay");
    return;
  }
  auto [far_end, viewer_end] = end_to_end(std::move(*a), std::move(*b), far, viewer);
  stream_through(state, viewer_end, far_end);
}
BENCHMARK(BM_EndToEndThroughRelay)->Arg(1 << 20)->Arg(60000)->UseRealTime();

void BM_EndToEndDirect(benchmark::State& state) {
  const KeyPair far = *generate_keypair();
  const KeyPair viewer = *generate_keypair();
  auto listener = Socket::tcp_listen(SocketAddr(IpAddr::loopback_v4(), 0));
  auto client = Socket::tcp_connect(*listener->local_addr(), 2000ms);
  auto accepted = listener->accept();
  auto [far_end, viewer_end] = end_to_end(std::move(accepted->first), std::move(*client), far, viewer);
  stream_through(state, viewer_end, far_end);
}
BENCHMARK(BM_EndToEndDirect)->Arg(1 << 20)->Arg(60000)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();

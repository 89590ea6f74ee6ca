// Speed of one update push of a 40 MB program file over a loopback update link, from the
// offer to the receiver's "ok": the pusher's digest and second read, the chunks, the
// receiver's write, flush, digest, checks and swap. Beside it the channel alone carrying the
// same bytes as 1 MiB UpdateChunks and one answer, measured in the same run.
//
// Goal: the push within 1.5 times the channel's own time for the bytes (the program file is
// read twice and written and flushed once besides).

#include <benchmark/benchmark.h>

#include <atomic>
#include <filesystem>
#include <future>
#include <thread>

#include "tndl/core/engine/shared.hpp"
#include "tndl/core/update/update.hpp"
#include "tndl/proto/files/fs.hpp"
#include "tndl/proto/os/random.hpp"
#include "tndl/proto/wire/channel.hpp"

namespace {

using namespace tndl;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

constexpr std::size_t kProgramBytes = 40'000'000;

KeySet office_keys() { return *keyset_from_key_text("ABCD-EFGH-JKMN-PQRS"); }

fs::path bench_root() {
  static const fs::path root = fs::temp_directory_path() / fmt::format("tndl-bench-update-{:016x}", random_u64());
  return root;
}

const std::string& program_bytes() {
  static const std::string bytes = [] {
    std::string b(kProgramBytes, '\0');
    os_random_or_die(std::span(reinterpret_cast<std::uint8_t*>(b.data()), b.size()));
    return b;
  }();
  return bytes;
}

// The PC that takes the update: it serves update links as the listener does, with readers
// that take every file, and starts nothing.
class UpdateReceiver {
 public:
  UpdateReceiver() {
    auto [tx, rx] = unbounded_channel<EngineEvent>();
    events_ = std::move(rx);
    shared = Shared::create(NodeId{1}, NetStart{}, Identity{"Desk", {}, 0, Role::Client}, bench_root() / "in",
                            bench_root() / "clip", std::move(tx));
    shared->office_keys.set(office_keys());
    auto hooks = std::make_shared<UpdateHooks>();
    hooks->program_path = [this]() -> Result<fs::path> { return program; };
    hooks->program_arguments = []() -> Result<std::vector<std::string>> { return std::vector<std::string>{}; };
    hooks->start_program = [](const SpawnCommand&) -> Status { return {}; };
    hooks->read_signer = [](const fs::path&) -> SignerResult { return ProgramSigner{"CN=Office / root CN=Root", {}}; };
    hooks->read_version = [](const fs::path&) -> Result<std::string> { return std::string("0.9.5"); };
    hooks->version = [] { return std::string_view("0.9.4"); };
    shared->update_hooks = hooks;
    shared->update_policy.set(UpdatePolicy{false, IpAddr::loopback_v4(), "Main", false});
    fs::create_directories(program.parent_path());
    listener_ = std::move(*Socket::tcp_listen(SocketAddr(IpAddr::loopback_v4(), 0)));
    address = *listener_.local_addr();
    thread_ = std::thread([this] {
      for (;;) {
        auto conn = listener_.accept();
        if (!conn || stopping_) return;
        auto link = accept_link(std::move(conn->first), std::vector<KeySet>{office_keys()});
        if (!link) continue;
        auto hello = recv_msg(link->first);
        if (!hello || !hello->get_if<Msg::Hello>()) continue;
        if (!send_msg(link->first, identity_hello(*shared, LinkKind::Update))) continue;
        (void)handle_update(*shared, std::move(link->first), *hello->get_if<Msg::Hello>(), conn->second);
        while (events_.try_recv()) {
        }
      }
    });
  }
  ~UpdateReceiver() {
    stopping_ = true;
    (void)Socket::tcp_connect(address, 2000ms);
    thread_.join();
  }
  // The program that runs here before each push: small, so that only the push is timed.
  void reset_program() {
    std::error_code ec;
    fs::remove(program.parent_path() / "tandrel.old.exe", ec);
    (void)write_file(program, "the old program");
  }

  std::shared_ptr<Shared> shared;
  SocketAddr address;
  const fs::path program = bench_root() / "desk" / "tandrel.exe";

 private:
  EventReceiver events_;
  Socket listener_;
  std::atomic<bool> stopping_{false};
  std::thread thread_;
};

void BM_UpdatePush(benchmark::State& state) {
  UpdateReceiver receiver;
  const fs::path source = bench_root() / "main" / "tandrel.exe";
  fs::create_directories(source.parent_path());
  if (!write_file(source, program_bytes())) {
    state.SkipWithError("cannot write the program");
    return;
  }
  auto [tx, rx] = unbounded_channel<EngineEvent>();
  auto pusher = Shared::create(NodeId{2}, NetStart{}, Identity{"Main", {}, 0, Role::Main}, bench_root() / "unused",
                               bench_root() / "unused-clip", tx);
  pusher->office_keys.set(office_keys());
  auto hooks = std::make_shared<UpdateHooks>();
  hooks->program_path = [source]() -> Result<fs::path> { return source; };
  hooks->version = [] { return std::string_view("0.9.5"); };
  pusher->update_hooks = hooks;
  for (auto _ : state) {
    state.PauseTiming();
    receiver.reset_program();
    state.ResumeTiming();
    auto answer = push_update(*pusher, receiver.address);
    if (!answer || *answer != "ok") {
      state.SkipWithError(answer ? answer->c_str() : answer.error().text().c_str());
      return;
    }
  }
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(kProgramBytes));
}
BENCHMARK(BM_UpdatePush)->Iterations(5)->UseRealTime()->Unit(benchmark::kMillisecond);

// The channel alone: the same bytes as 1 MiB UpdateChunks, then UpdateDone and one answer.
void BM_UpdateChannelOnly(benchmark::State& state) {
  auto l = Socket::tcp_listen(SocketAddr(IpAddr::loopback_v4(), 0));
  auto c = Socket::tcp_connect(*l->local_addr(), 2000ms);
  auto s = l->accept();
  auto server = std::async(std::launch::async, [&, sock = std::move(s->first)]() mutable {
    return accept_link(std::move(sock), std::vector<KeySet>{office_keys()});
  });
  auto a = link_handshake(std::move(*c), office_keys(), true);
  auto b = std::move(server.get()->first);
  const std::string& bytes = program_bytes();
  for (auto _ : state) {
    std::thread receiver([&] {
      for (;;) {
        auto m = recv_msg(b);
        if (!m || m->get_if<Msg::UpdateDone>()) break;
      }
      (void)send_msg(b, Msg::UpdateResult{"ok"});
    });
    for (std::size_t at = 0; at < bytes.size(); at += update_detail::kPiece) {
      const std::size_t end = std::min(bytes.size(), at + update_detail::kPiece);
      if (!send_msg(*a, Msg::UpdateChunk{Bytes(bytes.begin() + static_cast<std::ptrdiff_t>(at),
                                               bytes.begin() + static_cast<std::ptrdiff_t>(end))})) {
        state.SkipWithError("send failed");
      }
    }
    (void)send_msg(*a, Msg::UpdateDone{});
    (void)recv_msg(*a);
    receiver.join();
  }
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(kProgramBytes));
}
BENCHMARK(BM_UpdateChannelOnly)->Iterations(5)->UseRealTime()->Unit(benchmark::kMillisecond);

struct Cleanup {
  Cleanup() { (void)bench_root(); }
  ~Cleanup() {
    std::error_code ec;
    fs::remove_all(bench_root(), ec);
  }
} cleanup;

}  // namespace

BENCHMARK_MAIN();

// Fuzz target: the far PC's side of a remote session. serve_remote_session opens its data
// connection to a loopback listener that plays the relay; the other end follows a script: it
// completes the end-to-end handshake with the key the relay announced or another one, then
// sends RemoteHello with a name and maybe a password, any other message, or bytes that are no
// message at all, closes its sending half, and reads what the far PC answers until the
// connection ends. The far PC has
// nobody to ask; a password is stored or not. After every input:
//   - a viewer whose key is not the announced one gets no answer at all;
//   - a viewer gets RemoteAccept only when its first message was RemoteHello with the stored
//     password, and then exactly the access the settings grant;
//   - the far PC's first answer is RemoteAccept or Bye, never another message;
//   - no question is left, every session place is given back, and no thread runs on.
// Input: a header byte (which key, full control, a password stored), then the script.

#include <sys/socket.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

#include <sodium.h>

#include "fuzz/fuzz_input.hpp"
#include "fuzz/kept_threads.hpp"
#include "tndl/core/engine/shared.hpp"
#include "tndl/core/remote/relay.hpp"
#include "tndl/proto/os/thread.hpp"
#include "tndl/proto/wire/wire.hpp"

namespace {

using namespace tndl;
using namespace std::chrono_literals;
using fuzzing::broken;
using fuzzing::check;
using fuzzing::FuzzInput;

constexpr const char* kPassword = "pw";

// The threads the code under test starts and leaves, kept from input to input.
fuzzing::KeptThreads& detached_threads() {
  static auto& threads = *new fuzzing::KeptThreads;
  return threads;
}

struct Setup {
  Socket listener;
  SocketAddr address;
  KeyPair far;
  KeyPair viewer;
  KeyPair other;
  std::string hash;
  Setup() {
    init_sockets();
    // The threads of the session (its data link's) run on kept threads: a new thread costs a
    // sanitized run more than the rest of an input.
    thread_detail::set_detached_start([](std::string name, std::function<void()> body) -> Status {
      auto started = detached_threads().start(std::move(name), std::move(body));
      if (!started) return fail(std::move(started).error());
      return {};
    });
    listener = std::move(*Socket::tcp_listen(SocketAddr(IpAddr::loopback_v4(), 0)));
    address = *listener.local_addr();
    far = *generate_keypair();
    viewer = *generate_keypair();
    other = *generate_keypair();
    // A cheap hash of the password: the cost is read from the string.
    char out[crypto_pwhash_STRBYTES];
    if (sodium_init() < 0 ||
        crypto_pwhash_str_alg(out, kPassword, 2, 1, 8192, crypto_pwhash_ALG_ARGON2ID13) != 0) {
      broken("no password hash");
    }
    hash = out;
  }
};

Setup& setup() {
  static Setup s;
  return s;
}

// The viewer's thread, kept from input to input (never destroyed: it waits on it to the end).
fuzzing::KeptThreads& viewer_threads() {
  static auto& threads = *new fuzzing::KeptThreads;
  return threads;
}

// What the scripted viewer saw.
struct Seen {
  bool handshake = false;
  bool hello_first = false;
  bool right_password = false;
  int accepts = 0;
  bool full = false;
  int byes = 0;
  int other = 0;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  Setup& s = setup();
  FuzzInput in(std::span<const std::uint8_t>(data, size));
  const std::uint8_t header = in.u8();
  const bool announced = (header & 1) == 0;
  const bool full_control = (header & 2) != 0;
  const bool with_password = (header & 4) != 0;

  auto [tx, events] = unbounded_channel<EngineEvent>();
  Identity id{"Far PC", {Rect{0, 0, 1920, 1080}}, 0, Role::Client};
  SharedPtr shared = Shared::create(NodeId{0xFA4}, NetStart{}, id, "received", "clipboard", std::move(tx));
  RemoteTimes times;
  times.hello = 300ms;
  times.question = 10ms;
  shared->remote.times.set(times);
  RemoteConfig config;
  config.enabled = true;
  config.ask = false;
  config.full_control = full_control;
  if (with_password) config.password_hash = s.hash;
  set_remote_config(shared->remote, config);

  RemoteSessionStart start;
  start.shared = shared;
  start.relay = s.address;
  start.relay_name = "Relay name";
  start.secret_key = s.far.private_key;
  start.token.fill(7);
  start.viewer_key = s.viewer.public_key;

  Seen seen;
  auto viewer_done = viewer_threads().start("fuzz-viewer", [&] {
    auto accepted = s.listener.accept();
    if (!accepted) return;
    Socket socket = std::move(accepted->first);
    (void)socket.set_recv_timeout(5000ms);
    std::array<std::uint8_t, 17> opening{};
    if (!socket.recv_exact(opening)) return;
    const KeyPair& mine = announced ? s.viewer : s.other;
    auto hs = remote_handshake(std::move(socket), mine.private_key, s.far.public_key);
    if (!hs) return;
    seen.handshake = true;
    Channel& link = hs->first;
    (void)set_socket_timeout(link, 5000ms);
    FuzzInput steps = in;
    bool first = true;
    while (!steps.empty()) {
      const std::uint8_t kind = steps.u8() % 4;
      if (kind == 3) break;
      Status sent;
      if (kind == 0) {
        Msg::RemoteHello hello;
        hello.name = steps.short_text();
        const std::uint8_t pw = steps.u8() % 3;
        if (pw == 1) hello.password = std::string(kPassword);
        if (pw == 2) hello.password = steps.short_text();
        if (first) {
          seen.hello_first = true;
          seen.right_password = hello.password == std::string(kPassword);
        }
        sent = send_msg(link, hello);
      } else if (kind == 1) {
        auto decoded = decode_msg(steps.short_bytes());
        if (!decoded) continue;
        sent = send_msg(link, *decoded);
      } else {
        Bytes scratch;
        sent = write_frame(*link.socket(), steps.short_bytes(), scratch);
      }
      first = false;
      if (!sent) break;
    }
    // Nothing more comes from the viewer: a script that sent no whole message ends the far
    // PC's wait for it at once instead of after the time it gives a viewer's Hello.
    (void)::shutdown(link.socket()->native(), SHUT_WR);
    // The far PC's answer comes first; what follows belongs to the served data link.
    for (;;) {
      auto msg = recv_msg(link);
      if (!msg) break;
      if (auto* accept = msg->get_if<Msg::RemoteAccept>()) {
        ++seen.accepts;
        seen.full = accept->full_control;
        break;
      }
      if (msg->is<Msg::Bye>()) {
        ++seen.byes;
        break;
      }
      ++seen.other;
    }
    link.socket()->shutdown_both();
  });
  if (!viewer_done) broken("no thread for the viewer");

  (void)serve_remote_session(start);
  (*viewer_done)();
  check(wait_detached_threads_done(30s), "threads of the session still run");
  // What those threads held is freed within this input, as leak detection expects.
  detached_threads().wait_idle();
  viewer_threads().wait_idle();

  if (!announced) check(seen.accepts + seen.byes + seen.other == 0, "a viewer the relay did not announce got an answer");
  check(seen.other == 0, "an answer that is neither RemoteAccept nor Bye");
  if (seen.accepts > 0) {
    check(seen.accepts == 1, "two answers");
    check(with_password && seen.hello_first && seen.right_password, "let in without the password");
    check(seen.full == full_control, "other access than the settings grant");
  }
  check(pending_remote_questions(shared->remote).empty(), "a question is left");
  check(shared->remote.sessions.load() == 0, "a session place was not given back");
  return 0;
}

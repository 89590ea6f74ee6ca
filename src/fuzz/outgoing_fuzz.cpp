// Fuzz target: the side that connects, against a listener that follows a script
// (scripts.hpp): pair_as_joiner, the office handshake as initiator, open_data_link,
// join_office_with_code, and the relay handshake as initiator and as responder. After every
// input, once every thread it started has ended:
//   - without the office key and the code the listener makes none of them succeed: no
//     channel, no data link, no office key from a join;
//   - the relay initiator never reaches a listener without the private key it expects;
//   - the relay responder, when it succeeds, names the key the listener really used;
//   - with the key and the code, whatever succeeds is well formed: a data link's Hello has
//     this protocol (but for update pushes), a joined main PC's name is clean.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <thread>

#include "fuzz/fuzz_input.hpp"
#include "fuzz/kept_threads.hpp"
#include "fuzz/peer.hpp"
#include "fuzz/scripts.hpp"
#include "tndl/core/engine/shared.hpp"
#include "tndl/core/net/phones.hpp"
#include "tndl/core/settings/names.hpp"
#include "tndl/proto/os/thread.hpp"

namespace {

using namespace tndl;
using namespace tndl::fuzzing;

constexpr const char* kOfficeKey = "ABCD-EFGH-JKMN-PQRS";
constexpr const char* kCode = "123456";

// The threads the code under test starts and leaves, kept from input to input.
KeptThreads& detached_threads() {
  static auto& threads = *new KeptThreads;
  return threads;
}

struct Setup {
  Socket listener;
  SocketAddr address;
  SharedPtr shared;
  EventReceiver events;
  KeyPair far;       // the far PC the relay initiator expects; the listener lacks its private key
  KeyPair ours;      // the relay responder's own key pair
  KeyPair listener_relay;  // the key the listener uses in the relay handshake
  Setup() {
    init_sockets();
    // The threads the code under test starts and leaves (deadlines, links) run on kept
    // threads: a new thread costs a sanitized run more than the rest of an input.
    thread_detail::set_detached_start([](std::string name, std::function<void()> body) -> Status {
      auto started = detached_threads().start(std::move(name), std::move(body));
      if (!started) return fail(std::move(started).error());
      return {};
    });
    listener = std::move(*Socket::tcp_listen(SocketAddr(IpAddr::loopback_v4(), 0)));
    address = *listener.local_addr();
    auto [tx, rx] = unbounded_channel<EngineEvent>();
    events = std::move(rx);
    Identity id{"Desk 2", {Rect{0, 0, 1920, 1080}}, 0, Role::Client};
    // The listener takes one connection an input: a link it ends is not opened again.
    NetStart net;
    net.link_retry_pauses.clear();
    shared = Shared::create(NodeId{0xD35C}, std::move(net), id, "received", "clipboard", std::move(tx));
    shared->office_keys.set(keyset_from_key_text(kOfficeKey));
    far = *generate_keypair();
    ours = *generate_keypair();
    listener_relay = *generate_keypair();
  }
};

Setup& setup() {
  static Setup s;
  return s;
}

// The listener's thread, kept from input to input (never destroyed: it waits on it to the end).
KeptThreads& listener_threads() {
  static auto& threads = *new KeptThreads;
  return threads;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  Setup& s = setup();
  FuzzInput in(std::span<const std::uint8_t>(data, size));
  const std::uint8_t header = in.u8();
  const auto call = static_cast<OutgoingCall>((header & 7) % 6);
  const bool knows = (header & kListenerKnows) != 0;
  const auto kind = static_cast<LinkKind>(((header >> kLinkKindShift) & 3) % 3);

  StepContext ctx;
  ctx.right_code = knows ? kCode : "";
  ctx.wrong_code = "654321";
  ctx.own_node = s.shared->node_id;
  ctx.relay_private = s.listener_relay.private_key;
  ctx.relay_responder = s.ours.public_key;

  // open_data_link and join_office_with_code connect by themselves, through the listener's
  // real accept; the other calls take a socket, made here without a wait between threads.
  const bool connects_itself = call == OutgoingCall::OpenDataLink || call == OutgoingCall::JoinWithCode;
  std::optional<LoopbackPair> pair;
  if (!connects_itself) {
    pair = loopback_pair(s.listener, s.address);
    if (!pair) broken("no loopback connection");
  }
  std::atomic<bool> accepted{!connects_itself};
  auto listener_done = listener_threads().start("fuzz-listener", [&] {
    Socket socket;
    if (pair) {
      socket = std::move(pair->accepted);
    } else {
      auto conn = s.listener.accept();
      accepted = true;
      if (!conn) return;
      socket = std::move(conn->first);
    }
    ScriptedPeer peer(std::move(socket));
    peer.keys = *keyset_from_key_text(knows ? kOfficeKey : "ZZZZ-ZZZZ-ZZZZ-ZZZZ");
    FuzzInput steps = in;
    while (run_step(peer, steps, ctx)) {
    }
    peer.close();
  });
  if (!listener_done) broken("no thread for the listener");

  const auto connect = [&]() -> Result<Socket> { return std::move(pair->connecting); };
  const auto code = bytes_of(kCode);
  switch (call) {
    case OutgoingCall::PairAsJoiner: {
      auto socket = connect();
      if (!socket) break;
      auto channel = pair_as_joiner(std::move(*socket), code);
      check(!channel || knows, "pairing succeeded with a listener that does not know the code");
      break;
    }
    case OutgoingCall::LinkHandshake: {
      auto socket = connect();
      if (!socket) break;
      auto channel = link_handshake(std::move(*socket), *keyset_from_key_text(kOfficeKey), true);
      check(!channel || knows, "a handshake succeeded with a listener without the office key");
      break;
    }
    case OutgoingCall::OpenDataLink: {
      auto link = open_data_link(*s.shared, s.address, kind);
      check(!link || knows, "a data link was opened to a listener without the office key");
      if (link) {
        check(link->hello.protocol == kProtocolVersion || kind == LinkKind::Update,
              "a data link to a PC of another protocol");
      }
      break;
    }
    case OutgoingCall::JoinWithCode: {
      auto joined = join_office_with_code(s.address, kCode, s.shared->node_id, "Desk 2");
      check(!joined || knows, "a join succeeded with a listener that does not know the code");
      if (joined) check(clean_peer_name(joined->main_name) == joined->main_name, "a joined main PC's name is not clean");
      break;
    }
    case OutgoingCall::RelayInitiator: {
      auto socket = connect();
      if (!socket) break;
      auto channel = remote_handshake(std::move(*socket), s.ours.private_key, s.far.public_key);
      check(!channel, "the relay handshake reached a listener without the expected private key");
      break;
    }
    case OutgoingCall::RelayResponder: {
      auto socket = connect();
      if (!socket) break;
      auto channel = remote_handshake(std::move(*socket), s.ours.private_key, std::nullopt);
      check(!channel || channel->second == s.listener_relay.public_key,
            "the relay responder names another key than the one used");
      break;
    }
  }
  // A call that never connected must not leave the listener waiting.
  for (int i = 0; i < 200 && !accepted; ++i) std::this_thread::sleep_for(5ms);
  if (!accepted) (void)Socket::tcp_connect(s.address, 2000ms);
  (*listener_done)();
  check(wait_detached_threads_done(std::chrono::seconds(30)), "threads of the call still run");
  // What those threads held is freed within this input, as leak detection expects.
  detached_threads().wait_idle();
  listener_threads().wait_idle();
  while (s.events.try_recv()) {
  }
  return 0;
}

// Fuzz target: the listener's incoming path. handle_incoming_link serves one real loopback TCP
// connection whose other end follows a script (scripts.hpp): a stranger who knows nothing, a
// PC or phone that knows the code shown, an office PC with the office key, or a phone with
// its own key. After every input, once every thread it started has ended:
//   - a stranger caused no engine event but the note that a shown code lost a try;
//   - only an office PC asked this PC to become the main PC, and only an office PC or a
//     phone drove the office, and only on the main PC;
//   - the connection cost the shown code at most one try;
//   - only an office PC got a control link, never a phone or a stranger; only a joiner that
//     knew the code joined or paired;
//   - the pairing exchange is free again, no phone link is left listed, and the connection's
//     place among the unproven ones was given back.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <thread>

#include "fuzz/fuzz_input.hpp"
#include "fuzz/kept_threads.hpp"
#include "fuzz/peer.hpp"
#include "fuzz/scripts.hpp"
#include "tndl/core/engine/shared.hpp"
#include "tndl/core/net/pairing.hpp"
#include "tndl/core/net/phones.hpp"
#include "tndl/core/net/preauth.hpp"
#include "tndl/proto/os/thread.hpp"

namespace {

using namespace tndl;
using namespace tndl::fuzzing;

constexpr const char* kOfficeKey = "ABCD-EFGH-JKMN-PQRS";
constexpr const char* kPhoneKey = "PHON-E111-1111-1111";
constexpr const char* kStrangerKey = "ZZZZ-ZZZZ-ZZZZ-ZZZZ";
constexpr std::uint64_t kPhoneId = 0x77;

// The threads the code under test starts and leaves, kept from input to input.
KeptThreads& detached_threads() {
  static auto& threads = *new KeptThreads;
  return threads;
}

struct Setup {
  Socket listener;
  SocketAddr address;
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
  }
};

Setup& setup() {
  static Setup s;
  return s;
}

// The peer's thread, kept from input to input (never destroyed: it waits on it to the end).
KeptThreads& peer_threads() {
  static auto& threads = *new KeptThreads;
  return threads;
}

// The same code with its first digit changed.
std::string wrong(std::string code) {
  if (code.empty()) return "000000";
  code[0] = static_cast<char>('0' + (code[0] - '0' + 1) % 10);
  return code;
}

// What the engine heard, counted; the events themselves are dropped at once, so that a link's
// queue closes and its writer ends.
struct Heard {
  int link_up = 0;
  int code_changed = 0;
  int pc_joined = 0;
  int phone_paired = 0;
  int become_main = 0;     // an office PC asks this PC to become the main PC
  int drives_office = 0;   // office commands and remote input, for the main PC
  int other = 0;
  void take(EventReceiver& events, NodeId own) {
    while (auto e = events.try_recv()) {
      if (const auto* up = e->get_if<EngineEvent::LinkUp>()) {
        ++link_up;
        check(up->link.hello.node != own, "a control link from this PC to itself");
      } else if (e->get_if<EngineEvent::CodeChanged>()) {
        ++code_changed;
      } else if (e->get_if<EngineEvent::PcJoined>()) {
        ++pc_joined;
      } else if (e->get_if<EngineEvent::PhonePaired>()) {
        ++phone_paired;
      } else if (e->get_if<EngineEvent::BecomeMainAsked>()) {
        ++become_main;
      } else if (e->get_if<EngineEvent::OfficeCommand>() || e->get_if<EngineEvent::RemoteInput>()) {
        ++drives_office;
      } else if (e->get_if<EngineEvent::PeerMessage>() || e->get_if<EngineEvent::LinkClosed>()) {
        // what a control link's reader reports; counted with the link
      } else {
        ++other;
      }
    }
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  Setup& s = setup();
  FuzzInput in(std::span<const std::uint8_t>(data, size));
  const std::uint8_t header = in.u8();
  const auto role = static_cast<IncomingRole>(header & 3);
  const bool code_shown = role == IncomingRole::Joiner || (header & kCodeShown) != 0;
  const bool phone_code = (header & kPhoneCode) != 0;
  const std::uint8_t tries = static_cast<std::uint8_t>(1 + ((header >> kTriesShift) & 3) % 3);

  auto [tx, events] = unbounded_channel<EngineEvent>();
  Identity id{"Main PC", {Rect{0, 0, 1920, 1080}}, 1, Role::Main};
  SharedPtr shared = Shared::create(NodeId{0xA11CE}, NetStart{}, id, "received", "clipboard", std::move(tx));
  if ((header & kNoOfficeKey) == 0) shared->office_keys.set(keyset_from_key_text(kOfficeKey));
  set_phone_entries(*shared, {PhoneKey{"Anna", *keyset_from_key_text(kPhoneKey), kPhoneId}});
  if ((header & kMainPc) != 0) shared->office_snapshot.set(OfficeSnapshot{});

  std::string code;
  std::uint64_t generation = 0;
  if (code_shown) {
    code = phone_code ? show_phone_code(*shared, "Ben", "Main PC")
                      : show_pairing_code(*shared, PairingKind::Pc{kOfficeKey}, "Main PC");
    shared->pairing.with([&](std::optional<PairingSession>& session) {
      session->tries = tries;
      generation = session->generation;
    });
  }

  StepContext ctx;
  ctx.right_code = role == IncomingRole::Joiner ? code : std::string();
  ctx.wrong_code = wrong(code);
  ctx.own_node = shared->node_id;

  auto pair = loopback_pair(s.listener, s.address);
  if (!pair) broken("no loopback connection");
  auto peer_done = peer_threads().start("fuzz-peer", [&] {
    ScriptedPeer peer(std::move(pair->connecting));
    switch (role) {
      case IncomingRole::OfficePc: peer.keys = *keyset_from_key_text(kOfficeKey); break;
      case IncomingRole::Phone: peer.keys = *keyset_from_key_text(kPhoneKey); break;
      default: peer.keys = *keyset_from_key_text(kStrangerKey); break;
    }
    FuzzInput steps = in;
    while (run_step(peer, steps, ctx)) {
    }
    // A lone zero byte is half of a pairing opening: the listener waits its 5 s for the
    // other half, which tells nothing new. Such a script sends the other half too.
    if (peer.sent() == 1 && peer.first_byte() == 0) peer.send(std::span(kPairingHello).subspan(1, 1));
    peer.close();
  });
  if (!peer_done) broken("no thread for the peer");

  PreAuthGate gate(1);
  auto entry = gate.try_enter(PreAuthGate::Clock::now(), pair->accepted_from.ip());
  (void)handle_incoming_link(shared, std::move(pair->accepted), PairingTimes{}, std::move(*entry.slot));
  (*peer_done)();

  Heard heard;
  heard.take(events, shared->node_id);
  check(wait_detached_threads_done(std::chrono::seconds(30)), "threads of the connection still run");
  // What those threads held is freed within this input, as leak detection expects.
  detached_threads().wait_idle();
  peer_threads().wait_idle();
  heard.take(events, shared->node_id);

  check(heard.other == 0, "an engine event no connection makes");
  if (role == IncomingRole::Stranger) {
    check(heard.link_up + heard.pc_joined + heard.phone_paired + heard.become_main + heard.drives_office == 0,
          "a stranger made the engine act");
  }
  check(heard.become_main == 0 || role == IncomingRole::OfficePc, "only an office PC may make this PC the main PC");
  check(heard.drives_office == 0 || ((header & kMainPc) != 0 &&
                                     (role == IncomingRole::OfficePc || role == IncomingRole::Phone)),
        "the office was driven by someone other than an office PC or phone, or not on the main PC");
  check(heard.link_up == 0 || role == IncomingRole::OfficePc, "a control link for a phone, joiner or stranger");
  check(heard.link_up <= 1, "one connection, several links");
  check(heard.pc_joined == 0 || (role == IncomingRole::Joiner && !phone_code), "a PC joined without the PC code");
  check(heard.phone_paired == 0 || (role == IncomingRole::Joiner && phone_code), "a phone paired without its code");
  check(heard.code_changed == 0 || code_shown, "a try counted against no code");

  if (code_shown) {
    const TriesLeft left = code_tries_left(*shared, generation);
    if (left.current) {
      check(left.tries + 1 >= tries, "one connection cost the code more than one try");
    } else {
      check(heard.pc_joined + heard.phone_paired == 1 || tries == 1, "the code went without a join or its last try");
    }
  }
  check(shared->pairing_busy.try_lock(), "the pairing exchange is still taken");
  shared->pairing_busy.unlock();
  check(shared->phone_links.get().empty(), "a phone link is still listed");
  check(gate.taken() == 0, "the connection kept its place among the unproven ones");
  return 0;
}

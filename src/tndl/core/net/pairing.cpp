#include "tndl/core/net/pairing.hpp"

#include <algorithm>
#include <mutex>

#include "tndl/core/net/links.hpp"
#include "tndl/core/net/phones.hpp"
#include "tndl/core/settings/names.hpp"
#include "tndl/proto/base/log.hpp"
#include "tndl/proto/crypto/keys.hpp"
#include "tndl/proto/crypto/spake2.hpp"
#include "tndl/proto/os/random.hpp"
#include "tndl/proto/os/thread.hpp"
#include "tndl/proto/wire/pair.hpp"

namespace tndl {
namespace {

using namespace std::chrono_literals;

constexpr LogTarget kPairingLog{"tndl_core::pairing"};
constexpr LogTarget kIncomingLog{"tndl_core::net"};

constexpr auto kPairingTimeout = 5000ms;

// The lines that one address may cause at most once a minute.
enum class PeerLine : std::uint8_t { WhileBusy, NoCodeShown, TriedNoCode, StillWaiting, FromThisPc };

bool line_allowed(NetPart& shared, PeerLine line, const IpAddr& ip, const PairingTimes& times) {
  return shared.pairing_lines.with(
      [&](AddressLineLimiter& lines) { return lines.allow(static_cast<std::uint8_t>(line), ip, times.now()); });
}

const char* const kPcCodeForPhone =
    "This code is for adding a phone. For a PC, click \"Add a PC with a code\" on the main PC (Settings).";
const char* const kPhoneCodeForPc =
    "This code is for adding a PC. For a phone, click \"Add a phone with a code\" on the main PC (Settings > "
    "Phones).";
const char* const kCodeStopped = "the code was stopped on the main PC";

std::span<const std::uint8_t> bytes_of(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

Status send_status(const Socket& socket, PairStatus status) {
  const std::array<std::uint8_t, 1> byte{static_cast<std::uint8_t>(status)};
  return socket.send_all(byte);
}

void tell_engine(const NetPart& shared, NetReporter::Event event) {
  (void)shared.net_events.send(std::move(event));  // dropped when the engine is gone
}

// Counts one try against the code of `generation`: allowed only while it is shown, has tries
// left and its time is not up.
bool count_try(NetPart& shared, std::uint64_t generation, PairingTime now) {
  return shared.pairing.with([&](std::optional<PairingSession>& s) {
    if (!s || s->generation != generation || s->tries == 0 || s->expires <= now) return false;
    --s->tries;
    return true;
  });
}

// Status byte 1, SPAKE2 with the shown code, then the link handshake as responder. On success
// the socket has moved into `channel`. The one exchange's turn is taken only when the joiner's
// SPAKE2 message has come (a connection that sends nothing holds no turn); from then on the
// exchange's own deadline bounds it, and its place among the connections not proven yet is
// no longer taken over by newcomers, so that ending it could never count as a wrong code.
// `start` is the code's tries when the turn was taken; `tried` tells whether the turn was
// taken (the message came and the try counted), `busy` that the message came while another
// exchange held the turn.
Status prove_code(NetPart& shared, Socket& socket, Channel& channel, const PairingSession& session,
                  const PairingTimes& times, std::unique_lock<std::mutex>& turn, PreAuthSlot& slot, TriesLeft& start,
                  bool& tried, bool& busy) {
  if (auto st = socket.set_nodelay(true); !st) return st;
  if (auto st = socket.set_recv_timeout(kPairingTimeout); !st) return st;
  if (auto st = socket.set_send_timeout(kPairingTimeout); !st) return st;
  if (auto st = send_status(socket, PairStatus::Go); !st) return st;
  // A joiner sends its message right after the status byte; one that does not must not hold
  // a thread here for long without costing a try.
  auto theirs = read_pairing_message(socket, std::chrono::steady_clock::now() + times.first_message);
  if (!theirs) return fail(theirs.error());
  if (!turn.try_lock()) {
    busy = true;
    return fail("another PC or phone began to join first");
  }
  slot.keep();
  start = code_tries_left(shared, session.generation);
  tried = true;
  if (!count_try(shared, session.generation, times.now())) return fail("the code has no tries left");
  auto mine = spake2_start(bytes_of(session.code));
  if (!mine) return fail(mine.error());
  if (auto st = write_pairing_message(socket, mine->message()); !st) return st;
  auto secret = mine->finish(*theirs);
  if (!secret) return fail(ErrorKind::InvalidData, "not a pairing message");
  const KeySet keys = keyset_from_pairing_secret(*secret);
  std::fill(secret->begin(), secret->end(), std::uint8_t{0});
  auto linked = link_handshake(std::move(socket), keys, false);
  if (!linked) return fail(ErrorKind::InvalidData, "wrong code");
  channel = std::move(*linked);
  return {};
}

// Tells a wrong code from an exchange that ended early by whether it cost the code a try.
void after_failed_proof(NetPart& shared, const PairingSession& session, TriesLeft start, const IpAddr& ip,
                        const Error& error, bool tried, const PairingTimes& times) {
  const TriesLeft now = code_tries_left(shared, session.generation);
  const bool wrong = (now.current && now.tries < start.tries && start.current) || (!now.current && start.current);
  if (!wrong) {
    if (!tried) {
      // It opened an exchange without trying a code: it waits before it may open one again,
      // so that coming back at once does not keep a thread here waiting on it again and again.
      shared.pairing_waits.with([&](AddressWaits& waits) { waits.hold(ip, times.now(), times.retry_wait); });
      // Say who, but not at every attempt.
      if (line_allowed(shared, PeerLine::TriedNoCode, ip, times)) {
        kPairingLog.info("a PC or phone at {} began to join but tried no code: {}", ip, error);
      }
      return;
    }
    kPairingLog.debug("pairing from {} ended early: {}", ip, error);
    return;
  }
  const unsigned left = now.current ? now.tries : 0;
  kPairingLog.warn("a PC or phone at {} typed a wrong code ({} {} left)", ip, left, left == 1 ? "try" : "tries");
  if (left == 0) {
    clear_pairing_code_if(shared, session.generation);
    kPairingLog.warn("the code is used up: make a new one to add a PC or phone");
  }
  tell_engine(shared, engine_event::CodeChanged{});
}

void refuse_stopped_code(Channel& channel, std::string_view name, const IpAddr& ip) {
  (void)send_msg(channel, Msg::Bye{kCodeStopped});
  kPairingLog.info("{} ({}) proved a code that was stopped meanwhile: not let in", name, ip);
}

// Steps after the status byte; the caller drops the deadline, closes the connection and lets
// the next exchange in.
Status pairing_exchange(const NetPartPtr& shared, Socket& socket, Channel& channel, const PairingSession& session,
                        const IpAddr& ip, const PairingTimes& times, std::unique_lock<std::mutex>& turn,
                        PreAuthSlot& slot) {
  TriesLeft start;
  bool tried = false;
  bool busy = false;
  if (auto st = prove_code(*shared, socket, channel, session, times, turn, slot, start, tried, busy); !st) {
    socket.close();  // a failed handshake has closed it already
    if (busy) {
      if (line_allowed(*shared, PeerLine::WhileBusy, ip, times)) {
        kPairingLog.info("a PC or phone at {} wanted to join while another one is joining", ip);
      }
      return {};
    }
    after_failed_proof(*shared, session, start, ip, st.error(), tried, times);
    return {};
  }
  slot.release();  // it proved the code
  if (auto st = set_socket_timeout(channel, kPairingTimeout); !st) return st;
  auto request = recv_msg(channel);
  if (!request) return fail(request.error());

  const auto* pc = std::get_if<PairingKind::Pc>(&session.kind);
  const auto* phone = std::get_if<PairingKind::Phone>(&session.kind);

  if (const auto* req = request->get_if<Msg::PairRequest>()) {
    const std::string name = clean_peer_name(req->name);
    if (pc == nullptr) {
      (void)send_msg(channel, Msg::Bye{kPcCodeForPhone});
      kPairingLog.warn("{} ({}) used the code made for a phone: refused", name, ip);
      return {};
    }
    if (!code_still_valid(*shared, session.generation, times.now())) {
      refuse_stopped_code(channel, name, ip);
      return {};
    }
    if (auto st = send_msg(channel, Msg::PairWelcome{pc->office_key, session.main_name}); !st) return st;
    clear_pairing_code_if(*shared, session.generation);
    kPairingLog.info("{} ({}, id {}) joined the office with the code", name, ip, req->node.value);
    tell_engine(*shared, engine_event::PcJoined{name});
    return {};
  }

  if (const auto* req = request->get_if<Msg::PhonePairRequest>()) {
    if (phone == nullptr) {
      (void)send_msg(channel, Msg::Bye{kPhoneCodeForPc});
      kPairingLog.warn("a phone at {} used the code made for a PC: refused", ip);
      return {};
    }
    std::string name = choose_phone_name(phone->name, req->name);
    if (name.empty()) name = "Phone";
    if (!code_still_valid(*shared, session.generation, times.now())) {
      refuse_stopped_code(channel, name, ip);
      return {};
    }
    if (auto st = send_msg(channel, Msg::PhoneWelcome{phone->id, phone->key, session.main_name}); !st) return st;
    clear_pairing_code_if(*shared, session.generation);
    kPairingLog.info("phone \"{}\" ({}) got its own key with the code", name, ip);
    tell_engine(*shared, engine_event::PhonePaired{name, phone->key, phone->id});
    return {};
  }

  return fail(fmt::format("expected PairRequest, got {}", msg_name(*request)));
}

Status serve_pairing(const NetPartPtr& shared, Socket socket, const IpAddr& ip, const PairingTimes& times,
                     PreAuthSlot slot) {
  // Another exchange holding the turn now is told so at once; the turn itself is taken when
  // this joiner's first message comes.
  std::unique_lock turn(shared->pairing_busy, std::try_to_lock);
  if (!turn.owns_lock()) {
    (void)send_status(socket, PairStatus::Busy);
    if (line_allowed(*shared, PeerLine::WhileBusy, ip, times)) {
      kPairingLog.info("a PC or phone at {} wanted to join while another one is joining", ip);
    }
    return {};
  }
  turn.unlock();
  auto refuse_no_code = [&] {
    (void)send_status(socket, PairStatus::NoCode);
    if (line_allowed(*shared, PeerLine::NoCodeShown, ip, times)) {
      kPairingLog.info("a PC or phone at {} wanted to join with a code, but none is shown here", ip);
    }
    socket.close();
    return Status{};
  };
  if (!pairing_session_snapshot(*shared, times.now())) return refuse_no_code();
  const std::optional<PairingSession> session = shared->pairing.get();
  if (!session) return refuse_no_code();
  // An address that opened an exchange without trying a code a moment ago is not offered this
  // code again before its wait is over: it would keep a thread waiting on it again. No other PC is
  // joining, so it is not told that; the status it understands that holds for it is that no
  // code is offered, and the new code it is then told to make is offered to it at once.
  if (shared->pairing_waits.with([&](const AddressWaits& waits) { return waits.waiting(ip, times.now()); })) {
    (void)send_status(socket, PairStatus::NoCode);
    if (line_allowed(*shared, PeerLine::StillWaiting, ip, times)) {
      kPairingLog.info("a PC or phone at {} wanted to join again before its wait was over", ip);
    }
    socket.close();
    return {};
  }

  std::optional<PairDeadline> deadline = spawn_pair_deadline(socket, times.deadline);
  Channel channel;
  Status result = pairing_exchange(shared, socket, channel, *session, ip, times, turn, slot);
  deadline.reset();
  socket.close();
  channel = Channel();
  if (turn.owns_lock()) turn.unlock();
  return result;
}

// A phone's data link, served with the phone's own access. The phone-links table holds a
// second handle of the link while it is served, so that removing the phone ends it.
Status serve_phone_link(const NetPartPtr& shared, Channel channel, Msg::Hello hello, const PhoneKey& phone,
                        const SocketAddr& peer) {
  if (hello.protocol != kProtocolVersion || hello.link_kind != LinkKind::Data) {
    (void)send_msg(channel, Msg::Bye{"a phone may only open data links of this protocol version"});
    return fail(fmt::format("phone {} asked for {}", phone.name, link_kind_name(hello.link_kind)));
  }
  const std::uint64_t link_id = shared->take_link_id();
  // The lookup and the addition under one lock: a phone removed meanwhile is either seen
  // here or finds this link in the table and ends it.
  auto added = shared->phone_links.with([&](std::vector<PhoneLink>& links) -> Result<bool> {
    if (!find_phone_entry(*shared, phone.id, phone.keys.psk)) return false;
    auto second = channel.socket()->try_clone();
    if (!second) return fail(second.error());
    links.push_back(PhoneLink{phone.id, link_id, std::make_shared<const Socket>(std::move(*second))});
    return true;
  });
  if (!added) return fail(added.error());
  if (!*added) {
    (void)send_msg(channel, Msg::Bye{"this phone was removed from the office"});
    return fail(fmt::format("phone {} was removed", phone.name));
  }
  // Takes the link out of the table however serving it ends.
  struct Unlist {
    NetPart& shared;
    std::uint64_t link_id;
    ~Unlist() { lock_and_close(shared, link_id); }
  } unlist{*shared, link_id};

  // The phone is who its key says, whatever its Hello claims: its links, streams and pushes
  // are counted under that id.
  hello.name = phone.name;
  hello.node = NodeId{phone.id};
  if (auto st = send_msg(channel, identity_hello(*shared, LinkKind::Data)); !st) return st;
  if (auto st = set_data_link_timeouts(channel); !st) return st;
  return shared->serve_data_link(std::move(channel), std::move(hello), peer, LinkAccess::Phone);
}

Status serve_link(const NetPartPtr& shared, Socket socket, const SocketAddr& peer, PreAuthSlot slot) {
  auto office = current_office_keyset(*shared);
  if (!office) return fail("no office key set yet");
  // This side's end of the connection: one that is also the other side's is this PC's own.
  auto local = socket.local_addr();
  if (!local) return fail(local.error());
  const std::vector<PhoneKey> phones = phone_keysets(*shared);
  std::vector<KeySet> keys;
  keys.reserve(phones.size() + 1);
  keys.push_back(std::move(*office));
  for (const auto& p : phones) keys.push_back(p.keys);

  auto accepted = accept_link(std::move(socket), keys);
  if (!accepted) return fail(accepted.error());
  auto& [channel, index] = *accepted;
  // Its first message proved a key of this office (or repeats one that did): newcomers no
  // longer take its place while its Hello comes.
  slot.rise();

  // A first message of the other side's transport state proves its key (the handshake's
  // first message alone could be a recording). Until then the peer gets 5 s for the whole
  // Hello, and room for no more than a Hello.
  if (auto st = set_socket_timeout(channel, kHelloTimeout); !st) return st;
  auto first = recv_msg(channel, RecvLimits{kMaxHelloBytes, std::chrono::steady_clock::now() + kHelloTimeout});
  if (!first) return fail(first.error());
  auto* hello = first->get_if<Msg::Hello>();
  if (hello == nullptr) return fail(fmt::format("expected Hello, got {}", msg_name(*first)));
  slot.release();

  // Every program of the signed-in user can read the office key and the phones' keys from the
  // user's settings: proving one of them from this PC itself proves nothing, and input sent
  // over such a link would be played, through the agent, on the lock screen and the elevation
  // prompts. Only test instances, several copies on one PC, link to each other that way.
  if (!shared->net.local_test && is_link_of_this_pc(*shared, local->ip(), peer.ip())) {
    (void)send_msg(channel, Msg::Bye{"links from this PC itself are refused"});
    if (line_allowed(*shared, PeerLine::FromThisPc, peer.ip(), PairingTimes{})) {
      kIncomingLog.warn("refused a link from this PC itself ({}) that proved {}: any program of this PC's user can read "
                       "that key, so only other PCs and phones may link here",
                       peer.ip(), index > 0 ? "a phone's key" : "the office key");
    }
    return fail("a link from this PC's own address");
  }

  if (index > 0) return serve_phone_link(shared, std::move(channel), std::move(*hello), phones[index - 1], peer);

  if (hello->protocol != kProtocolVersion && hello->link_kind != LinkKind::Update) {
    (void)send_msg(channel, Msg::Bye{fmt::format("protocol version {} here", kProtocolVersion)});
    return fail(fmt::format("{} speaks protocol {}", clean_peer_name(hello->name), hello->protocol));
  }
  if (hello->node == shared->node_id) return fail("a link from this PC to itself");
  if (auto st = send_msg(channel, identity_hello(*shared, hello->link_kind)); !st) return st;
  if (auto st = hello->link_kind == LinkKind::Data ? set_data_link_timeouts(channel)
                                                   : set_socket_timeout(channel, std::nullopt);
      !st) {
    return st;
  }

  switch (hello->link_kind) {
    case LinkKind::Update:
      return shared->serve_update_link(std::move(channel), *hello, peer);
    case LinkKind::Data:
      return shared->serve_data_link(std::move(channel), std::move(*hello), peer, LinkAccess::OfficePc);
    case LinkKind::Control:
      break;
  }
  auto up = start_link_threads(shared, std::move(channel), std::move(*hello), peer, true);
  if (!up) return fail(up.error());
  tell_engine(*shared, std::move(*up));
  return {};
}

}  // namespace

std::string show_pairing_code(NetPart& shared, PairingKind kind, std::string main_name, PairingTime now) {
  std::string code = fmt::format("{:06}", random_below(1000000));
  const std::uint64_t generation = shared.pairing_generation.fetch_add(1) + 1;
  // A new code is offered to everyone, also to addresses that held the exchange of the last
  // one without trying it.
  shared.pairing_waits.with([](AddressWaits& waits) { waits.clear(); });
  shared.pairing.set(PairingSession{code, std::move(main_name), std::move(kind), now + kCodeLifetime, generation,
                                    kCodeTries});
  return code;
}

std::string show_pairing_code(NetPart& shared, PairingKind kind, std::string main_name) {
  return show_pairing_code(shared, std::move(kind), std::move(main_name), std::chrono::steady_clock::now());
}

std::string show_phone_code(NetPart& shared, std::string_view name, std::string main_name) {
  PairingKind::Phone phone;
  phone.id = NodeId::random().value;
  phone.name = clean_name(name);
  phone.key = generate_office_key();
  return show_pairing_code(shared, std::move(phone), std::move(main_name));
}

void stop_pairing_code(NetPart& shared) { shared.pairing.set(std::nullopt); }

std::optional<PairingSnapshot> pairing_session_snapshot(NetPart& shared, PairingTime now) {
  std::optional<PairingSession> expired;  // let go outside the lock
  auto snapshot = shared.pairing.with([&](std::optional<PairingSession>& s) -> std::optional<PairingSnapshot> {
    if (!s) return std::nullopt;
    if (s->expires <= now) {
      expired = std::exchange(s, std::nullopt);
      return std::nullopt;
    }
    if (s->tries == 0) return std::nullopt;
    PairingSnapshot snap;
    snap.code = s->code;
    if (const auto* phone = std::get_if<PairingKind::Phone>(&s->kind)) snap.phone_name = phone->name;
    snap.time_left = s->expires - now;
    snap.tries = s->tries;
    return snap;
  });
  return snapshot;
}

std::optional<PairingSnapshot> pairing_session_snapshot(NetPart& shared) {
  return pairing_session_snapshot(shared, std::chrono::steady_clock::now());
}

bool code_still_valid(const NetPart& shared, std::uint64_t generation, PairingTime now) {
  return shared.pairing.with([&](const std::optional<PairingSession>& s) {
    return s && s->generation == generation && s->expires > now;
  });
}

bool code_still_valid(const NetPart& shared, std::uint64_t generation) {
  return code_still_valid(shared, generation, std::chrono::steady_clock::now());
}

TriesLeft code_tries_left(const NetPart& shared, std::uint64_t generation) {
  return shared.pairing.with([&](const std::optional<PairingSession>& s) {
    if (!s || s->generation != generation) return TriesLeft{};
    return TriesLeft{true, s->tries};
  });
}

void clear_pairing_code_if(NetPart& shared, std::uint64_t generation) {
  std::optional<PairingSession> cleared;  // let go outside the lock
  shared.pairing.with([&](std::optional<PairingSession>& s) {
    if (s && s->generation == generation) cleared = std::exchange(s, std::nullopt);
  });
}

std::optional<PairDeadline> spawn_pair_deadline(const Socket& socket, std::chrono::milliseconds after) {
  auto second = socket.try_clone();
  if (!second) {
    kPairingLog.debug("pairing runs without a deadline: {}", second.error());
    return std::nullopt;
  }
  auto [stop, stopped] = unbounded_channel<std::monostate>();
  const auto until = std::chrono::steady_clock::now() + after;
  auto started = spawn_detached_thread(
      "tndl-pair-deadline", [stopped = std::move(stopped), handle = std::move(*second), until]() mutable {
        std::optional<std::monostate> nothing;
        if (stopped.recv_until(until, nothing) == RecvStatus::Timeout) handle.shutdown_both();
        handle.close();
      });
  if (!started) {
    kPairingLog.debug("pairing runs without a deadline: {}", started.error());
    return std::nullopt;
  }
  return PairDeadline(std::move(stop));
}

std::optional<PairDeadline> spawn_pair_deadline(const Socket& socket) {
  return spawn_pair_deadline(socket, kPairDeadline);
}

Status handle_incoming_link(const NetPartPtr& shared, Socket socket, const PairingTimes& times, PreAuthSlot slot) {
  auto peer = socket.peer_addr();
  if (!peer) return fail(peer.error());
  auto opening = peek_pairing_hello(socket);
  if (!opening) return fail(opening.error());
  if (*opening == PeekResult::Pairing) {
    return serve_pairing(shared, std::move(socket), peer->ip(), times, std::move(slot));
  }
  return serve_link(shared, std::move(socket), *peer, std::move(slot));
}

Status handle_incoming_link(const NetPartPtr& shared, Socket socket, const PairingTimes& times) {
  return handle_incoming_link(shared, std::move(socket), times, PreAuthSlot());
}

Status handle_incoming_link(const NetPartPtr& shared, Socket socket) {
  return handle_incoming_link(shared, std::move(socket), PairingTimes{});
}

std::string choose_phone_name(std::string_view session_name, std::string_view requested) {
  std::string name = clean_name(session_name);
  if (!name.empty()) return name;
  return clean_name(requested);
}

}  // namespace tndl

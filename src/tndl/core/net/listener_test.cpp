// The listener against strangers on the same network: connections that send slowly, and more
// connections than the listener serves before they prove anything.

#include "tndl/core/net/listener.hpp"

#include <gtest/gtest.h>

#ifdef _WIN32
#include <winsock2.h>
#else
#include <poll.h>
#endif

#include <array>
#include <atomic>
#include <functional>
#include <future>
#include <list>
#include <map>
#include <thread>

#include "tndl/core/net/links.hpp"
#include "tndl/core/net/phones.hpp"
#include "tndl/core/net/preauth.hpp"
#include "tndl/core/testing/eventually.hpp"
#include "tndl/core/testing/listening_pc.hpp"
#include "tndl/core/testing/test_office.hpp"
#include "tndl/proto/os/thread.hpp"
#include "tndl/proto/testing/log_capture.hpp"
#include "tndl/proto/wire/pair.hpp"

namespace tndl {
namespace {

using namespace std::chrono_literals;
using testing::ListeningPc;
using testing::LogCapture;
using testing::make_test_pc;
using testing::TestPc;
using testing::wait_event;

constexpr const char* kKey = "ABCD-EFGH-JKMN-PQRS";

TEST(PreAuthGateTest, PlacesAreCountedAndARefusalBurstIsReportedOnce) {
  const auto t0 = PreAuthGate::Clock::time_point{} + 1000h;
  const IpAddr x = IpAddr::v4(10, 0, 0, 1), y = IpAddr::v4(10, 0, 0, 2);
  PreAuthGate gate(2);
  auto a = gate.try_enter(t0, x);
  auto b = gate.try_enter(t0, y);
  ASSERT_TRUE(a.slot && b.slot);
  EXPECT_EQ(gate.taken(), 2u);

  // Full: refusals, the first one of a burst marked.
  auto r1 = gate.try_enter(t0, x);
  auto r2 = gate.try_enter(t0 + 1s, y);
  EXPECT_FALSE(r1.slot || r2.slot);
  EXPECT_FALSE(r1.address_full || r2.address_full);
  EXPECT_TRUE(r1.burst_starts);
  EXPECT_FALSE(r2.burst_starts);

  // A place given back (twice counts once) lets one in; the flood goes on as the same burst.
  a.slot->release();
  a.slot->release();
  EXPECT_EQ(gate.taken(), 1u);
  EXPECT_EQ(gate.taken_by(x), 0u);
  auto c = gate.try_enter(t0 + 2s, x);
  ASSERT_TRUE(c.slot);
  auto r3 = gate.try_enter(t0 + 3s, x);
  EXPECT_FALSE(r3.slot);
  EXPECT_FALSE(r3.burst_starts);
  // A minute without refusals ends the burst.
  auto r4 = gate.try_enter(t0 + 3s + kPreAuthBurstQuiet, x);
  EXPECT_TRUE(r4.burst_starts);

  // Dropped slots give their places back too, to the gate and to their address.
  b.slot.reset();
  c.slot.reset();
  EXPECT_EQ(gate.taken(), 0u);
  EXPECT_EQ(gate.taken_by(y), 0u);
}

TEST(PreAuthGateTest, OneAddressHoldsOnlyItsShareAndIsReportedOncePerBurst) {
  const auto t0 = PreAuthGate::Clock::time_point{} + 1000h;
  const IpAddr flooder = IpAddr::v4(10, 0, 0, 9), other = IpAddr::v4(10, 0, 0, 7);
  PreAuthGate gate(6, 2);
  std::vector<PreAuthSlot> held;
  for (int i = 0; i < 2; ++i) held.push_back(std::move(*gate.try_enter(t0, flooder).slot));

  // At its share the address is refused, one report for the whole burst, while another
  // address still gets in.
  auto r1 = gate.try_enter(t0, flooder);
  auto r2 = gate.try_enter(t0 + 1s, flooder);
  EXPECT_FALSE(r1.slot || r2.slot);
  EXPECT_TRUE(r1.address_full && r2.address_full);
  EXPECT_TRUE(r1.burst_starts);
  EXPECT_FALSE(r2.burst_starts);
  auto in = gate.try_enter(t0 + 1s, other);
  ASSERT_TRUE(in.slot);
  EXPECT_EQ(gate.taken_by(flooder), 2u);
  EXPECT_EQ(gate.taken(), 3u);

  // A place of its own given back lets it in once more; quiet for a burst's length, its next
  // refusal is reported again.
  held.pop_back();
  auto again = gate.try_enter(t0 + 2s, flooder);
  EXPECT_TRUE(again.slot);
  auto r3 = gate.try_enter(t0 + 2s + kPreAuthBurstQuiet, flooder);
  EXPECT_TRUE(r3.address_full && r3.burst_starts);
}

TEST(PreAuthGateTest, WhenEveryPlaceIsTakenANewcomerTakesTheOldestPlaceOfTheAddressHoldingTheMost) {
  const auto t0 = PreAuthGate::Clock::time_point{} + 1000h;
  const IpAddr a = IpAddr::v4(10, 0, 0, 1), b = IpAddr::v4(10, 0, 0, 2), c = IpAddr::v4(10, 0, 0, 3);
  PreAuthGate gate(6, 4);
  std::vector<std::string> ended;  // the connections that lost their places, in order
  std::map<std::string, PreAuthSlot> slots;
  const auto enter = [&](const IpAddr& from, const std::string& name) {
    auto entry = gate.try_enter(t0, from, [&ended, name] { ended.push_back(name); });
    if (entry.slot) slots.emplace(name, std::move(*entry.slot));
    return entry;
  };
  for (int i = 1; i <= 4; ++i) ASSERT_TRUE(enter(a, fmt::format("a{}", i)).slot);
  for (int i = 1; i <= 2; ++i) ASSERT_TRUE(enter(b, fmt::format("b{}", i)).slot);

  struct Step {
    IpAddr from;
    const char* name;
    std::optional<IpAddr> displaced;  // none: refused
    std::vector<std::string> ended;
  };
  const Step steps[] = {
      // A stranger's address holds the most (4): a newcomer takes its oldest place.
      {c, "c1", a, {"a1"}},
      // A holds 3, B 2: B's newcomer takes A's next oldest.
      {b, "b3", a, {"a1", "a2"}},
      // A holds 2 now and B 3: A's newcomer takes B's oldest.
      {a, "a5", b, {"a1", "a2", "b1"}},
      // A holds 3 again, B 2: C's newcomer takes from A.
      {c, "c2", a, {"a1", "a2", "b1", "a3"}},
      // Now A, B and C hold 2 each: an address holding as many as any other is refused, so
      // that equal holders do not push each other out.
      {a, "a6", std::nullopt, {"a1", "a2", "b1", "a3"}},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.name);
    auto entry = enter(step.from, step.name);
    EXPECT_EQ(entry.slot.has_value(), step.displaced.has_value());
    EXPECT_EQ(entry.displaced, step.displaced);
    EXPECT_FALSE(entry.address_full);
    EXPECT_EQ(ended, step.ended);
    EXPECT_EQ(gate.taken(), 6u);
  }
  EXPECT_EQ(gate.taken_by(a), 2u);
  EXPECT_EQ(gate.taken_by(b), 2u);
  EXPECT_EQ(gate.taken_by(c), 2u);

  // A place taken over is given back once, by the newcomer that holds it now: the connection
  // that lost it releasing it frees nothing.
  slots.at("a1").release();
  EXPECT_EQ(gate.taken(), 6u);
  slots.erase("b3");
  EXPECT_EQ(gate.taken(), 5u);
  EXPECT_EQ(gate.taken_by(b), 1u);

  // A place whose connection cannot be ended is never taken over.
  PreAuthGate fixed(2, 4);
  auto f1 = fixed.try_enter(t0, a);
  auto f2 = fixed.try_enter(t0, a);
  ASSERT_TRUE(f1.slot && f2.slot);
  auto f3 = fixed.try_enter(t0, c, [] { ADD_FAILURE() << "ended a connection that took no place"; });
  EXPECT_FALSE(f3.slot);
  EXPECT_FALSE(f3.displaced);
  EXPECT_TRUE(f3.burst_starts);
}

// A place whose first handshake message proved a key of this office rises out of the newcomers'
// reach, into a tier of half the places where only another such place takes it over; a place
// with a deadline of its own is never taken; and an address whose only place was taken over
// takes none over itself for a while.
TEST(PreAuthGateTest, RisenAndKeptPlacesAreOutOfTheNewcomersReach) {
  const auto t0 = PreAuthGate::Clock::time_point{} + 1000h;
  const IpAddr pc1 = IpAddr::v4(10, 0, 0, 1), pc2 = IpAddr::v4(10, 0, 0, 2), pc3 = IpAddr::v4(10, 0, 0, 3);
  const IpAddr s1 = IpAddr::v4(10, 9, 0, 1), s2 = IpAddr::v4(10, 9, 0, 2), s3 = IpAddr::v4(10, 9, 0, 3);
  PreAuthGate gate(4, 4);
  std::vector<std::string> ended;
  std::map<std::string, PreAuthSlot> slots;
  const auto enter = [&](PreAuthGate::Clock::time_point at, const IpAddr& from, const std::string& name) {
    auto entry = gate.try_enter(at, from, [&ended, name] { ended.push_back(name); });
    if (entry.slot) slots.emplace(name, std::move(*entry.slot));
    return entry.slot.has_value();
  };
  ASSERT_TRUE(enter(t0, pc1, "pc1") && enter(t0, pc2, "pc2") && enter(t0, s1, "s1") && enter(t0, s2, "s2"));
  slots.at("pc1").rise();
  slots.at("pc2").rise();

  // Newcomers take the places that did not rise, oldest first.
  EXPECT_TRUE(enter(t0, s3, "s3"));
  EXPECT_EQ(ended, (std::vector<std::string>{"s1"}));
  // The address that lost its only place takes none back at once, but a second later.
  EXPECT_FALSE(enter(t0 + 500ms, s1, "s1 again"));
  EXPECT_TRUE(enter(t0 + kPreAuthTakeOverWait, s1, "s1 later"));
  EXPECT_EQ(ended, (std::vector<std::string>{"s1", "s2"}));

  // A third place rising finds its tier full (half the places): it takes the oldest risen one.
  slots.at("s3").rise();
  EXPECT_EQ(ended, (std::vector<std::string>{"s1", "s2", "pc1"}));
  EXPECT_EQ(gate.taken(), 3u);

  // Places that keep theirs for good are never taken over: newcomers are closed.
  const auto later = t0 + 2 * kPreAuthTakeOverWait;
  ASSERT_TRUE(enter(later, s2, "s2 again"));
  slots.at("s1 later").keep();
  slots.at("s2 again").keep();
  EXPECT_FALSE(enter(later, pc3, "pc3"));
  EXPECT_EQ(ended.size(), 3u);
  slots.erase("s1 later");
  EXPECT_TRUE(enter(later, pc3, "pc3"));
  EXPECT_EQ(gate.taken(), 4u);
}

// Sends `first` and then one byte of `rest` every `pace` (well inside any receive timeout)
// until the bytes run out, the other side closes, or 20 s have passed.
void trickle(const Socket& s, std::span<const std::uint8_t> first, std::span<const std::uint8_t> rest,
             std::chrono::milliseconds pace) {
  if (!s.send_all(first)) return;
  const auto give_up = std::chrono::steady_clock::now() + 20s;
  for (std::uint8_t b : rest) {
    if (std::chrono::steady_clock::now() >= give_up || !s.send_all(std::span(&b, 1))) return;
    std::this_thread::sleep_for(pace);
  }
}

// A Hello frame sealed by a peer that has just completed the office handshake on `s`.
Result<Bytes> handshake_and_seal_hello(const Socket& s, const KeySet& keys) {
  auto hs = HandshakeState::create(*link_noise_builder(keys, true));
  if (!hs) return fail(hs.error());
  std::array<std::uint8_t, kMaxFrame> buf{};
  Bytes scratch;
  auto n = hs->write_message({}, buf);
  if (!n) return fail(n.error());
  if (auto st = write_frame(s, std::span(buf).first(*n), scratch); !st) return fail(st.error());
  Bytes reply;
  if (auto st = read_frame(s, reply); !st) return fail(st.error());
  if (!hs->read_message(reply, buf)) return fail("handshake refused");
  auto transport = hs->into_transport();
  if (!transport) return fail(transport.error());
  Msg::Hello hello;
  hello.protocol = kProtocolVersion;
  hello.node = NodeId{77};
  hello.name = "slow PC";
  hello.version = std::string(kProgramVersion);
  Bytes plain{0};
  const Bytes encoded = encode_msg(hello);
  plain.insert(plain.end(), encoded.begin(), encoded.end());
  Bytes sealed(plain.size() + kNoiseTagLen);
  auto m = transport->send().encrypt({}, plain, sealed);
  if (!m) return fail(m.error());
  Bytes frame{static_cast<std::uint8_t>(*m >> 8), static_cast<std::uint8_t>(*m)};
  frame.insert(frame.end(), sealed.begin(), sealed.begin() + static_cast<std::ptrdiff_t>(*m));
  return frame;
}

TEST(ListenerTest, EveryStepBeforeAPeerProvesItsKeyHasADeadlineOfItsOwn) {
  // Each peer sends a byte every 700 ms: no receive ever waits long enough for its timeout,
  // yet the step as a whole takes longer than it may. The pairing opening's nine bytes after
  // its first two come a second apart: its step may take 5 s from when the PC begins it, and
  // 700 ms apart they ended 0.6 s after that; a PC that began the step that much after the
  // peer's first bytes (a busy machine's thread starting late) saw them all in time.
  struct Case {
    const char* step;
    std::function<void(const Socket&)> peer;
  };
  const std::uint8_t frame_length[] = {0xFF, 0xFF};
  const std::uint8_t body[64] = {};
  const std::uint8_t zeros[] = {0, 0};
  const std::span<const std::uint8_t> opening_rest = std::span(kPairingHello).subspan(2);
  const std::vector<Case> cases = {
      {"the first frame of a link", [&](const Socket& s) { trickle(s, frame_length, body, 700ms); }},
      {"the pairing opening", [&](const Socket& s) { trickle(s, zeros, opening_rest, 1000ms); }},
      {"the Hello after the handshake",
       [&](const Socket& s) {
         auto hello = handshake_and_seal_hello(s, *keyset_from_key_text(kKey));
         ASSERT_TRUE(hello) << hello.error().text();
         trickle(s, std::span(*hello).first(2), std::span(*hello).subspan(2), 700ms);
       }},
  };
  auto run = [](const Case& c) -> Status {
    ListeningPc main("Main PC", std::string(kKey));
    auto s = Socket::tcp_connect(main.address(), 2000ms);
    if (!s) return fail(s.error());
    c.peer(*s);
    return main.served();
  };
  std::vector<std::future<Status>> served;
  for (const auto& c : cases) served.push_back(std::async(std::launch::async, run, std::cref(c)));
  for (std::size_t i = 0; i < cases.size(); ++i) {
    Status st = served[i].get();
    ASSERT_FALSE(st) << cases[i].step;
    EXPECT_EQ(st.error().kind(), ErrorKind::TimedOut) << cases[i].step << ": " << st.error().text();
  }
}

TEST(ListenerTest, AHelloLargerThanAHelloCanBeIsRefusedBeforeItIsHeld) {
  ListeningPc main("Main PC", std::string(kKey));
  auto s = Socket::tcp_connect(main.address(), 2000ms);
  ASSERT_TRUE(s);
  auto channel = link_handshake(std::move(*s), *keyset_from_key_text(kKey), true);
  ASSERT_TRUE(channel) << channel.error().text();
  Msg::Hello hello;
  hello.protocol = kProtocolVersion;
  hello.node = NodeId{77};
  hello.name = std::string(kMaxHelloBytes, 'n');
  hello.version = std::string(kProgramVersion);
  ASSERT_TRUE(send_msg(*channel, hello));
  auto st = main.served();
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text(), "message too large");
}

// The program's own listener on a port of the system's choice. Like the program's, its thread
// never ends, so the PC lives as long as the process.
struct RealListener {
  TestPc pc;
  SocketAddr address;
};

RealListener& real_listener() {
  static RealListener* r = [] {
    auto* out = new RealListener{make_test_pc("PC-A", std::string(kKey)), {}};
    auto listener = Socket::tcp_listen(SocketAddr(IpAddr::loopback_v4(), 0));
    EXPECT_TRUE(listener);
    out->address = *listener->local_addr();
    auto st = spawn_detached_thread("tndl-listen", [shared = out->pc.shared, l = std::move(*listener)]() mutable {
      listen_thread(shared, std::move(l));
    });
    EXPECT_TRUE(st);
    return out;
  }();
  return *r;
}

// Which of `sockets` have something to read or were closed by the other side, without waiting.
std::vector<bool> readable_now(const std::vector<const Socket*>& sockets) {
#ifdef _WIN32
  std::vector<WSAPOLLFD> fds;
  for (const Socket* s : sockets) fds.push_back(WSAPOLLFD{static_cast<SOCKET>(s->native()), POLLRDNORM, 0});
  if (!fds.empty()) (void)WSAPoll(fds.data(), static_cast<ULONG>(fds.size()), 0);
#else
  std::vector<pollfd> fds;
  for (const Socket* s : sockets) fds.push_back(pollfd{s->native(), POLLIN, 0});
  if (!fds.empty()) (void)::poll(fds.data(), fds.size(), 0);
#endif
  std::vector<bool> out;
  for (const auto& f : fds) out.push_back(f.revents != 0);
  return out;
}

// A stranger that keeps opening connections, after a first burst of three times what the
// listener serves, each announcing a full frame and then trickling it a byte a second; it
// counts the connections the listener closed at once. Each round tops its open connections up
// past what the listener serves, so that the listener stays full however slowly the rounds
// come, and the next round comes 40 ms later.
class Flood {
 public:
  // The connections leave from `sources` in turn.
  Flood(SocketAddr to, std::vector<IpAddr> sources) : to_(to), sources_(std::move(sources)), thread_([this] { run(); }) {}
  ~Flood() { stop(); }
  void stop() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
  }
  std::size_t refused() const { return refused_; }
  bool wait_refused(std::size_t n, std::chrono::seconds within) const {
    const auto until = std::chrono::steady_clock::now() + within;
    while (refused_ < n && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(20ms);
    return refused_ >= n;
  }

 private:
  struct Conn {
    Socket socket;
    std::chrono::steady_clock::time_point opened;
  };

  void open_one() {
    // Taken before the connection exists, so that the listener's deadline for it can only
    // start later.
    const auto opened = std::chrono::steady_clock::now();
    auto s = Socket::tcp_connect(to_, 2000ms, sources_[next_source_++ % sources_.size()]);
    if (!s) return;
    const std::uint8_t length[] = {0xFF, 0xFF};
    (void)s->send_all(length);
    (void)s->set_recv_timeout(Millis(1));
    conns_.push_back(Conn{std::move(*s), opened});
  }

  // The listener cuts a connection it serves only once the 5 s of its handshake are over,
  // counted from its accept. One seen closed before that was refused, however late the flood
  // looks at it: a busy machine can only make it count fewer, never one it served.
  static constexpr auto kServedAtLeast = 5s;

  // Drops the connections the listener closed, counting the refused ones.
  void sweep(bool send_a_byte) {
    std::vector<const Socket*> sockets;
    for (const Conn& c : conns_) sockets.push_back(&c.socket);
    const std::vector<bool> readable = readable_now(sockets);
    const auto now = std::chrono::steady_clock::now();
    std::size_t i = 0;
    for (auto it = conns_.begin(); it != conns_.end(); ++i) {
      bool closed = false;
      if (readable[i]) {
        std::uint8_t b = 0;
        auto n = it->socket.recv(std::span(&b, 1));
        closed = n ? *n == 0 : n.error().kind() != ErrorKind::TimedOut;
      }
      const std::uint8_t b = 0x5A;
      if (!closed && send_a_byte) closed = !it->socket.send_all(std::span(&b, 1));
      if (!closed) {
        ++it;
        continue;
      }
      if (now - it->opened < kServedAtLeast) ++refused_;
      it = conns_.erase(it);
    }
  }

  void run() {
    for (std::size_t i = 0; i < 3 * kMaxPreAuthConnections && !stop_; ++i) open_one();
    auto next_byte = std::chrono::steady_clock::now();
    while (!stop_) {
      const std::size_t want = kMaxPreAuthConnections + 4;
      for (std::size_t n = conns_.size() < want ? want - conns_.size() : 1; n > 0 && !stop_; --n) open_one();
      const bool byte_due = std::chrono::steady_clock::now() >= next_byte;
      if (byte_due) next_byte += 1s;
      sweep(byte_due);
      std::this_thread::sleep_for(40ms);
    }
    conns_.clear();
  }

  SocketAddr to_;
  std::vector<IpAddr> sources_;
  std::size_t next_source_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<std::size_t> refused_{0};
  std::list<Conn> conns_;
  std::thread thread_;
};

TEST(ListenerTest, AFloodOfSlowStrangersLeavesRoomForARealLink) {
  LogCapture log;
  RealListener& a = real_listener();
  TestPc b = make_test_pc("PC-B", std::string(kKey));

  // A stranger with many addresses, so that together they reach the listener's whole bound.
  std::vector<IpAddr> sources;
  for (std::uint8_t i = 0; i < 2 * kMaxPreAuthConnections / kMaxPreAuthPerAddress; ++i) {
    sources.push_back(IpAddr::v4(127, 0, 1, static_cast<std::uint8_t>(i + 1)));
  }
  Flood flood(a.address, sources);
  // More connections than the listener serves before they prove anything: the rest are
  // closed at once instead of each taking a thread and a socket. (The waits for the flood's
  // counts are long: under Wine every connection of the flood is a round of calls to a server
  // that a busy machine answers slowly, and a refusal seen late is not counted at all.)
  ASSERT_TRUE(flood.wait_refused(2 * kMaxPreAuthConnections, 90s)) << flood.refused() << " refused";

  // B dials A as the main PC's tick does, again after every failure, while the flood goes on.
  std::optional<EngineEvent::LinkUp> up;
  const auto give_up = std::chrono::steady_clock::now() + 40s;
  while (!up && std::chrono::steady_clock::now() < give_up) {
    dial_peer_thread(b.shared, a.pc.shared->node_id, a.address);
    std::optional<EngineEvent> ev;
    if (b.events.recv_until(std::chrono::steady_clock::now() + 10s, ev) != RecvStatus::Value) break;
    if (auto* got = ev->get_if<EngineEvent::LinkUp>()) up = std::move(*got);
    if (!up) std::this_thread::sleep_for(100ms);
  }
  const std::size_t refused_before = flood.refused();
  ASSERT_TRUE(up) << "no link during the flood";
  auto a_up = wait_event<EngineEvent::LinkUp>(a.pc.events);
  ASSERT_TRUE(a_up);
  ASSERT_TRUE(up->link.queue.send(Msg::Ping{5}));
  auto got = wait_event<EngineEvent::PeerMessage>(a.pc.events);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->msg, Msg(Msg::Ping{5}));

  // The flood was still on while the link came up and stayed: the authenticated link does
  // not count against the strangers' places.
  EXPECT_TRUE(flood.wait_refused(refused_before + 20, 60s)) << flood.refused() - refused_before << " refused";
  ASSERT_TRUE(a_up->link.queue.send(Msg::Pong{5}));
  auto pong = wait_event<EngineEvent::PeerMessage>(b.events);
  ASSERT_TRUE(pong);
  EXPECT_EQ(pong->msg, Msg(Msg::Pong{5}));
  flood.stop();

  // One warning for the whole flood, not one per connection.
  EXPECT_EQ(log.count(Level::Warn,
                      "64 connections are waiting to prove the office key or a code: each new one takes the place of "
                      "the oldest of the address that holds the most, or is closed at once"),
            1);
  close_link(std::move(up->link));
  EXPECT_TRUE(wait_event<EngineEvent::LinkClosed>(a.pc.events));
}

// The program's listener for one PC on a port of the system's choice, stopped at the end.
struct StoppableListener {
  TestPc pc;
  SocketAddr address;

  explicit StoppableListener(const std::string& name) : pc(make_test_pc(name, std::string(kKey))) {
    auto listener = Socket::tcp_listen(SocketAddr(IpAddr::loopback_v4(), 0));
    EXPECT_TRUE(listener);
    if (!listener) return;
    address = *listener->local_addr();
    pc.shared->network_stop.thread_started();
    EXPECT_TRUE(spawn_detached_thread("tndl-listen", [shared = pc.shared, l = std::move(*listener)]() mutable {
      listen_thread(shared, std::move(l));
      shared->network_stop.thread_ended();
    }));
  }
  ~StoppableListener() {
    pc.shared->network_stop.request();
    (void)Socket::tcp_connect(address, 500ms);
    EXPECT_TRUE(pc.shared->network_stop.wait_ended(5s));
  }
  StoppableListener(const StoppableListener&) = delete;
  StoppableListener& operator=(const StoppableListener&) = delete;

  // The listener takes connections in order: once it has dealt with one opened now (a broken
  // pairing opening, closed at once whether it is served or refused), it has dealt with all
  // opened before.
  bool dealt_with_earlier(const IpAddr& from) const {
    auto marker = Socket::tcp_connect(address, 2000ms, from);
    if (!marker) return false;
    const std::uint8_t broken[11] = {0, 0, 'X', 'X', 'X', 'X', 'X', 'X', 'X', 'X', 1};
    if (!marker->send_all(broken) || !marker->set_recv_timeout(4000ms)) return false;
    std::uint8_t b = 0;
    auto closed = marker->recv(std::span(&b, 1));
    return closed ? *closed == 0 : closed.error().kind() != ErrorKind::TimedOut;
  }
};

TEST(ListenerTest, ConnectionsOfOneAddressThatProveNothingLeaveRoomForEveryoneElse) {
  LogCapture log;
  StoppableListener a("PC-A");
  const SocketAddr address = a.address;

  // A stranger at one address opens as many connections as the listener serves before they
  // prove anything, and says nothing on any of them (each is held for its 5 s).
  const IpAddr stranger = IpAddr::v4(127, 0, 0, 2);
  std::vector<Socket> held;
  for (std::size_t i = 0; i < kMaxPreAuthConnections; ++i) {
    auto s = Socket::tcp_connect(address, 2000ms, stranger);
    ASSERT_TRUE(s) << s.error().text();
    held.push_back(std::move(*s));
  }
  ASSERT_TRUE(a.dealt_with_earlier(IpAddr::v4(127, 0, 0, 3))) << "the listener did not deal with the connections in time";

  // Ten PCs of the office link from another address (one after the other: here they share
  // one address), while the stranger still holds its connections: every one of them gets
  // through at the first try.
  std::vector<TestPc> pcs;
  for (int i = 0; i < 10; ++i) pcs.push_back(make_test_pc(fmt::format("PC-{}", i), std::string(kKey)));
  for (auto& pc : pcs) dial_peer_thread(pc.shared, a.pc.shared->node_id, address);
  std::size_t up = 0;
  std::vector<PeerLink> links;
  for (auto& pc : pcs) {
    std::optional<EngineEvent> ev;
    ASSERT_EQ(pc.events.recv_until(std::chrono::steady_clock::now() + 10s, ev), RecvStatus::Value);
    if (auto* got = ev->get_if<EngineEvent::LinkUp>()) {
      ++up;
      links.push_back(std::move(got->link));
    } else if (auto* failed = ev->get_if<EngineEvent::DialFailed>()) {
      ADD_FAILURE() << "a PC of the office was refused: " << failed->error;
    }
  }
  EXPECT_EQ(up, pcs.size());
  EXPECT_EQ(log.count(Level::Warn,
                      "8 connections from 127.0.0.2 are waiting to prove the office key or a code: new ones from "
                      "there are closed at once"),
            1);
  for (auto& link : links) close_link(std::move(link));
}

// A host that keeps `per_address` connections open from each of its addresses without a
// word on them, and opens a new one for each the listener closes, every 20 ms.
class PlaceHolder {
 public:
  PlaceHolder(SocketAddr to, std::vector<IpAddr> sources, std::size_t per_address) : to_(to) {
    for (const IpAddr& from : sources) {
      for (std::size_t i = 0; i < per_address; ++i) conns_.push_back(Conn{from, open(from)});
    }
    thread_ = std::thread([this] { run(); });
  }
  ~PlaceHolder() {
    stop_ = true;
    thread_.join();
  }
  // The connections the listener closed so far.
  std::size_t lost() const { return lost_; }

 private:
  struct Conn {
    IpAddr from;
    std::optional<Socket> socket;
  };
  std::optional<Socket> open(const IpAddr& from) {
    auto s = Socket::tcp_connect(to_, 2000ms, from);
    if (!s || !s->set_recv_timeout(Millis(1))) return std::nullopt;
    return std::move(*s);
  }
  void run() {
    while (!stop_) {
      std::vector<const Socket*> sockets;
      std::vector<Conn*> open_ones;
      for (Conn& c : conns_) {
        if (!c.socket) {
          c.socket = open(c.from);
          continue;
        }
        sockets.push_back(&*c.socket);
        open_ones.push_back(&c);
      }
      const std::vector<bool> readable = readable_now(sockets);
      for (std::size_t i = 0; i < open_ones.size(); ++i) {
        if (!readable[i]) continue;
        std::uint8_t b = 0;
        auto n = open_ones[i]->socket->recv(std::span(&b, 1));
        if (n ? *n == 0 : n.error().kind() != ErrorKind::TimedOut) {
          ++lost_;
          open_ones[i]->socket = open(open_ones[i]->from);
        }
      }
      std::this_thread::sleep_for(20ms);
    }
  }

  SocketAddr to_;
  std::vector<Conn> conns_;
  std::atomic<bool> stop_{false};
  std::atomic<std::size_t> lost_{0};
  std::thread thread_;
};

TEST(ListenerTest, AStrangerWithEightAddressesHoldingEveryPlaceLosesThemToTheOfficesLinks) {
  LogCapture log;
  StoppableListener a("PC-A");
  // Eight addresses, each holding its whole share: every place is taken, and taken again
  // whenever the listener lets one go.
  std::vector<IpAddr> sources;
  for (std::uint8_t i = 2; i < 2 + kMaxPreAuthConnections / kMaxPreAuthPerAddress; ++i) {
    sources.push_back(IpAddr::v4(127, 0, 0, i));
  }
  PlaceHolder stranger(a.address, sources, kMaxPreAuthPerAddress);
  ASSERT_TRUE(a.dealt_with_earlier(IpAddr::v4(127, 0, 0, 100))) << "the listener did not deal with the connections in time";

  // Ten PCs of the office link one after the other: each takes the place of one of the
  // stranger's connections, which it cannot take back from a PC that proves itself in a
  // moment.
  std::vector<TestPc> pcs;
  for (int i = 0; i < 10; ++i) pcs.push_back(make_test_pc(fmt::format("PC-{}", i), std::string(kKey)));
  std::vector<PeerLink> links;
  for (auto& pc : pcs) {
    dial_peer_thread(pc.shared, a.pc.shared->node_id, a.address);
    std::optional<EngineEvent> ev;
    ASSERT_EQ(pc.events.recv_until(std::chrono::steady_clock::now() + 10s, ev), RecvStatus::Value);
    if (auto* got = ev->get_if<EngineEvent::LinkUp>()) {
      links.push_back(std::move(got->link));
    } else if (auto* failed = ev->get_if<EngineEvent::DialFailed>()) {
      ADD_FAILURE() << "a PC of the office was refused: " << failed->error;
    }
  }
  EXPECT_EQ(links.size(), pcs.size());
  EXPECT_GE(stranger.lost(), 1u);
  for (auto& link : links) close_link(std::move(link));
}

// Between the PCs of the office and a listener: every piece of bytes goes on `delay` after it
// came, in each direction, as on a slow network. Each connection is passed on from 127.0.0.1.
class DelayingProxy {
 public:
  DelayingProxy(SocketAddr to, std::chrono::milliseconds delay) : to_(to), delay_(delay) {
    listener_ = std::move(*Socket::tcp_listen(SocketAddr(IpAddr::loopback_v4(), 0)));
    address_ = *listener_.local_addr();
    accepting_ = std::thread([this] {
      for (;;) {
        auto accepted = listener_.accept();
        if (stop_) return;
        if (!accepted) continue;
        auto out = Socket::tcp_connect(to_, 2000ms);
        if (!out) continue;
        auto client = std::make_shared<Socket>(std::move(accepted->first));
        auto server = std::make_shared<Socket>(std::move(*out));
        std::lock_guard lock(mu_);
        sockets_.push_back(client);
        sockets_.push_back(server);
        pumps_.emplace_back([this, client, server] { pump(*client, *server); });
        pumps_.emplace_back([this, client, server] { pump(*server, *client); });
      }
    });
  }
  ~DelayingProxy() {
    stop_ = true;
    (void)Socket::tcp_connect(address_, 2000ms);  // wakes the accept
    accepting_.join();
    std::lock_guard lock(mu_);
    for (const auto& s : sockets_) s->shutdown_both();
    for (auto& t : pumps_) t.join();
  }
  SocketAddr address() const { return address_; }

 private:
  void pump(const Socket& from, const Socket& to) {
    std::array<std::uint8_t, 4096> buf{};
    for (;;) {
      auto n = from.recv(buf);
      if (!n || *n == 0 || stop_) break;
      std::this_thread::sleep_for(delay_);
      if (!to.send_all(std::span(buf).first(*n))) break;
    }
    to.shutdown_both();
    from.shutdown_both();
  }

  SocketAddr to_;
  std::chrono::milliseconds delay_;
  Socket listener_;
  SocketAddr address_;
  std::atomic<bool> stop_{false};
  std::mutex mu_;
  std::vector<std::shared_ptr<Socket>> sockets_;
  std::list<std::thread> pumps_;
  std::thread accepting_;
};

// A host with more addresses than the listener has places, each keeping one connection open
// without a word on it and opening a new one the moment the listener closes it, so that places
// change hands as fast as it can open connections.
class Churner {
 public:
  Churner(SocketAddr to, std::vector<IpAddr> sources) : to_(to), sources_(std::move(sources)) {
    thread_ = std::thread([this] { run(); });
  }
  ~Churner() {
    stop_ = true;
    thread_.join();
  }
  std::size_t opened() const { return opened_; }

 private:
  void run() {
    std::vector<std::optional<Socket>> conns(sources_.size());
    while (!stop_) {
      std::vector<const Socket*> sockets;
      std::vector<std::size_t> which;
      for (std::size_t i = 0; i < conns.size(); ++i) {
        if (!conns[i]) {
          auto s = Socket::tcp_connect(to_, 2000ms, sources_[i]);
          if (s && s->set_recv_timeout(Millis(1))) {
            conns[i] = std::move(*s);
            ++opened_;
          }
          continue;
        }
        sockets.push_back(&*conns[i]);
        which.push_back(i);
      }
      const std::vector<bool> readable = readable_now(sockets);
      for (std::size_t k = 0; k < which.size(); ++k) {
        if (!readable[k]) continue;
        std::uint8_t b = 0;
        auto n = conns[which[k]]->recv(std::span(&b, 1));
        if (n ? *n == 0 : n.error().kind() != ErrorKind::TimedOut) conns[which[k]].reset();
      }
      std::this_thread::sleep_for(1ms);
    }
  }

  SocketAddr to_;
  std::vector<IpAddr> sources_;
  std::atomic<bool> stop_{false};
  std::atomic<std::size_t> opened_{0};
  std::thread thread_;
};

TEST(ListenerTest, PcsFarAwayGetThroughAStrangerWithMoreAddressesThanPlaces) {
  LogCapture log;
  StoppableListener a("PC-A");
  std::vector<IpAddr> sources;
  for (std::size_t i = 0; i < kMaxPreAuthConnections + 6; ++i) {
    sources.push_back(IpAddr::v4(127, 0, 2, static_cast<std::uint8_t>(i + 1)));
  }
  Churner stranger(a.address, sources);
  ASSERT_TRUE(testing::eventually([&] { return stranger.opened() > 2 * kMaxPreAuthConnections; }, 20s))
      << "the stranger opened only " << stranger.opened();

  // Eight times a PC 40 ms away (each way) opens a link, as a dial does, while the stranger
  // goes on: its first handshake message comes long after its connection took a place.
  DelayingProxy slow_network(a.address, 40ms);
  TestPc b = make_test_pc("PC-B", std::string(kKey));
  int through = 0;
  std::string last_error;
  for (int i = 0; i < 8; ++i) {
    auto link = open_data_link(*b.shared, slow_network.address(), LinkKind::Data);
    if (link) {
      ++through;
    } else {
      last_error = link.error().text();
    }
  }
  EXPECT_EQ(through, 8) << last_error;
}

TEST(ListenerTest, ALinkOpenedBeyondTheShareOfItsAddressGetsThroughAMomentLater) {
  LogCapture log;
  StoppableListener a("PC-A");
  TestPc b = make_test_pc("PC-B", std::string(kKey));
  // PC-B's address holds its whole share with connections that have proved nothing yet, as
  // when it opens many links at once.
  std::vector<Socket> others;
  for (std::size_t i = 0; i < kMaxPreAuthPerAddress; ++i) {
    auto s = Socket::tcp_connect(a.address, 2000ms);
    ASSERT_TRUE(s) << s.error().text();
    others.push_back(std::move(*s));
  }
  ASSERT_TRUE(a.dealt_with_earlier(IpAddr::v4(127, 0, 0, 3))) << "the listener did not deal with the connections in time";

  // The next link is ended at once; once the others have gone, it is opened again.
  auto opening = std::async(std::launch::async, [&] { return open_data_link(*b.shared, a.address, LinkKind::Data); });
  ASSERT_TRUE(testing::eventually([&] {
    return log.contains(Level::Warn, "8 connections from 127.0.0.1 are waiting to prove the office key or a code");
  }));
  others.clear();
  auto link = opening.get();
  ASSERT_TRUE(link) << link.error().text();
  EXPECT_EQ(link->hello.node, a.pc.shared->node_id);
}

// A listener with too many connections waiting to prove themselves turns a new one away with
// the pairing status "busy": a PC that opens a link, or dials one for its engine, hears that the
// other PC is busy, not that it has another office's key, and nothing that blames a firewall; a
// PC that joins with a code is told to try again. A connection that loses its place to a
// newcomer is told the same before it ends.
TEST(ListenerTest, ConnectionsTurnedAwayBecauseTooManyWaitAreToldTheListenerIsBusy) {
  {
    StoppableListener a("PC-A");
    NetStart net;
    net.link_retry_pauses = {};  // one try
    TestPc b = make_test_pc("PC-B", std::string(kKey), net);
    // PC-B's address holds its whole share with connections that have proved nothing yet.
    std::vector<Socket> held;
    for (std::size_t i = 0; i < kMaxPreAuthPerAddress; ++i) {
      auto s = Socket::tcp_connect(a.address, 2000ms);
      ASSERT_TRUE(s) << s.error().text();
      held.push_back(std::move(*s));
    }
    ASSERT_TRUE(a.dealt_with_earlier(IpAddr::v4(127, 0, 0, 3))) << "the listener did not deal with the connections in time";

    auto link = open_data_link(*b.shared, a.address, LinkKind::Data);
    ASSERT_FALSE(link);
    EXPECT_EQ(link.error().text(), kListenerBusy);
    EXPECT_TRUE(listener_was_busy(link.error()));
    dial_peer_thread(b.shared, a.pc.shared->node_id, a.address);
    auto failed = wait_event<EngineEvent::DialFailed>(b.events);
    ASSERT_TRUE(failed);
    EXPECT_EQ(failed->error, kListenerBusy);
    EXPECT_EQ(failed->fault, DialFault::Busy);
    auto joined = join_office_with_code(a.address, "123456", b.shared->node_id, "PC-B");
    ASSERT_FALSE(joined);
    EXPECT_EQ(joined.error().kind, PairError::Kind::Busy);
  }

  // Strangers at eight addresses hold every place; the next connection, from another address,
  // takes the place of one of them.
  StoppableListener c("PC-C");
  std::vector<Socket> strangers;
  for (std::size_t i = 0; i < kMaxPreAuthConnections; ++i) {
    const auto host = static_cast<std::uint8_t>(1 + i / kMaxPreAuthPerAddress);
    auto s = Socket::tcp_connect(c.address, 2000ms, IpAddr::v4(127, 0, 1, host));
    ASSERT_TRUE(s) << s.error().text();
    ASSERT_TRUE(s->set_recv_timeout(5000ms));
    strangers.push_back(std::move(*s));
  }
  ASSERT_TRUE(c.dealt_with_earlier(IpAddr::v4(127, 0, 0, 3))) << "the listener did not deal with the connections in time";
  std::vector<const Socket*> watched;
  for (const Socket& s : strangers) watched.push_back(&s);
  std::vector<bool> ended(strangers.size(), false);
  bool told_busy = false;
  ASSERT_TRUE(testing::eventually([&] {
    const std::vector<bool> ready = readable_now(watched);
    for (std::size_t i = 0; i < strangers.size(); ++i) {
      if (!ready[i] || ended[i]) continue;
      ended[i] = true;
      std::array<std::uint8_t, 2> got{};
      auto first = strangers[i].recv(got);
      if (!first || *first != 1 || got[0] != static_cast<std::uint8_t>(PairStatus::Busy)) continue;
      auto end = strangers[i].recv(got);
      told_busy = told_busy || (end && *end == 0);
    }
    return told_busy;
  })) << "no stranger that lost its place was told the listener is busy";
}

// Every program of this PC's user can read the office key and the phones' keys: a link from
// this PC itself that proves one is refused, and said so, unless this PC runs test instances,
// several copies of the program that link to each other over loopback.
TEST(ListenerTest, ALinkFromThisPcItselfIsRefusedOutsideTestInstances) {
  const std::string phone_key = "PHON-E111-1111-1111";
  struct Case {
    const char* name;
    bool test_instance;
    bool as_phone;
    bool accepted;
  };
  for (const Case& c : {Case{"office key", false, false, false}, Case{"phone key", false, true, false},
                        Case{"office key, test instance", true, false, true},
                        Case{"phone key, test instance", true, true, true}}) {
    SCOPED_TRACE(c.name);
    LogCapture logs;
    NetStart net;
    net.bind_address = IpAddr::loopback_v4();
    net.local_test = c.test_instance;
    ListeningPc main("Main PC", kKey, PairingTimes{}, net);
    main.shared().phone_keys.set({PhoneKey{"phone", *keyset_from_key_text(phone_key), 7}});
    TestPc local = make_test_pc("Local program", c.as_phone ? phone_key : std::string(kKey));

    auto link = open_data_link(*local.shared, main.address(), LinkKind::Data);
    EXPECT_EQ(link.has_value(), c.accepted) << (link ? std::string("linked") : link.error().text());
    link = fail("dropped");  // ends the link, and with it its serving
    const Status served = main.served();
    if (c.accepted) continue;
    ASSERT_FALSE(served);
    EXPECT_EQ(served.error().text(), "a link from this PC's own address");
    EXPECT_TRUE(logs.contains(Level::Warn, "refused a link from this PC itself (127.0.0.1)"));
  }
}

// A link whose two ends are one address comes from this PC itself whatever its card list says:
// an address this PC just got is in the list only once it is read again. (On this PC's own
// address other than loopback; the connection never leaves the PC.)
TEST(ListenerTest, ALinkWhoseEndsAreOneAddressIsRefusedThoughTheCardListLacksIt) {
  const auto own = testing::own_routable_address();
  if (!own) GTEST_SKIP() << "this PC has no address here but loopback";
  LogCapture logs;
  NetStart net;
  net.bind_address = *own;  // the real instance, on an address its card list does not hold
  ListeningPc main("Main PC", kKey, PairingTimes{}, net);
  ASSERT_FALSE(is_address_of_this_pc(main.shared(), *own));
  TestPc local = make_test_pc("Local program", std::string(kKey));

  auto link = open_data_link(*local.shared, main.address(), LinkKind::Data);
  EXPECT_FALSE(link.has_value());
  link = fail("dropped");
  const Status served = main.served();
  ASSERT_FALSE(served);
  EXPECT_EQ(served.error().text(), "a link from this PC's own address");
  EXPECT_TRUE(logs.contains(Level::Warn, fmt::format("refused a link from this PC itself ({})", *own)));
}

}  // namespace
}  // namespace tndl

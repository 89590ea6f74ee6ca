// The listener against strangers on the same network: connections that send slowly, and more
// connections than the listener serves before they prove anything.

#include "tndl/core/net/listener.hpp"

#include <gtest/gtest.h>

#ifdef _WIN32
#include <winsock2.h>
#else
#include <poll.h>
#endif

#include <atomic>
#include <functional>
#include <future>
#include <list>
#include <thread>

#include "tndl/core/net/links.hpp"
#include "tndl/core/net/preauth.hpp"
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
  PreAuthGate gate(2);
  auto a = gate.try_enter(t0);
  auto b = gate.try_enter(t0);
  ASSERT_TRUE(a.slot && b.slot);
  EXPECT_EQ(gate.taken(), 2u);

  // Full: refusals, the first one of a burst marked.
  auto r1 = gate.try_enter(t0);
  auto r2 = gate.try_enter(t0 + 1s);
  EXPECT_FALSE(r1.slot || r2.slot);
  EXPECT_TRUE(r1.burst_starts);
  EXPECT_FALSE(r2.burst_starts);

  // A place given back (twice counts once) lets one in; the flood goes on as the same burst.
  a.slot->release();
  a.slot->release();
  EXPECT_EQ(gate.taken(), 1u);
  auto c = gate.try_enter(t0 + 2s);
  ASSERT_TRUE(c.slot);
  auto r3 = gate.try_enter(t0 + 3s);
  EXPECT_FALSE(r3.slot);
  EXPECT_FALSE(r3.burst_starts);
  // A minute without refusals ends the burst.
  auto r4 = gate.try_enter(t0 + 3s + kPreAuthBurstQuiet);
  EXPECT_TRUE(r4.burst_starts);

  // Dropped slots give their places back too.
  b.slot.reset();
  c.slot.reset();
  EXPECT_EQ(gate.taken(), 0u);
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
  // yet the step as a whole takes longer than it may.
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
      {"the pairing opening", [&](const Socket& s) { trickle(s, zeros, opening_rest, 700ms); }},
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

// A stranger that keeps opening connections, about 25 a second after a first burst of three
// times what the listener serves, each announcing a full frame and then trickling it a byte a
// second; it counts the connections the listener closed at once. A burst asked for later is
// opened as fast as the first: whatever the flood's own pace on a busy machine, more of it
// comes at once than the listener's places can take before any of them is given back.
class Flood {
 public:
  explicit Flood(SocketAddr to) : to_(to), thread_([this] { run(); }) {}
  ~Flood() { stop(); }
  void stop() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
  }
  std::size_t refused() const { return refused_; }
  void burst(std::size_t connections) { burst_ += connections; }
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
    auto s = Socket::tcp_connect(to_, 2000ms);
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
      for (std::size_t n = burst_.exchange(0); n > 0 && !stop_; --n) open_one();
      open_one();
      const bool byte_due = std::chrono::steady_clock::now() >= next_byte;
      if (byte_due) next_byte += 1s;
      sweep(byte_due);
      std::this_thread::sleep_for(40ms);
    }
    conns_.clear();
  }

  SocketAddr to_;
  std::atomic<bool> stop_{false};
  std::atomic<std::size_t> refused_{0};
  std::atomic<std::size_t> burst_{0};
  std::list<Conn> conns_;
  std::thread thread_;
};

TEST(ListenerTest, AFloodOfSlowStrangersLeavesRoomForARealLink) {
  LogCapture log;
  RealListener& a = real_listener();
  TestPc b = make_test_pc("PC-B", std::string(kKey));

  Flood flood(a.address);
  // More connections than the listener serves before they prove anything: the rest are
  // closed at once instead of each taking a thread and a socket.
  ASSERT_TRUE(flood.wait_refused(2 * kMaxPreAuthConnections, 20s)) << flood.refused() << " refused";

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
  flood.burst(3 * kMaxPreAuthConnections);
  EXPECT_TRUE(flood.wait_refused(refused_before + 20, 20s));
  ASSERT_TRUE(a_up->link.queue.send(Msg::Pong{5}));
  auto pong = wait_event<EngineEvent::PeerMessage>(b.events);
  ASSERT_TRUE(pong);
  EXPECT_EQ(pong->msg, Msg(Msg::Pong{5}));
  flood.stop();

  // One warning for the whole flood, not one per connection.
  EXPECT_EQ(log.count(Level::Warn,
                      "64 connections are waiting to prove the office key or a code: new ones are closed at once"),
            1);
  close_link(std::move(up->link));
  EXPECT_TRUE(wait_event<EngineEvent::LinkClosed>(a.pc.events));
}

}  // namespace
}  // namespace tndl

#include <gtest/gtest.h>

#include <array>
#include <functional>
#include <future>
#include <thread>

#include "tndl/core/net/net.hpp"
#include "tndl/core/testing/fake_stream_platform.hpp"
#include "tndl/core/testing/listening_pc.hpp"
#include "tndl/core/testing/stream_rig.hpp"
#include "tndl/core/testing/test_office.hpp"

namespace tndl {
namespace {

using namespace std::chrono_literals;
using testing::make_test_pc;
using testing::TestListener;

constexpr const char* kKey = "ABCD-EFGH-JKMN-PQRS";

// A PC that completes the handshake and then answers the Hello as `answer` says.
struct ScriptedPc {
  testing::TestPc pc = make_test_pc("PC-B", std::string(kKey));
  std::promise<std::optional<Msg>> bye;  // what the dialing side sent after its Hello
  std::function<std::optional<Msg>(const Msg::Hello&)> answer;
  TestListener listener{[this](Socket s, SocketAddr) {
    auto accepted = accept_link(std::move(s), std::vector<KeySet>{*current_office_keyset(*pc.shared)});
    if (!accepted) return;
    Channel ch = std::move(accepted->first);
    auto hello = recv_msg(ch);
    if (!hello || !hello->is<Msg::Hello>()) return;
    if (auto reply = answer(*hello->get_if<Msg::Hello>())) (void)send_msg(ch, *reply);
    (void)set_socket_timeout(ch, 8000ms);
    auto next = recv_msg(ch);
    bye.set_value(next ? std::optional<Msg>(std::move(*next)) : std::nullopt);
  }};
};

TEST(OpenDataLinkTest, WithoutAnOfficeKeyNothingIsOpened) {
  auto a = make_test_pc("PC-A", std::nullopt);
  auto link = open_data_link(*a.shared, SocketAddr(IpAddr::loopback_v4(), 9), LinkKind::Data);
  ASSERT_FALSE(link);
  EXPECT_EQ(link.error().text(), "no office key set yet");
}

TEST(OpenDataLinkTest, HelloExchangeAndNoTimeoutAfterwards) {
  ScriptedPc b;
  b.answer = [&](const Msg::Hello& h) {
    EXPECT_EQ(h.link_kind, LinkKind::Data);
    EXPECT_EQ(h.protocol, 13);
    EXPECT_EQ(h.version, "0.9.4");
    return std::optional<Msg>(identity_hello(*b.pc.shared, LinkKind::Data));
  };
  auto a = make_test_pc("PC-A", std::string(kKey));
  a.shared->macs.set({MacAddress{0, 17, 50, 171, 205, 239}});
  auto link = open_data_link(*a.shared, b.listener.address(), LinkKind::Data);
  ASSERT_TRUE(link) << link.error().text();
  EXPECT_EQ(link->hello.name, "PC-B");
  EXPECT_EQ(link->hello.node, b.pc.shared->node_id);
  std::this_thread::sleep_for(5200ms);  // past the Hello wait: the link still waits for data
  ASSERT_TRUE(send_msg(link->channel, Msg::Leave{}));
  auto got = b.bye.get_future().get();
  ASSERT_TRUE(got);
  EXPECT_TRUE(got->is<Msg::Leave>());
}

TEST(OpenDataLinkTest, OtherProtocolVersionsAreToldAndRefusedButNotForUpdates) {
  for (LinkKind kind : {LinkKind::Control, LinkKind::Data, LinkKind::Update}) {
    ScriptedPc b;
    b.answer = [&](const Msg::Hello&) {
      auto h = identity_hello(*b.pc.shared, kind);
      h.protocol = 12;
      return std::optional<Msg>(h);
    };
    auto a = make_test_pc("PC-A", std::string(kKey));
    auto link = open_data_link(*a.shared, b.listener.address(), kind);
    if (kind == LinkKind::Update) {
      ASSERT_TRUE(link) << link.error().text();
      ASSERT_TRUE(send_msg(link->channel, Msg::UpdateDone{}));
      EXPECT_TRUE(b.bye.get_future().get()->is<Msg::UpdateDone>());
      continue;
    }
    ASSERT_FALSE(link);
    EXPECT_EQ(link.error().text(), "PC-B speaks protocol 12 (this PC: 13)");
    auto told = b.bye.get_future().get();
    ASSERT_TRUE(told);
    ASSERT_TRUE(told->is<Msg::Bye>());
    EXPECT_EQ(told->get_if<Msg::Bye>()->reason, "protocol version 13 here, 12 there: update Tandrel on both PCs");
  }
}

TEST(OpenDataLinkTest, AFirstAnswerOtherThanHelloOrNoneAtAll) {
  {
    ScriptedPc b;
    b.answer = [](const Msg::Hello&) { return std::optional<Msg>(Msg::Ping{1}); };
    auto a = make_test_pc("PC-A", std::string(kKey));
    auto link = open_data_link(*a.shared, b.listener.address(), LinkKind::Data);
    ASSERT_FALSE(link);
    EXPECT_EQ(link.error().text(), "expected Hello, got Ping");
  }
  {
    ScriptedPc b;
    b.answer = [](const Msg::Hello&) { return std::optional<Msg>(); };
    auto a = make_test_pc("PC-A", std::string(kKey));
    auto link = open_data_link(*a.shared, b.listener.address(), LinkKind::Data);
    ASSERT_FALSE(link);
    EXPECT_EQ(link.error().kind(), ErrorKind::TimedOut) << link.error().text();
  }
}

// Sends 1 MiB blocks on the link until a send fails (far more than any socket buffer holds);
// gives that failure, or success when every block went out. A send still blocked after
// `limit` is cut off by shutting the link down, and the test fails.
Status flood_until_refused(Channel& link, std::chrono::seconds limit) {
  const Msg block = Msg::FileChunk{0, Bytes(0x100000, 0x5A), false};
  auto sending = std::async(std::launch::async, [&]() -> Status {
    for (int i = 0; i < 256; ++i) {
      if (auto st = send_msg(link, block); !st) return st;
    }
    return {};
  });
  if (sending.wait_for(limit) != std::future_status::ready) {
    ADD_FAILURE() << "a send to a PC that reads nothing still waits after " << limit.count() << " s";
    shutdown_channel(link);
  }
  return sending.get();
}

// Lets the far side's threads go on when the test is over, whichever way it ends: declared
// after the listener, it goes before the listener waits for them.
struct ReleaseOnExit {
  std::promise<void>& done;
  ~ReleaseOnExit() { done.set_value(); }
};

TEST(OpenDataLinkTest, ASendToAPcThatStopsReadingFailsAfterTheSendTimeout) {
  auto b = make_test_pc("PC-B", std::string(kKey));
  std::promise<void> over;
  TestListener listener{[&b, over = over.get_future().share()](Socket s, SocketAddr) {
    auto held = testing::accept_office_link(*b.shared, std::move(s));
    over.wait();  // keeps the link open and reads nothing
  }};
  const ReleaseOnExit release{over};
  auto a = make_test_pc("PC-A", std::string(kKey));
  auto link = open_data_link(*a.shared, listener.address(), LinkKind::Data);
  ASSERT_TRUE(link) << link.error().text();
  const Status sent = flood_until_refused(link->channel, 60s);
  ASSERT_FALSE(sent);
  EXPECT_EQ(sent.error().kind(), ErrorKind::TimedOut) << sent.error().text();
}

// A picture of random pixels: neither video nor the exact tiles make it smaller.
testing::TestPicture noise_picture(std::uint32_t w, std::uint32_t h, std::uint32_t seed) {
  testing::TestPicture p{w, h, std::vector<std::uint8_t>(std::size_t{w} * h * 4)};
  std::uint32_t x = seed * 2654435761u + 1;
  for (std::size_t i = 0; i < p.bgra.size(); i += 4) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    p.bgra[i] = static_cast<std::uint8_t>(x);
    p.bgra[i + 1] = static_cast<std::uint8_t>(x >> 8);
    p.bgra[i + 2] = static_cast<std::uint8_t>(x >> 16);
    p.bgra[i + 3] = 255;
  }
  return p;
}

TEST(AcceptedDataLinkTest, AStreamToAViewerThatStopsReadingEndsAfterTheSendTimeout) {
  testing::ListeningPc b("PC-B");
  auto platform = std::make_shared<testing::FakeStreamPlatform>();
  b.pc.shared->streams.set_platform(platform);
  // A whole new screen of noise about three times a second: every picture and its exact
  // tiles are megabytes, so the socket's buffers are full after a few of them.
  const std::array pictures{noise_picture(1920, 1080, 1), noise_picture(1920, 1080, 2)};
  platform->add_screen(0, pictures[0])->animate([&](std::uint64_t n) { return pictures[(n / 20) % 2]; });

  auto a = make_test_pc("PC-A", std::string(kKey));
  auto link = open_data_link(*a.shared, b.address(), LinkKind::Data);
  ASSERT_TRUE(link) << link.error().text();
  ASSERT_TRUE(send_msg(link->channel, Msg::MonitorRequest{0, 60}));
  ASSERT_TRUE(set_socket_timeout(link->channel, 10s));
  auto start = recv_msg(link->channel);
  ASSERT_TRUE(start && start->is<Msg::StreamStart>());

  // From here on the viewer reads nothing, but keeps its link alive, as a viewer whose window
  // hangs does.
  std::atomic<bool> stop{false};
  std::thread keep_alive([&] {
    while (!stop.load() && send_msg(link->channel.writer, Msg::Ping{0})) std::this_thread::sleep_for(500ms);
  });
  // Each send that still gets a few bytes through starts the timeout again, so the end may
  // take a few times 5 s.
  const auto ended = testing::wait_status(b.pc.events, testing::is_ended, 90s);
  const Status served = ended ? b.served() : fail("the stream still runs");
  stop.store(true);
  shutdown_channel(link->channel);
  keep_alive.join();
  ASSERT_FALSE(served);
  EXPECT_EQ(served.error().kind(), ErrorKind::TimedOut) << served.error().text();
}

// The frames of `msg` as the other end of an office link sends them, sealed by hand.
std::vector<Bytes> sealed_frames(TransportState& transport, const Msg& msg) {
  const Bytes encoded = encode_msg(msg);
  std::vector<Bytes> frames;
  for (std::size_t off = 0; off < encoded.size(); off += kMaxFragment) {
    const std::size_t n = std::min(kMaxFragment, encoded.size() - off);
    Bytes plain{static_cast<std::uint8_t>(off + n < encoded.size() ? 1 : 0)};
    plain.insert(plain.end(), encoded.begin() + static_cast<std::ptrdiff_t>(off),
                 encoded.begin() + static_cast<std::ptrdiff_t>(off + n));
    Bytes sealed(plain.size() + kNoiseTagLen);
    const std::size_t m = *transport.send().encrypt({}, plain, sealed);
    Bytes frame{static_cast<std::uint8_t>(m >> 8), static_cast<std::uint8_t>(m)};
    frame.insert(frame.end(), sealed.begin(), sealed.begin() + static_cast<std::ptrdiff_t>(m));
    frames.push_back(std::move(frame));
  }
  return frames;
}

TEST(OpenDataLinkTest, TheOtherPcsHelloIsBoundInTimeAndSize) {
  // A PC with the office key that answers the handshake by hand and then sends its Hello's
  // frames as `send` does; until its Hello has come, nothing says it holds the key.
  struct Case {
    const char* what;
    std::string name;  // of the Hello
    bool trickle;      // a byte every 400 ms, never long enough apart for the receive timeout
    ErrorKind kind;
    const char* text;
  };
  const Case cases[] = {
      {"trickled", "PC-B", true, ErrorKind::TimedOut, "timed out"},
      {"larger than a Hello can be", std::string(kMaxHelloBytes, 'b'), false, ErrorKind::InvalidData,
       "message too large"},
  };
  for (const auto& c : cases) {
    auto b = make_test_pc("PC-B", std::string(kKey));
    TestListener listener([&](Socket s, SocketAddr) {
      auto hs = HandshakeState::create(*link_noise_builder(*current_office_keyset(*b.shared), false));
      Bytes first;
      std::array<std::uint8_t, kMaxFrame> buf{};
      if (!read_frame(s, first) || !hs->read_message(first, buf)) return;
      auto n = hs->write_message({}, buf);
      Bytes scratch;
      if (!n || !write_frame(s, std::span(buf).first(*n), scratch)) return;
      auto transport = hs->into_transport();
      Msg::Hello hello = identity_hello(*b.shared, LinkKind::Data);
      hello.name = c.name;
      const auto give_up = std::chrono::steady_clock::now() + 20s;
      for (const Bytes& frame : sealed_frames(*transport, hello)) {
        if (!c.trickle) {
          if (!s.send_all(frame)) return;
          continue;
        }
        for (std::uint8_t byte : frame) {
          if (std::chrono::steady_clock::now() > give_up || !s.send_all(std::span(&byte, 1))) return;
          std::this_thread::sleep_for(400ms);
        }
      }
      std::uint8_t rest[64];
      (void)s.set_recv_timeout(20000ms);
      while (s.recv(rest).value_or(0) > 0) {
      }
    });
    auto a = make_test_pc("PC-A", std::string(kKey));
    auto link = open_data_link(*a.shared, listener.address(), LinkKind::Data);
    ASSERT_FALSE(link) << c.what;
    EXPECT_EQ(link.error().kind(), c.kind) << c.what << ": " << link.error().text();
    EXPECT_EQ(link.error().text(), c.text) << c.what;
  }
}

TEST(NetStartTest, InstancePorts) {
  auto zero = net_start_for_instance(0);
  EXPECT_EQ(zero.bind_address, IpAddr::any_v4());
  EXPECT_EQ(zero.discovery_port, 47321);
  EXPECT_EQ(zero.link_port, 47322);
  EXPECT_EQ(zero.beacon_ports, std::vector<std::uint16_t>{47321});
  EXPECT_FALSE(zero.loopback_beacons);
  EXPECT_FALSE(zero.local_test);
  auto two = net_start_for_instance(2);
  EXPECT_EQ(two.bind_address, IpAddr::loopback_v4());
  EXPECT_EQ(two.discovery_port, 47341);
  EXPECT_EQ(two.link_port, 47342);
  EXPECT_EQ(two.beacon_ports, (std::vector<std::uint16_t>{47321, 47331, 47341, 47351}));
  EXPECT_TRUE(two.loopback_beacons);
  EXPECT_TRUE(two.local_test);
}

// Which addresses are this PC's own comes from its card list, not from whether a socket can be
// bound to the address: some systems let a socket bind any address, and every far PC would then
// be taken for this one.
TEST(OwnAddressTest, TheCardsAddressesLoopbackAndTheUnspecifiedAddressAreThisPcsAndNoOther) {
  auto pc = make_test_pc("PC-A", std::nullopt);
  pc.shared->own_addresses.set({IpAddr::v4(192, 0, 2, 7), IpAddr::parse("2001:db8::7").value()});
  struct Case {
    const char* address;
    bool own;
  };
  for (const Case& c : {Case{"127.0.0.1", true}, Case{"127.1.2.3", true}, Case{"::1", true}, Case{"0.0.0.0", true},
                        Case{"::", true}, Case{"192.0.2.7", true}, Case{"2001:db8::7", true},
                        Case{"::ffff:192.0.2.7", true}, Case{"::ffff:127.0.0.1", true}, Case{"192.0.2.8", false},
                        Case{"198.51.100.1", false}, Case{"2001:db8::8", false}, Case{"::ffff:192.0.2.8", false}}) {
    EXPECT_EQ(is_address_of_this_pc(*pc.shared, IpAddr::parse(c.address).value()), c.own) << c.address;
  }
  // A card that went away takes its address along.
  pc.shared->own_addresses.set({});
  EXPECT_FALSE(is_address_of_this_pc(*pc.shared, IpAddr::v4(192, 0, 2, 7)));
}

// A connection whose two ends are one address comes from this PC itself whatever its card list
// says: the list is read again only now and then, and an address this PC just got is not in it
// yet. Otherwise the remote end decides, as an address of this PC.
TEST(OwnAddressTest, AConnectionBetweenOneAddressIsThisPcsWhateverTheCardListSays) {
  auto pc = make_test_pc("PC-A", std::nullopt);
  pc.shared->own_addresses.set({IpAddr::v4(192, 0, 2, 7)});
  struct Case {
    const char* local;
    const char* remote;
    bool this_pc;
  };
  for (const Case& c : {
           Case{"192.0.2.9", "192.0.2.9", true},           // an address the list does not hold yet
           Case{"2001:db8::9", "2001:db8::9", true},
           Case{"::ffff:192.0.2.9", "192.0.2.9", true},    // one end written as IPv6
           Case{"192.0.2.9", "::ffff:192.0.2.9", true},
           Case{"192.0.2.9", "192.0.2.7", true},           // from an address of the list
           Case{"192.0.2.9", "127.0.0.1", true},
           Case{"192.0.2.7", "192.0.2.8", false},          // another PC
           Case{"192.0.2.9", "198.51.100.1", false},
           Case{"2001:db8::9", "2001:db8::8", false},
       }) {
    EXPECT_EQ(is_link_of_this_pc(*pc.shared, IpAddr::parse(c.local).value(), IpAddr::parse(c.remote).value()),
              c.this_pc)
        << c.local << " -> " << c.remote;
  }
}

TEST(OpenDataLinkTest, APcOfAnotherOfficeEndingTheHandshakeIsSaidSo) {
  testing::ListeningPc other("PC-B", "0000-1111-2222-3333");
  NetStart net;
  net.link_retry_pauses = {};  // one try
  auto a = make_test_pc("PC-A", std::string(kKey), net);
  auto link = open_data_link(*a.shared, other.address(), LinkKind::Data);
  ASSERT_FALSE(link);
  EXPECT_EQ(link.error().text(), kClosedInHandshake);
  EXPECT_EQ(link.error().text(), "the other PC closed the link: not the same office key, or not this office");
  EXPECT_FALSE(other.served());
}

}  // namespace
}  // namespace tndl

#include <gtest/gtest.h>

#ifdef _WIN32
#include <windows.h>
#endif

#include <atomic>
#include <cstring>
#include <filesystem>
#include <thread>

#include "tndl/proto/os/socket.hpp"

namespace tndl {
namespace {

using namespace std::chrono_literals;

std::span<const std::uint8_t> bytes(const char* s) {
  return {reinterpret_cast<const std::uint8_t*>(s), std::strlen(s)};
}

struct Pair {
  Socket client;
  Socket server;
};

Pair connected_pair() {
  auto listener = Socket::tcp_listen(SocketAddr(IpAddr::loopback_v4(), 0));
  EXPECT_TRUE(listener) << listener.error().text();
  auto port = listener->local_addr()->port();
  auto client = Socket::tcp_connect(SocketAddr(IpAddr::loopback_v4(), port), 2000ms);
  EXPECT_TRUE(client) << client.error().text();
  auto accepted = listener->accept();
  EXPECT_TRUE(accepted);
  EXPECT_EQ(accepted->second, *client->local_addr());
  return Pair{std::move(*client), std::move(accepted->first)};
}

TEST(AddrTest, ParseAndFormat) {
  struct Case {
    const char* text;
    bool ok;
    const char* formatted;
  };
  const Case cases[] = {
      {"192.168.1.20:47322", true, "192.168.1.20:47322"},
      {"[::1]:5", true, "[::1]:5"},
      {"[fe80::1:2]:65535", true, "[fe80::1:2]:65535"},
      {"1.2.3.4:65536", false, ""},
      {"1.2.3.4", false, ""},
      {"1.2.3:80", false, ""},
      {"::1:80", false, ""},
      {"host:80", false, ""},
      {"1.2.3.4:", false, ""},
      {"1.2.3.4:+8", false, ""},
  };
  for (const auto& c : cases) {
    auto a = SocketAddr::parse(c.text);
    EXPECT_EQ(a.has_value(), c.ok) << c.text;
    if (a && c.ok) {
      EXPECT_EQ(a->to_string(), c.formatted);
    }
  }
}

TEST(AddrTest, OrderPutsIpv4FirstThenBytes) {
  auto a = *IpAddr::parse("10.0.0.2");
  auto b = *IpAddr::parse("10.0.0.10");
  auto c = *IpAddr::parse("::1");
  EXPECT_LT(a, b);
  EXPECT_LT(b, c);
  EXPECT_TRUE(IpAddr::parse("127.3.4.5")->is_loopback());
  EXPECT_TRUE(c.is_loopback());
  EXPECT_FALSE(a.is_loopback());
  EXPECT_EQ(IpAddr::v4(0xC0A80101).to_string(), "192.168.1.1");
  EXPECT_EQ(IpAddr::v4(0xC0A80101).v4_value(), 0xC0A80101u);
}

// Whether the system has a table of host names. Windows always has one; Wine reads that of
// the Unix system below it, whose root is drive Z:.
bool has_hosts_table() {
  std::error_code ec;
#ifdef _WIN32
  const HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
  if (ntdll == nullptr || GetProcAddress(ntdll, "wine_get_version") == nullptr) return true;
  return std::filesystem::exists("Z:\\etc\\hosts", ec);
#else
  return std::filesystem::exists("/etc/hosts", ec);
#endif
}

TEST(ResolveTest, AddressesAndLocalNamesResolveWithThePort) {
  // Literal addresses never reach a name server.
  const std::pair<const char*, const char*> literal[] = {
      {"127.0.0.1", "127.0.0.1:47400"},
      {"::1", "[::1]:47400"},
      {"[::1]", "[::1]:47400"},
  };
  for (const auto& [host, expected] : literal) {
    auto got = resolve_host(host, 47400);
    ASSERT_TRUE(got) << host << ": " << got.error().text();
    ASSERT_EQ(got->size(), 1u) << host;
    EXPECT_EQ(got->front().to_string(), expected) << host;
  }
  // A name with a NUL inside is refused before any lookup.
  EXPECT_FALSE(resolve_host(std::string_view("127.0.0.1\0evil", 14), 1));
  // "localhost" comes from the system's own table, which a bare chroot does not have.
  if (!has_hosts_table()) GTEST_SKIP() << "no hosts table on this machine";
  auto local = resolve_host("localhost", 5);
  ASSERT_TRUE(local) << local.error().text();
  ASSERT_FALSE(local->empty());
  for (const auto& a : *local) {
    EXPECT_TRUE(a.ip().is_loopback()) << a.to_string();
    EXPECT_EQ(a.port(), 5);
  }
}

TEST(SocketTest, SendPeekAndReceiveOverLoopback) {
  auto p = connected_pair();
  ASSERT_TRUE(p.client.set_nodelay(true));
  ASSERT_TRUE(p.client.send_all(bytes("hello")));
  std::uint8_t buf[8] = {};
  ASSERT_TRUE(p.server.set_recv_timeout(2000ms));
  auto peeked = p.server.peek(std::span(buf, 2));
  ASSERT_TRUE(peeked);
  EXPECT_EQ(*peeked, 2u);
  ASSERT_TRUE(p.server.recv_exact(std::span(buf, 5)));
  EXPECT_EQ(std::string(reinterpret_cast<char*>(buf), 5), "hello");
}

TEST(SocketTest, ReceiveTimeoutIsATimedOutError) {
  auto p = connected_pair();
  ASSERT_TRUE(p.server.set_recv_timeout(50ms));
  std::uint8_t buf[1];
  auto r = p.server.recv(buf);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), ErrorKind::TimedOut) << r.error().text();
  ASSERT_TRUE(p.server.set_recv_timeout(std::nullopt));
}

TEST(SocketTest, EndOfStreamBeforeTheBytesIsUnexpectedEof) {
  auto p = connected_pair();
  ASSERT_TRUE(p.client.send_all(bytes("ab")));
  p.client.close();
  std::uint8_t buf[4];
  auto st = p.server.recv_exact(buf);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().kind(), ErrorKind::UnexpectedEof);
}

TEST(SocketTest, ShutdownFromAnotherThreadEndsABlockedRead) {
  auto p = connected_pair();
  auto shared = std::make_shared<const Socket>(std::move(p.server));
  std::atomic<bool> done{false};
  std::thread reader([&] {
    std::uint8_t buf[4];
    auto r = shared->recv(buf);
    EXPECT_TRUE(!r || *r == 0);
    done = true;
  });
  std::this_thread::sleep_for(50ms);
  EXPECT_FALSE(done);
  shared->shutdown_both();
  reader.join();
  EXPECT_TRUE(done);
}

TEST(SocketTest, ACloneIsClosedOnItsOwnAndItsShutdownEndsTheConnection) {
  auto p = connected_pair();
  {
    auto clone = p.server.try_clone();
    ASSERT_TRUE(clone) << clone.error().text();
    EXPECT_NE(clone->native(), p.server.native());
  }  // the clone is closed; the connection goes on
  ASSERT_TRUE(p.client.send_all(bytes("x")));
  std::uint8_t one[1];
  ASSERT_TRUE(p.server.recv_exact(one));

  auto clone = p.server.try_clone();
  ASSERT_TRUE(clone);
  std::thread reader([&] {
    std::uint8_t buf[4];
    auto r = p.server.recv(buf);  // blocks on the original handle
    EXPECT_TRUE(!r || *r == 0);
  });
  std::this_thread::sleep_for(20ms);
  clone->shutdown_both();
  reader.join();
  std::uint8_t buf[4];
  auto r = p.client.recv(buf);  // the other end sees the connection end
  EXPECT_TRUE(!r || *r == 0);
}

TEST(SocketTest, ConnectToAClosedPortIsRefused) {
  std::uint16_t port;
  {
    auto l = Socket::tcp_listen(SocketAddr(IpAddr::loopback_v4(), 0));
    ASSERT_TRUE(l);
    port = l->local_addr()->port();
  }
  auto c = Socket::tcp_connect(SocketAddr(IpAddr::loopback_v4(), port), 2000ms);
  ASSERT_FALSE(c);
  EXPECT_EQ(c.error().kind(), ErrorKind::ConnectionRefused) << c.error().text();
}

TEST(SocketTest, ASecondListenerOnThePortIsRefused) {
  auto l = Socket::tcp_listen(SocketAddr(IpAddr::loopback_v4(), 0));
  ASSERT_TRUE(l);
  auto again = Socket::tcp_listen(SocketAddr(IpAddr::loopback_v4(), l->local_addr()->port()));
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().kind(), ErrorKind::AddrInUse) << again.error().text();
}

TEST(SocketTest, UdpDatagramCarriesTheSender) {
  auto a = Socket::udp_bind(SocketAddr(IpAddr::loopback_v4(), 0));
  auto b = Socket::udp_bind(SocketAddr(IpAddr::loopback_v4(), 0));
  ASSERT_TRUE(a && b);
  ASSERT_TRUE(a->set_broadcast(true));
  ASSERT_TRUE(b->set_recv_timeout(2000ms));
  ASSERT_TRUE(a->send_to(bytes("beacon"), *b->local_addr()));
  std::uint8_t buf[16];
  auto r = b->recv_from(buf);
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(r->first, 6u);
  EXPECT_EQ(r->second, *a->local_addr());
}

// What the discovery thread sleeps in: running out of time is no error, and a datagram (even an
// empty one, which is how its stop wakes it) ends the wait and is still there to be read.
TEST(SocketTest, WaitReadableTimesOutQuietlyAndWakesForADatagram) {
  auto a = Socket::udp_bind(SocketAddr(IpAddr::loopback_v4(), 0));
  auto b = Socket::udp_bind(SocketAddr(IpAddr::loopback_v4(), 0));
  ASSERT_TRUE(a && b);
  auto none = b->wait_readable(20ms);
  ASSERT_TRUE(none) << none.error().text();
  EXPECT_FALSE(*none);

  for (std::span<const std::uint8_t> payload : {bytes("beacon"), std::span<const std::uint8_t>()}) {
    ASSERT_TRUE(a->send_to(payload, *b->local_addr()));
    auto ready = b->wait_readable(10000ms);
    ASSERT_TRUE(ready) << ready.error().text();
    EXPECT_TRUE(*ready);
    std::uint8_t buf[16];
    auto r = b->recv_from(buf);
    ASSERT_TRUE(r) << r.error().text();
    EXPECT_EQ(r->first, payload.size());
  }
}

}  // namespace
}  // namespace tndl

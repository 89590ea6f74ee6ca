#include <gtest/gtest.h>

#include <cstring>
#include <thread>

#include "tndl/proto/pair.hpp"

namespace tndl {
namespace {

using namespace std::chrono_literals;

struct Conn {
  Socket client;
  Socket server;
};

Conn connect_pair() {
  auto l = Socket::tcp_listen(SocketAddr(IpAddr::loopback_v4(), 0));
  EXPECT_TRUE(l);
  auto c = Socket::tcp_connect(*l->local_addr(), 2000ms);
  EXPECT_TRUE(c);
  auto a = l->accept();
  EXPECT_TRUE(a);
  return {std::move(*c), std::move(a->first)};
}

Status send(const Socket& s, std::vector<std::uint8_t> bytes) { return s.send_all(bytes); }

TEST(PairingCodeTest, NormalizeKeepsExactlySixAsciiDigits) {
  struct Case {
    const char* typed;
    const char* code;  // nullptr: no code
  };
  const Case cases[] = {
      {"123456", "123456"},
      {" 123 456\t", "123456"},
      {"12-34-56", "123456"},
      {"\xC2\xA0" "123\xE3\x80\x80" "456\n", "123456"},  // no-break space, ideographic space
      {"012345", "012345"},
      {"12345", nullptr},
      {"1234567", nullptr},
      {"12a456", nullptr},
      {"12.456", nullptr},
      {"\xEF\xBC\x91" "23456", nullptr},  // a full-width digit
      {"", nullptr},
  };
  for (const auto& c : cases) {
    auto got = normalize_code(c.typed);
    if (c.code == nullptr) {
      EXPECT_FALSE(got) << c.typed;
    } else {
      EXPECT_EQ(got, std::optional<std::string>(c.code)) << c.typed;
    }
  }
}

TEST(PairingCodeTest, FormatSplitsSixAsciiBytes) {
  EXPECT_EQ(format_code("000123"), "000 123");
  EXPECT_EQ(format_code("12345"), "12345");
  EXPECT_EQ(format_code("12\xC3\xA9" "45"), "12\xC3\xA9" "45");
}

TEST(PairingPeekTest, TellsLinksFromPairingConnections) {
  {
    auto c = connect_pair();
    ASSERT_TRUE(send(c.client, {0x00, 0x20, 1, 2}));  // a frame length of 32: a link
    auto r = peek_pairing_hello(c.server);
    ASSERT_TRUE(r);
    EXPECT_EQ(*r, PeekResult::Link);
    std::uint8_t first[1];
    ASSERT_EQ(*c.server.recv(first), 1u);  // nothing consumed
    EXPECT_EQ(first[0], 0x00);
  }
  {
    auto c = connect_pair();
    std::vector<std::uint8_t> hello(kPairingHello.begin(), kPairingHello.end());
    hello.push_back(0x42);
    ASSERT_TRUE(send(c.client, hello));
    auto r = peek_pairing_hello(c.server);
    ASSERT_TRUE(r) << r.error().text();
    EXPECT_EQ(*r, PeekResult::Pairing);
    std::uint8_t next[1];
    ASSERT_EQ(*c.server.recv(next), 1u);  // the 11 opening bytes were consumed
    EXPECT_EQ(next[0], 0x42);
  }
}

TEST(PairingPeekTest, RefusesBrokenOpenings) {
  struct Case {
    std::vector<std::uint8_t> bytes;
    bool close;
    const char* error;
  };
  std::vector<std::uint8_t> v2(kPairingHello.begin(), kPairingHello.end());
  v2[10] = 2;
  const Case cases[] = {
      {{0, 0, 'T', 'N', 'D', 'L', 'X', 'X', 'X', 'X', 1}, false, "an empty first frame"},
      {v2, false, "another pairing version"},
      {{}, true, "closed before the first frame"},
  };
  for (const auto& c : cases) {
    auto conn = connect_pair();
    if (!c.bytes.empty()) {
      ASSERT_TRUE(send(conn.client, c.bytes));
    }
    if (c.close) conn.client.close();
    auto r = peek_pairing_hello(conn.server);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), c.error);
  }
}

TEST(PairingPeekTest, OneZeroByteAndSilenceIsNoFirstFrame) {
  auto c = connect_pair();
  ASSERT_TRUE(send(c.client, {0x00}));
  auto r = peek_pairing_hello(c.server);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "no first frame");
}

TEST(PairingMessageTest, FramesOfOneTo64BytesAreRead) {
  auto c = connect_pair();
  std::vector<std::uint8_t> m64(64, 7);
  ASSERT_TRUE(write_pairing_message(c.client, m64));
  auto r = read_pairing_message(c.server);
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, m64);
  for (std::vector<std::uint8_t> bad : {std::vector<std::uint8_t>{0, 0}, std::vector<std::uint8_t>{0, 65}}) {
    auto c2 = connect_pair();
    ASSERT_TRUE(send(c2.client, bad));
    auto e = read_pairing_message(c2.server);
    ASSERT_FALSE(e);
    EXPECT_EQ(e.error().text(), "not a pairing message");
  }
}

}  // namespace
}  // namespace tndl

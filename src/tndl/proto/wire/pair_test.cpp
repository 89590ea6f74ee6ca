#include <gtest/gtest.h>

#include <cstring>
#include <thread>

#include "tndl/proto/crypto/keys.hpp"
#include "tndl/proto/crypto/spake2.hpp"
#include "tndl/proto/wire/pair.hpp"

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

std::span<const std::uint8_t> code_bytes(std::string_view code) {
  return {reinterpret_cast<const std::uint8_t*>(code.data()), code.size()};
}

// The joiner on a thread of its own, as the join thread runs it.
class Joiner {
 public:
  Joiner(Socket socket, std::string code)
      : code_(std::move(code)), thread_([this, s = std::move(socket)]() mutable {
          result_.emplace(pair_as_joiner(std::move(s), code_bytes(code_)));
        }) {}
  expected<Channel, PairError> result() {
    thread_.join();
    return std::move(*result_);
  }

 private:
  std::string code_;
  std::optional<expected<Channel, PairError>> result_;
  std::thread thread_;
};

// Reads the joiner's opening bytes as the listener's peek does.
void expect_opening(const Socket& listener_side) {
  auto r = peek_pairing_hello(listener_side);
  ASSERT_TRUE(r) << r.error().text();
  ASSERT_EQ(*r, PeekResult::Pairing);
}

// Whether the other end has closed its side: a read gives the end of the stream or a reset.
bool peer_closed(const Socket& s) {
  EXPECT_TRUE(s.set_recv_timeout(5000ms));
  std::uint8_t buf[64];
  for (;;) {
    auto n = s.recv(buf);
    if (!n) return n.error().kind() == ErrorKind::ConnectionReset;
    if (*n == 0) return true;
  }
}

// The listener's side after the status byte: SPAKE2 with `code`, then the link handshake.
Result<Channel> listen_with_code(Socket socket, std::string_view code) {
  auto theirs = read_pairing_message(socket);
  if (!theirs) return fail(theirs.error());
  auto mine = spake2_start(code_bytes(code));
  if (!mine) return fail(mine.error());
  if (auto st = write_pairing_message(socket, mine->message()); !st) return fail(st.error());
  auto secret = mine->finish(*theirs);
  if (!secret) return fail(secret.error());
  return link_handshake(std::move(socket), keyset_from_pairing_secret(*secret), false);
}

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
      {"123\xC0\xA0" "456", nullptr},      // a space written in an overlong form is no space
      {"123\xE3\x80" "456", nullptr},      // a character cut short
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

TEST(PairAsJoinerTest, TheSameCodeGivesAWorkingChannel) {
  auto c = connect_pair();
  Joiner joiner(std::move(c.client), "048213");
  expect_opening(c.server);
  ASSERT_TRUE(send(c.server, {1}));
  auto listener = listen_with_code(std::move(c.server), "048213");
  auto joined = joiner.result();
  ASSERT_TRUE(listener) << listener.error().text();
  ASSERT_TRUE(joined) << joined.error().text;

  ASSERT_TRUE(send_msg(*joined, Msg::PairRequest{NodeId{7}, "desk"}));
  auto request = recv_msg(*listener);
  ASSERT_TRUE(request);
  EXPECT_EQ(*request, Msg(Msg::PairRequest{NodeId{7}, "desk"}));
  ASSERT_TRUE(send_msg(*listener, Msg::PairWelcome{"ABCD-EFGH-JKMN-PQRS", "main"}));
  auto welcome = recv_msg(*joined);
  ASSERT_TRUE(welcome);
  EXPECT_EQ(*welcome, Msg(Msg::PairWelcome{"ABCD-EFGH-JKMN-PQRS", "main"}));
}

TEST(PairAsJoinerTest, OneWrongDigitFailsOnBothSides) {
  auto c = connect_pair();
  Joiner joiner(std::move(c.client), "048213");
  expect_opening(c.server);
  ASSERT_TRUE(send(c.server, {1}));
  auto listener = listen_with_code(std::move(c.server), "048214");
  auto joined = joiner.result();
  ASSERT_FALSE(listener);
  ASSERT_FALSE(joined);
  EXPECT_EQ(joined.error(), (PairError{PairError::Kind::WrongCode, {}}));
}

TEST(PairAsJoinerTest, StatusBytesOtherThanGoEndThePairing) {
  using Kind = PairError::Kind;
  struct Case {
    std::uint8_t status;
    Kind kind;
  };
  const Case cases[] = {{2, Kind::NoCode}, {3, Kind::Busy}, {0, Kind::OlderProgram},
                        {4, Kind::OlderProgram}, {255, Kind::OlderProgram}};
  for (const auto& k : cases) {
    auto c = connect_pair();
    Joiner joiner(std::move(c.client), "123456");
    std::array<std::uint8_t, kPairingHello.size()> opening{};
    ASSERT_TRUE(c.server.recv_exact(opening));
    EXPECT_EQ(opening, kPairingHello);  // the 11 opening bytes, in one piece
    ASSERT_TRUE(send(c.server, {k.status}));
    auto joined = joiner.result();
    ASSERT_FALSE(joined) << int(k.status);
    EXPECT_EQ(joined.error().kind, k.kind) << int(k.status);
    EXPECT_TRUE(peer_closed(c.server)) << "the joiner's socket is closed";
  }
}

TEST(PairAsJoinerTest, AListenerThatHangsUpIsAnOlderProgram) {
  {  // the connection ends before the status byte
    auto c = connect_pair();
    Joiner joiner(std::move(c.client), "123456");
    std::array<std::uint8_t, kPairingHello.size()> opening{};
    ASSERT_TRUE(c.server.recv_exact(opening));
    c.server.close();
    auto joined = joiner.result();
    ASSERT_FALSE(joined);
    EXPECT_EQ(joined.error().kind, PairError::Kind::OlderProgram);
  }
  {  // closed with the opening bytes unread: the connection is reset
    auto c = connect_pair();
    Joiner joiner(std::move(c.client), "123456");
    std::array<std::uint8_t, kPairingHello.size()> opening{};
    ASSERT_TRUE(c.server.set_recv_timeout(5000ms));
    for (;;) {
      auto n = c.server.peek(opening);
      ASSERT_TRUE(n);
      if (*n == opening.size()) break;
      std::this_thread::sleep_for(1ms);
    }
    c.server.close();
    auto joined = joiner.result();
    ASSERT_FALSE(joined);
    EXPECT_EQ(joined.error().kind, PairError::Kind::OlderProgram);
  }
}

TEST(PairAsJoinerTest, ABrokenSpake2AnswerIsAWrongCode) {
  struct Case {
    std::vector<std::uint8_t> answer;
  };
  std::vector<std::uint8_t> not_a_point(2 + kSpake2MessageSize, 0xFF);
  not_a_point[0] = 0;
  not_a_point[1] = kSpake2MessageSize;
  not_a_point[2] = kSpake2SymmetricSide;
  const Case cases[] = {
      {{0, 0}},          // a frame of length 0
      {{0, 65}},         // a frame too long for a pairing message
      {{0, 3, 1, 2, 3}}, // a frame of the wrong size
      {not_a_point},
  };
  for (const auto& k : cases) {
    auto c = connect_pair();
    Joiner joiner(std::move(c.client), "123456");
    expect_opening(c.server);
    ASSERT_TRUE(send(c.server, {1}));
    auto theirs = read_pairing_message(c.server);
    ASSERT_TRUE(theirs);
    EXPECT_EQ(theirs->size(), kSpake2MessageSize);
    ASSERT_TRUE(send(c.server, k.answer));
    auto joined = joiner.result();
    ASSERT_FALSE(joined);
    EXPECT_EQ(joined.error().kind, PairError::Kind::WrongCode);
  }
}

// A listener that ends the connection after the joiner's message, before its own has come
// whole, has not answered the code: the joiner could not reach it, and its code may be right.
TEST(PairAsJoinerTest, AConnectionClosedBeforeTheAnswerIsNoWrongCode) {
  const std::vector<std::uint8_t> answers[] = {{}, {0, 10, 1}};  // nothing, or cut short
  for (const auto& answer : answers) {
    auto c = connect_pair();
    Joiner joiner(std::move(c.client), "123456");
    expect_opening(c.server);
    ASSERT_TRUE(send(c.server, {1}));
    ASSERT_TRUE(read_pairing_message(c.server));
    if (!answer.empty()) {
      ASSERT_TRUE(send(c.server, answer));
    }
    c.server.shutdown_both();
    auto joined = joiner.result();
    ASSERT_FALSE(joined);
    EXPECT_EQ(joined.error().kind, PairError::Kind::Failed) << answer.size();
  }
}

TEST(PairAsJoinerTest, ASendFailureIsFailedWithTheSystemText) {
  auto c = connect_pair();
  c.client.shutdown_both();
  auto joined = pair_as_joiner(std::move(c.client), code_bytes("123456"));
  ASSERT_FALSE(joined);
  EXPECT_EQ(joined.error().kind, PairError::Kind::Failed);
  // "{system message} (os error {number})"
  EXPECT_NE(joined.error().text.find(" (os error "), std::string::npos) << joined.error().text;
  EXPECT_EQ(joined.error().text.back(), ')');
}

}  // namespace
}  // namespace tndl

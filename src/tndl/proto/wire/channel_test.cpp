// TNDL_TEST_PARTS: 3: its byte-by-byte reads take most of its time under Wine, and run beside
// the rest.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <condition_variable>
#include <functional>
#include <limits>
#include <future>
#include <mutex>
#include <numeric>
#include <string>
#include <thread>
#include <vector>

#include "tndl/proto/testing/loopback.hpp"
#include "tndl/proto/testing/run_tests.hpp"
#include "tndl/proto/testing/sample_msgs.hpp"
#include "tndl/proto/wire/channel.hpp"
#include "tndl/proto/wire/channel_watch.hpp"

namespace tndl {
namespace {

using namespace std::chrono_literals;
using testing::tcp_pair;

KeySet office() { return *keyset_from_key_text("ABCD-EFGH-JKMN-PQRS"); }
KeySet other_office() { return *keyset_from_key_text("0000-1111-2222-3333"); }

// Both ends of an office link over loopback.
struct LinkPair {
  Channel client;
  Channel server;
  std::size_t index = 0;
};

LinkPair link_pair(const KeySet& client_keys, std::vector<KeySet> server_keys, int buffer_bytes = 0) {
  auto sockets = tcp_pair(buffer_bytes);
  auto server = std::async(std::launch::async, [&, s = std::move(sockets.server)]() mutable {
    return accept_link(std::move(s), server_keys);
  });
  auto client = link_handshake(std::move(sockets.client), client_keys, true);
  auto accepted = server.get();
  EXPECT_TRUE(client) << client.error().text();
  EXPECT_TRUE(accepted) << accepted.error().text();
  return LinkPair{std::move(*client), std::move(accepted->first), accepted->second};
}

// The far end of a link driven by hand: it completes the office handshake itself, so a test
// can read and write raw frames and see or forge exactly what travels.
struct RawPeer {
  Socket socket;
  std::optional<TransportState> transport;

  Bytes read_plain() {
    Bytes frame;
    EXPECT_TRUE(read_frame(socket, frame));
    Bytes plain(frame.size());
    auto n = transport->receive().decrypt({}, frame, plain);
    EXPECT_TRUE(n);
    plain.resize(*n);
    return plain;
  }
  void write_plain(std::span<const std::uint8_t> plain) {
    Bytes frame(plain.size() + kNoiseTagLen);
    auto n = transport->send().encrypt({}, plain, frame);
    ASSERT_TRUE(n);
    Bytes scratch;
    ASSERT_TRUE(write_frame(socket, frame, scratch));
  }
  void write_raw(std::span<const std::uint8_t> frame_body) {
    Bytes scratch;
    ASSERT_TRUE(write_frame(socket, frame_body, scratch));
  }
};

// A real channel on one end, a hand-driven peer (the responder) on the other.
std::pair<Channel, RawPeer> channel_with_raw_peer() {
  auto sockets = tcp_pair();
  RawPeer peer{std::move(sockets.server), std::nullopt};
  auto responder = std::async(std::launch::async, [&] {
    auto cfg = link_noise_builder(office(), false);
    auto hs = HandshakeState::create(*cfg);
    Bytes first;
    EXPECT_TRUE(read_frame(peer.socket, first));
    std::array<std::uint8_t, kMaxFrame> buf;
    EXPECT_TRUE(hs->read_message(first, buf));
    auto n = hs->write_message({}, buf);
    Bytes scratch;
    EXPECT_TRUE(write_frame(peer.socket, std::span(buf).first(*n), scratch));
    peer.transport.emplace(std::move(*hs->into_transport()));
  });
  auto channel = link_handshake(std::move(sockets.client), office(), true);
  responder.get();
  EXPECT_TRUE(channel) << channel.error().text();
  return {std::move(*channel), std::move(peer)};
}

Msg chunk_of_encoded_size(std::size_t encoded) {
  // FileChunk: tag, index 0, a byte length varint, the data, the compressed flag. The data is
  // made once, as long as the whole encoding, and cut a byte at a time until the fields around
  // it fit: making and encoding a message of 32 MiB for each length tried would cost seconds
  // under the sanitizers.
  Msg::FileChunk chunk{0, Bytes(encoded, 0x5A), false};
  for (;;) {
    Bytes head;
    Bytes tail;
    encode_file_chunk_parts(chunk, head, tail);
    const std::size_t size = head.size() + chunk.data.size() + tail.size();
    if (size == encoded) return chunk;
    if (size < encoded || chunk.data.empty()) std::abort();
    chunk.data.pop_back();
  }
}

TEST(ChannelTest, EveryMessageCrossesBothWays) {
  auto link = link_pair(office(), {office()});
  for (const auto& m : testing::sample_msgs()) {
    ASSERT_TRUE(send_msg(link.client, m));
    auto got = recv_msg(link.server);
    ASSERT_TRUE(got) << got.error().text();
    EXPECT_EQ(*got, m) << msg_name(m);
    ASSERT_TRUE(send_msg(link.server, m));
    got = recv_msg(link.client);
    ASSERT_TRUE(got);
    EXPECT_EQ(*got, m) << msg_name(m);
  }
}

TEST(ChannelTest, BothHalvesWorkAtOnceFromTwoThreads) {
  auto link = link_pair(office(), {office()});
  constexpr int kCount = 2000;
  auto pump = [](Channel& ch, std::uint64_t base) {
    std::thread writer([&] {
      for (int i = 0; i < kCount; ++i) ASSERT_TRUE(send_msg(ch.writer, Msg::Ping{base + i}));
    });
    for (int i = 0; i < kCount; ++i) {
      auto m = recv_msg(ch.reader);
      ASSERT_TRUE(m);
      ASSERT_TRUE(m->is<Msg::Ping>());
    }
    writer.join();
  };
  std::thread a([&] { pump(link.client, 0); });
  pump(link.server, 1u << 20);
  a.join();
}

TEST(ChannelTest, WrongKeyFailsOnBothEnds) {
  auto sockets = tcp_pair();
  auto server = std::async(std::launch::async, [s = std::move(sockets.server)]() mutable {
    return accept_link(std::move(s), std::vector<KeySet>{office()});
  });
  auto client = link_handshake(std::move(sockets.client), other_office(), true);
  auto accepted = server.get();
  ASSERT_FALSE(accepted);
  EXPECT_EQ(accepted.error().text(), "handshake failed: the other PC uses a different office key");
  ASSERT_FALSE(client);
  // The responder closed without answering: the initiator sees the end of the stream.
  EXPECT_EQ(client.error().kind(), ErrorKind::UnexpectedEof) << client.error().text();
}

TEST(ChannelTest, ResponderTellsWhichKeySetMatched) {
  auto phone_a = *keyset_from_key_text("AAAA-AAAA-AAAA-AAAA");
  auto phone_b = *keyset_from_key_text("BBBB-BBBB-BBBB-BBBB");
  auto link = link_pair(phone_b, {office(), phone_a, phone_b});
  EXPECT_EQ(link.index, 2u);
  ASSERT_TRUE(send_msg(link.client, Msg::Leave{}));
  EXPECT_TRUE(recv_msg(link.server)->is<Msg::Leave>());

  auto sockets = tcp_pair();
  auto server = std::async(std::launch::async, [s = std::move(sockets.server)]() mutable {
    return accept_link(std::move(s), {});
  });
  auto client = link_handshake(std::move(sockets.client), office(), true);
  auto none = server.get();
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().text(), "handshake failed: the other PC uses a different office key");
}

TEST(ChannelTest, FragmentsAtTheLimit) {
  auto [channel, peer] = channel_with_raw_peer();
  // Exactly 60000 encoded bytes: one transport message, "more" 0.
  Msg one = chunk_of_encoded_size(60000);
  ASSERT_TRUE(send_msg(channel, one));
  Bytes p = peer.read_plain();
  ASSERT_EQ(p.size(), 60001u);
  EXPECT_EQ(p[0], 0);
  // 60001 bytes: 60000 with "more" 1, then 1 byte with "more" 0.
  Msg two = chunk_of_encoded_size(60001);
  ASSERT_TRUE(send_msg(channel, two));
  Bytes p1 = peer.read_plain();
  Bytes p2 = peer.read_plain();
  ASSERT_EQ(p1.size(), 60001u);
  EXPECT_EQ(p1[0], 1);
  ASSERT_EQ(p2.size(), 2u);
  EXPECT_EQ(p2[0], 0);
  Bytes joined(p1.begin() + 1, p1.end());
  joined.insert(joined.end(), p2.begin() + 1, p2.end());
  EXPECT_EQ(joined, encode_msg(two));

  // The other way: a message split by the peer is put back together.
  Bytes enc = encode_msg(two);
  Bytes part1{1};
  part1.insert(part1.end(), enc.begin(), enc.begin() + 30000);
  Bytes part2{0};
  part2.insert(part2.end(), enc.begin() + 30000, enc.end());
  peer.write_plain(part1);
  peer.write_plain(part2);
  auto got = recv_msg(channel);
  ASSERT_TRUE(got) << got.error().text();
  EXPECT_EQ(*got, two);
}

TEST(ChannelTest, LargestMessageCrossesAndOneByteMoreIsRefused) {
  auto link = link_pair(office(), {office()});
  Msg largest = chunk_of_encoded_size(kMaxMsgBytes);
  std::thread sender([&] { ASSERT_TRUE(send_msg(link.client, largest)); });
  auto got = recv_msg(link.server);
  // A receive that failed reads no more: the sender's writes fail then, rather than wait for
  // a reader for ever, and the failure is told.
  if (!got) shutdown_channel(link.server);
  sender.join();
  ASSERT_TRUE(got) << got.error().text();
  EXPECT_EQ(*got, largest);
  // A message that needed more than 1 MiB gives its reassembly space back.
  EXPECT_LE(link.server.reader.reassembly_capacity(), 1u << 20);

  auto refused = send_msg(link.client, chunk_of_encoded_size(kMaxMsgBytes + 1));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text(), "message too large: 33554433 bytes");
  EXPECT_EQ(refused.error().kind(), ErrorKind::InvalidData);
  // Nothing was sent: the next message is the next to arrive.
  ASSERT_TRUE(send_msg(link.client, Msg::Ping{9}));
  auto next = recv_msg(link.server);
  ASSERT_TRUE(next);
  EXPECT_EQ(*next, Msg(Msg::Ping{9}));
}

TEST(ChannelTest, ReassemblySpaceUpTo1MibIsKeptForTheNextMessage) {
  auto link = link_pair(office(), {office()});
  const auto cross = [&](const Msg& m) {
    ASSERT_TRUE(send_msg(link.client, m));
    auto got = recv_msg(link.server);
    ASSERT_TRUE(got) << got.error().text();
    ASSERT_EQ(*got, m);
  };
  const auto capacity = [&] { return link.server.reader.reassembly_capacity(); };

  // Messages that span fragments but need at most 1 MiB (with the buffer's one extra byte)
  // leave their space for the next one, large or small, which then needs no new buffer.
  cross(chunk_of_encoded_size(100000));
  const auto kept = capacity();
  EXPECT_GE(kept, 100001u);
  EXPECT_LE(kept, 1u << 20);
  cross(chunk_of_encoded_size((1u << 20) - 1));
  EXPECT_EQ(capacity(), kept);
  cross(chunk_of_encoded_size(50000));
  cross(Msg::Leave{});
  EXPECT_EQ(capacity(), kept);

  // One byte more than that is a large message: its space goes back.
  cross(chunk_of_encoded_size(1u << 20));
  EXPECT_LT(capacity(), 100000u);
}

TEST(ChannelTest, AFirstMessageIsBoundInSizeAndTime) {
  {  // as large as a Hello may be, and one byte more
    auto link = link_pair(office(), {office()});
    ASSERT_TRUE(send_msg(link.client, chunk_of_encoded_size(kMaxHelloBytes)));
    auto fits = recv_msg(link.server, RecvLimits{kMaxHelloBytes, std::nullopt});
    EXPECT_TRUE(fits) << fits.error().text();
    ASSERT_TRUE(send_msg(link.client, chunk_of_encoded_size(kMaxHelloBytes + 1)));
    auto refused = recv_msg(link.server, RecvLimits{kMaxHelloBytes, std::nullopt});
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().text(), "message too large");
  }
  {  // a first fragment that says more follow is refused as it comes, not waited on
    auto [channel, peer] = channel_with_raw_peer();
    Bytes plain(300, 7);
    plain[0] = 1;
    peer.write_plain(plain);
    auto refused = recv_msg(channel, RecvLimits{kMaxHelloBytes, std::chrono::steady_clock::now() + 10s});
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().text(), "message too large");
  }
  {  // a message trickled in a byte at a time never trips a receive timeout, but a deadline
    auto [channel, peer] = channel_with_raw_peer();
    const Bytes plain = [] {
      Bytes p{0};
      const Bytes ping = encode_msg(Msg::Ping{7});
      p.insert(p.end(), ping.begin(), ping.end());
      return p;
    }();
    Bytes sealed(plain.size() + kNoiseTagLen);
    const std::size_t n = *peer.transport->send().encrypt({}, plain, sealed);
    Bytes frame{static_cast<std::uint8_t>(n >> 8), static_cast<std::uint8_t>(n)};
    frame.insert(frame.end(), sealed.begin(), sealed.begin() + static_cast<std::ptrdiff_t>(n));
    std::atomic<bool> stop{false};
    std::thread trickler([&] {
      for (std::uint8_t b : frame) {
        if (stop || !peer.socket.send_all(std::span(&b, 1))) return;
        std::this_thread::sleep_for(300ms);
      }
    });
    ASSERT_TRUE(set_socket_timeout(channel, 5000ms));
    auto got = recv_msg(channel, RecvLimits{kMaxMsgBytes, std::chrono::steady_clock::now() + 1s});
    stop = true;
    trickler.join();
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().kind(), ErrorKind::TimedOut) << got.error().text();
  }
}

TEST(ChannelTest, ForgedFramesAreRefused) {
  struct Case {
    const char* what;
    std::function<void(RawPeer&)> forge;
    const char* error;
  };
  const Case cases[] = {
      {"frame of length 0", [](RawPeer& p) { p.write_raw({}); }, "decryption failed"},
      {"empty plaintext", [](RawPeer& p) { p.write_plain({}); }, "empty frame"},
      {"more byte 2", [](RawPeer& p) { p.write_plain(std::vector<std::uint8_t>{2, 5}); }, "bad fragment flag"},
      {"undecodable message", [](RawPeer& p) { p.write_plain(std::vector<std::uint8_t>{0, 73}); },
       "Deserialization failed: unknown variant"},
      {"flipped bit", [](RawPeer& p) {
         Bytes plain{0, 5};
         Bytes frame(plain.size() + kNoiseTagLen);
         auto n = p.transport->send().encrypt({}, plain, frame);
         frame[0] ^= 1;
         p.write_raw(std::span(frame).first(*n));
       }, "decryption failed"},
      {"a fragment that says more follow, with a bad tag", [](RawPeer& p) {
         Bytes plain(3000, 7);
         plain[0] = 1;
         Bytes frame(plain.size() + kNoiseTagLen);
         auto n = p.transport->send().encrypt({}, plain, frame);
         frame[*n - 1] ^= 1;
         p.write_raw(std::span(frame).first(*n));
       }, "decryption failed"},
      {"replayed message", [](RawPeer& p) {
         Bytes plain{0, 5};
         Bytes frame(plain.size() + kNoiseTagLen);
         auto n = p.transport->send().encrypt({}, plain, frame);
         p.write_raw(std::span(frame).first(*n));
         p.write_raw(std::span(frame).first(*n));
       }, "decryption failed"},
  };
  for (const auto& c : cases) {
    auto [channel, peer] = channel_with_raw_peer();
    c.forge(peer);
    auto got = recv_msg(channel);
    if (std::string_view(c.what) == "replayed message") {
      ASSERT_TRUE(got) << c.what;  // the first copy is the real Leave
      got = recv_msg(channel);
    }
    ASSERT_FALSE(got) << c.what;
    EXPECT_EQ(got.error().text(), c.error) << c.what;
    EXPECT_EQ(got.error().kind(), ErrorKind::InvalidData) << c.what;
  }
}

// Large messages are sealed while the fragment before is written and decrypted while the
// next is read: back to back with small ones, every message arrives whole and in its place.
TEST(ChannelTest, LargeAndSmallMessagesBackToBackKeepTheirOrderAndBytes) {
  auto link = link_pair(office(), {office()});
  // Encoded sizes around the fragment boundaries: one fragment, one byte more, an exact
  // multiple, and large messages.
  const std::size_t sizes[] = {100, kMaxFragment, kMaxFragment + 1, 2 * kMaxFragment, 2 * kMaxFragment + 1,
                               (1u << 20) + 3, 5 * kMaxFragment, 4u << 20};
  std::vector<Msg> sent;
  for (int round = 0; round < 3; ++round) {
    for (std::size_t size : sizes) {
      Msg m = chunk_of_encoded_size(size);
      auto& data = m.get_if<Msg::FileChunk>()->data;
      for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<std::uint8_t>(i * 31 + size + round);
      sent.push_back(std::move(m));
      sent.push_back(Msg::Ping{sent.size()});
    }
  }
  std::thread sender([&] {
    for (const Msg& m : sent) ASSERT_TRUE(send_msg(link.client, m));
  });
  for (std::size_t i = 0; i < sent.size(); ++i) {
    auto got = recv_msg(link.server);
    ASSERT_TRUE(got) << i << ": " << got.error().text();
    ASSERT_EQ(*got, sent[i]) << i;
  }
  sender.join();
}

// A message whose last fragment is full ends where it ends: the reader waits for nothing past
// it (a read of the next message would wait here and fail on the receive timeout), and what it
// took of the next message with the last fragment is that message's.
TEST(ChannelTest, AMessageEndingOnAFullFragmentIsNotReadPast) {
  auto [channel, peer] = channel_with_raw_peer();
  const Msg two_full = chunk_of_encoded_size(2 * kMaxFragment);
  const Bytes enc = encode_msg(two_full);
  Bytes part1{1};
  part1.insert(part1.end(), enc.begin(), enc.begin() + kMaxFragment);
  Bytes part2{0};
  part2.insert(part2.end(), enc.begin() + kMaxFragment, enc.end());
  peer.write_plain(part1);
  peer.write_plain(part2);
  ASSERT_TRUE(set_socket_timeout(channel, 3000ms));
  auto got = recv_msg(channel);
  ASSERT_TRUE(got) << got.error().text();
  EXPECT_EQ(*got, two_full);
  Bytes ping{0};
  const Bytes ping_enc = encode_msg(Msg::Ping{5});
  ping.insert(ping.end(), ping_enc.begin(), ping_enc.end());
  peer.write_plain(ping);
  auto next = recv_msg(channel);
  ASSERT_TRUE(next) << next.error().text();
  EXPECT_EQ(*next, Msg(Msg::Ping{5}));
}

// The plaintexts of a message cut in fragments as the channel does: a "more" byte, then at
// most kMaxFragment bytes of the encoding.
std::vector<Bytes> fragments_of(const Msg& m) {
  const Bytes enc = encode_msg(m);
  std::vector<Bytes> parts;
  for (std::size_t off = 0; off < enc.size(); off += kMaxFragment) {
    const std::size_t end = std::min(enc.size(), off + kMaxFragment);
    Bytes part{static_cast<std::uint8_t>(end < enc.size() ? 1 : 0)};
    part.insert(part.end(), enc.begin() + static_cast<std::ptrdiff_t>(off), enc.begin() + static_cast<std::ptrdiff_t>(end));
    parts.push_back(std::move(part));
  }
  return parts;
}

// A receive takes whatever has come, past the frame it reads: the frames of many messages
// written at once, or a byte at a time, still give each message whole and in order. The
// sizes lie around what one receive keeps for the next frames, and a message of several
// fragments comes between small ones; the first message is read under a deadline. Each way
// of writing is a test of its own, so that the slow one (a byte a write) runs beside the rest.
// A byte a write covers every byte of a frame up to three read-aheads long, and of a longer
// frame its first two read-aheads and its last one, the middle in one write: a receive is in
// the same state at every byte of that middle (the frame's header read, the read-ahead
// spent, a read of the rest straight into the frame), and under Wine each of those tens of
// thousands of writes and reads is a call to the session's server, which the other tests of
// that session wait for.
class FramesInPieces : public ::testing::TestWithParam<std::size_t> {};

TEST_P(FramesInPieces, GiveTheSameMessages) {
  constexpr std::size_t kAhead = channel_detail::ReadAhead::kBytes;
  std::vector<Msg> msgs;
  for (std::uint64_t i = 0; i < 5; ++i) msgs.push_back(Msg::Ping{i});
  for (std::size_t size : {std::size_t{100}, kAhead - 20, kAhead - 19, kAhead - 18, kAhead, kAhead + 1,
                           2 * kMaxFragment + 5, std::size_t{30}}) {
    Msg m = chunk_of_encoded_size(size);
    auto& data = m.get_if<Msg::FileChunk>()->data;
    for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<std::uint8_t>(i * 13 + size);
    msgs.push_back(std::move(m));
    msgs.push_back(Msg::Ping{size});
  }
  const std::size_t piece = GetParam();
  auto [channel, peer] = channel_with_raw_peer();
  Bytes stream;
  std::vector<std::size_t> writes;  // the size of each write, in order
  for (const Msg& m : msgs) {
    for (const Bytes& part : fragments_of(m)) {
      Bytes sealed(part.size() + kNoiseTagLen);
      const std::size_t n = *peer.transport->send().encrypt({}, part, sealed);
      const std::size_t frame = 2 + n;
      stream.push_back(static_cast<std::uint8_t>(n >> 8));
      stream.push_back(static_cast<std::uint8_t>(n));
      stream.insert(stream.end(), sealed.begin(), sealed.begin() + static_cast<std::ptrdiff_t>(n));
      if (piece != 1) continue;
      if (frame <= 3 * kAhead) {
        writes.insert(writes.end(), frame, 1);
      } else {
        writes.insert(writes.end(), 2 * kAhead, 1);
        writes.push_back(frame - 3 * kAhead);
        writes.insert(writes.end(), kAhead, 1);
      }
    }
  }
  if (piece != 1) {
    // 0: all in one write; else in pieces of that many bytes.
    const std::size_t step = piece == 0 ? stream.size() : piece;
    for (std::size_t at = 0; at < stream.size(); at += step) writes.push_back(std::min(step, stream.size() - at));
  }
  ASSERT_EQ(std::accumulate(writes.begin(), writes.end(), std::size_t{0}), stream.size());
  std::thread writer([&, &peer = peer] {
    std::size_t at = 0;
    for (const std::size_t size : writes) {
      if (!peer.socket.send_all(std::span<const std::uint8_t>(stream).subspan(at, size))) return;
      at += size;
    }
  });
  ASSERT_TRUE(set_socket_timeout(channel, 20000ms));
  for (std::size_t i = 0; i < msgs.size(); ++i) {
    RecvLimits limits;
    if (i == 0) limits.deadline = std::chrono::steady_clock::now() + 20s;
    auto got = recv_msg(channel, limits);
    if (!got || *got != msgs[i]) {
      // The writer must not outlive the test's buffers: ending the link ends its sends.
      peer.socket.shutdown_both();
      writer.join();
    }
    ASSERT_TRUE(got) << "pieces of " << piece << ", message " << i << ": " << got.error().text();
    ASSERT_EQ(*got, msgs[i]) << "pieces of " << piece << ", message " << i;
  }
  writer.join();
}

INSTANTIATE_TEST_SUITE_P(ChannelTest, FramesInPieces, ::testing::Values(std::size_t{0}, std::size_t{1}, std::size_t{7}),
                         [](const ::testing::TestParamInfo<std::size_t>& way) {
                           return way.param == 0 ? std::string("AllInOneWrite")
                                                 : way.param == 1 ? std::string("AByteAWrite")
                                                                  : "InWritesOf" + std::to_string(way.param) + "Bytes";
                         });

// The far end sends a message's fragments, one of them broken: forged (a flipped bit), else the
// connection shut where it would come. With `then_waits` the peer pauses before the forged
// fragment and after it sends nothing until the channel shuts the connection.
void send_fragments_breaking(RawPeer& peer, const std::vector<Bytes>& parts, std::size_t broken, bool forged,
                             bool then_waits = false) {
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i == broken && !forged) {
      peer.socket.shutdown_both();
      return;
    }
    Bytes frame(parts[i].size() + kNoiseTagLen);
    auto n = peer.transport->send().encrypt({}, parts[i], frame);
    if (i == broken) frame[100 + i] ^= 1;
    if (i == broken && then_waits) std::this_thread::sleep_for(50ms);
    Bytes scratch;
    if (!write_frame(peer.socket, std::span(frame).first(*n), scratch)) return;
    if (i == broken && then_waits) {
      std::array<std::uint8_t, 1> byte{};
      (void)peer.socket.recv(byte);
      return;
    }
  }
}

// A fragment is read while the one before is decrypted: a fragment that is forged, or a
// connection that ends, inside a message fails the whole message, and nothing of it comes out.
TEST(ChannelTest, AFragmentThatFailsInsideAMessageFailsTheMessage) {
  struct Case {
    const char* what;
    std::size_t broken;  // the fragment (of four) that is forged or never comes
    bool forged;         // a flipped bit, else the peer shuts its side there
  };
  const Case cases[] = {
      {"second fragment forged", 1, true},
      {"last fragment forged", 3, true},
      {"connection ends after the first fragment", 1, false},
      {"connection ends before the last fragment", 3, false},
  };
  const Msg m = chunk_of_encoded_size(3 * kMaxFragment + 500);
  for (const auto& c : cases) {
    auto [channel, peer] = channel_with_raw_peer();
    const auto parts = fragments_of(m);
    ASSERT_EQ(parts.size(), 4u);
    std::thread forger([&, &peer = peer] { send_fragments_breaking(peer, parts, c.broken, c.forged); });
    auto got = recv_msg(channel);
    forger.join();
    ASSERT_FALSE(got) << c.what;
    if (c.forged) {
      EXPECT_EQ(got.error().text(), "decryption failed") << c.what;
      EXPECT_EQ(got.error().kind(), ErrorKind::InvalidData) << c.what;
    } else {
      EXPECT_NE(got.error().kind(), ErrorKind::InvalidData) << c.what << ": " << got.error().text();
    }
  }
}

// Threads that hand fragments to each other poll only briefly: fragments that come slowly,
// and a reader that takes its time, still make every message whole and in order.
TEST(ChannelTest, MessagesWholeWhenTheirFragmentsOrTheReaderAreSlow) {
  {  // the peer pauses between fragments, longer than any thread polls
    auto [channel, peer] = channel_with_raw_peer();
    const Msg m = chunk_of_encoded_size(4 * kMaxFragment);
    std::thread writer([&, &peer = peer] {
      for (const Bytes& part : fragments_of(m)) {
        std::this_thread::sleep_for(50ms);
        peer.write_plain(part);
      }
      Bytes ping{0};
      const Bytes enc = encode_msg(Msg::Ping{9});
      ping.insert(ping.end(), enc.begin(), enc.end());
      peer.write_plain(ping);
    });
    auto got = recv_msg(channel);
    ASSERT_TRUE(got) << got.error().text();
    EXPECT_EQ(*got, m);
    auto next = recv_msg(channel);
    ASSERT_TRUE(next) << next.error().text();
    EXPECT_EQ(*next, Msg(Msg::Ping{9}));
    writer.join();
  }
  {  // small socket buffers and a reader that starts late: the writer waits for room
    auto link = link_pair(office(), {office()}, 8192);
    std::vector<Msg> sent;
    for (std::size_t size : {3 * kMaxFragment + 7, std::size_t{100}, 2 * kMaxFragment}) {
      Msg m = chunk_of_encoded_size(size);
      auto& data = m.get_if<Msg::FileChunk>()->data;
      for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<std::uint8_t>(i * 7 + size);
      sent.push_back(std::move(m));
    }
    std::thread reader([&] {
      std::this_thread::sleep_for(100ms);
      for (const Msg& want : sent) {
        auto got = recv_msg(link.server);
        ASSERT_TRUE(got) << got.error().text();
        EXPECT_EQ(*got, want);
        std::this_thread::sleep_for(20ms);
      }
    });
    for (const Msg& m : sent) ASSERT_TRUE(send_msg(link.client, m));
    reader.join();
  }
}

// The two halves of a channel on cipher states made here, and the far end driven by hand
// with the matching states: for nonces anywhere in their run.
struct HandMadeLink {
  ChannelWriter writer;
  ChannelReader reader;
  RawPeer peer;
};

HandMadeLink hand_made_link(std::uint64_t nonce, int buffer_bytes = 0) {
  auto sockets = tcp_pair(buffer_bytes);
  NoiseKey one{};
  one.fill(1);
  NoiseKey two{};
  two.fill(2);
  auto transport = std::make_shared<ChannelTransport>(TransportState(CipherState(one), CipherState(two)));
  transport->state.send().set_nonce(nonce);
  transport->state.receive().set_nonce(nonce);
  RawPeer peer{std::move(sockets.server), TransportState(CipherState(two), CipherState(one))};
  peer.transport->send().set_nonce(nonce);
  peer.transport->receive().set_nonce(nonce);
  SharedSocket shared = std::make_shared<const Socket>(std::move(sockets.client));
  return {ChannelWriter(shared, transport), ChannelReader(shared, transport), std::move(peer)};
}

// A message with bytes that differ from place to place, so that a fragment out of place shows.
Msg patterned_chunk(std::size_t encoded, std::uint8_t seed) {
  Msg m = chunk_of_encoded_size(encoded);
  auto& data = m.get_if<Msg::FileChunk>()->data;
  for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<std::uint8_t>(i * 13 + i / 251 + seed);
  return m;
}

// Fragments are sealed by two threads, but they leave in their order, each at the next nonce,
// cut where one thread alone would cut them, however slowly the far end takes them.
TEST(ChannelTest, FragmentsSealedOnTwoThreadsLeaveInOrderAtTheirNonces) {
  auto link = hand_made_link(1000, 8192);
  const std::vector<Msg> sent = {patterned_chunk(11 * kMaxFragment + 5, 1), Msg::Ping{7},
                                 patterned_chunk((1u << 20) + 9, 2)};
  std::thread sender([&] {
    for (const Msg& m : sent) ASSERT_TRUE(send_msg(link.writer, m));
  });
  for (const Msg& m : sent) {
    const auto parts = fragments_of(m);
    for (std::size_t i = 0; i < parts.size(); ++i) {
      if (i % 4 == 1) std::this_thread::sleep_for(5ms);
      ASSERT_EQ(link.peer.read_plain(), parts[i]) << msg_name(m) << " fragment " << i;
    }
  }
  sender.join();
  EXPECT_EQ(link.peer.transport->receive().nonce(), 1000u + 12 + 1 + 18);
}

// A fragment that cannot be sealed (here: the nonces run out) ends the message there: the
// fragments before it are written, in order, and nothing after them.
TEST(ChannelTest, ASealThatFailsInsideALargeMessageEndsItThere) {
  auto link = hand_made_link(std::numeric_limits<std::uint64_t>::max() - 3);
  const Msg m = patterned_chunk(10 * kMaxFragment, 3);
  auto st = send_msg(link.writer, m);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text(), "noise: nonce exhausted");
  EXPECT_EQ(st.error().kind(), ErrorKind::InvalidData);
  const auto parts = fragments_of(m);
  for (std::size_t i = 0; i < 3; ++i) ASSERT_EQ(link.peer.read_plain(), parts[i]) << i;
  link.writer.socket()->shutdown_both();
  Bytes more;
  EXPECT_FALSE(read_frame(link.peer.socket, more));
}

// Any fragment of a large message may be opened by either thread: one forged, or missing, at
// any place fails the whole message with the error of the first fragment that failed; when
// more of the message was to follow, the connection is shut, so the far end sees it end.
TEST(ChannelTest, AFragmentThatFailsAnywhereInALargeMessageFailsTheMessage) {
  struct Case {
    std::size_t broken;  // of twelve
    bool forged;         // a flipped bit, else the peer shuts its side there
    bool then_waits;     // while one thread opens the forged fragment, the other is reading
                         // the next one (see send_fragments_breaking)
  };
  const Case cases[] = {{1, true, false}, {2, true, false}, {6, true, false}, {7, true, false},
                        {11, true, false}, {2, true, true},  {7, true, true},  {1, false, false},
                        {6, false, false}, {11, false, false}};
  const Msg m = patterned_chunk(11 * kMaxFragment + 100, 4);
  const auto parts = fragments_of(m);
  ASSERT_EQ(parts.size(), 12u);
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << "fragment " << c.broken << (c.forged ? " forged" : " missing")
                                      << (c.then_waits ? ", then the peer waits" : ""));
    auto link = hand_made_link(50);
    ASSERT_TRUE(link.peer.socket.set_recv_timeout(Millis(10000)));
    std::thread forger(
        [&, &peer = link.peer] { send_fragments_breaking(peer, parts, c.broken, c.forged, c.then_waits); });
    auto got = recv_msg(link.reader);
    forger.join();
    ASSERT_FALSE(got);
    if (c.forged) {
      EXPECT_EQ(got.error().text(), "decryption failed");
      EXPECT_EQ(got.error().kind(), ErrorKind::InvalidData);
      if (c.broken + 1 < parts.size()) {
        std::array<std::uint8_t, 1> byte{};
        auto n = link.peer.socket.recv(byte);
        ASSERT_TRUE(n) << n.error().text();
        EXPECT_EQ(*n, 0u);
      }
    } else {
      EXPECT_NE(got.error().kind(), ErrorKind::InvalidData) << got.error().text();
    }
  }
}

// Both directions carry large messages at once, each half with its own threads beside the
// caller's: every message arrives whole and in its place.
TEST(ChannelTest, LargeMessagesBothWaysAtOnce) {
  auto link = link_pair(office(), {office()});
  const auto messages = [](std::uint8_t seed) {
    std::vector<Msg> out;
    for (std::size_t size : {3 * kMaxFragment + 1, std::size_t{(1u << 20) + 17}, std::size_t{100}, std::size_t{2u << 20}}) {
      out.push_back(patterned_chunk(size, seed++));
    }
    return out;
  };
  const std::vector<Msg> from_client = messages(10);
  const std::vector<Msg> from_server = messages(20);
  const auto run = [](Channel& ch, const std::vector<Msg>& mine, const std::vector<Msg>& theirs) {
    constexpr int kRounds = 4;
    std::thread writer([&] {
      for (int round = 0; round < kRounds; ++round) {
        for (const Msg& m : mine) ASSERT_TRUE(send_msg(ch.writer, m));
      }
    });
    for (int round = 0; round < kRounds; ++round) {
      for (const Msg& want : theirs) {
        auto got = recv_msg(ch.reader);
        ASSERT_TRUE(got) << got.error().text();
        ASSERT_EQ(*got, want);
      }
    }
    writer.join();
  };
  std::thread a([&] { run(link.client, from_client, from_server); });
  run(link.server, from_server, from_client);
  a.join();
}

// A message under a deadline is read on the calling thread alone, however many fragments it has.
TEST(ChannelTest, AMessageOfManyFragmentsArrivesUnderADeadline) {
  auto link = link_pair(office(), {office()});
  for (std::size_t size : {4 * kMaxFragment + 3, std::size_t{(1u << 20) + 100}}) {
    const Msg m = patterned_chunk(size, 5);
    std::thread sender([&] { ASSERT_TRUE(send_msg(link.client, m)); });
    auto got = recv_msg(link.server, RecvLimits{kMaxMsgBytes, std::chrono::steady_clock::now() + 10s});
    sender.join();
    ASSERT_TRUE(got) << got.error().text();
    EXPECT_EQ(*got, m);
  }
}

// The data of a large FileChunk is put apart as it arrives; what comes out is what decoding
// the whole encoding gives, also when the encoding is not one the channel would make. A room
// the receiver gives takes the data when it fits there and the message is whole; one too
// small leaves the data in the message.
TEST(ChannelTest, ALargeChunkDecodesAsItsWholeEncodingWould) {
  const Bytes base = encode_msg(Msg::FileChunk{7, Bytes((1u << 20) + 5, 0x33), true});
  struct Case {
    const char* what;
    std::function<Bytes()> encoding;
  };
  const Case cases[] = {
      {"as sent", [&] { return base; }},
      {"trailing bytes", [&] {
         Bytes b = base;
         b.insert(b.end(), {9, 9, 9});
         return b;
       }},
      {"no flag", [&] { return Bytes(base.begin(), base.end() - 1); }},
      {"flag 2", [&] {
         Bytes b = base;
         b.back() = 2;
         return b;
       }},
      {"data cut short", [&] { return Bytes(base.begin(), base.end() - 1000); }},
      {"a first fragment of the tag alone", [&] { return base; }},
  };
  enum class Room { None, Fits, TooSmall };
  for (const auto& c : cases) {
    for (const Room room_kind : {Room::None, Room::Fits, Room::TooSmall}) {
      SCOPED_TRACE(::testing::Message() << c.what << ", room " << static_cast<int>(room_kind));
      auto link = hand_made_link(0);
      const Bytes enc = c.encoding();
      const auto want = decode_msg(enc);
      Bytes room_bytes(room_kind == Room::Fits ? (2u << 20) : (1u << 20), 0xEE);
      ChunkRoom room{room_bytes, 12345};
      std::thread peer([&, &p = link.peer] {
        // Cut as the channel would, or with a first fragment of one byte.
        std::size_t off = 0;
        if (std::string_view(c.what) == "a first fragment of the tag alone") {
          p.write_plain(std::vector<std::uint8_t>{1, enc[0]});
          off = 1;
        }
        while (off < enc.size()) {
          const std::size_t end = std::min(enc.size(), off + kMaxFragment);
          Bytes part{static_cast<std::uint8_t>(end < enc.size() ? 1 : 0)};
          part.insert(part.end(), enc.begin() + static_cast<std::ptrdiff_t>(off), enc.begin() + static_cast<std::ptrdiff_t>(end));
          p.write_plain(part);
          off = end;
        }
      });
      auto got = room_kind == Room::None ? recv_msg(link.reader) : recv_msg(link.reader, room);
      peer.join();
      if (!want) {
        ASSERT_FALSE(got);
        EXPECT_EQ(got.error().text(), want.error().to_error().text());
        if (room_kind != Room::None) {
          EXPECT_EQ(room.used, 0u);
        }
        continue;
      }
      ASSERT_TRUE(got) << got.error().text();
      // The data's place is read from the first fragment: when its fields are not all there,
      // the data comes in the message.
      const bool tag_alone = std::string_view(c.what) == "a first fragment of the tag alone";
      if (room_kind != Room::Fits || tag_alone) {
        EXPECT_EQ(*got, *want);
        if (room_kind != Room::None) {
          EXPECT_EQ(room.used, 0u);
        }
        continue;
      }
      const auto& want_chunk = *want->get_if<Msg::FileChunk>();
      const auto* got_chunk = got->get_if<Msg::FileChunk>();
      ASSERT_NE(got_chunk, nullptr);
      EXPECT_EQ(got_chunk->index, want_chunk.index);
      EXPECT_EQ(got_chunk->compressed, want_chunk.compressed);
      EXPECT_TRUE(got_chunk->data.empty());
      ASSERT_EQ(room.used, want_chunk.data.size());
      EXPECT_TRUE(std::ranges::equal(std::span(room_bytes).first(room.used), want_chunk.data));
      // Nothing past the data is touched.
      EXPECT_EQ(room_bytes[room.used], 0xEE);
    }
  }
}

// A room given for a receive that brings another message, or a chunk below a block's size (in
// one fragment or in several), is left alone.
TEST(ChannelTest, OnlyALargeChunkIsPutInTheRoom) {
  auto link = link_pair(office(), {office()});
  const std::vector<Msg> msgs = {Msg::Ping{3}, Msg::FileChunk{1, Bytes(1000, 7), false},
                                 patterned_chunk(3 * kMaxFragment, 5)};
  for (const Msg& m : msgs) {
    SCOPED_TRACE(msg_name(m));
    Bytes room_bytes(4u << 20, 0xEE);
    ChunkRoom room{room_bytes, 99};
    auto sent = std::async(std::launch::async, [&] { return send_msg(link.client, m); });
    auto got = recv_msg(link.server.reader, room);
    ASSERT_TRUE(sent.get());
    ASSERT_TRUE(got) << got.error().text();
    EXPECT_EQ(room.used, 0u);
    EXPECT_EQ(*got, m);
    EXPECT_TRUE(std::ranges::all_of(room_bytes, [](std::uint8_t b) { return b == 0xEE; }));
  }
}

// Writes one transport message of `plain` as the far end, whatever becomes of it: the channel
// may have shut the connection already.
void try_write_plain(RawPeer& peer, std::span<const std::uint8_t> plain) {
  Bytes frame(plain.size() + kNoiseTagLen);
  auto n = peer.transport->send().encrypt({}, plain, frame);
  Bytes scratch;
  if (n) (void)write_frame(peer.socket, std::span(frame).first(*n), scratch);
}

// Whether the far end reads the end of the connection (within its receive timeout), after
// whatever bytes were still on their way.
bool far_end_sees_the_end(const Socket& socket) {
  std::array<std::uint8_t, 4096> bytes{};
  for (;;) {
    auto n = socket.recv(bytes);
    if (!n) return false;
    if (*n == 0) return true;
  }
}

// A message that fails after its first fragment came gives the channel up: the rest of it,
// should it come later, would be read as a message of its own (here a Ping that is the whole
// second fragment). Every later receive fails; sending goes on, so that the far end can be
// told why. A receive that times out before anything of a message came takes nothing: the
// channel goes on.
TEST(ChannelTest, AMessageThatFailsPartwayGivesTheReceivingUp) {
  const auto whole = [](const Msg& m) {
    Bytes plain{0};
    const Bytes enc = encode_msg(m);
    plain.insert(plain.end(), enc.begin(), enc.end());
    return plain;
  };
  Bytes first(1000, 0x11);
  first[0] = 1;
  const Bytes rest = whole(Msg::Ping{99});
  struct Case {
    const char* what;
    bool deadline;  // else the socket's receive timeout
  };
  const Case cases[] = {{"the receive timeout passes", false}, {"the message's deadline passes", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto [channel, peer] = channel_with_raw_peer();
    ASSERT_TRUE(peer.socket.set_recv_timeout(Millis(10000)));
    ASSERT_TRUE(set_socket_timeout(channel, 200ms));
    auto none = recv_msg(channel);
    ASSERT_FALSE(none);
    EXPECT_EQ(none.error().kind(), ErrorKind::TimedOut) << none.error().text();
    peer.write_plain(whole(Msg::Ping{1}));
    auto ping = recv_msg(channel);
    ASSERT_TRUE(ping) << ping.error().text();
    EXPECT_EQ(*ping, Msg(Msg::Ping{1}));

    peer.write_plain(first);
    RecvLimits limits;
    if (c.deadline) {
      ASSERT_TRUE(set_socket_timeout(channel, std::nullopt));
      limits.deadline = std::chrono::steady_clock::now() + 200ms;
    }
    auto cut = recv_msg(channel, limits);
    ASSERT_FALSE(cut);
    EXPECT_EQ(cut.error().kind(), ErrorKind::TimedOut) << cut.error().text();

    try_write_plain(peer, rest);
    ASSERT_TRUE(set_socket_timeout(channel, 5000ms));
    auto after = recv_msg(channel);
    ASSERT_FALSE(after) << "the rest of the message came out as " << msg_name(*after);
    EXPECT_EQ(after.error().text(), "the channel was given up after a message failed partway");
    EXPECT_EQ(after.error().kind(), ErrorKind::ConnectionAborted);
    // The far end can still be told why.
    ASSERT_TRUE(send_msg(channel, Msg::Ping{2}));
    Bytes told = peer.read_plain();
    ASSERT_FALSE(told.empty());
    EXPECT_EQ(decode_msg(std::span<const std::uint8_t>(told).subspan(1)), Msg(Msg::Ping{2}));
  }
}

// A send that fails in the middle of a message ends the sending: the far end has part of a
// message and would read the next as its rest. What comes from the far end is whole, and is
// still read.
TEST(ChannelTest, ASendThatFailsPartwayEndsTheSending) {
  auto link = hand_made_link(0, 8192);
  ASSERT_TRUE(link.writer.socket()->set_send_timeout(Millis(300)));
  ASSERT_TRUE(set_socket_timeout(link.reader.socket(), 5000ms));
  ASSERT_TRUE(link.peer.socket.set_recv_timeout(Millis(10000)));
  // The far end reads nothing yet: the send times out inside the message.
  auto st = send_msg(link.writer, patterned_chunk(4u << 20, 6));
  ASSERT_FALSE(st);
  link.peer.write_plain(fragments_of(Msg::Ping{3})[0]);
  auto got = recv_msg(link.reader);
  ASSERT_TRUE(got) << got.error().text();
  EXPECT_EQ(*got, Msg(Msg::Ping{3}));
  // The far end takes what came, until the channel's user drops the channel.
  std::thread far([&, &peer = link.peer] { EXPECT_TRUE(far_end_sees_the_end(peer.socket)); });
  auto next = send_msg(link.writer, Msg::Ping{1});
  ASSERT_FALSE(next) << "a message went out after part of one";
  EXPECT_EQ(next.error().text(), "the channel was given up after a message failed partway");
  link.writer.socket()->shutdown_both();
  far.join();
}

// Holds helpers back at a hook of theirs, as a busy PC would by giving a helper's processor to
// other work, until released: every helper that comes there, or only the first (the others
// pass). Set while it lives; released at the latest when it goes, which must be before the
// channels whose helpers it holds.
template <void (*kSetHook)(void (*)()), bool kFirstOnly>
class HeldAt {
 public:
  HeldAt() {
    std::lock_guard lock(mu());
    released() = false;
    holds().store(0);
    kSetHook(&hold);
  }
  ~HeldAt() {
    release();
    kSetHook(nullptr);
  }
  HeldAt(const HeldAt&) = delete;
  HeldAt& operator=(const HeldAt&) = delete;
  void release() {
    {
      std::lock_guard lock(mu());
      released() = true;
    }
    cv().notify_all();
  }
  // How many helpers came to the hook so far.
  static int count() { return holds().load(); }

 private:
  static void hold() {
    if (holds().fetch_add(1) != 0 && kFirstOnly) return;
    std::unique_lock lock(mu());
    cv().wait(lock, [] { return released(); });
  }
  static std::mutex& mu() {
    static std::mutex m;
    return m;
  }
  static std::condition_variable& cv() {
    static std::condition_variable c;
    return c;
  }
  static bool& released() {
    static bool r = false;
    return r;
  }
  static std::atomic<int>& holds() {
    static std::atomic<int> h{0};
    return h;
  }
};
// Every helper, once it has claimed a fragment.
using HeldHelpers = HeldAt<&channel_detail::set_claim_hook, false>;
// The first helper that has proved a fragment for the caller's room authentic, before it takes
// the right to write it there.
using HeldPlacing = HeldAt<&channel_detail::set_place_hook, true>;

// The helpers each half of the channels made while it lives starts; the default again when it
// goes.
class HelpersPerHalf {
 public:
  explicit HelpersPerHalf(std::size_t count) { channel_detail::set_helpers_per_half(count); }
  ~HelpersPerHalf() { channel_detail::set_helpers_per_half(before_); }
  HelpersPerHalf(const HelpersPerHalf&) = delete;
  HelpersPerHalf& operator=(const HelpersPerHalf&) = delete;

 private:
  std::size_t before_ = channel_detail::helpers_per_half();
};

// A helper that claims a fragment and then gets no processor holds nothing up: the caller does
// that fragment again itself. Messages go on leaving and arriving whole and in order, each
// fragment at its nonce, while the helpers stay away and once they come back. Messages go
// until each helper has claimed a fragment and been held (the sending ones, then the receiving
// ones); a Ping ends each run. With one helper a half and with the most it has.
class HelpersLoseTheirProcessor : public ::testing::TestWithParam<std::size_t> {};

TEST_P(HelpersLoseTheirProcessor, MessagesGoOn) {
  const std::size_t helpers = GetParam();
  const HelpersPerHalf count(helpers);
  auto link = hand_made_link(1000);
  HeldHelpers held;
  const auto message = [](std::size_t i) {
    return patterned_chunk((i % 2 == 0 ? (1u << 20) + 7 : 9 * kMaxFragment + 3), static_cast<std::uint8_t>(i));
  };
  const Msg end = Msg::Ping{42};
  const Bytes end_plain = fragments_of(end)[0];
  constexpr std::size_t kMostMessages = 400;

  std::size_t fragments = 0;
  std::thread sender([&] {
    for (std::size_t i = 0; i < kMostMessages && HeldHelpers::count() < static_cast<int>(helpers); ++i) {
      ASSERT_TRUE(send_msg(link.writer, message(i)));
    }
    ASSERT_TRUE(send_msg(link.writer, end));
  });
  for (std::size_t i = 0;; ++i) {
    Bytes plain = link.peer.read_plain();
    ++fragments;
    if (plain == end_plain) break;
    ASSERT_LT(i, kMostMessages);
    const auto parts = fragments_of(message(i));
    ASSERT_EQ(plain, parts[0]) << "message " << i;
    for (std::size_t k = 1; k < parts.size(); ++k) {
      ASSERT_EQ(link.peer.read_plain(), parts[k]) << "message " << i << ", fragment " << k;
      ++fragments;
    }
  }
  sender.join();
  EXPECT_EQ(HeldHelpers::count(), static_cast<int>(helpers));
  EXPECT_EQ(link.peer.transport->receive().nonce(), 1000u + fragments);

  std::atomic<bool> enough{false};
  std::thread far([&, &peer = link.peer] {
    for (std::size_t i = 0; i < kMostMessages && !enough.load(); ++i) {
      for (const Bytes& part : fragments_of(message(i))) peer.write_plain(part);
    }
    peer.write_plain(end_plain);
  });
  for (std::size_t i = 0;; ++i) {
    auto got = recv_msg(link.reader);
    ASSERT_TRUE(got) << got.error().text();
    if (*got == end) break;
    ASSERT_EQ(*got, message(i)) << "message " << i;
    if (HeldHelpers::count() == static_cast<int>(2 * helpers)) enough.store(true);
  }
  far.join();
  EXPECT_EQ(HeldHelpers::count(), static_cast<int>(2 * helpers));

  // The helpers come back to the fragments they claimed long ago, and take part again.
  held.release();
  std::thread again([&] { ASSERT_TRUE(send_msg(link.writer, message(0))); });
  for (const Bytes& part : fragments_of(message(0))) ASSERT_EQ(link.peer.read_plain(), part);
  again.join();
  std::thread back([&, &peer = link.peer] {
    for (const Bytes& part : fragments_of(message(1))) peer.write_plain(part);
  });
  auto got = recv_msg(link.reader);
  back.join();
  ASSERT_TRUE(got) << got.error().text();
  EXPECT_EQ(*got, message(1));
}

INSTANTIATE_TEST_SUITE_P(ChannelTest, HelpersLoseTheirProcessor, ::testing::Values(std::size_t{1}, channel_detail::kMostHelpers),
                         [](const ::testing::TestParamInfo<std::size_t>& count) {
                           return count.param == 1 ? std::string("OneHelperAHalf") : std::to_string(count.param) + "HelpersAHalf";
                         });

// Large chunks are opened straight into the caller's room, by the helper too. A helper that
// loses its processor with such a fragment proved authentic, while the caller does that fragment
// itself and goes on, writes nothing in the room when it comes back: by then the room holds a
// later message's data, and the channel may be gone.
TEST(ChannelTest, AHelperThatComesBackLateWritesNothingInTheRoom) {
  const HelpersPerHalf count(1);
  Bytes room_bytes(2u << 20);
  const auto message = [](std::size_t i) { return patterned_chunk(19 * kMaxFragment + 11, static_cast<std::uint8_t>(i)); };
  const auto data_of = [](const Msg& m) { return m.get_if<Msg::FileChunk>()->data; };
  std::size_t last = 0;
  {
    auto link = hand_made_link(0);
    HeldPlacing held;  // goes before the link, whose helper it may hold
    const auto receive = [&](std::size_t i) {
      const Msg m = message(i);
      std::thread far([&, &peer = link.peer] {
        for (const Bytes& part : fragments_of(m)) peer.write_plain(part);
      });
      ChunkRoom room{room_bytes, 0};
      auto got = recv_msg(link.reader, room);
      far.join();
      ASSERT_TRUE(got) << got.error().text();
      ASSERT_EQ(room.used, data_of(m).size());
      EXPECT_TRUE(std::ranges::equal(std::span(room_bytes).first(room.used), data_of(m))) << "message " << i;
    };
    // Messages until the helper was held on its way into the room (the caller placed that
    // fragment itself), then one more into the same room while it is still away.
    for (; last < 200 && HeldPlacing::count() == 0; ++last) receive(last);
    ASSERT_GE(HeldPlacing::count(), 1) << "no helper opened a fragment for the room";
    receive(last);
    held.release();
  }  // the channel goes: its helper ended, whatever it had left
  EXPECT_TRUE(std::ranges::equal(std::span(room_bytes).first(data_of(message(last)).size()), data_of(message(last))))
      << "the helper wrote a fragment of an earlier message into the room";
}

// Makes the wake of every post come late, after the helper has had time to see the post,
// take its fragment and go to sleep again; a half that waits over 5 s for its helper to end
// ends the test program with what the helper is doing. Set while it lives.
class LateWakes {
 public:
  LateWakes() {
    testing::watch_channel_helpers(5s);
    channel_detail::set_post_hook([] { std::this_thread::sleep_for(1ms); });
  }
  ~LateWakes() {
    channel_detail::set_post_hook(nullptr);
    testing::watch_channel_helpers();
  }
  LateWakes(const LateWakes&) = delete;
  LateWakes& operator=(const LateWakes&) = delete;
};

// A wake that comes after the helper saw its post and went to sleep again leaves the helper
// to be woken by the next: messages go whole both ways, and the helpers end when their halves
// go.
TEST(ChannelTest, AWakeThatComesAfterTheHelperSleptAgainLeavesItWakeable) {
  const LateWakes late;
  const Msg large = patterned_chunk(9 * kMaxFragment + 3, 7);
  const auto parts = fragments_of(large);
  constexpr int kMessages = 12;
  {
    auto link = hand_made_link(1000);
    std::thread far([&, &peer = link.peer] {
      for (int i = 0; i < kMessages; ++i) {
        for (const Bytes& part : parts) peer.write_plain(part);
      }
    });
    std::thread sender([&] {
      for (int i = 0; i < kMessages; ++i) ASSERT_TRUE(send_msg(link.writer, large));
    });
    for (int i = 0; i < kMessages; ++i) {
      for (const Bytes& part : parts) ASSERT_EQ(link.peer.read_plain(), part) << "message " << i;
      auto got = recv_msg(link.reader);
      ASSERT_TRUE(got) << got.error().text();
      EXPECT_EQ(*got, large) << "message " << i;
    }
    sender.join();
    far.join();
  }
}

// The lines of the channel halves that waited too long for their helpers to end, kept while
// it lives; the test program's own watch is back when it goes.
class StopReports {
 public:
  explicit StopReports(std::chrono::milliseconds after) {
    {
      std::lock_guard lock(mu());
      lines().clear();
    }
    channel_detail::set_helper_stop_watch(after, &keep);
  }
  ~StopReports() { testing::watch_channel_helpers(); }
  StopReports(const StopReports&) = delete;
  StopReports& operator=(const StopReports&) = delete;
  // The lines so far, once there is one or `wait` has passed.
  std::vector<std::string> within(std::chrono::milliseconds wait) {
    std::unique_lock lock(mu());
    cv().wait_for(lock, wait, [] { return !lines().empty(); });
    return lines();
  }

 private:
  static void keep(const std::string& line) {
    {
      std::lock_guard lock(mu());
      lines().push_back(line);
    }
    cv().notify_all();
  }
  static std::mutex& mu() {
    static std::mutex m;
    return m;
  }
  static std::condition_variable& cv() {
    static std::condition_variable c;
    return c;
  }
  static std::vector<std::string>& lines() {
    static std::vector<std::string> l;
    return l;
  }
};

// A half whose helper has not ended long after it was told to stop says, in a test, what the
// helper is doing, and then still waits for it to end.
TEST(ChannelTest, AHalfThatWaitsTooLongForItsHelperToEndSaysWhatTheHelperIsDoing) {
  const HelpersPerHalf one(1);
  StopReports reports(200ms);
  auto link = hand_made_link(1000);
  HeldHelpers held;
  const Msg large = patterned_chunk((1u << 20) + 7, 1);
  const Msg end = Msg::Ping{42};
  const Bytes end_plain = fragments_of(end)[0];
  // Large messages until the sending helper is held on a fragment it claimed (the caller
  // sends that fragment itself).
  std::thread sender([&] {
    for (int i = 0; i < 400 && HeldHelpers::count() < 1; ++i) ASSERT_TRUE(send_msg(link.writer, large));
    ASSERT_TRUE(send_msg(link.writer, end));
  });
  for (std::size_t i = 0; i < 400 * fragments_of(large).size() && link.peer.read_plain() != end_plain; ++i) {
  }
  sender.join();
  ASSERT_EQ(HeldHelpers::count(), 1);

  std::thread teardown([&] { link.writer = ChannelWriter(); });
  const std::vector<std::string> lines = reports.within(20s);
  held.release();
  teardown.join();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].rfind("the tndl-send helper of a channel has not ended 200 ms after it was told to stop: it is "
                           "working on a fragment (",
                           0),
            0u)
      << lines[0];
}

TEST(ChannelTest, AWriteThatFailsInsideALargeMessageFailsItsSend) {
  auto link = link_pair(office(), {office()});
  link.server = Channel();  // the far end closes
  auto st = send_msg(link.client, chunk_of_encoded_size(kMaxMsgBytes));
  ASSERT_FALSE(st);
  EXPECT_NE(st.error().kind(), ErrorKind::InvalidData) << st.error().text();
  EXPECT_FALSE(send_msg(link.client, chunk_of_encoded_size(3 * kMaxFragment)));
}

TEST(ChannelTest, TrySendWritesASmallMessageOnlyWhenTheSocketTakesItNow) {
  auto link = link_pair(office(), {office()}, 8192);
  const auto ping_at_far_end = [&](std::uint64_t v) {
    auto got = recv_msg(link.server);
    ASSERT_TRUE(got) << got.error().text();
    EXPECT_EQ(*got, Msg(Msg::Ping{v}));
  };
  auto sent = try_send_msg(link.client.writer, Msg::Ping{1});
  ASSERT_TRUE(sent && *sent);
  ping_at_far_end(1);

  // Too large for a quick send: refused, nothing sealed, so the next message decrypts.
  auto large = try_send_msg(link.client.writer, Msg::TypeText{std::string(kMaxQuickSendBytes, 'x')});
  ASSERT_TRUE(large);
  EXPECT_FALSE(*large);
  ASSERT_TRUE(send_msg(link.client, Msg::Ping{2}));
  ping_at_far_end(2);

  // A full send buffer: refused, nothing sealed or written. A buffer that has just no room
  // may get it back as the system passes its bytes on to the far end's buffer, which nobody
  // reads here: a quick send that then goes out went out whole, and the filling goes on until
  // one is refused (both buffers full, which stays so).
  const Msg filler = Msg::TypeText{std::string(100, 'f')};
  const Msg quick = Msg::Ping{3};
  std::vector<Msg> written;  // in the order the far end reads them
  for (bool refused = false; !refused;) {
    ASSERT_LT(written.size(), 100000u) << "the send buffer never filled";
    auto room = link.client.socket()->writable_now();
    ASSERT_TRUE(room);
    if (*room) {
      ASSERT_TRUE(send_msg(link.client, filler));
      written.push_back(filler);
      continue;
    }
    auto full = try_send_msg(link.client.writer, quick);
    ASSERT_TRUE(full);
    refused = !*full;
    if (!refused) written.push_back(quick);
  }
  std::thread far([&] {
    for (const auto& want : written) {
      auto got = recv_msg(link.server);
      ASSERT_TRUE(got) << got.error().text();
      ASSERT_EQ(*got, want);
    }
    ping_at_far_end(4);
  });
  ASSERT_TRUE(send_msg(link.client, Msg::Ping{4}));
  far.join();
}

TEST(ChannelTest, ReassembledMessageAboveTheLimitIsRefused) {
  auto [channel, peer] = channel_with_raw_peer();
  std::thread forger([&] {
    Bytes fragment(kMaxFragment + 1, 0);
    fragment[0] = 1;
    // 560 fragments of 60000 bytes exceed 32 MiB; the receiver stops at the first one over.
    for (int i = 0; i < 560; ++i) {
      Bytes frame(fragment.size() + kNoiseTagLen);
      auto n = peer.transport->send().encrypt({}, fragment, frame);
      Bytes scratch;
      if (!write_frame(peer.socket, std::span(frame).first(*n), scratch)) return;
    }
  });
  auto got = recv_msg(channel);
  // What the forger has not written yet may not fit the socket buffers, which shrink when the
  // machine is short of memory: its own socket is shut so that a write blocked on it fails.
  shutdown_channel(channel);
  peer.socket.shutdown_both();
  forger.join();
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().text(), "message too large");
}

TEST(ChannelTest, EstablishedChannelHasNoTimeoutUntilOneIsSet) {
  auto link = link_pair(office(), {office()});
  std::atomic<bool> got_it{false};
  std::thread reader([&] {
    auto m = recv_msg(link.server);
    EXPECT_TRUE(m);
    got_it = true;
  });
  std::this_thread::sleep_for(5200ms);  // past the handshake's 5 s: no timeout remains
  EXPECT_FALSE(got_it);
  ASSERT_TRUE(send_msg(link.client, Msg::Leave{}));
  reader.join();

  ASSERT_TRUE(set_socket_timeout(link.server, std::chrono::nanoseconds(1)));  // 1 ms
  ASSERT_TRUE(set_socket_timeout(link.server, 50ms));
  auto timed = recv_msg(link.server);
  ASSERT_FALSE(timed);
  EXPECT_EQ(timed.error().kind(), ErrorKind::TimedOut) << timed.error().text();

  auto zero = set_socket_timeout(link.client, std::chrono::nanoseconds(0));
  ASSERT_FALSE(zero);
  EXPECT_EQ(zero.error().kind(), ErrorKind::InvalidInput);
}

TEST(ChannelTest, InitiatorGivesUpAfterFiveSilentSeconds) {
  auto sockets = tcp_pair();
  auto client = link_handshake(std::move(sockets.client), office(), true);
  ASSERT_FALSE(client);
  EXPECT_EQ(client.error().kind(), ErrorKind::TimedOut) << client.error().text();
  // The initiator's socket was closed: the silent side reads the first frame, then the end.
  Bytes frame;
  ASSERT_TRUE(read_frame(sockets.server, frame));
  std::uint8_t b;
  EXPECT_EQ(*sockets.server.recv(std::span(&b, 1)), 0u);
}

TEST(ChannelTest, WriteFrameLimit) {
  auto s = tcp_pair();
  Bytes scratch;
  ASSERT_TRUE(write_frame(s.client, Bytes(65535, 1), scratch));
  auto big = write_frame(s.client, Bytes(65536, 1), scratch);
  ASSERT_FALSE(big);
  EXPECT_EQ(big.error().text(), "frame too large");
  s.client.shutdown_both();
  Bytes got;
  ASSERT_TRUE(read_frame(s.server, got));
  EXPECT_EQ(got.size(), 65535u);
  EXPECT_FALSE(read_frame(s.server, got));  // nothing of the refused frame was written
}

TEST(HandshakeDeadlineTest, APeerThatTricklesItsFrameIsCutOffWithTheWholeHandshake) {
  const auto far = *generate_keypair();
  const auto viewer = *generate_keypair();
  struct Case {
    const char* side;
    bool speaks_first;  // the side under test sends its message before it reads
    std::function<Status(Socket)> handshake;
  };
  const std::vector<Case> cases = {
      {"office responder", false,
       [](Socket s) -> Status {
         auto r = accept_link(std::move(s), std::vector<KeySet>{office()});
         return r ? Status{} : fail(r.error());
       }},
      {"office initiator", true,
       [](Socket s) -> Status {
         auto r = link_handshake(std::move(s), office(), true);
         return r ? Status{} : fail(r.error());
       }},
      {"relay responder", false,
       [&](Socket s) -> Status {
         auto r = remote_handshake(std::move(s), far.private_key, std::nullopt);
         return r ? Status{} : fail(r.error());
       }},
      {"relay initiator", true,
       [&](Socket s) -> Status {
         auto r = remote_handshake(std::move(s), viewer.private_key, far.public_key);
         return r ? Status{} : fail(r.error());
       }},
  };
  // The hostile side announces a full frame and then sends a byte every 400 ms, well inside
  // every receive timeout; it gives up after 20 s on its own.
  auto run = [](const Case& c) {
    auto s = tcp_pair();
    std::thread hostile([&c, sock = std::move(s.client)] {
      if (c.speaks_first) {
        Bytes first;
        if (!read_frame(sock, first)) return;
      }
      const std::uint8_t length[] = {0xFF, 0xFF};
      if (!sock.send_all(length)) return;
      const auto give_up = std::chrono::steady_clock::now() + 20s;
      const std::uint8_t b = 0x5A;
      while (std::chrono::steady_clock::now() < give_up && sock.send_all(std::span(&b, 1))) {
        std::this_thread::sleep_for(400ms);
      }
    });
    Status st = c.handshake(std::move(s.server));
    hostile.join();
    return st;
  };
  std::vector<std::future<Status>> results;
  for (const auto& c : cases) results.push_back(std::async(std::launch::async, run, std::cref(c)));
  for (std::size_t i = 0; i < cases.size(); ++i) {
    Status st = results[i].get();
    ASSERT_FALSE(st) << cases[i].side;
    EXPECT_EQ(st.error().kind(), ErrorKind::TimedOut) << cases[i].side << ": " << st.error().text();
  }
}

TEST(RemoteHandshakeTest, KnownKeyConnectsAndWrongKeyIsRefused) {
  auto far = *generate_keypair();
  auto viewer = *generate_keypair();
  {
    auto s = tcp_pair();
    auto responder = std::async(std::launch::async, [&, sock = std::move(s.server)]() mutable {
      return remote_handshake(std::move(sock), far.private_key, std::nullopt);
    });
    auto initiator = remote_handshake(std::move(s.client), viewer.private_key, far.public_key);
    auto resp = responder.get();
    ASSERT_TRUE(initiator) << initiator.error().text();
    ASSERT_TRUE(resp) << resp.error().text();
    EXPECT_EQ(initiator->second, far.public_key);
    EXPECT_EQ(resp->second, viewer.public_key);
    ASSERT_TRUE(send_msg(initiator->first, Msg::RemoteHello{"viewer", std::nullopt}));
    EXPECT_TRUE(recv_msg(resp->first)->is<Msg::RemoteHello>());
  }
  {
    auto impostor = *generate_keypair();
    auto s = tcp_pair();
    auto responder = std::async(std::launch::async, [&, sock = std::move(s.server)]() mutable {
      return remote_handshake(std::move(sock), impostor.private_key, std::nullopt);
    });
    auto initiator = remote_handshake(std::move(s.client), viewer.private_key, far.public_key);
    auto resp = responder.get();
    ASSERT_FALSE(resp);
    EXPECT_EQ(resp.error().text(), "handshake failed: not the PC (or server) it says it is");
    ASSERT_FALSE(initiator);
  }
}

}  // namespace
}  // namespace tndl

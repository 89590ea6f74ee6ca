#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <future>
#include <thread>

#include "loopback.hpp"
#include "sample_msgs.hpp"
#include "tndl/proto/channel.hpp"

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

LinkPair link_pair(const KeySet& client_keys, std::vector<KeySet> server_keys) {
  auto sockets = tcp_pair();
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
  // FileChunk: tag, index 0, a byte length varint, the data, the compressed flag.
  for (std::size_t n = encoded > 16 ? encoded - 16 : 0;; ++n) {
    Msg m = Msg::FileChunk{0, Bytes(n, 0x5A), false};
    const auto size = encode_msg(m).size();
    if (size == encoded) return m;
    if (size > encoded) std::abort();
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
  sender.join();
  ASSERT_TRUE(got) << got.error().text();
  EXPECT_EQ(*got, largest);
  // A large message gives its reassembly space back; a small one keeps it.
  EXPECT_LE(link.server.reader.reassembly_capacity(), 1u << 20);
  ASSERT_TRUE(send_msg(link.client, chunk_of_encoded_size(100000)));
  ASSERT_TRUE(recv_msg(link.server));
  EXPECT_LE(link.server.reader.reassembly_capacity(), 1u << 20);
  ASSERT_TRUE(send_msg(link.client, chunk_of_encoded_size(50000)));
  ASSERT_TRUE(recv_msg(link.server));
  const auto kept_small = link.server.reader.reassembly_capacity();
  EXPECT_GE(kept_small, 50000u);
  ASSERT_TRUE(send_msg(link.client, Msg::Leave{}));
  ASSERT_TRUE(recv_msg(link.server));
  EXPECT_EQ(link.server.reader.reassembly_capacity(), kept_small);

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
  shutdown_channel(channel);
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

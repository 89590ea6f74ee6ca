// Fuzz target: the receiving half of a channel fed by a peer that sends anything. The input is
// a script of what the peer writes on the TCP stream after a real handshake:
//   0x00 len:u16 bytes   one transport message whose plaintext is `bytes`, properly encrypted
//   0x01 len:u16 bytes   a frame with `bytes` as its body, not encrypted
//   0x02 bytes...        the rest of the input as raw stream bytes (torn frames, junk lengths)
//   0x03 count:u8 len:u16
//                        `count` transport messages, each a fragment that says more follow
//                        and `len` bytes of data, so that a short input can send a message of
//                        more than a megabyte: a large FileChunk, the one whose data goes
//                        straight to a room the receiver gives
// An input whose first byte is 0xFF instead feeds its rest to the responder side of the office
// handshake as the bytes of an initiator, so the frame reading and message reading of
// handshakes get the same treatment.
// The receiver must end every script with messages or a clean error, never a crash or a hang.
// Every other message is received with a room for a large chunk's data, the first one too.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <span>

#include "fuzz/kept_threads.hpp"
#include "tndl/proto/wire/channel.hpp"

namespace {

using namespace tndl;

struct Setup {
  Socket listener;
  SocketAddr address;
  KeySet keys = *keyset_from_key_text("ABCD-EFGH-JKMN-PQRS");
  Setup() {
    listener = std::move(*Socket::tcp_listen(SocketAddr(IpAddr::loopback_v4(), 0)));
    address = *listener.local_addr();
  }
};

Setup& setup() {
  static Setup s;
  return s;
}

// The peer writes on a thread of its own while the receiver reads: a large message is more
// than the loopback buffers hold. Never destroyed: its threads wait on it to the end.
tndl::fuzzing::KeptThreads& writer_threads() {
  static auto& threads = *new tndl::fuzzing::KeptThreads;
  return threads;
}

// More than a large chunk of a file (1 MiB of data), so that such a chunk goes there.
constexpr std::size_t kRoom = 2u << 20;
// What the 0x03 steps of one input may send in all: a large message and some more, without
// making every input slow.
constexpr std::size_t kMostGenerated = 3u << 20;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace std::chrono_literals;
  auto& s = setup();
  auto writer_socket = Socket::tcp_connect(s.address, 2000ms);
  auto accepted = s.listener.accept();
  if (!writer_socket || !accepted) std::abort();

  if (size > 0 && data[0] == 0xFF) {
    (void)writer_socket->send_all(std::span(data + 1, size - 1));
    writer_socket->shutdown_both();
    std::vector<KeySet> keys{s.keys, *keyset_from_key_text("0000-1111-2222-3333")};
    auto responder = accept_link(std::move(accepted->first), keys);
    if (responder) {
      while (recv_msg(responder->first)) {
      }
    }
    return 0;
  }

  // Both handshake sides in this thread: the peer's states by hand, the receiver's channel
  // made from its own finished handshake.
  auto init_cfg = link_noise_builder(s.keys, true);
  auto resp_cfg = link_noise_builder(s.keys, false);
  auto init = HandshakeState::create(*init_cfg);
  auto resp = HandshakeState::create(*resp_cfg);
  std::array<std::uint8_t, kMaxFrame> m1{}, m2{}, payload{};
  auto n1 = init->write_message({}, m1);
  if (!resp->read_message(std::span(m1).first(*n1), payload)) std::abort();
  auto n2 = resp->write_message({}, m2);
  if (!init->read_message(std::span(m2).first(*n2), payload)) std::abort();
  auto peer = init->into_transport();
  auto channel = into_channel(std::move(accepted->first), std::move(*resp));
  if (!peer || !channel) std::abort();
  std::optional<Channel> receiver(std::move(*channel));

  auto write_script = [&] {
    Bytes scratch;
    Bytes frame;
    std::size_t generated = 0;
    std::span<const std::uint8_t> in(data, size);
    auto take16 = [&](std::size_t& len) {
      if (in.size() < 2) return false;
      len = (std::size_t{in[0]} << 8) | in[1];
      in = in.subspan(2);
      return true;
    };
    auto send_plain = [&](std::span<const std::uint8_t> plain) {
      frame.resize(plain.size() + kNoiseTagLen);
      auto n = peer->send().encrypt({}, plain, frame);
      if (!n) std::abort();
      return write_frame(*writer_socket, std::span(frame).first(*n), scratch).has_value();
    };
    while (!in.empty()) {
      const std::uint8_t op = in[0];
      in = in.subspan(1);
      std::size_t len = 0;
      if (op == 0x02) {
        (void)writer_socket->send_all(in);
        break;
      }
      if (op == 0x03) {
        if (in.empty()) break;
        const std::size_t count = in[0];
        in = in.subspan(1);
        if (!take16(len)) break;
        len = std::min(len, kNoiseMaxPlaintext - 1);
        Bytes plain(1 + len);
        plain[0] = 1;
        for (std::size_t i = 1; i < plain.size(); ++i) plain[i] = static_cast<std::uint8_t>(i * 7);
        bool sent = true;
        for (std::size_t i = 0; i < count && sent && generated + plain.size() <= kMostGenerated; ++i) {
          generated += plain.size();
          sent = send_plain(plain);
        }
        if (!sent) break;
        continue;
      }
      if (!take16(len)) break;
      len = std::min(len, in.size());
      auto body = in.first(len);
      in = in.subspan(len);
      if (op == 0x00) {
        if (!send_plain(body.first(std::min(body.size(), kNoiseMaxPlaintext)))) break;
      } else if (!write_frame(*writer_socket, body, scratch)) {
        break;  // the receiver gave up and closed
      }
    }
    writer_socket->shutdown_both();
  };
  auto writer = writer_threads().start("tndl-fuzz-peer", write_script);
  if (!writer) std::abort();

  static auto* room_bytes = new Bytes(kRoom);
  for (int i = 0; i < 1000; ++i) {
    ChunkRoom room{*room_bytes};
    auto msg = i % 2 == 0 ? recv_msg(receiver->reader, room) : recv_msg(*receiver);
    if (!msg) break;
    if (room.used > 0) {
      // Only a chunk's data goes there, and then not into the chunk as well.
      const auto* chunk = msg->get_if<Msg::FileChunk>();
      if (chunk == nullptr || !chunk->data.empty() || room.used > kRoom) std::abort();
    }
    // A decoded message encodes again without trouble.
    (void)encode_msg(*msg);
  }
  // A receiver that gave up closes its end, which ends a peer still writing.
  receiver.reset();
  (*writer)();
  return 0;
}

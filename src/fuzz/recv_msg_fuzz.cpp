// Fuzz target: the receiving half of a channel fed by a peer that sends anything. The input is
// a script of what the peer writes on the TCP stream after a real handshake:
//   0x00 len:u16 bytes   one transport message whose plaintext is `bytes`, properly encrypted
//   0x01 len:u16 bytes   a frame with `bytes` as its body, not encrypted
//   0x02 bytes...        the rest of the input as raw stream bytes (torn frames, junk lengths)
// An input whose first byte is 0xFF instead feeds its rest to the responder side of the office
// handshake as the bytes of an initiator, so the frame reading and message reading of
// handshakes get the same treatment.
// The receiver must end every script with messages or a clean error, never a crash or a hang.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <span>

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

  // Loopback buffers hold far more than the largest input libFuzzer is given here.
  Bytes scratch;
  std::span<const std::uint8_t> in(data, size);
  auto take16 = [&](std::size_t& len) {
    if (in.size() < 2) return false;
    len = (std::size_t{in[0]} << 8) | in[1];
    in = in.subspan(2);
    len = std::min(len, in.size());
    return true;
  };
  while (!in.empty()) {
    const std::uint8_t op = in[0];
    in = in.subspan(1);
    std::size_t len = 0;
    if (op == 0x02) {
      (void)writer_socket->send_all(in);
      break;
    }
    if (!take16(len)) break;
    auto body = in.first(len);
    in = in.subspan(len);
    if (op == 0x00) {
      auto plain = body.first(std::min(body.size(), kNoiseMaxPlaintext));
      Bytes frame(plain.size() + kNoiseTagLen);
      auto n = peer->send().encrypt({}, plain, frame);
      if (!n) std::abort();
      (void)write_frame(*writer_socket, std::span(frame).first(*n), scratch);
    } else {
      (void)write_frame(*writer_socket, body, scratch);
    }
  }
  writer_socket->shutdown_both();

  for (int i = 0; i < 1000; ++i) {
    auto msg = recv_msg(*channel);
    if (!msg) break;
    // A decoded message encodes again without trouble.
    (void)encode_msg(*msg);
  }
  return 0;
}

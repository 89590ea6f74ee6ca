#include "tndl/proto/wire/channel.hpp"

#include <algorithm>
#include <array>
#include <cstring>

namespace tndl {

namespace {

using namespace std::chrono_literals;

// The reassembly buffer keeps this much between messages; a message that needed more gives
// its space back. It is also the room reserved once a message turns out to span fragments,
// so that messages up to this size grow (and copy) their buffer at most once.
constexpr std::size_t kKeepReassembly = 0x100000;  // 1 MiB
// A sender keeps a larger encoding buffer: file transfers send blocks of 1 MiB plus a few
// bytes back to back, and one buffer of that size per link is cheap.
constexpr std::size_t kKeepEncoding = 4 * 0x100000;
// Each handshake message must arrive within this time, and the whole handshake too: a peer
// that trickles its frame in a byte at a time is cut off all the same.
constexpr auto kHandshakeTimeout = 5000ms;

const char* const kDifferentKey = "handshake failed: the other PC uses a different office key";
const char* const kNotWhoItSays = "handshake failed: not the PC (or server) it says it is";

std::vector<std::uint8_t> prologue_bytes(std::string_view text) { return {text.begin(), text.end()}; }

Status prepare_socket(const Socket& s) {
  if (auto st = s.set_nodelay(true); !st) return st;
  if (auto st = s.set_recv_timeout(kHandshakeTimeout); !st) return st;
  return s.set_send_timeout(kHandshakeTimeout);
}

// Writes the next handshake message (empty payload) and sends it as a frame.
Status send_handshake_message(const Socket& s, HandshakeState& hs, Bytes& scratch) {
  std::array<std::uint8_t, kMaxFrame> buf;
  auto n = hs.write_message({}, buf);
  if (!n) return fail(n.error());
  return write_frame(s, std::span(buf).first(*n), scratch);
}

// Reads a handshake message; false when the Noise layer rejects it.
bool read_handshake_message(HandshakeState& hs, std::span<const std::uint8_t> message) {
  std::array<std::uint8_t, kMaxFrame> payload;
  return hs.read_message(message, payload).has_value();
}

}  // namespace

Status read_frame(const Socket& socket, Bytes& buf) {
  std::array<std::uint8_t, 2> len{};
  if (auto st = socket.recv_exact(len); !st) return st;
  buf.assign((std::size_t{len[0]} << 8) | len[1], 0);
  return socket.recv_exact(buf);
}

Status read_frame(const Socket& socket, Bytes& buf, Deadline deadline) {
  std::array<std::uint8_t, 2> len{};
  if (auto st = socket.recv_exact_by(len, deadline); !st) return st;
  buf.assign((std::size_t{len[0]} << 8) | len[1], 0);
  return socket.recv_exact_by(buf, deadline);
}

Status write_frame(const Socket& socket, std::span<const std::uint8_t> body, Bytes& scratch) {
  if (body.size() > kMaxFrame) return fail(ErrorKind::InvalidData, "frame too large");
  scratch.clear();
  scratch.push_back(static_cast<std::uint8_t>(body.size() >> 8));
  scratch.push_back(static_cast<std::uint8_t>(body.size()));
  scratch.insert(scratch.end(), body.begin(), body.end());
  return socket.send_all(scratch);
}

Result<NoiseConfig> link_noise_builder(const KeySet& keys, bool initiator) {
  NoiseConfig cfg;
  cfg.pattern = NoisePattern::NNpsk0;
  cfg.initiator = initiator;
  cfg.prologue = prologue_bytes(kLinkPrologue);
  cfg.psk = keys.psk;
  return cfg;
}

Result<Channel> into_channel(Socket socket, HandshakeState handshake) {
  auto transport = handshake.into_transport();
  if (!transport) return fail(Error::invalid_data(transport.error().text()));
  if (auto st = socket.set_recv_timeout(std::nullopt); !st) return fail(st.error());
  if (auto st = socket.set_send_timeout(std::nullopt); !st) return fail(st.error());
  auto shared_transport = std::make_shared<ChannelTransport>(std::move(*transport));
  SharedSocket shared = std::make_shared<const Socket>(std::move(socket));
  return Channel(ChannelWriter(shared, shared_transport), ChannelReader(shared, shared_transport));
}

Result<Channel> link_handshake(Socket socket, const KeySet& keys, bool initiator) {
  if (!initiator) {
    auto accepted = accept_link(std::move(socket), std::span(&keys, 1));
    if (!accepted) return fail(accepted.error());
    return std::move(accepted->first);
  }
  const Deadline deadline = std::chrono::steady_clock::now() + kHandshakeTimeout;
  if (auto st = prepare_socket(socket); !st) return fail(st.error());
  auto cfg = link_noise_builder(keys, true);
  if (!cfg) return fail(cfg.error());
  auto hs = HandshakeState::create(*cfg);
  if (!hs) return fail(hs.error());
  Bytes scratch;
  if (auto st = send_handshake_message(socket, *hs, scratch); !st) return fail(st.error());
  Bytes reply;
  if (auto st = read_frame(socket, reply, deadline); !st) return fail(st.error());
  if (!read_handshake_message(*hs, reply)) return fail(ErrorKind::InvalidData, kDifferentKey);
  return into_channel(std::move(socket), std::move(*hs));
}

Result<std::pair<Channel, std::size_t>> accept_link(Socket socket, std::span<const KeySet> keys) {
  const Deadline deadline = std::chrono::steady_clock::now() + kHandshakeTimeout;
  if (auto st = prepare_socket(socket); !st) return fail(st.error());
  Bytes first;
  if (auto st = read_frame(socket, first, deadline); !st) return fail(st.error());
  for (std::size_t i = 0; i < keys.size(); ++i) {
    auto cfg = link_noise_builder(keys[i], false);
    if (!cfg) return fail(cfg.error());
    auto hs = HandshakeState::create(*cfg);
    if (!hs) return fail(hs.error());
    // A responder that rejects the message was made with another key: try the next one.
    if (!read_handshake_message(*hs, first)) continue;
    Bytes scratch;
    if (auto st = send_handshake_message(socket, *hs, scratch); !st) return fail(st.error());
    auto channel = into_channel(std::move(socket), std::move(*hs));
    if (!channel) return fail(channel.error());
    return std::pair<Channel, std::size_t>(std::move(*channel), i);
  }
  return fail(ErrorKind::InvalidData, kDifferentKey);
}

Result<std::pair<Channel, NoiseKey>> remote_handshake(Socket socket, const NoiseKey& local_private,
                                                      const std::optional<NoiseKey>& remote_public) {
  const Deadline deadline = std::chrono::steady_clock::now() + kHandshakeTimeout;
  if (auto st = prepare_socket(socket); !st) return fail(st.error());
  NoiseConfig cfg;
  cfg.pattern = NoisePattern::IK;
  cfg.initiator = remote_public.has_value();
  cfg.prologue = prologue_bytes(kRemotePrologue);
  cfg.local_static_private = local_private;
  cfg.remote_static_public = remote_public;
  auto hs = HandshakeState::create(cfg);
  secure_wipe(cfg.local_static_private->data(), cfg.local_static_private->size());
  if (!hs) return fail(hs.error());
  Bytes scratch;
  Bytes frame;
  if (cfg.initiator) {
    if (auto st = send_handshake_message(socket, *hs, scratch); !st) return fail(st.error());
    if (auto st = read_frame(socket, frame, deadline); !st) return fail(st.error());
    if (!read_handshake_message(*hs, frame)) return fail(ErrorKind::InvalidData, kNotWhoItSays);
  } else {
    if (auto st = read_frame(socket, frame, deadline); !st) return fail(st.error());
    if (!read_handshake_message(*hs, frame)) return fail(ErrorKind::InvalidData, kNotWhoItSays);
    if (auto st = send_handshake_message(socket, *hs, scratch); !st) return fail(st.error());
  }
  auto their_key = hs->remote_static();
  if (!their_key) return fail(ErrorKind::InvalidData, "handshake without the other side's key");
  auto channel = into_channel(std::move(socket), std::move(*hs));
  if (!channel) return fail(channel.error());
  // A relayed connection keeps its send timeout for good: a viewer or a relay that stops
  // taking bytes must not hold a sender forever.
  if (auto st = channel->socket()->set_send_timeout(kHandshakeTimeout); !st) return fail(st.error());
  return std::pair<Channel, NoiseKey>(std::move(*channel), *their_key);
}

Status send_msg(ChannelWriter& w, const Msg& msg) {
  if (!w.valid()) return fail(ErrorKind::NotConnected, "channel closed");
  // The encoding follows one slot byte. Each fragment's "more" byte is written over the byte
  // just before it (the slot, or the last byte of the fragment already sent), so a fragment
  // is encrypted where it lies, without copying it.
  Bytes& buf = w.encoded_;
  buf.clear();
  buf.push_back(0);
  encode_msg_into(msg, buf);
  const std::size_t total = buf.size() - 1;
  if (total > kMaxMsgBytes) {
    buf.clear();
    return fail(ErrorKind::InvalidData, fmt::format("message too large: {} bytes", total));
  }
  w.frame_.resize(2 + kMaxFragment + 1 + kNoiseTagLen);
  Status result;
  for (std::size_t off = 0; off < total;) {
    const std::size_t n = std::min(kMaxFragment, total - off);
    const bool more = off + n < total;
    buf[off] = more ? 1 : 0;
    const auto plaintext = std::span<const std::uint8_t>(buf).subspan(off, n + 1);
    Result<std::size_t> sealed = fail("channel state poisoned");
    {
      std::lock_guard lock(w.transport_->mu);
      if (w.transport_->damaged) {
        result = fail(ErrorKind::InvalidData, "channel state poisoned");
        break;
      }
      try {
        sealed = w.transport_->state.send().encrypt({}, plaintext, std::span(w.frame_).subspan(2));
      } catch (...) {
        w.transport_->damaged = true;
        sealed = fail(ErrorKind::InvalidData, "channel state poisoned");
      }
    }
    if (!sealed) {
      result = fail(Error::invalid_data(sealed.error().text()));
      break;
    }
    if (*sealed > kMaxFrame) {
      result = fail(ErrorKind::InvalidData, "frame too large");
      break;
    }
    w.frame_[0] = static_cast<std::uint8_t>(*sealed >> 8);
    w.frame_[1] = static_cast<std::uint8_t>(*sealed);
    if (auto st = w.socket_->send_all(std::span(w.frame_).first(2 + *sealed)); !st) {
      result = st;
      break;
    }
    off += n;
  }
  if (buf.capacity() > kKeepEncoding) Bytes().swap(buf);
  return result;
}

Result<Msg> recv_msg(ChannelReader& r) { return recv_msg(r, RecvLimits{}); }

Result<Msg> recv_msg(ChannelReader& r, const RecvLimits& limits) {
  if (!r.valid()) return fail(ErrorKind::NotConnected, "channel closed");
  const std::size_t max_bytes = std::min(limits.max_bytes, kMaxMsgBytes);
  const auto recv_all = [&](std::span<std::uint8_t> buf) {
    return limits.deadline ? r.socket_->recv_exact_by(buf, *limits.deadline) : r.socket_->recv_exact(buf);
  };
  // Fragments are decrypted straight into the reassembly buffer: each one's "more" byte lands
  // on the byte before its data (the slot, or the previous fragment's last byte, which is
  // saved and put back).
  RawBytes& re = r.reassembly_;
  if (re.empty()) re.push_back(0);
  if (r.frame_.size() < kMaxFrame) r.frame_.resize(kMaxFrame);
  for (;;) {
    std::array<std::uint8_t, 2> len_bytes{};
    if (auto st = recv_all(len_bytes); !st) return fail(st.error());
    const std::size_t frame_len = (std::size_t{len_bytes[0]} << 8) | len_bytes[1];
    const auto frame = std::span<const std::uint8_t>(r.frame_).first(frame_len);
    if (auto st = recv_all(std::span(r.frame_).first(frame_len)); !st) return fail(st.error());
    if (frame_len < kNoiseTagLen) return fail(ErrorKind::InvalidData, "decryption failed");
    const std::size_t plain_len = frame_len - kNoiseTagLen;
    const std::size_t held = re.size() - 1;
    if (plain_len > 0 && held + plain_len - 1 > max_bytes) {
      return fail(ErrorKind::InvalidData, "message too large");
    }
    const std::uint8_t saved = re[held];
    re.resize(held + std::max<std::size_t>(plain_len, 1));
    Result<std::size_t> opened = fail("channel state poisoned");
    {
      std::lock_guard lock(r.transport_->mu);
      if (r.transport_->damaged) return fail(ErrorKind::InvalidData, "channel state poisoned");
      try {
        opened = r.transport_->state.receive().decrypt({}, frame, std::span(re).subspan(held));
      } catch (...) {
        r.transport_->damaged = true;
        return fail(ErrorKind::InvalidData, "channel state poisoned");
      }
    }
    if (!opened) return fail(ErrorKind::InvalidData, "decryption failed");
    if (*opened == 0) return fail(ErrorKind::InvalidData, "empty frame");
    const std::uint8_t more = re[held];
    re[held] = saved;
    re.resize(held + *opened);  // slot + data
    if (more > 1) return fail(ErrorKind::InvalidData, "bad fragment flag");
    if (more == 0) break;
    // The slot byte and up to 1 MiB - 1 of message fit without growing again; the buffer
    // then still counts as small and stays for the next message.
    if (held == 0 && re.capacity() < kKeepReassembly) re.reserve(std::min(kKeepReassembly, max_bytes + 1));
  }
  auto msg = decode_msg(std::span<const std::uint8_t>(re).subspan(1));
  re.erase(re.begin() + 1, re.end());
  if (re.capacity() > kKeepReassembly) {
    RawBytes fresh;
    fresh.push_back(0);
    re.swap(fresh);
  }
  if (!msg) return fail(msg.error().to_error());
  return std::move(*msg);
}

Status set_socket_timeout(const SharedSocket& socket, std::optional<std::chrono::nanoseconds> timeout) {
  if (!socket) return fail(ErrorKind::NotConnected, "channel closed");
  if (!timeout) return socket->set_recv_timeout(std::nullopt);
  if (timeout->count() <= 0) {
    return fail(ErrorKind::InvalidInput, "cannot set a 0 duration timeout");
  }
  const auto ns = timeout->count();
  std::uint64_t ms = static_cast<std::uint64_t>(ns / 1'000'000) + (ns % 1'000'000 != 0 ? 1 : 0);
  ms = std::min<std::uint64_t>(ms, 0xFFFFFFFFull);
  return socket->set_recv_timeout(Millis(static_cast<Millis::rep>(ms)));
}

void shutdown_channel(const Channel& channel) {
  if (const auto& s = channel.socket()) s->shutdown_both();
}

}  // namespace tndl

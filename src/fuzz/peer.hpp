#pragma once
// The far side of a connection, driven by a fuzz script: raw bytes, the pairing opening and
// SPAKE2 messages, the office handshake as either side with whatever key that side holds,
// the relay handshake as initiator, and messages sealed by hand.
//
// A wait for the other side ends as soon as something arrives, or as soon as every other
// thread of the process sleeps with nothing on its way: then nothing comes until a timer of
// the code under test runs out, and the script goes on at once instead of waiting for it.
// This keeps a run from spending its time in waits and makes what a script meets depend far
// less on how busy the machine is. Each wait still ends after `wait`, and all of them together
// after `budget`, should a thread of the code under test never sleep.

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "fuzz/fuzz_input.hpp"
#include "fuzz/scripts.hpp"
#include "tndl/proto/crypto/keys.hpp"
#include "tndl/proto/crypto/noise.hpp"
#include "tndl/proto/crypto/spake2.hpp"
#include "tndl/proto/os/socket.hpp"
#include "tndl/proto/wire/channel.hpp"
#include "tndl/proto/wire/msg.hpp"
#include "tndl/proto/wire/pair.hpp"

namespace tndl::fuzzing {

using namespace std::chrono_literals;

inline std::span<const std::uint8_t> bytes_of(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// True when every other thread of this process sleeps (in a blocking call or a timed wait),
// as /proc/self/task tells; a thread that is woken counts as running until it sleeps again.
// A script asks this several times per input: the listing and each thread's stat file stay
// open from look to look and are read again from their start, which costs a few reads
// instead of opening every file anew.
class ThreadStates {
 public:
  bool others_asleep() {
    std::lock_guard lock(mu_);
    if (dir_ == nullptr) dir_ = ::opendir("/proc/self/task");
    if (dir_ == nullptr) return false;
    ::rewinddir(dir_);
    const long self = ::syscall(SYS_gettid);
    ++look_;
    bool asleep = true;
    while (const dirent* e = ::readdir(dir_)) {
      if (e->d_name[0] == '.') continue;
      const long tid = std::atol(e->d_name);
      if (tid == self) continue;
      Thread& t = threads_[tid];
      t.seen = look_;
      if (asleep && running(tid, t)) asleep = false;  // the rest is still listed as seen
    }
    std::erase_if(threads_, [&](auto& entry) {
      if (entry.second.seen == look_) return false;
      if (entry.second.fd >= 0) ::close(entry.second.fd);
      return true;
    });
    return asleep;
  }

 private:
  struct Thread {
    int fd = -1;
    unsigned long seen = 0;
  };

  // The file of a thread that ended reads nothing; one kept from an earlier thread of the same
  // id is opened anew once.
  static bool running(long tid, Thread& t) {
    char stat[512];
    ssize_t n = t.fd >= 0 ? ::pread(t.fd, stat, sizeof stat - 1, 0) : -1;
    if (n <= 0) {
      if (t.fd >= 0) ::close(t.fd);
      char path[64];
      std::snprintf(path, sizeof path, "/proc/self/task/%ld/stat", tid);
      t.fd = ::open(path, O_RDONLY | O_CLOEXEC);
      if (t.fd < 0) return false;  // the thread has ended
      n = ::pread(t.fd, stat, sizeof stat - 1, 0);
      if (n <= 0) return false;
    }
    stat[n] = '\0';
    // "tid (name) state ...": the name may hold anything, the state follows its last ')'.
    const char* name_end = std::strrchr(stat, ')');
    return name_end != nullptr && name_end[1] == ' ' && name_end[2] == 'R';
  }

  std::mutex mu_;
  DIR* dir_ = nullptr;
  unsigned long look_ = 0;
  std::map<long, Thread> threads_;
};

inline bool other_threads_asleep() {
  static auto& states = *new ThreadStates;  // kept to the end, like the threads it watches
  return states.others_asleep();
}

// A loopback TCP connection with both of its ends made on this thread: the system completes
// the connection into the listener's queue on its own, so the accept that follows returns at
// once and no thread waits for another (on a busy machine each such wait costs more than the
// rest of a short input). The code under test gets a real TCP socket all the same.
struct LoopbackPair {
  Socket connecting;
  Socket accepted;
  SocketAddr accepted_from;  // the address accept reported
};
inline std::optional<LoopbackPair> loopback_pair(const Socket& listener, const SocketAddr& address) {
  auto connecting = Socket::tcp_connect(address, 2000ms);
  if (!connecting) return std::nullopt;
  auto accepted = listener.accept();
  if (!accepted) return std::nullopt;
  return LoopbackPair{std::move(*connecting), std::move(accepted->first), accepted->second};
}

class ScriptedPeer {
 public:
  // Each wait lasts at most `wait`, and all of them together at most `budget`; after that
  // a step takes only what has come already.
  explicit ScriptedPeer(Socket socket, std::chrono::milliseconds wait = 250ms, std::chrono::milliseconds budget = 1000ms)
      : socket_(std::move(socket)), wait_(wait), budget_end_(std::chrono::steady_clock::now() + budget) {}

  const Socket& socket() const { return socket_; }
  bool has_transport() const { return transport_.has_value(); }
  // The key set this side uses for the office handshake.
  KeySet keys;

  void send(std::span<const std::uint8_t> bytes) {
    if (sent_ == 0 && !bytes.empty()) first_byte_ = bytes[0];
    sent_ += bytes.size();
    (void)socket_.send_all(bytes);
  }
  // Bytes sent so far, and the first of them.
  std::size_t sent() const { return sent_; }
  std::uint8_t first_byte() const { return first_byte_; }

  // True once something can be read (bytes, the end of the stream or an error); false when
  // nothing will come before a timer of the other side runs out, or the wait is over.
  bool wait_readable() {
    const Deadline end = until();
    pollfd p{static_cast<int>(socket_.native()), POLLIN, 0};
    for (;;) {
      if (::poll(&p, 1, 0) > 0) return true;
      if (std::chrono::steady_clock::now() >= end) return false;
      // Twice, so that a thread woken while the first look went past it is seen running.
      if (other_threads_asleep()) {
        ::sched_yield();
        if (::poll(&p, 1, 0) > 0) return true;
        if (other_threads_asleep()) return false;
      }
      // Another thread runs: look again soon, as it may go to sleep within microseconds.
      const timespec soon{0, 100'000};
      if (::ppoll(&p, 1, &soon, nullptr) > 0) return true;
    }
  }

  // Fills `buf`, each piece waited for as above; false when a wait or the stream ends first.
  bool read_exact(std::span<std::uint8_t> buf) {
    for (std::size_t got = 0; got < buf.size();) {
      if (!wait_readable()) return false;
      auto n = socket_.recv(buf.subspan(got));  // something is there: this does not block
      if (!n || *n == 0) return false;
      got += *n;
    }
    return true;
  }
  // One frame: its 2-byte big-endian length, then its body.
  bool read_frame_body(Bytes& body) {
    std::array<std::uint8_t, 2> len{};
    if (!read_exact(len)) return false;
    body.assign((std::size_t{len[0]} << 8) | len[1], 0);
    return read_exact(body);
  }

  // Whatever has arrived once the wait ends, up to `max` bytes.
  std::vector<std::uint8_t> read_some(std::size_t max = 512) {
    std::vector<std::uint8_t> got(max);
    if (!wait_readable()) return {};
    if (!socket_.set_recv_timeout_until(until())) return {};
    auto n = socket_.recv(got);
    got.resize(n ? *n : 0);
    return got;
  }

  // Sends this side's SPAKE2 message for `password` as one frame.
  void send_spake(std::span<const std::uint8_t> password) {
    auto started = spake2_start(password);
    if (!started) return;
    spake_.emplace(std::move(*started));
    send_frame(spake_->message());
  }

  // Reads the other side's SPAKE2 frame and, when this side sent its own, takes the key set
  // the two messages give.
  void finish_spake() {
    Bytes theirs;
    // A pairing message holds 1 to 64 bytes.
    if (!read_frame_body(theirs) || theirs.empty() || theirs.size() > 64 || !spake_) return;
    auto secret = spake_->finish(theirs);
    if (secret) keys = keyset_from_pairing_secret(*secret);
  }

  // The office handshake as initiator with `keys`.
  void initiate() {
    auto hs = HandshakeState::create(*link_noise_builder(keys, true));
    if (!hs || !write_handshake(*hs)) return;
    Bytes reply;
    if (!read_frame_body(reply)) return;
    if (!hs->read_message(reply, buf_)) return;
    take_transport(*hs);
  }

  // The office handshake as responder with `keys`.
  void respond() {
    auto hs = HandshakeState::create(*link_noise_builder(keys, false));
    Bytes first;
    if (!hs || !read_frame_body(first)) return;
    if (!hs->read_message(first, buf_) || !write_handshake(*hs)) return;
    take_transport(*hs);
  }

  // The relay handshake as initiator, with this side's static key, towards `responder`.
  void initiate_relay(const NoiseKey& local_private, const NoiseKey& responder) {
    NoiseConfig cfg;
    cfg.pattern = NoisePattern::IK;
    cfg.initiator = true;
    cfg.prologue.assign(kRemotePrologue.begin(), kRemotePrologue.end());
    cfg.local_static_private = local_private;
    cfg.remote_static_public = responder;
    auto hs = HandshakeState::create(cfg);
    if (!hs || !write_handshake(*hs)) return;
    Bytes reply;
    if (!read_frame_body(reply)) return;
    if (!hs->read_message(reply, buf_)) return;
    take_transport(*hs);
  }

  // A message as a channel sends it: fragments of 60000 bytes, each sealed.
  void send_msg(const Msg& msg) {
    const Bytes encoded = encode_msg(msg);  // never empty: a message starts with its tag
    for (std::size_t off = 0; off < encoded.size();) {
      const std::size_t n = std::min(kMaxFragment, encoded.size() - off);
      Bytes plain{static_cast<std::uint8_t>(off + n < encoded.size() ? 1 : 0)};
      plain.insert(plain.end(), encoded.begin() + static_cast<std::ptrdiff_t>(off),
                   encoded.begin() + static_cast<std::ptrdiff_t>(off + n));
      send_plain(plain);
      off += n;
    }
  }

  // One transport message with exactly this plaintext (the "more" byte included).
  void send_plain(std::span<const std::uint8_t> plain) {
    if (!transport_) return;
    plain = plain.first(std::min(plain.size(), kNoiseMaxPlaintext));
    Bytes sealed(plain.size() + kNoiseTagLen);
    auto n = transport_->send().encrypt({}, plain, sealed);
    if (!n) return;
    send_frame(std::span(sealed).first(*n));
  }

  void close() { socket_.close(); }

 private:
  // The end of the next wait.
  Deadline until() const {
    const auto now = std::chrono::steady_clock::now();
    return std::max(now + 1ms, std::min(now + wait_, budget_end_));
  }
  bool write_handshake(HandshakeState& hs) {
    auto n = hs.write_message({}, buf_);
    if (!n) return false;
    send_frame(std::span(buf_).first(*n));
    return true;
  }
  void send_frame(std::span<const std::uint8_t> body) {
    Bytes frame{static_cast<std::uint8_t>(body.size() >> 8), static_cast<std::uint8_t>(body.size())};
    frame.insert(frame.end(), body.begin(), body.end());
    send(frame);
  }
  void take_transport(HandshakeState& hs) {
    auto t = hs.into_transport();
    if (t) transport_.emplace(std::move(*t));
  }

  Socket socket_;
  std::chrono::milliseconds wait_;
  Deadline budget_end_;
  std::optional<Spake2> spake_;
  std::optional<TransportState> transport_;
  std::array<std::uint8_t, kMaxFrame> buf_;  // scratch, written before it is read
  std::size_t sent_ = 0;
  std::uint8_t first_byte_ = 0;
};

// A Hello, a pairing request or another message a peer may send first, built from the input.
inline Msg scripted_msg(FuzzInput& in, NodeId own_node) {
  switch (in.u8() % 8) {
    case 0: {
      Msg::Hello h;
      const std::uint8_t flags = in.u8();
      h.protocol = flags % 4 == 0 ? in.u16() : 13;
      h.node = flags % 8 == 1 ? own_node : NodeId{in.u32()};
      h.name = in.short_text();
      h.role = flags % 16 < 8 ? Role::Main : Role::Client;
      h.main_epoch = in.u32();
      for (std::uint8_t n = in.u8() % 3; n > 0; --n) h.screens.push_back(Rect{in.i32(), in.i32(), in.i32(), in.i32()});
      h.version = in.short_text();
      h.link_kind = static_cast<LinkKind>(in.u8() % 3);
      for (std::uint8_t n = in.u8() % 3; n > 0; --n) h.macs.push_back(MacAddress{});
      return h;
    }
    case 1: return Msg::PairRequest{NodeId{in.u32()}, in.short_text()};
    case 2: return Msg::PhonePairRequest{in.short_text()};
    case 3: return Msg::OfficeQuery{};
    case 4: return Msg::BecomeMain{std::nullopt};
    case 5: return Msg::Ping{in.u32()};
    case 6: return Msg::Bye{in.short_text()};
    default: {
      // Any message the decoder takes.
      auto decoded = decode_msg(in.short_bytes());
      if (decoded) return std::move(*decoded);
      return Msg::Leave{};
    }
  }
}

// What a scripted side knows and can do beyond its socket.
struct StepContext {
  std::string right_code;        // the code shown, when this side may know it
  std::string wrong_code;        // a code that is not the one shown
  NodeId own_node;               // the node of the side under test (a Hello may name it)
  NoiseKey relay_private{};      // this side's static key for the relay handshake
  std::optional<NoiseKey> relay_responder;  // the public key of the side under test
};

// Runs one step of a script; false when the input is used up.
inline bool run_step(ScriptedPeer& peer, FuzzInput& in, const StepContext& ctx) {
  if (in.empty()) return false;
  switch (static_cast<Step>(in.u8() % kStepCount)) {
    case Step::Raw: peer.send(in.short_bytes()); break;
    case Step::Read: (void)peer.read_some(); break;
    case Step::Opening: peer.send(kPairingHello); break;
    case Step::Spake: {
      const bool right = in.u8() % 2 == 0 && !ctx.right_code.empty();
      peer.send_spake(bytes_of(right ? ctx.right_code : ctx.wrong_code));
      break;
    }
    case Step::SpakeFinish: peer.finish_spake(); break;
    case Step::Initiate: peer.initiate(); break;
    case Step::Respond: peer.respond(); break;
    case Step::Message: peer.send_msg(scripted_msg(in, ctx.own_node)); break;
    case Step::Plain: peer.send_plain(in.short_bytes()); break;
    case Step::RelayInitiate:
      if (ctx.relay_responder) peer.initiate_relay(ctx.relay_private, *ctx.relay_responder);
      break;
  }
  return true;
}

}  // namespace tndl::fuzzing

#include "tndl/proto/wire/channel.hpp"

#include <algorithm>
#include <array>
#include <condition_variable>
#include <cstring>
#include <thread>

#include "tndl/proto/os/thread.hpp"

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

// Seals one fragment (its "more" byte first) into `out` under the sending half's lock.
Result<std::size_t> seal_fragment(ChannelTransport& t, std::span<const std::uint8_t> plaintext,
                                  std::span<std::uint8_t> out) {
  // Always replaced below; an error made here would cost an allocation per message.
  Result<std::size_t> sealed = std::size_t{0};
  {
    std::lock_guard lock(t.send_mu);
    if (t.damaged.load()) return fail(ErrorKind::InvalidData, "channel state poisoned");
    try {
      sealed = t.state.send().encrypt({}, plaintext, out);
    } catch (...) {
      t.damaged.store(true);
      return fail(ErrorKind::InvalidData, "channel state poisoned");
    }
  }
  if (!sealed) return fail(Error::invalid_data(sealed.error().text()));
  if (*sealed > kMaxFrame) return fail(ErrorKind::InvalidData, "frame too large");
  return *sealed;
}

// The frame of one sealed fragment: its length in front of it.
void put_frame_length(std::span<std::uint8_t> frame, std::size_t sealed) {
  frame[0] = static_cast<std::uint8_t>(sealed >> 8);
  frame[1] = static_cast<std::uint8_t>(sealed);
}

constexpr std::size_t kFrameRoom = 2 + kMaxFragment + 1 + kNoiseTagLen;

}  // namespace

namespace channel_detail {

namespace {

// How long a thread polls before it sleeps, when the thread it waits for is busy with the same
// message. Inside a message the waits are a fragment's sealing, decryption or copy, tens of
// microseconds; waking a thread from sleep costs about as much (on a virtual machine, an
// interrupt to a processor that halted meanwhile), and a hand-off per fragment would pay it
// twice. A helper waiting for the next fragment of the message polls up to about one
// fragment's cipher time and a little more; a caller waiting for its helper's write or read
// polls less, as that wait may be on the other PC. Between messages nothing polls.
constexpr std::chrono::microseconds kPollForWork{60};
constexpr std::chrono::microseconds kPollForResult{20};

}  // namespace

// Where one thread waits for a change another makes to atomics they share. The waiter polls
// a short while when told the other is busy for it, then sleeps; the other wakes it only when
// it sleeps, so a hand-off between two running threads costs no system call. While polling
// the waiter yields its processor, so on a busy (or single) processor the thread it waits for
// runs meanwhile. A change must be a sequentially consistent store made before wake().
class Baton {
 public:
  // Returns once ready() holds; polls first while poll() holds, for at most `most`.
  template <class Ready, class Poll>
  void wait(Ready ready, Poll poll, std::chrono::microseconds most) {
    if (ready()) return;
    if (most.count() > 0 && poll()) {
      const auto until = std::chrono::steady_clock::now() + most;
      do {
        std::this_thread::yield();
        if (ready()) return;
      } while (poll() && std::chrono::steady_clock::now() < until);
    }
    std::unique_lock lock(mu_);
    sleepers_.fetch_add(1);
    cv_.wait(lock, ready);
    sleepers_.fetch_sub(1);
  }
  void wake() {
    if (sleepers_.load() == 0) return;
    { std::lock_guard lock(mu_); }
    cv_.notify_all();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::atomic<int> sleepers_{0};
};

// Writes the sealed fragments of one large message on a thread of its own, in the order they
// are handed over, while the sending thread seals the next ones into a ring of slots. The
// sending thread waits until all are written before its call returns, so between messages
// the pump is idle (and sleeps).
class FramePump {
 public:
  static constexpr std::size_t kSlots = 4;
  struct Slot {
    RawBytes bytes;
    std::size_t len = 0;
  };

  explicit FramePump(SharedSocket socket) : socket_(std::move(socket)) {
    for (Slot& s : slots_) s.bytes.resize(kFrameRoom);
  }
  FramePump(const FramePump&) = delete;
  FramePump& operator=(const FramePump&) = delete;
  ~FramePump() {
    stop_.store(true);
    pump_baton_.wake();
    if (thread_.joinable()) thread_.join();
  }

  bool start() {
    auto t = spawn_thread("tndl-send", [this] { run(); });
    if (!t) return false;
    thread_ = std::move(*t);
    return true;
  }

  // The slot to seal the next fragment into, once one is free; none after a failed write.
  Slot* next_free() {
    in_message_.store(true);
    // All slots taken: the socket is full, which takes longer to change than a poll.
    sender_baton_.wait([&] { return handed_.load() - written_.load() < kSlots || failed_.load(); },
                       [] { return false; }, std::chrono::microseconds{0});
    if (failed_.load()) return nullptr;
    return &slots_[handed_.load() % kSlots];
  }
  // Queues the slot next_free gave, filled.
  void hand_over() {
    handed_.fetch_add(1);
    pump_baton_.wake();
  }
  // Waits until every handed-over frame is written; a failed write stays the pump's status.
  // The message is over for the pump then: it sleeps until the next one.
  Status drain() {
    sender_baton_.wait([&] { return written_.load() == handed_.load() || failed_.load(); }, [] { return true; },
                       kPollForResult);
    in_message_.store(false);
    if (failed_.load()) return status_;
    return {};
  }

 private:
  void run() {
    for (;;) {
      pump_baton_.wait([&] { return stop_.load() || (written_.load() < handed_.load() && !failed_.load()); },
                       [&] { return in_message_.load(); }, kPollForWork);
      if (stop_.load()) return;
      const Slot& slot = slots_[written_.load() % kSlots];
      Status st = socket_->send_all(std::span<const std::uint8_t>(slot.bytes).first(slot.len));
      if (st) {
        written_.fetch_add(1);
      } else {
        // The connection is broken mid-message: nothing more goes out on it.
        status_ = std::move(st);
        failed_.store(true);
      }
      sender_baton_.wake();
    }
  }

  SharedSocket socket_;
  std::array<Slot, kSlots> slots_;
  std::atomic<std::size_t> handed_{0};   // slots handed over, ever
  std::atomic<std::size_t> written_{0};  // slots written, ever
  std::atomic<bool> failed_{false};      // a write failed; status_ says why (set before)
  std::atomic<bool> in_message_{false};  // the sender is inside a message: the pump polls for its fragments
  std::atomic<bool> stop_{false};
  Status status_;
  Baton pump_baton_;    // the pump waits here for a fragment
  Baton sender_baton_;  // the sender waits here for a free slot or the last write
  std::thread thread_;
};

// Reads the next frame of a message on a thread of its own while the receiving thread
// decrypts the one before. It reads one frame when asked, and it is asked only when the
// fragment being decrypted says that more of the message follows, so it never reads beyond
// the message the receiving thread is in, nor outside its call.
class FrameFetcher {
 public:
  explicit FrameFetcher(SharedSocket socket) : socket_(std::move(socket)) {}
  FrameFetcher(const FrameFetcher&) = delete;
  FrameFetcher& operator=(const FrameFetcher&) = delete;
  ~FrameFetcher() {
    stop_.store(true);
    fetcher_baton_.wake();
    if (thread_.joinable()) thread_.join();
  }

  bool start() {
    auto t = spawn_thread("tndl-recv", [this] { run(); });
    if (!t) return false;
    thread_ = std::move(*t);
    return true;
  }

  // Asks for the next frame to be read into `into` (at least kMaxFrame bytes long). Until
  // rest(), the receiving thread is inside a message and the fetcher polls for its next
  // request.
  void request(RawBytes& into) {
    target_ = &into;
    in_message_.store(true);
    state_.store(kAsked);
    fetcher_baton_.wake();
  }
  // Takes the request back when the fetcher has not started on it (it was asleep, or busy
  // elsewhere): the receiving thread then reads the frame itself rather than wait for it.
  bool take_back() {
    int asked = kAsked;
    return state_.compare_exchange_strong(asked, kIdle);
  }
  // Waits for the frame asked for: its length, or why it could not be read.
  Result<std::size_t> wait() {
    receiver_baton_.wait([&] { return state_.load() == kDone; }, [] { return true; }, kPollForResult);
    Result<std::size_t> r = std::move(result_);
    state_.store(kIdle);
    return r;
  }
  // The receiving thread's message is over: the fetcher sleeps until the next one.
  void rest() { in_message_.store(false); }

 private:
  enum : int { kIdle, kAsked, kReading, kDone };

  void run() {
    for (;;) {
      fetcher_baton_.wait([&] { return stop_.load() || state_.load() == kAsked; },
                          [&] { return in_message_.load(); }, kPollForWork);
      int asked = kAsked;
      if (!state_.compare_exchange_strong(asked, kReading)) {
        if (stop_.load()) return;
        continue;  // taken back
      }
      result_ = read_one(*target_);
      state_.store(kDone);
      receiver_baton_.wake();
    }
  }
  Result<std::size_t> read_one(RawBytes& into) const {
    std::array<std::uint8_t, 2> len_bytes{};
    if (auto st = socket_->recv_exact(len_bytes); !st) return fail(st.error());
    const std::size_t len = (std::size_t{len_bytes[0]} << 8) | len_bytes[1];
    if (auto st = socket_->recv_exact(std::span(into).first(len)); !st) return fail(st.error());
    return len;
  }

  SharedSocket socket_;
  RawBytes* target_ = nullptr;                  // the frame asked for (published by state_)
  Result<std::size_t> result_{std::size_t{0}};  // the frame read (published by state_)
  std::atomic<int> state_{kIdle};
  std::atomic<bool> in_message_{false};
  std::atomic<bool> stop_{false};
  Baton fetcher_baton_;   // the fetcher waits here for a request
  Baton receiver_baton_;  // the receiver waits here for the frame
  std::thread thread_;
};

}  // namespace channel_detail

ChannelWriter::ChannelWriter() = default;
ChannelWriter::ChannelWriter(SharedSocket socket, std::shared_ptr<ChannelTransport> transport)
    : socket_(std::move(socket)), transport_(std::move(transport)) {}
ChannelWriter::ChannelWriter(ChannelWriter&&) noexcept = default;
ChannelWriter& ChannelWriter::operator=(ChannelWriter&&) noexcept = default;
ChannelWriter::~ChannelWriter() = default;

ChannelReader::ChannelReader() = default;
ChannelReader::ChannelReader(SharedSocket socket, std::shared_ptr<ChannelTransport> transport)
    : socket_(std::move(socket)), transport_(std::move(transport)) {}
ChannelReader::ChannelReader(ChannelReader&&) noexcept = default;
ChannelReader& ChannelReader::operator=(ChannelReader&&) noexcept = default;
ChannelReader::~ChannelReader() = default;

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

namespace {

// Writes the fragments of `buf` (a slot byte, then `total` bytes of message) one after the
// other on the calling thread, each sealed in `frame`.
Status send_in_line(const Socket& socket, ChannelTransport& transport, Bytes& buf, std::size_t total,
                    Bytes& frame) {
  frame.resize(kFrameRoom);
  for (std::size_t off = 0; off < total;) {
    const std::size_t n = std::min(kMaxFragment, total - off);
    buf[off] = off + n < total ? 1 : 0;
    auto sealed = seal_fragment(transport, std::span<const std::uint8_t>(buf).subspan(off, n + 1),
                                std::span(frame).subspan(2));
    if (!sealed) return fail(sealed.error());
    put_frame_length(frame, *sealed);
    if (auto st = socket.send_all(std::span(frame).first(2 + *sealed)); !st) return st;
    off += n;
  }
  return {};
}

// The same with the pump writing each fragment while the next one is sealed.
Status send_pumped(channel_detail::FramePump& pump, ChannelTransport& transport, Bytes& buf, std::size_t total) {
  Status result;
  for (std::size_t off = 0; off < total;) {
    const std::size_t n = std::min(kMaxFragment, total - off);
    buf[off] = off + n < total ? 1 : 0;
    auto* slot = pump.next_free();
    if (slot == nullptr) break;  // a write failed: drain tells why
    auto sealed = seal_fragment(transport, std::span<const std::uint8_t>(buf).subspan(off, n + 1),
                                std::span(slot->bytes).subspan(2));
    if (!sealed) {
      result = fail(sealed.error());
      break;
    }
    put_frame_length(slot->bytes, *sealed);
    slot->len = 2 + *sealed;
    pump.hand_over();
    off += n;
  }
  // Nothing of this message is left to the pump when the call returns.
  Status written = pump.drain();
  return result ? written : result;
}

}  // namespace

Status send_msg(ChannelWriter& w, const Msg& msg) {
  if (!w.valid()) return fail(ErrorKind::NotConnected, "channel closed");
  // The encoding follows one slot byte. Each fragment's "more" byte is written over the byte
  // just before it (the slot, or the last byte of the fragment already sealed), so a fragment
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
  if (total > kMaxFragment && !w.pump_ && !w.pump_failed_) {
    auto pump = std::make_unique<channel_detail::FramePump>(w.socket_);
    if (pump->start()) {
      w.pump_ = std::move(pump);
    } else {
      w.pump_failed_ = true;
    }
  }
  Status result = total > kMaxFragment && w.pump_ ? send_pumped(*w.pump_, *w.transport_, buf, total)
                                                  : send_in_line(*w.socket_, *w.transport_, buf, total, w.frame_);
  if (buf.capacity() > kKeepEncoding) Bytes().swap(buf);
  return result;
}

Result<bool> try_send_msg(ChannelWriter& w, const Msg& msg) {
  if (!w.valid()) return fail(ErrorKind::NotConnected, "channel closed");
  Bytes& buf = w.encoded_;
  buf.clear();
  buf.push_back(0);
  encode_msg_into(msg, buf);
  const std::size_t total = buf.size() - 1;
  if (total > kMaxQuickSendBytes) return false;
  // Only this writer sends on the socket: what room there is now stays until the send.
  auto room = w.socket_->writable_now();
  if (!room) return fail(room.error());
  if (!*room) return false;
  if (auto st = send_in_line(*w.socket_, *w.transport_, buf, total, w.frame_); !st) return fail(st.error());
  return true;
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
  // A message under a deadline is a first message of one fragment: it is read in line.
  const bool may_fetch = !limits.deadline && !r.fetcher_failed_;
  // A fragment asked of the fetcher is read by then, whatever else happens: nothing of the
  // socket is touched once the call returns.
  bool fetching = false;
  // Once the call returns the fetcher no longer polls for a next fragment.
  struct Rest {
    channel_detail::FrameFetcher* fetcher;
    ~Rest() {
      if (fetcher != nullptr) fetcher->rest();
    }
  };
  Rest rest{nullptr};
  const auto stop_fetching = [&] {
    if (!fetching) return;
    r.socket_->shutdown_both();  // the message is broken: its other fragments will not come
    if (!r.fetcher_->take_back()) (void)r.fetcher_->wait();
    fetching = false;
  };
  std::size_t frame_len = 0;
  {
    std::array<std::uint8_t, 2> len_bytes{};
    if (auto st = recv_all(len_bytes); !st) return fail(st.error());
    frame_len = (std::size_t{len_bytes[0]} << 8) | len_bytes[1];
    if (auto st = recv_all(std::span(r.frame_).first(frame_len)); !st) return fail(st.error());
  }
  for (;;) {
    const auto frame = std::span<const std::uint8_t>(r.frame_).first(frame_len);
    if (frame_len < kNoiseTagLen) return fail(ErrorKind::InvalidData, "decryption failed");
    const std::size_t plain_len = frame_len - kNoiseTagLen;
    const std::size_t held = re.size() - 1;
    if (plain_len > 0 && held + plain_len - 1 > max_bytes) {
      return fail(ErrorKind::InvalidData, "message too large");
    }
    // A fragment that says (before its tag is checked) that more follow: the next one is read
    // while this one is decrypted.
    if (may_fetch && plain_len > 1) {
      std::optional<std::uint8_t> hint;
      {
        std::lock_guard lock(r.transport_->recv_mu);
        hint = r.transport_->state.receive().peek_first_byte(frame);
      }
      if (hint == 1) {
        if (!r.fetcher_) {
          auto fetcher = std::make_unique<channel_detail::FrameFetcher>(r.socket_);
          if (fetcher->start()) {
            r.fetcher_ = std::move(fetcher);
          } else {
            r.fetcher_failed_ = true;
          }
        }
        if (r.fetcher_) {
          if (r.next_frame_.size() < kMaxFrame) r.next_frame_.resize(kMaxFrame);
          r.fetcher_->request(r.next_frame_);
          rest.fetcher = r.fetcher_.get();
          fetching = true;
        }
      }
    }
    const std::uint8_t saved = re[held];
    re.resize(held + std::max<std::size_t>(plain_len, 1));
    // Replaced below unless the state is damaged, which returns before it is read.
    Result<std::size_t> opened = std::size_t{0};
    {
      std::lock_guard lock(r.transport_->recv_mu);
      if (!r.transport_->damaged.load()) {
        try {
          opened = r.transport_->state.receive().decrypt({}, frame, std::span(re).subspan(held));
        } catch (...) {
          r.transport_->damaged.store(true);
        }
      }
    }
    if (r.transport_->damaged.load()) {
      stop_fetching();
      return fail(ErrorKind::InvalidData, "channel state poisoned");
    }
    if (!opened) {
      stop_fetching();
      return fail(ErrorKind::InvalidData, "decryption failed");
    }
    if (*opened == 0) {
      stop_fetching();
      return fail(ErrorKind::InvalidData, "empty frame");
    }
    const std::uint8_t more = re[held];
    re[held] = saved;
    re.resize(held + *opened);  // slot + data
    if (more > 1) {
      stop_fetching();
      return fail(ErrorKind::InvalidData, "bad fragment flag");
    }
    if (more == 0) {
      // The checked byte is the one the hint read: no fragment is being fetched.
      stop_fetching();
      break;
    }
    // The slot byte and up to 1 MiB - 1 of message fit without growing again; the buffer
    // then still counts as small and stays for the next message. After a larger message,
    // room for one as large and a fragment more is taken at once: large messages come in
    // runs (a file's blocks), and growing a buffer of 1 MiB copies all of it.
    if (held == 0) {
      const std::size_t room = std::min(std::max(kKeepReassembly, r.large_hint_), max_bytes + 1);
      if (re.capacity() < room) re.reserve(room);
    }
    if (fetching && r.fetcher_->take_back()) fetching = false;
    if (fetching) {
      fetching = false;
      auto next = r.fetcher_->wait();
      if (!next) return fail(next.error());
      frame_len = *next;
      r.frame_.swap(r.next_frame_);
    } else {
      std::array<std::uint8_t, 2> len_bytes{};
      if (auto st = recv_all(len_bytes); !st) return fail(st.error());
      frame_len = (std::size_t{len_bytes[0]} << 8) | len_bytes[1];
      if (auto st = recv_all(std::span(r.frame_).first(frame_len)); !st) return fail(st.error());
    }
  }
  auto msg = decode_msg(std::span<const std::uint8_t>(re).subspan(1));
  if (re.size() > kKeepReassembly) {
    r.large_hint_ = re.size() + kMaxFragment;
  } else if (re.size() > kMaxFragment + 1) {
    r.large_hint_ = 0;
  }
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

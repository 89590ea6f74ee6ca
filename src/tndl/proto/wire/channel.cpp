#include "tndl/proto/wire/channel.hpp"

#include <algorithm>
#include <array>
#include <condition_variable>
#include <cstring>
#include <limits>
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
// twice. A thread waiting while the other seals or opens a fragment polls up to about one
// fragment's cipher time and a little more; one waiting while the other only reads or writes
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

// The work of one large message, which the calling thread and its helper share.
class Job {
 public:
  virtual ~Job() = default;
  // Takes the message's tasks until none is left for anyone; throws nothing.
  virtual void work() = 0;

 protected:
  Job() = default;
};

// A thread that joins the calling thread on each large message of one direction. It is offered
// the message's job and works on it beside the caller; the caller returns only once the
// helper is out of the job (or took the offer back before the helper started), so between
// messages the helper sleeps and touches nothing.
class Helper {
 public:
  Helper() = default;
  Helper(const Helper&) = delete;
  Helper& operator=(const Helper&) = delete;
  ~Helper() {
    stop_.store(true);
    helper_baton_.wake();
    if (thread_.joinable()) thread_.join();
  }

  bool start(const char* name) {
    auto t = spawn_thread(name, [this] { run(); });
    if (!t) return false;
    thread_ = std::move(*t);
    return true;
  }
  // Offers `job` to the helper; finish() must follow before the job goes away.
  void offer(Job& job) {
    job_ = &job;
    state_.store(kOffered);
    helper_baton_.wake();
  }
  // Once the caller's own work on the job is over: takes the offer back if the helper has not
  // started on it, else waits until its work is over too.
  void finish() {
    int offered = kOffered;
    if (state_.compare_exchange_strong(offered, kIdle)) return;
    caller_baton_.wait([&] { return state_.load() == kDone; }, [] { return true; }, kPollForResult);
    state_.store(kIdle);
  }

 private:
  enum : int { kIdle, kOffered, kWorking, kDone };

  void run() {
    for (;;) {
      helper_baton_.wait([&] { return stop_.load() || state_.load() == kOffered; }, [] { return false; },
                         std::chrono::microseconds{0});
      int offered = kOffered;
      if (!state_.compare_exchange_strong(offered, kWorking)) {
        if (stop_.load()) return;
        continue;  // taken back
      }
      job_->work();
      state_.store(kDone);
      caller_baton_.wake();
    }
  }

  Job* job_ = nullptr;  // published by state_
  std::atomic<int> state_{kIdle};
  std::atomic<bool> stop_{false};
  Baton helper_baton_;  // the helper waits here for a job
  Baton caller_baton_;  // the caller waits here for the helper to leave the job
  std::thread thread_;
};

// A job of tasks that either thread may take: a thread claims a task under the mutex, does it
// with the mutex released, and reports under the mutex again. Every report moves the epoch,
// on which a thread that finds nothing to claim waits. The order that matters (of writes, of
// reads, of the reassembled bytes) is kept by tasks that one thread at a time may hold.
class TaskJob : public Job {
 public:
  void work() final {
    std::unique_lock lock(mu_);
    while (!over()) {
      if (take(lock)) continue;
      const std::uint64_t seen = epoch_.load();
      const auto most = ciphering_ > 0 ? kPollForWork : kPollForResult;
      lock.unlock();
      baton_.wait([&] { return epoch_.load() != seen; }, [] { return true; }, most);
      lock.lock();
    }
  }

 protected:
  // Under the mutex: no task is held and none is left to take.
  virtual bool over() const = 0;
  // Under the mutex: claims a task and does it (the lock released meanwhile); false when there
  // is none to take now.
  virtual bool take(std::unique_lock<std::mutex>& lock) = 0;
  // Under the mutex, after a report.
  void reported() {
    epoch_.fetch_add(1);
    baton_.wake();
  }
  // Under the mutex: does a claimed task with the mutex released, counted as busy (and as
  // ciphering when it seals or opens) meanwhile. What it returned, or none when it threw: an
  // exception must not leave a job that the other thread is still in.
  template <class F>
  auto unlocked(std::unique_lock<std::mutex>& lock, bool cipher, F&& task) -> std::optional<decltype(task())> {
    ++busy_;
    if (cipher) ++ciphering_;
    lock.unlock();
    std::optional<decltype(task())> out;
    try {
      out.emplace(task());
    } catch (...) {
    }
    lock.lock();
    --busy_;
    if (cipher) --ciphering_;
    return out;
  }

  std::mutex mu_;
  int busy_ = 0;       // tasks being done now, under mu_
  int ciphering_ = 0;  // of them, tasks sealing or opening, under mu_

 private:
  std::atomic<std::uint64_t> epoch_{0};
  Baton baton_;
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

namespace channel_detail {

Status ReadAhead::read_exact(const Socket& socket, std::span<std::uint8_t> out,
                             const std::optional<Deadline>& deadline) {
  const std::size_t kept = std::min(out.size(), end_ - at_);
  if (kept > 0) std::memcpy(out.data(), bytes_.data() + at_, kept);
  at_ += kept;
  out = out.subspan(kept);
  if (out.empty()) return {};
  // Nothing is kept now. A long read goes straight to its place, with no copy.
  at_ = end_ = 0;
  if (out.size() >= kBytes) return deadline ? socket.recv_exact_by(out, *deadline) : socket.recv_exact(out);
  while (end_ < out.size()) {
    const auto room = std::span(bytes_).subspan(end_);
    auto n = deadline ? socket.recv_by(room, *deadline) : socket.recv(room);
    if (!n) return fail(n.error());
    if (*n == 0) return fail(ErrorKind::UnexpectedEof, "failed to fill whole buffer");
    end_ += *n;
  }
  std::memcpy(out.data(), bytes_.data(), out.size());
  at_ = out.size();
  return {};
}

}  // namespace channel_detail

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

using channel_detail::kRing;

constexpr std::size_t kNoFailure = std::numeric_limits<std::size_t>::max();

Error poisoned() { return Error(ErrorKind::InvalidData, "channel state poisoned"); }

// The nonce of fragment k of a message whose first fragment has `base`. A run that would pass
// the last value stops there, which the cipher refuses: a nonce never wraps round to one
// used before.
std::uint64_t nonce_of(std::uint64_t base, std::size_t k) {
  constexpr std::uint64_t kLast = std::numeric_limits<std::uint64_t>::max();
  return k < kLast - base ? base + k : kLast;
}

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

// The encoded bytes of a large message, in up to three pieces that follow one another: the
// encoding, or a FileChunk's fields before its data, the data itself and the fields after it.
class Encoded {
 public:
  explicit Encoded(std::span<const std::uint8_t> whole) : parts_{whole, {}, {}}, size_(whole.size()) {}
  Encoded(std::span<const std::uint8_t> head, std::span<const std::uint8_t> data, std::span<const std::uint8_t> tail)
      : parts_{head, data, tail}, size_(head.size() + data.size() + tail.size()) {}
  std::size_t size() const { return size_; }
  // Copies bytes [at, at + n) to `out`.
  void copy(std::size_t at, std::size_t n, std::uint8_t* out) const {
    for (const auto& part : parts_) {
      if (n == 0) return;
      if (at >= part.size()) {
        at -= part.size();
        continue;
      }
      const std::size_t take = std::min(n, part.size() - at);
      std::memcpy(out, part.data() + at, take);
      out += take;
      n -= take;
      at = 0;
    }
  }

 private:
  std::array<std::span<const std::uint8_t>, 3> parts_;
  std::size_t size_;
};

// Seals and writes the fragments of one message of several, each fragment at its own nonce
// of a run taken for the message beforehand. Any thread seals any fragment whose slot is free
// (copying it there behind its "more" byte and sealing it in place); one thread at a time
// writes, the fragments in their order. A failure ends the message at its fragment: what
// comes before it is still written, as it would have been one fragment after the other.
class SendJob final : public channel_detail::TaskJob {
 public:
  SendJob(const Socket& socket, ChannelTransport& transport, const Encoded& msg, std::uint64_t base,
          std::array<RawBytes, kRing>& slots)
      : socket_(socket),
        transport_(transport),
        msg_(msg),
        count_((msg.size() + kMaxFragment - 1) / kMaxFragment),
        base_(base),
        slots_(slots) {}

  // Once every thread is out of the job.
  Status result() {
    if (failed_at_ == kNoFailure) return {};
    if (!error_) return fail(poisoned());
    return fail(std::move(*error_));
  }

 private:
  bool over() const override { return busy_ == 0 && written_ >= std::min(count_, failed_at_); }

  bool take(std::unique_lock<std::mutex>& lock) override {
    const std::size_t end = std::min(count_, failed_at_);
    if (!writing_ && written_ < end && sealed_[written_ % kRing]) {
      const std::size_t k = written_;
      writing_ = true;
      const std::size_t len = lens_[k % kRing];
      auto written = unlocked(lock, false, [&] {
        return socket_.send_all(std::span<const std::uint8_t>(slots_[k % kRing]).first(len));
      });
      writing_ = false;
      if (!written) {
        failed(k, std::nullopt);
      } else if (!*written) {
        failed(k, std::move(written->error()));
      } else {
        sealed_[k % kRing] = false;
        ++written_;
      }
      reported();
      return true;
    }
    if (next_seal_ < end && next_seal_ < written_ + kRing) {
      const std::size_t k = next_seal_++;
      auto sealed = unlocked(lock, true, [&] { return seal(k); });
      if (!sealed) {
        transport_.damaged.store(true);
        failed(k, std::nullopt);
      } else if (!*sealed) {
        failed(k, std::move(sealed->error()));
      } else {
        lens_[k % kRing] = 2 + **sealed;
        sealed_[k % kRing] = true;
      }
      reported();
      return true;
    }
    return false;
  }

  Result<std::size_t> seal(std::size_t k) {
    if (transport_.damaged.load()) return fail(poisoned());
    const std::size_t off = k * kMaxFragment;
    const std::size_t n = std::min(kMaxFragment, msg_.size() - off);
    const std::span<std::uint8_t> slot(slots_[k % kRing]);
    slot[2] = k + 1 < count_ ? 1 : 0;
    msg_.copy(off, n, slot.data() + 3);
    auto sealed = transport_.state.send().encrypt_at(nonce_of(base_, k), {}, slot.subspan(2, n + 1), slot.subspan(2));
    if (!sealed) return fail(Error::invalid_data(sealed.error().text()));
    if (*sealed > kMaxFrame) return fail(ErrorKind::InvalidData, "frame too large");
    put_frame_length(slot, *sealed);
    return *sealed;
  }

  // The earliest failure wins; none means the state threw.
  void failed(std::size_t k, std::optional<Error> error) {
    if (k >= failed_at_) return;
    failed_at_ = k;
    error_ = std::move(error);
  }

  const Socket& socket_;
  ChannelTransport& transport_;
  const Encoded& msg_;
  const std::size_t count_;
  const std::uint64_t base_;
  std::array<RawBytes, kRing>& slots_;
  // Under mu_:
  std::array<std::size_t, kRing> lens_{};
  std::array<bool, kRing> sealed_{};
  std::size_t next_seal_ = 0;
  std::size_t written_ = 0;
  bool writing_ = false;
  std::size_t failed_at_ = kNoFailure;
  std::optional<Error> error_;
};

// Reads, checks and reassembles the fragments of one message of several after its first, which
// the caller has read. Fragment k is opened at the nonce `base` + k. One thread at a time reads,
// the fragments in their order, and only while the last one read says (before its tag is
// checked) that more follow; any thread opens a fragment read, in place; one thread at a time
// copies the opened fragments' data into the reassembly buffer, in their order. A failure
// ends the message at its fragment, and the earliest failure is the one told.
class RecvJob final : public channel_detail::TaskJob {
 public:
  struct Limits {
    std::size_t max_bytes;
    std::optional<Deadline> deadline;
  };
  // `held` is the data of the first fragment (its plaintext less the "more" byte).
  RecvJob(const Socket& socket, channel_detail::ReadAhead& ahead, ChannelTransport& transport, const Limits& limits,
          std::uint64_t base, std::array<RawBytes, kRing>& frames, std::size_t first_len, std::size_t held,
          std::size_t room, RawBytes& reassembly, Bytes& chunk)
      : socket_(socket),
        ahead_(ahead),
        transport_(transport),
        limits_(limits),
        base_(base),
        frames_(frames),
        room_(room),
        re_(reassembly),
        chunk_(chunk),
        held_read_(held) {
    lens_[0] = first_len;
  }

  // The number of fragments once every thread is out of the job, or why the message failed.
  Result<std::size_t> result() {
    if (failed_at_ == kNoFailure) return count_;
    if (!error_) return fail(poisoned());
    return fail(std::move(*error_));
  }
  // The fragments opened before the first failure (or all of them).
  std::size_t opened_in_order() const { return std::min(count_, failed_at_); }
  // Once the job is over: the encoded message's size, and where a FileChunk's data was put
  // apart (the reassembly buffer then holds what comes before and after it).
  std::size_t encoded_size() const { return pos_; }
  const std::optional<ChunkDataPlace>& chunk_place() const { return place_; }

 private:
  enum class Frame : std::uint8_t { Read, Opening, Opened };

  bool over() const override { return busy_ == 0 && committed_ >= std::min(count_, failed_at_); }

  bool take(std::unique_lock<std::mutex>& lock) override {
    const std::size_t end = std::min(count_, failed_at_);
    if (!committing_ && committed_ < end && committed_ < read_ && state_[committed_ % kRing] == Frame::Opened) {
      const std::size_t k = committed_;
      committing_ = true;
      const std::size_t len = lens_[k % kRing];
      const bool done = unlocked(lock, false, [&] {
                          commit(k, len);
                          return true;
                        }).has_value();
      committing_ = false;
      if (!done) {
        failed(k, std::nullopt);
      } else {
        ++committed_;
      }
      reported();
      return true;
    }
    if (next_open_ < read_ && next_open_ < end) {
      const std::size_t k = next_open_++;
      state_[k % kRing] = Frame::Opening;
      const std::size_t len = lens_[k % kRing];
      auto opened = unlocked(lock, true, [&] { return open(k, len); });
      if (!opened) {
        transport_.damaged.store(true);
        failed(k, std::nullopt);
      } else if (!*opened) {
        failed(k, std::move(opened->error()));
      } else {
        lens_[k % kRing] = **opened;
        state_[k % kRing] = Frame::Opened;
      }
      reported();
      return true;
    }
    if (!reading_ && read_ < end && read_ < committed_ + kRing) {
      const std::size_t k = read_;
      const std::size_t held = held_read_;
      reading_ = true;
      std::optional<std::uint8_t> hint;
      auto got = unlocked(lock, false, [&] {
        auto len = read(k, held);
        if (len) hint = transport_.state.receive().peek_first_byte_at(nonce_of(base_, k), std::span(frames_[k % kRing]).first(*len));
        return len;
      });
      reading_ = false;
      if (!got) {
        failed(k, std::nullopt);
      } else if (!*got) {
        failed(k, std::move(got->error()));
      } else {
        const std::size_t len = **got;
        lens_[k % kRing] = len;
        state_[k % kRing] = Frame::Read;
        if (len > kNoiseTagLen) held_read_ += len - kNoiseTagLen - 1;
        ++read_;
        if (hint != 1) count_ = read_;
      }
      reported();
      return true;
    }
    return false;
  }

  // Reads fragment k into its frame: its length; `held` is the message's data before it.
  Result<std::size_t> read(std::size_t k, std::size_t held) {
    const auto recv_all = [&](std::span<std::uint8_t> buf) { return ahead_.read_exact(socket_, buf, limits_.deadline); };
    RawBytes& frame = frames_[k % kRing];
    std::array<std::uint8_t, 2> len_bytes{};
    if (auto st = recv_all(len_bytes); !st) return fail(st.error());
    const std::size_t len = (std::size_t{len_bytes[0]} << 8) | len_bytes[1];
    if (auto st = recv_all(std::span(frame).first(len)); !st) return fail(st.error());
    if (len < kNoiseTagLen) return fail(ErrorKind::InvalidData, "decryption failed");
    const std::size_t plain_len = len - kNoiseTagLen;
    if (plain_len > 0 && held + plain_len - 1 > limits_.max_bytes) {
      return fail(ErrorKind::InvalidData, "message too large");
    }
    return len;
  }

  // Checks and decrypts fragment k where it lies: its plaintext's length.
  Result<std::size_t> open(std::size_t k, std::size_t len) {
    if (transport_.damaged.load()) return fail(poisoned());
    const std::span<std::uint8_t> frame = std::span(frames_[k % kRing]).first(len);
    auto opened = transport_.state.receive().decrypt_at(nonce_of(base_, k), {}, frame, frame);
    if (!opened) return fail(ErrorKind::InvalidData, "decryption failed");
    if (*opened == 0) return fail(ErrorKind::InvalidData, "empty frame");
    if (frame[0] > 1) return fail(ErrorKind::InvalidData, "bad fragment flag");
    return *opened;
  }

  // Appends the data of opened fragment k to the message. The data of a large FileChunk goes
  // straight to the vector the decoded message will hold; all else to the reassembly buffer.
  void commit(std::size_t k, std::size_t opened) {
    const std::uint8_t* p = frames_[k % kRing].data() + 1;
    const std::size_t n = opened - 1;
    if (k == 0) {
      place_ = file_chunk_data_place({p, n});
      // Only a large chunk (of a file's blocks) has its data apart: any other message is
      // decoded from the reassembly buffer, whose space stays for the next. A length beyond
      // the limit fails the message anyway.
      if (place_ && (place_->len > limits_.max_bytes || place_->at + place_->len + 1 < kKeepReassembly)) {
        place_.reset();
      }
      // The slot byte and up to 1 MiB - 1 of message fit without growing again; the buffer
      // then still counts as small and stays for the next message. After a larger message,
      // room for one as large and a fragment more is taken at once: large messages come in
      // runs (a file's blocks), and growing a buffer of 1 MiB copies all of it.
      if (place_) {
        chunk_.reserve(std::min(place_->len, room_));
      } else if (re_.capacity() < room_) {
        re_.reserve(room_);
      }
    }
    const auto keep = [&](std::size_t from, std::size_t to) {
      const std::size_t at = re_.size();
      re_.resize(at + (to - from));
      std::memcpy(re_.data() + at, p + (from - pos_), to - from);
    };
    const std::size_t end = pos_ + n;
    if (!place_) {
      keep(pos_, end);
    } else {
      const std::size_t data_begin = place_->at;
      const std::size_t data_end = place_->at + place_->len;
      if (pos_ < data_begin) keep(pos_, std::min(end, data_begin));
      if (pos_ < data_end && end > data_begin) {
        const std::size_t from = std::max(pos_, data_begin);
        chunk_.insert(chunk_.end(), p + (from - pos_), p + (std::min(end, data_end) - pos_));
      }
      if (end > data_end) keep(std::max(pos_, data_end), end);
    }
    pos_ = end;
  }

  // The earliest failure wins; none means the state threw. A failure inside the message, in a
  // fragment that says more follow, shuts the connection: the rest of the message will not
  // come, and a read of it that is under way ends.
  void failed(std::size_t k, std::optional<Error> error) {
    if (k >= failed_at_) return;
    failed_at_ = k;
    error_ = std::move(error);
    if (k < read_ && k + 1 < count_) socket_.shutdown_both();
  }

  const Socket& socket_;
  channel_detail::ReadAhead& ahead_;  // used by the reading task only
  ChannelTransport& transport_;
  const Limits limits_;
  const std::uint64_t base_;
  std::array<RawBytes, kRing>& frames_;
  const std::size_t room_;
  RawBytes& re_;  // held by the committing task, as the next three
  Bytes& chunk_;
  std::optional<ChunkDataPlace> place_;
  std::size_t pos_ = 0;  // of the encoded message, committed
  // Under mu_:
  std::array<std::size_t, kRing> lens_{};  // read: the frame's length; opened: the plaintext's
  std::array<Frame, kRing> state_{};       // fragment 0 is read when the job starts
  std::size_t read_ = 1;
  std::size_t held_read_;  // the message's data in the fragments read
  std::size_t count_ = kNoFailure;  // known once a fragment read says none follow
  std::size_t next_open_ = 0;
  std::size_t committed_ = 0;
  bool reading_ = false;
  bool committing_ = false;
  std::size_t failed_at_ = kNoFailure;
  std::optional<Error> error_;
};

// Starts the helper of one half on its first large message; none when no thread can start
// (the caller then works alone, from then on).
channel_detail::Helper* helper_for(std::unique_ptr<channel_detail::Helper>& helper, bool& helper_failed,
                                   const char* name) {
  if (!helper && !helper_failed) {
    auto h = std::make_unique<channel_detail::Helper>();
    if (h->start(name)) {
      helper = std::move(h);
    } else {
      helper_failed = true;
    }
  }
  return helper.get();
}

// Runs `job` on the calling thread and, when there is one, on `helper` beside it.
void run_job(channel_detail::Job& job, channel_detail::Helper* helper) {
  if (helper != nullptr) helper->offer(job);
  job.work();
  if (helper != nullptr) helper->finish();
}

}  // namespace

Status send_msg(ChannelWriter& w, const Msg& msg) {
  if (!w.valid()) return fail(ErrorKind::NotConnected, "channel closed");
  // A message of one fragment has its encoding after one slot byte; its "more" byte is written
  // over the slot and it is encrypted where it lies, without copying it. A large FileChunk's
  // data is sealed from the chunk itself, with only the fields around it encoded.
  Bytes& buf = w.encoded_;
  buf.clear();
  buf.push_back(0);
  Bytes& tail = w.chunk_tail_;
  tail.clear();
  const auto* chunk = msg.get_if<Msg::FileChunk>();
  const bool apart = chunk != nullptr && chunk->data.size() > kMaxFragment;
  if (apart) {
    encode_file_chunk_parts(*chunk, buf, tail);
  } else {
    encode_msg_into(msg, buf);
  }
  const Encoded encoded = apart ? Encoded(std::span<const std::uint8_t>(buf).subspan(1), chunk->data, tail)
                                : Encoded(std::span<const std::uint8_t>(buf).subspan(1));
  const std::size_t total = encoded.size();
  if (total > kMaxMsgBytes) {
    buf.clear();
    return fail(ErrorKind::InvalidData, fmt::format("message too large: {} bytes", total));
  }
  Status result;
  if (total <= kMaxFragment) {
    result = send_in_line(*w.socket_, *w.transport_, buf, total, w.frame_);
  } else {
    // The message's nonces are taken at once; the counter never goes back over them, so a
    // nonce is never used twice even when the message fails halfway.
    const std::size_t count = (total + kMaxFragment - 1) / kMaxFragment;
    std::uint64_t base = 0;
    {
      std::lock_guard lock(w.transport_->send_mu);
      if (w.transport_->damaged.load()) return fail(poisoned());
      CipherState& cipher = w.transport_->state.send();
      base = cipher.nonce();
      const std::uint64_t left = std::numeric_limits<std::uint64_t>::max() - base;
      cipher.set_nonce(count < left ? base + count : std::numeric_limits<std::uint64_t>::max());
    }
    for (RawBytes& slot : w.slots_) {
      if (slot.size() < kFrameRoom) slot.resize(kFrameRoom);
    }
    SendJob job(*w.socket_, *w.transport_, encoded, base, w.slots_);
    run_job(job, helper_for(w.helper_, w.helper_failed_, "tndl-send"));
    result = job.result();
  }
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
  const auto recv_all = [&](std::span<std::uint8_t> buf) { return r.ahead_.read_exact(*r.socket_, buf, limits.deadline); };
  // What a failed message left is dropped.
  RawBytes& re = r.reassembly_;
  re.resize(1);
  RawBytes& first = r.frames_[0];
  if (first.size() < kMaxFrame) first.resize(kMaxFrame);
  std::size_t frame_len = 0;
  {
    std::array<std::uint8_t, 2> len_bytes{};
    if (auto st = recv_all(len_bytes); !st) return fail(st.error());
    frame_len = (std::size_t{len_bytes[0]} << 8) | len_bytes[1];
    if (auto st = recv_all(std::span(first).first(frame_len)); !st) return fail(st.error());
  }
  const auto frame = std::span<const std::uint8_t>(first).first(frame_len);
  if (frame_len < kNoiseTagLen) return fail(ErrorKind::InvalidData, "decryption failed");
  const std::size_t plain_len = frame_len - kNoiseTagLen;
  if (plain_len > 0 && plain_len - 1 > max_bytes) return fail(ErrorKind::InvalidData, "message too large");
  // Whether more fragments follow, from the first byte before the tag is checked: a message of
  // one fragment is decrypted straight into the reassembly buffer (its "more" byte on the
  // slot), one of several goes to the job that reads and opens the rest.
  std::optional<std::uint8_t> hint;
  std::uint64_t base = 0;
  {
    std::lock_guard lock(r.transport_->recv_mu);
    base = r.transport_->state.receive().nonce();
    hint = r.transport_->state.receive().peek_first_byte(frame);
  }
  // A large FileChunk's data, put where the decoded message keeps it.
  Bytes chunk;
  std::optional<ChunkDataPlace> place;
  std::size_t encoded = 0;
  if (hint != 1) {
    re.resize(1 + std::max<std::size_t>(plain_len, 1));
    // Replaced below unless the state is damaged, which returns before it is read.
    Result<std::size_t> opened = std::size_t{0};
    {
      std::lock_guard lock(r.transport_->recv_mu);
      if (!r.transport_->damaged.load()) {
        try {
          opened = r.transport_->state.receive().decrypt({}, frame, std::span(re));
        } catch (...) {
          r.transport_->damaged.store(true);
        }
      }
    }
    if (r.transport_->damaged.load()) return fail(poisoned());
    if (!opened) return fail(ErrorKind::InvalidData, "decryption failed");
    if (*opened == 0) return fail(ErrorKind::InvalidData, "empty frame");
    // The checked byte is the one the hint read: it says no more follow.
    if (re[0] != 0) return fail(ErrorKind::InvalidData, "bad fragment flag");
    re[0] = 0;
    re.resize(*opened);  // slot + data
    encoded = *opened - 1;
  } else {
    for (RawBytes& f : r.frames_) {
      if (f.size() < kMaxFrame) f.resize(kMaxFrame);
    }
    const std::size_t room = std::min(std::max(kKeepReassembly, r.large_hint_), max_bytes + 1);
    RecvJob job(*r.socket_, r.ahead_, *r.transport_, RecvJob::Limits{max_bytes, limits.deadline}, base, r.frames_, frame_len,
                plain_len - 1, room, re, chunk);
    // A message under a deadline is a first message, bound in size and time: it is read on
    // the calling thread alone.
    run_job(job, limits.deadline ? nullptr : helper_for(r.helper_, r.helper_failed_, "tndl-recv"));
    auto count = job.result();
    {
      std::lock_guard lock(r.transport_->recv_mu);
      r.transport_->state.receive().set_nonce(base + job.opened_in_order());
    }
    if (!count) return fail(count.error());
    encoded = job.encoded_size();
    place = job.chunk_place();
  }
  const auto kept = std::span<const std::uint8_t>(re).subspan(1);
  auto msg = place ? decode_file_chunk(kept.first(place->at), std::move(chunk), kept.subspan(place->at))
                   : decode_msg(kept);
  const bool large = encoded + 1 > kKeepReassembly;
  if (large) {
    r.large_hint_ = encoded + 1 + kMaxFragment;
  } else if (encoded > kMaxFragment) {
    r.large_hint_ = 0;
  }
  re.erase(re.begin() + 1, re.end());
  if (large || re.capacity() > kKeepReassembly) {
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

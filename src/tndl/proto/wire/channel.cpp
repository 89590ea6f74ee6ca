#include "tndl/proto/wire/channel.hpp"
#include "tndl/proto/wire/channel_watch.hpp"

#include <algorithm>
#include <array>
#include <condition_variable>
#include <cstring>
#include <limits>
#include <stdexcept>
#include <thread>

#include "tndl/proto/os/thread.hpp"
#include "tndl/proto/wire/pair.hpp"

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

Error poisoned() { return Error(ErrorKind::InvalidData, "channel state poisoned"); }

// What every send and receive gives on a channel given up.
Error given_up() {
  return Error(ErrorKind::ConnectionAborted, "the channel was given up after a message failed partway");
}

// Gives a channel's receiving up after a receive failed inside a message: no later receive.
// Sending goes on, its nonces and the far end's reading being whole, so that the far end can
// still be told why (a message too large, a message that did not come in time). The connection
// stays as it is until its user drops it, so that what a call on the other half is doing ends
// as it would have.
void give_up_receiving(ChannelTransport& transport) { transport.receives_given_up.store(true); }

}  // namespace

namespace channel_detail {

namespace {

// How long a helper that has run out of fragments polls for the next before it sleeps: about
// one fragment's cipher time. Inside a message the caller posts fragments as it writes or reads
// others, and waking a thread from sleep costs about as much as the wait (on a virtual machine,
// an interrupt to a processor that halted meanwhile). Between messages nothing polls.
constexpr std::chrono::microseconds kPollForWork{60};
// How long the caller waits for a fragment the helper claimed before it does the fragment
// itself: a little more than its own time for one (a helper that runs is done by then), within
// these bounds; the last until it has done one to measure by.
constexpr std::chrono::nanoseconds kLeastPatience{10'000};
constexpr std::chrono::nanoseconds kMostPatience{1'000'000};
constexpr std::chrono::nanoseconds kFirstPatience{100'000};

// One step of a short busy wait. The caller keeps its processor while it waits for the helper:
// on a busy PC a thread that yields may get its processor back only after other programs'
// turns, much later than it would have done the fragment itself.
inline void relax() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#elif defined(__aarch64__)
  asm volatile("yield");
#endif
}

std::atomic<void (*)()> g_claim_hook{nullptr};
std::atomic<bool> g_helpers_enabled{true};
// Helpers of each half: one where the PC has few processors, two where it has six or more. A
// cipher thread opens or seals about 1.2 GB/s, and the caller's own reads, writes and copies
// leave it about half its time for fragments: with one helper a large transfer is bound by the
// ciphers of one half, well below what a fast disk takes; with two it goes on to the disk's
// speed. Two halves of a link on one PC (the loopback of the tests and benchmarks) then keep six
// threads busy.
std::atomic<std::size_t> g_helpers_per_half{std::clamp<std::size_t>(std::thread::hardware_concurrency() / 3, 1, kMostHelpers)};
std::atomic<void (*)()> g_post_hook{nullptr};
std::atomic<void (*)()> g_place_hook{nullptr};
std::atomic<HelperStopReport> g_stop_report{nullptr};
std::atomic<std::int64_t> g_stop_report_after_ms{0};

}  // namespace

void set_claim_hook(void (*hook)()) { g_claim_hook.store(hook); }
void set_helpers_enabled(bool enabled) { g_helpers_enabled.store(enabled); }
void set_helpers_per_half(std::size_t count) { g_helpers_per_half.store(std::clamp<std::size_t>(count, 1, kMostHelpers)); }
std::size_t helpers_per_half() { return g_helpers_per_half.load(); }
void set_post_hook(void (*hook)()) { g_post_hook.store(hook); }
void set_place_hook(void (*hook)()) { g_place_hook.store(hook); }
void set_helper_stop_watch(std::chrono::milliseconds after, HelperStopReport report) {
  g_stop_report_after_ms.store(after.count());
  g_stop_report.store(report);
}

// The work on one fragment, done by the calling thread or by the helper of its half.
struct Cell {
  // Who has the cell. The caller takes a Free cell (Held), fills it, and works on it itself or
  // posts it; whichever thread claims a posted cell first works on it (the caller holding it
  // again, the helper making it Claimed). Work that is over leaves the cell Done, the caller's.
  // A caller that will not wait for a claimed cell gives it up (Abandoned): the helper frees it
  // when its work there ends, and the caller does the work again in another cell. A helper that
  // opens a fragment into the caller's room does so only from Placing, taken from Claimed once
  // the fragment proved authentic: a cell the caller gave up is never written there, and one
  // being written is never given up, so that nothing writes in the room once the caller is done
  // with the message (it waits for the writing, a moment's work).
  enum State : std::uint8_t { Free, Held, Posted, Claimed, Done, Abandoned, Placing };
  std::atomic<std::uint8_t> state{Free};
  std::atomic<std::uint64_t> order{0};  // the fragment's nonce, for the helper to take the earliest
  // Set by the caller before the work:
  std::uint64_t nonce = 0;
  std::size_t len = 0;  // sealing: the plaintext's ("more" byte and data); opening: the frame's
  bool more = false;    // opening: the frame says (before its tag is checked) that more follow
  // Set by the work: the sealed frame's or the plaintext's length, or why there is none; or
  // that the work threw (the error is made on the caller's thread then).
  Result<std::size_t> result = std::size_t{0};
  bool threw = false;
  // Sealing: the frame, its length first, sealed in place from the plaintext behind it.
  // Opening: the frame as read.
  RawBytes frame;
  RawBytes plain;  // opening: the plaintext, its "more" byte first
  // Opening: where the fragment's data (its plaintext after the "more" byte) goes in the
  // caller's room, when it lies wholly inside a large chunk's data there, and where it begins in
  // the message. Such a fragment is opened straight to its place (placed), only its "more" byte
  // to `plain`: its bytes are not copied again. Set by the caller while it holds the cell.
  std::uint8_t* place = nullptr;
  std::size_t at = 0;
  bool placed = false;  // set by the work
};

// The fragment cells of one half and its helper threads. A helper claims posted cells, the
// earliest fragment first, and seals or opens them in place; it touches nothing of the caller's
// (the message, the socket's reads and writes, the reassembly), so the caller never has to wait
// for one: neither for a fragment nor at the end of a message. The one exception is a fragment
// the caller gave a place in its room: that is written there from Placing (see Cell), which the
// caller waits out.
class Crew {
 public:
  enum class Work { Seal, Open };
  // The cells of the window and one more for each helper: a cell a helper still works on after
  // the caller gave it up, for which the caller does the fragment again in another. Until the
  // helper has let that cell go it claims no other, so the caller gives up no other of its own
  // meanwhile: each helper keeps at most one cell outside the window.
  static constexpr std::size_t kCells = kWindow + kMostHelpers;

  Crew(Work work, SharedSocket socket, std::shared_ptr<ChannelTransport> transport)
      : work_(work), socket_(std::move(socket)), transport_(std::move(transport)) {
    for (Cell& c : cells_) {
      if (work_ == Work::Seal) {
        c.frame.resize(kFrameRoom);
      } else {
        c.frame.resize(kMaxFrame);
        c.plain.resize(kMaxFrame);
      }
    }
  }
  Crew(const Crew&) = delete;
  Crew& operator=(const Crew&) = delete;
  ~Crew() {
    stop_.store(true);
    wake();
    for (std::size_t i = 0; i < started_; ++i) {
      watch_stop(helpers_[i]);
      helpers_[i].thread.join();
    }
  }

  // Whether helpers run, started with the first message that asks; false when helpers are off
  // or no thread could start (the caller then works alone, from then on). A second helper that
  // cannot start leaves the first to help alone.
  bool helper(const char* name) {
    if (started_ > 0) return true;
    if (helper_failed_ || !g_helpers_enabled.load()) return false;
    name_ = name;
    const std::size_t wanted = std::min(g_helpers_per_half.load(), kMostHelpers);
    for (std::size_t i = 0; i < wanted; ++i) {
      Helper& h = helpers_[i];
      auto t = spawn_thread(name, [this, &h] { run(h); });
      if (!t) break;
      h.thread = std::move(*t);
      ++started_;
    }
    helper_failed_ = started_ == 0;
    return started_ > 0;
  }

  // A cell for the caller to fill, Held. The window and one cell more are never all taken (see
  // kCells), so one is free.
  Cell& free_cell() {
    for (;;) {
      for (Cell& c : cells_) {
        std::uint8_t free = Cell::Free;
        if (c.state.compare_exchange_strong(free, Cell::Held)) return c;
      }
      std::this_thread::yield();
    }
  }

  // Offers a filled cell to the helper.
  void post(Cell& c) {
    c.order.store(c.nonce, std::memory_order_relaxed);
    c.state.store(Cell::Posted);
    posts_.fetch_add(1);
    if (auto hook = g_post_hook.load()) hook();
    wake();
  }

  // Brings `c`, the cell of the next fragment in order, to Done; `later` are the cells of the
  // fragments after it. The caller works on `c` when no helper has claimed it; else on a later
  // cell no helper has claimed; else it waits a little more than its own time for a fragment,
  // and then does the work again itself in a fresh cell, which `c` then names: `refill` readies
  // that cell (its nonce and length are set) for the work.
  template <class Refill>
  void settle(Cell*& c, std::span<Cell* const> later, Refill&& refill) {
    for (;;) {
      if (c->state.load() == Cell::Done) return;
      if (take(*c)) {
        work_here(*c, *c);
        return;
      }
      bool worked = false;
      for (Cell* o : later) {
        if (take(*o)) {
          work_here(*o, *o);
          worked = true;
          break;
        }
      }
      if (worked || wait_done(*c)) continue;
      // A helper writing the fragment into the room is given no other work; it is nearly done.
      if (c->state.load() == Cell::Placing) continue;
      // Its helper has likely lost its processor in the middle of the fragment.
      Cell& spare = free_cell();
      std::uint8_t claimed = Cell::Claimed;
      if (!c->state.compare_exchange_strong(claimed, Cell::Abandoned)) {
        spare.state.store(Cell::Free);  // it was done meanwhile
        continue;
      }
      spare.nonce = c->nonce;
      spare.len = c->len;
      spare.more = c->more;
      spare.place = c->place;
      spare.at = c->at;
      refill(spare);
      // An opening reads the frame where it lies: the helper only reads it too.
      work_here(spare, work_ == Work::Open ? *c : spare);
      c = &spare;
      return;
    }
  }

  // The result of a Done cell.
  Result<std::size_t> result(Cell& c) {
    if (c.threw) return fail(poisoned());
    return std::move(c.result);
  }

  // Gives a cell of the caller's back, whatever its state: a cell a helper works on is given
  // up, and freed by that helper; one a helper writes into the room is waited for.
  void release(Cell& c) {
    for (;;) {
      std::uint8_t s = c.state.load();
      if (s == Cell::Placing) {
        std::this_thread::yield();
      } else if (s == Cell::Claimed) {
        if (c.state.compare_exchange_strong(s, Cell::Abandoned)) return;
      } else if (s == Cell::Posted) {
        if (c.state.compare_exchange_strong(s, Cell::Free)) return;
      } else {
        c.state.store(Cell::Free);
        return;
      }
    }
  }

 private:
  // The caller's claim on a cell: one it holds, or one posted that no helper has claimed.
  static bool take(Cell& c) {
    std::uint8_t s = c.state.load();
    if (s == Cell::Held) return true;
    return s == Cell::Posted && c.state.compare_exchange_strong(s, Cell::Held);
  }

  // Works on a held cell on the caller's thread, timing it for the patience with the helper.
  void work_here(Cell& c, const Cell& from) {
    const auto start = std::chrono::steady_clock::now();
    work(c, from, false);
    const auto took = std::chrono::steady_clock::now() - start;
    // Quick to come down, slow to go up: a fragment that took long because this thread lost
    // its processor says little about the next.
    if (fragment_time_.count() == 0 || took < fragment_time_) {
      fragment_time_ = took;
    } else {
      fragment_time_ += (took - fragment_time_) / 16;
    }
    c.state.store(Cell::Done);
  }

  // Waits for a cell a helper works on; false when it is not done in the caller's patience.
  bool wait_done(const Cell& c) const {
    const auto patience = fragment_time_.count() == 0
                              ? kFirstPatience
                              : std::clamp(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                                               fragment_time_ + fragment_time_ / 4),
                                                           kLeastPatience, kMostPatience);
    const auto until = std::chrono::steady_clock::now() + patience;
    do {
      for (int i = 0; i < 16; ++i) {
        relax();
        if (c.state.load() == Cell::Done) return true;
      }
    } while (std::chrono::steady_clock::now() < until);
    return false;
  }

  // Seals or opens `c` (opening the frame of `from`), on a helper when `on_helper`; throws
  // nothing. A failure fails the message, and gives the channel up.
  void work(Cell& c, const Cell& from, bool on_helper) noexcept {
    bool failed = false;
    try {
      c.threw = false;
      if (transport_->damaged.load()) {
        c.result = fail(poisoned());
      } else if (work_ == Work::Seal) {
        c.result = seal(c);
      } else {
        c.result = open(c, from, on_helper);
      }
      failed = !c.result;
    } catch (...) {
      transport_->damaged.store(true);
      c.threw = true;
      failed = true;
    }
    // A fragment that cannot be opened while more of its message are to come shuts the
    // connection at once: the rest will not be read, and a read of it that is under way ends.
    if (failed && work_ == Work::Open && c.more) {
      give_up_receiving(*transport_);
      transport_->sends_given_up.store(true);
      socket_->shutdown_both();
    }
  }

  Result<std::size_t> seal(Cell& c) {
    const std::span<std::uint8_t> frame(c.frame);
    auto sealed = transport_->state.send().encrypt_at(c.nonce, {}, frame.subspan(2, c.len), frame.subspan(2));
    if (!sealed) return fail(Error::invalid_data(sealed.error().text()));
    if (*sealed > kMaxFrame) return fail(ErrorKind::InvalidData, "frame too large");
    put_frame_length(frame, *sealed);
    return *sealed;
  }

  // A cell given up while it proved authentic is not written: its result (0) is never read.
  Result<std::size_t> open(Cell& c, const Cell& from, bool on_helper) {
    const auto frame = std::span<const std::uint8_t>(from.frame).first(c.len);
    c.placed = false;
    if (c.place != nullptr && c.len > kNoiseTagLen + 1) {
      const auto place = std::span(c.place, c.len - kNoiseTagLen - 1);
      const auto may_write = [&c] {
        if (auto hook = g_place_hook.load()) hook();
        std::uint8_t claimed = Cell::Claimed;
        return c.state.compare_exchange_strong(claimed, Cell::Placing);
      };
      // The caller's own thread holds its cell: only a helper has to take the right to write.
      auto opened = transport_->state.receive().decrypt_split_at(
          c.nonce, {}, frame, c.plain[0], place, on_helper ? std::function<bool()>(may_write) : nullptr);
      if (!opened) return fail(ErrorKind::InvalidData, "decryption failed");
      if (*opened == CipherState::kNotWritten) return std::size_t{0};
      c.placed = true;
      if (c.plain[0] > 1) return fail(ErrorKind::InvalidData, "bad fragment flag");
      return *opened;
    }
    auto opened = transport_->state.receive().decrypt_at(c.nonce, {}, frame, c.plain);
    if (!opened) return fail(ErrorKind::InvalidData, "decryption failed");
    if (*opened == 0) return fail(ErrorKind::InvalidData, "empty frame");
    if (c.plain[0] > 1) return fail(ErrorKind::InvalidData, "bad fragment flag");
    return *opened;
  }

  // One helper thread, with what it tells of itself and its own sleep.
  enum class Where : std::uint8_t { Starting, Claiming, Working, Polling, Asleep, Ended };
  struct Helper {
    std::thread thread;
    std::atomic<Where> where{Where::Starting};
    std::atomic<std::uint64_t> seen{0};
    std::atomic<bool> asleep{false};
    std::mutex mu;
    std::condition_variable cv;
  };

  void run(Helper& h) {
    for (;;) {
      h.where.store(Where::Claiming, std::memory_order_relaxed);
      const std::uint64_t seen = posts_.load();
      if (Cell* c = claim()) {
        h.where.store(Where::Working, std::memory_order_relaxed);
        if (auto hook = g_claim_hook.load()) hook();
        work(*c, *c, true);
        std::uint8_t claimed = Cell::Claimed;
        if (c->state.load() == Cell::Placing) {
          c->state.store(Cell::Done);  // only this helper leaves Placing
        } else if (!c->state.compare_exchange_strong(claimed, Cell::Done)) {
          c->state.store(Cell::Free);  // given up
        }
        continue;
      }
      if (stop_.load()) {
        h.where.store(Where::Ended);
        return;
      }
      idle(h, seen);
    }
  }

  // Claims the posted cell of the earliest fragment; none when nothing is posted.
  Cell* claim() {
    for (;;) {
      Cell* first = nullptr;
      std::uint64_t first_order = 0;
      for (Cell& c : cells_) {
        if (c.state.load() != Cell::Posted) continue;
        const std::uint64_t order = c.order.load(std::memory_order_relaxed);
        if (first == nullptr || order < first_order) {
          first = &c;
          first_order = order;
        }
      }
      if (first == nullptr) return nullptr;
      std::uint8_t posted = Cell::Posted;
      if (first->state.compare_exchange_strong(posted, Cell::Claimed)) return first;
    }
  }

  // Waits for a post after `seen` (or the stop): polls a while, yielding its processor, then
  // sleeps until the caller wakes it.
  void idle(Helper& h, std::uint64_t seen) {
    h.seen.store(seen, std::memory_order_relaxed);
    h.where.store(Where::Polling, std::memory_order_relaxed);
    const auto until = std::chrono::steady_clock::now() + kPollForWork;
    while (posts_.load() == seen && !stop_.load() && std::chrono::steady_clock::now() < until) {
      std::this_thread::yield();
    }
    std::unique_lock lock(h.mu);
    h.where.store(Where::Asleep, std::memory_order_relaxed);
    // The flag is raised again before every wait: the wake of a post this helper saw while it
    // polled may come only after it has gone to sleep, and take the flag down; the next post
    // must find it up.
    for (;;) {
      h.asleep.store(true);
      if (posts_.load() != seen || stop_.load()) break;
      h.cv.wait(lock);
    }
    h.asleep.store(false);
  }

  // Wakes each helper that sleeps, once however many posts come before it runs (on a busy PC
  // that may be a while): a change it waits for is a sequentially consistent store made
  // before, so it either sees the change before it sleeps or is woken here. Every sleeping
  // helper is woken: the posts of a large message come in runs, one for each of them.
  void wake() {
    for (std::size_t i = 0; i < started_; ++i) {
      Helper& h = helpers_[i];
      if (!h.asleep.exchange(false)) continue;
      { std::lock_guard lock(h.mu); }
      h.cv.notify_one();
    }
  }

  static const char* where_text(Where where) {
    switch (where) {
      case Where::Starting: return "not yet running";
      case Where::Claiming: return "looking for a posted fragment";
      case Where::Working: return "working on a fragment";
      case Where::Polling: return "polling for a post";
      case Where::Asleep: return "asleep until woken";
      case Where::Ended: return "ended";
    }
    return "?";
  }

  // In a test that asks for it: reports what a helper is doing when it has not ended in the
  // time the test gives it after the stop (the join then waits on).
  void watch_stop(const Helper& h) const {
    const HelperStopReport report = g_stop_report.load();
    if (report == nullptr) return;
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(g_stop_report_after_ms.load());
    while (h.where.load() != Where::Ended) {
      if (std::chrono::steady_clock::now() >= until) {
        report(fmt::format("the {} helper of a channel has not ended {} ms after it was told to stop: it is {} "
                           "(posts {}, it waits for one after {}; stop {}, asleep flag {})",
                           name_, g_stop_report_after_ms.load(), where_text(h.where.load()), posts_.load(),
                           h.seen.load(), stop_.load() ? "set" : "not set", h.asleep.load() ? "set" : "clear"));
        return;
      }
      std::this_thread::sleep_for(std::chrono::microseconds(100));
    }
  }

  const Work work_;
  const SharedSocket socket_;
  const std::shared_ptr<ChannelTransport> transport_;
  std::array<Cell, kCells> cells_;
  std::chrono::steady_clock::duration fragment_time_{0};  // the caller's, for its patience
  bool helper_failed_ = false;
  std::atomic<std::uint64_t> posts_{0};
  std::atomic<bool> stop_{false};
  const char* name_ = "";
  std::array<Helper, kMostHelpers> helpers_;
  std::size_t started_ = 0;  // of helpers_, set by the caller before the first post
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
  const std::size_t kept = end_ - at_;
  if (kept >= out.size()) {
    if (!out.empty()) std::memcpy(out.data(), bytes_.data() + at_, out.size());
    at_ += out.size();
    return {};
  }
  if (out.size() >= kBytes) {
    // A long read: what is kept, then the rest straight to its place, with no copy.
    if (kept > 0) std::memcpy(out.data(), bytes_.data() + at_, kept);
    at_ = end_ = 0;
    const auto rest = out.subspan(kept);
    return deadline ? socket.recv_exact_by(rest, *deadline) : socket.recv_exact(rest);
  }
  // A short read: what is kept moves to the front and the rest comes in behind it, so that a
  // read that fails leaves every byte that came for the next.
  if (at_ > 0) {
    std::memmove(bytes_.data(), bytes_.data() + at_, kept);
    at_ = 0;
    end_ = kept;
  }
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

namespace {

// The listener's answer to the first message of the office handshake, as read_frame reads it;
// a listener that sent the busy status byte and ended the connection instead fails it with
// kListenerBusy. (A handshake answer is far shorter than 768 bytes, so its first byte is 0.)
Status read_handshake_answer(const Socket& socket, Bytes& buf, Deadline deadline) {
  std::array<std::uint8_t, 2> len{};
  if (auto st = socket.recv_exact_by(std::span(len).first(1), deadline); !st) return st;
  if (auto st = socket.recv_exact_by(std::span(len).subspan(1), deadline); !st) {
    const ErrorKind kind = st.error().kind();
    const bool ended = kind == ErrorKind::UnexpectedEof || kind == ErrorKind::ConnectionReset ||
                       kind == ErrorKind::ConnectionAborted;
    if (ended && len[0] == static_cast<std::uint8_t>(PairStatus::Busy)) {
      return fail(ErrorKind::ConnectionRefused, std::string(kListenerBusy));
    }
    return st;
  }
  buf.assign((std::size_t{len[0]} << 8) | len[1], 0);
  return socket.recv_exact_by(buf, deadline);
}

}  // namespace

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
  if (auto st = read_handshake_answer(socket, reply, deadline); !st) return fail(st.error());
  if (!read_handshake_message(*hs, reply)) return fail(ErrorKind::InvalidData, kDifferentKey);
  return into_channel(std::move(socket), std::move(*hs));
}

bool listener_was_busy(const Error& e) { return e.kind() == ErrorKind::ConnectionRefused && e.text() == kListenerBusy; }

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

using channel_detail::Cell;
using channel_detail::Crew;
using channel_detail::kWindow;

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

// The cells of the fragments after `k` that are in the window, [k + 1, end), in order.
std::span<Cell* const> later_cells(const std::array<Cell*, kWindow>& slot, std::size_t k, std::size_t end,
                                   std::array<Cell*, kWindow>& out) {
  std::size_t n = 0;
  for (std::size_t i = k + 1; i < end; ++i) out[n++] = slot[i % kWindow];
  return std::span<Cell* const>(out).first(n);
}

// Seals and writes the fragments of one message of several, each at its own nonce of a run
// taken for the message beforehand. The caller copies each fragment, behind its "more" byte,
// into a cell, and writes the sealed cells in their order; with `share` the helper seals
// beside it. A failure ends the message at its fragment: what comes before it is still
// written, as it would have been one fragment after the other.
Status send_fragments(Crew& crew, bool share, const Socket& socket, const Encoded& msg, std::uint64_t base) {
  const std::size_t count = (msg.size() + kMaxFragment - 1) / kMaxFragment;
  const auto fill = [&](Cell& c, std::size_t k) {
    const std::size_t off = k * kMaxFragment;
    const std::size_t n = std::min(kMaxFragment, msg.size() - off);
    c.frame[2] = k + 1 < count ? 1 : 0;
    msg.copy(off, n, c.frame.data() + 3);
    c.nonce = nonce_of(base, k);
    c.len = n + 1;
  };
  std::array<Cell*, kWindow> slot{};
  std::array<Cell*, kWindow> later{};
  std::size_t filled = 0;
  std::size_t written = 0;
  Status result;
  while (written < count) {
    while (filled < count && filled - written < kWindow) {
      Cell& c = crew.free_cell();
      fill(c, filled);
      slot[filled % kWindow] = &c;
      if (share) crew.post(c);
      ++filled;
    }
    const std::size_t k = written;
    Cell*& c = slot[k % kWindow];
    crew.settle(c, later_cells(slot, k, filled, later), [&](Cell& spare) { fill(spare, k); });
    auto sealed = crew.result(*c);
    if (!sealed) {
      result = fail(std::move(sealed.error()));
      break;
    }
    if (auto st = socket.send_all(std::span<const std::uint8_t>(c->frame).first(2 + *sealed)); !st) {
      result = st;
      break;
    }
    crew.release(*c);
    ++written;
  }
  for (std::size_t k = written; k < filled; ++k) crew.release(*slot[k % kWindow]);
  return result;
}

// Reads, checks and reassembles the fragments of one message of several, whose first the
// caller has read. Fragment k is opened at the nonce `base` + k. The caller reads the fragments
// in their order into cells, while the last one read says (before its tag is checked) that more
// follow, and copies the data of the opened ones into the message, in their order; with
// `share` the helper opens beside it. A failure ends the message at its fragment, and the
// earliest failure is the one told.
class LargeRecv {
 public:
  struct Limits {
    std::size_t max_bytes;
    std::optional<Deadline> deadline;
  };
  LargeRecv(const Socket& socket, channel_detail::ReadAhead& ahead, ChannelTransport& transport, const Limits& limits,
            std::uint64_t base, std::size_t room, RawBytes& reassembly, Bytes& chunk, ChunkRoom* chunk_room)
      : socket_(socket),
        ahead_(ahead),
        transport_(transport),
        limits_(limits),
        base_(base),
        room_(room),
        re_(reassembly),
        chunk_(chunk),
        chunk_room_(chunk_room) {}

  // The message from its first fragment, `first_len` bytes read into `first` (which is swapped
  // for a buffer of the same size) with `held` bytes of data.
  Status run(Crew& crew, bool share, RawBytes& first, std::size_t first_len, std::size_t held) {
    std::array<Cell*, kWindow> slot{};
    std::array<Cell*, kWindow> later{};
    {
      Cell& c = crew.free_cell();
      c.frame.swap(first);
      c.nonce = base_;
      c.len = first_len;
      c.more = true;
      c.place = nullptr;  // where the data goes is told by this fragment
      c.at = 0;
      slot[0] = &c;
      if (share) crew.post(c);
    }
    read_ = 1;
    bool more = true;
    // A read ahead of the fragments opened is for the helper to open; working alone, the caller
    // opens each fragment before it reads the next, so a broken one ends the message at once.
    const std::size_t ahead = share ? kWindow : 1;
    std::optional<Error> read_error;
    std::optional<Error> error;
    while (committed_ < read_ || (more && !read_error)) {
      if (more && !read_error && read_ - committed_ < ahead) {
        Cell& c = crew.free_cell();
        auto len = read(c.frame, held);
        if (!len) {
          read_error = std::move(len.error());
          crew.release(c);
          continue;
        }
        c.nonce = nonce_of(base_, read_);
        c.len = *len;
        more = transport_.state.receive().peek_first_byte_at(c.nonce, std::span(c.frame).first(*len)) == 1;
        c.more = more;
        c.at = held;
        c.place = place_of(c);
        if (*len > kNoiseTagLen) held += *len - kNoiseTagLen - 1;
        slot[read_ % kWindow] = &c;
        if (share) crew.post(c);
        ++read_;
        continue;
      }
      Cell*& c = slot[committed_ % kWindow];
      crew.settle(c, later_cells(slot, committed_, read_, later), [](Cell&) {});
      auto opened = crew.result(*c);
      if (!opened) {
        error = std::move(opened.error());
        break;
      }
      if (!read_error) {
        try {
          commit(*c, *opened);
        } catch (...) {
          error = poisoned();
          break;
        }
      }
      crew.release(*c);
      ++committed_;
      // The first fragment told where a chunk's data goes: the fragments read meanwhile that
      // no thread works on yet are opened there too.
      if (committed_ == 1 && !apart_.empty()) {
        for (std::size_t k = committed_; k < read_; ++k) replace_later(crew, *slot[k % kWindow]);
      }
    }
    for (std::size_t k = committed_; k < read_; ++k) crew.release(*slot[k % kWindow]);
    if (error) return fail(std::move(*error));
    if (read_error) return fail(std::move(*read_error));
    return {};
  }

  // The fragments read, all of the message once it is whole.
  std::size_t fragments_read() const { return read_; }
  // Once the message is whole: the encoded message's size, and where a FileChunk's data was
  // put apart (the reassembly buffer then holds what comes before and after it).
  std::size_t encoded_size() const { return pos_; }
  const std::optional<ChunkDataPlace>& chunk_place() const { return place_; }
  // Whether that data went to the caller's room rather than to the chunk vector, and how much
  // of it came.
  bool in_room() const { return !apart_.empty(); }
  std::size_t in_room_bytes() const {
    if (!place_ || pos_ <= place_->at) return 0;
    return std::min(pos_ - place_->at, place_->len);
  }

 private:
  // Where the data of the fragment in `c` goes in the caller's room, when all of it lies inside
  // the chunk's data there; none before the first fragment told where that is.
  std::uint8_t* place_of(const Cell& c) const {
    if (apart_.empty() || c.len <= kNoiseTagLen + 1) return nullptr;
    const std::size_t n = c.len - kNoiseTagLen - 1;
    if (c.at < place_->at || c.at - place_->at > place_->len || n > place_->len - (c.at - place_->at)) return nullptr;
    return apart_.data() + (c.at - place_->at);
  }
  // Gives a cell read before its place was known that place, unless a thread works on it.
  void replace_later(Crew& crew, Cell& c) {
    std::uint8_t s = c.state.load();
    if (s == Cell::Held) {
      c.place = place_of(c);
    } else if (s == Cell::Posted && c.state.compare_exchange_strong(s, Cell::Held)) {
      c.place = place_of(c);
      crew.post(c);
    }
  }

  // Reads the next fragment into `frame`: its length; `held` is the message's data before it.
  Result<std::size_t> read(RawBytes& frame, std::size_t held) {
    const auto recv_all = [&](std::span<std::uint8_t> buf) { return ahead_.read_exact(socket_, buf, limits_.deadline); };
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

  // Appends the data of the opened fragment in `c` (`opened` bytes of plaintext) to the
  // message. The data of a large FileChunk goes straight to the vector the decoded message will
  // hold; all else to the reassembly buffer.
  void commit(const Cell& c, std::size_t opened) {
    const std::uint8_t* p = c.plain.data() + 1;
    const std::size_t n = opened - 1;
    if (committed_ == 0) {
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
      if (place_ && chunk_room_ != nullptr && place_->len <= chunk_room_->room.size()) {
        apart_ = chunk_room_->room.first(place_->len);
      } else if (place_) {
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
        const std::size_t to = std::min(end, data_end);
        if (c.placed) {
          // Opened straight to its place, which its cell was given for this position only.
          if (c.at != pos_ || from != pos_ || to != end) throw std::logic_error("a fragment opened to another place");
        } else if (!apart_.empty()) {
          std::memcpy(apart_.data() + (from - data_begin), p + (from - pos_), to - from);
        } else {
          chunk_.insert(chunk_.end(), p + (from - pos_), p + (to - pos_));
        }
      }
      if (end > data_end) keep(std::max(pos_, data_end), end);
    }
    pos_ = end;
  }

  const Socket& socket_;
  channel_detail::ReadAhead& ahead_;
  ChannelTransport& transport_;
  const Limits limits_;
  const std::uint64_t base_;
  const std::size_t room_;
  RawBytes& re_;
  Bytes& chunk_;
  ChunkRoom* chunk_room_;
  std::span<std::uint8_t> apart_;  // the data's place in the caller's room, when it went there
  std::optional<ChunkDataPlace> place_;
  std::size_t pos_ = 0;  // of the encoded message, committed
  std::size_t read_ = 0;
  std::size_t committed_ = 0;
};

// The crew of a half, made with its first large message.
Crew& crew_of(std::unique_ptr<Crew>& crew, Crew::Work work, const SharedSocket& socket,
              const std::shared_ptr<ChannelTransport>& transport) {
  if (!crew) crew = std::make_unique<Crew>(work, socket, transport);
  return *crew;
}

}  // namespace

Status send_msg(ChannelWriter& w, const Msg& msg) {
  if (!w.valid()) return fail(ErrorKind::NotConnected, "channel closed");
  if (w.transport_->sends_given_up.load()) return fail(given_up());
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
    bool damaged = false;
    {
      std::lock_guard lock(w.transport_->send_mu);
      damaged = w.transport_->damaged.load();
      if (!damaged) {
        CipherState& cipher = w.transport_->state.send();
        base = cipher.nonce();
        const std::uint64_t left = std::numeric_limits<std::uint64_t>::max() - base;
        cipher.set_nonce(count < left ? base + count : std::numeric_limits<std::uint64_t>::max());
      }
    }
    if (damaged) {
      result = fail(poisoned());
    } else {
      Crew& crew = crew_of(w.crew_, Crew::Work::Seal, w.socket_, w.transport_);
      result = send_fragments(crew, crew.helper("tndl-send"), *w.socket_, encoded, base);
    }
  }
  if (buf.capacity() > kKeepEncoding) Bytes().swap(buf);
  // Part of the message may have gone: the far end would read the next as its rest. What
  // comes from it is whole, and is still read.
  if (!result) w.transport_->sends_given_up.store(true);
  return result;
}

Result<bool> try_send_msg(ChannelWriter& w, const Msg& msg) {
  if (!w.valid()) return fail(ErrorKind::NotConnected, "channel closed");
  if (w.transport_->sends_given_up.load()) return fail(given_up());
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
  if (auto st = send_in_line(*w.socket_, *w.transport_, buf, total, w.frame_); !st) {
    w.transport_->sends_given_up.store(true);
    return fail(st.error());
  }
  return true;
}

Result<Msg> recv_msg(ChannelReader& r, const RecvLimits& limits, ChunkRoom* chunk_room);

Result<Msg> recv_msg(ChannelReader& r) { return recv_msg(r, RecvLimits{}, nullptr); }

Result<Msg> recv_msg(ChannelReader& r, const RecvLimits& limits) { return recv_msg(r, limits, nullptr); }

Result<Msg> recv_msg(ChannelReader& r, ChunkRoom& room) { return recv_msg(r, RecvLimits{}, &room); }

Result<Msg> recv_msg(ChannelReader& r, const RecvLimits& limits, ChunkRoom& room) { return recv_msg(r, limits, &room); }

Result<Msg> recv_msg(ChannelReader& r, const RecvLimits& limits, ChunkRoom* chunk_room) {
  if (chunk_room != nullptr) chunk_room->used = 0;
  if (!r.valid()) return fail(ErrorKind::NotConnected, "channel closed");
  if (r.transport_->receives_given_up.load()) return fail(given_up());
  const std::size_t max_bytes = std::min(limits.max_bytes, kMaxMsgBytes);
  const auto recv_all = [&](std::span<std::uint8_t> buf) { return r.ahead_.read_exact(*r.socket_, buf, limits.deadline); };
  // What a failed message left is dropped.
  RawBytes& re = r.reassembly_;
  re.resize(1);
  RawBytes& first = r.first_;
  if (first.size() < kMaxFrame) first.resize(kMaxFrame);
  std::array<std::uint8_t, 2> len_bytes{};
  // Until the first frame's length is in, nothing of a message has been taken: a read that
  // fails here (a timeout between messages) leaves the channel as it was.
  if (auto st = recv_all(len_bytes); !st) return fail(st.error());
  const std::size_t frame_len = (std::size_t{len_bytes[0]} << 8) | len_bytes[1];
  auto msg = [&]() -> Result<Msg> {
    if (auto st = recv_all(std::span(first).first(frame_len)); !st) return fail(st.error());
    const auto frame = std::span<const std::uint8_t>(first).first(frame_len);
    if (frame_len < kNoiseTagLen) return fail(ErrorKind::InvalidData, "decryption failed");
    const std::size_t plain_len = frame_len - kNoiseTagLen;
    if (plain_len > 0 && plain_len - 1 > max_bytes) return fail(ErrorKind::InvalidData, "message too large");
    // Whether more fragments follow, from the first byte before the tag is checked: a message
    // of one fragment is decrypted straight into the reassembly buffer (its "more" byte on the
    // slot), one of several goes to the cells that read and open the rest.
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
    bool in_room = false;
    std::size_t in_room_bytes = 0;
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
      // A message of several fragments fills its first one and goes beyond it: under a bound
      // that one fragment holds (a Hello from a peer not proven yet) it is too large, told
      // before its tag is checked and before any of the buffers of its fragments is made.
      if (max_bytes <= kMaxFragment) return fail(ErrorKind::InvalidData, "message too large");
      const std::size_t room = std::min(std::max(kKeepReassembly, r.large_hint_), max_bytes + 1);
      LargeRecv job(*r.socket_, r.ahead_, *r.transport_, LargeRecv::Limits{max_bytes, limits.deadline}, base, room,
                      re, chunk, chunk_room);
      Crew& crew = crew_of(r.crew_, Crew::Work::Open, r.socket_, r.transport_);
      // A message under a deadline is a first message, bound in size and time: it is read on
      // the calling thread alone.
      const bool share = !limits.deadline && crew.helper("tndl-recv");
      auto st = job.run(crew, share, first, frame_len, plain_len - 1);
      {
        std::lock_guard lock(r.transport_->recv_mu);
        r.transport_->state.receive().set_nonce(nonce_of(base, job.fragments_read()));
      }
      if (!st) return fail(st.error());
      encoded = job.encoded_size();
      place = job.chunk_place();
      in_room = job.in_room();
      in_room_bytes = job.in_room_bytes();
    }
    const auto kept = std::span<const std::uint8_t>(re).subspan(1);
    auto decoded = !place    ? decode_msg(kept)
                   : in_room ? decode_file_chunk_apart(kept.first(place->at), in_room_bytes, kept.subspan(place->at))
                             : decode_file_chunk(kept.first(place->at), std::move(chunk), kept.subspan(place->at));
    if (decoded && in_room) chunk_room->used = in_room_bytes;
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
    if (!decoded) return fail(decoded.error().to_error());
    return std::move(*decoded);
  }();
  // The rest of the message may still be on its way, or the far end may have more of it than
  // came: a next message could only be read wrong.
  if (!msg) {
    give_up_receiving(*r.transport_);
    RawBytes().swap(r.reassembly_);
  }
  return msg;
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

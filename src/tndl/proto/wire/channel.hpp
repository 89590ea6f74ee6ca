#pragma once
// Frames and the encrypted channel: every connection of the program's own protocol carries
// Noise messages in frames of a 2-byte big-endian length and the body. After the handshake,
// one Msg travels as one or more encrypted fragments of at most 60000 bytes, each led by a
// byte that says whether more fragments follow.
//
// A Channel has two halves that two threads may use at once, one sending and one receiving.
// They share the socket and the Noise transport state; each direction's state sits behind a
// mutex of its own that is held only to encrypt or decrypt one transport message, or to take
// the nonces of a large message, never across socket I/O.
//
// A message of several fragments is sealed and opened on several threads: each half has one or
// two helper threads that work beside the calling thread on the half's large messages. The
// fragments of a message take a run of nonces in their order, so any of the threads may seal or
// open any of them. The calling thread alone reads and writes, the fragments in their order,
// and copies each fragment in or out; the helpers only seal or open, in buffers of the half,
// except that a fragment lying wholly inside a large chunk's data in the caller's room
// (ChunkRoom) is opened straight to its place there, by whichever thread opens it.
// The caller never waits for a helper that has no processor: it does what no helper has
// claimed, and a fragment a helper claimed but does not finish in about the time the caller needs
// for one, it does again itself; only a helper already writing a fragment into the room is
// waited for, the moment that takes. Between messages the helpers sleep. A call still finishes
// its message before it returns, so nothing is read, written or put in the room outside a call,
// in another order, or with other timeouts; and no message is given to the caller until every
// fragment of it is authenticated. Only its count waits, though, where the caller gives a room:
// each fragment's share of the chunk's data is put there as soon as that fragment is
// authenticated, while earlier and later ones may still be read and checked. The room's bytes
// count only once the receive has succeeded and said how many it put there; after a failure
// the room may hold bytes of the fragments that were authenticated, and nothing of them is to
// be used.
//
// Each direction of a channel is given up on its own. A receive that fails in the middle of a
// message gives up the receiving for good: the rest of the message may still come, and would
// be read as a message of its own, so every later receive fails; sending goes on, so that the
// far end can still be told why (a message too large, one that did not come in time). A send
// that fails in the middle of a message gives up the sending: the far end has part of a
// message and would read the next as its rest; what comes from the far end is whole, and is
// still read. Neither closes the connection: its user drops the channel when it is done. But a
// fragment that fails to open while more fragments of its message are to come (a frame that is
// not authentic, or a failure while opening it) ends the connection at once, in both
// directions: the rest of the message would not be read, and a read of it under way ends; the
// sending is given up too. A transport state left half-updated (a failure inside the cipher)
// fails both directions as well.

#include <array>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "tndl/proto/base/error.hpp"
#include "tndl/proto/crypto/keys.hpp"
#include "tndl/proto/crypto/noise.hpp"
#include "tndl/proto/os/socket.hpp"
#include "tndl/proto/wire/msg.hpp"

namespace tndl {

inline constexpr std::size_t kMaxFrame = 65535;
inline constexpr std::size_t kMaxFragment = 60000;
inline constexpr std::size_t kMaxMsgBytes = 0x2000000;  // 32 MiB, encoded
// The largest Hello taken: one fragment. A Hello holds a name, the screens, a version and the
// network cards' addresses, a few hundred bytes; until it has been checked, a peer must not
// make this PC hold a large message.
inline constexpr std::size_t kMaxHelloBytes = kMaxFragment;
// The largest encoded message try_send_msg writes: input and other small control messages.
inline constexpr std::size_t kMaxQuickSendBytes = 512;
inline constexpr std::string_view kLinkPrologue = "Tandrel/1";
inline constexpr std::string_view kRemotePrologue = "Tandrel remote/1";

// Reads one frame: the 2-byte length, then exactly that many bytes into `buf` (resized to it).
Status read_frame(const Socket& socket, Bytes& buf);
// The same with the whole frame in by `deadline`, however slowly its bytes come.
Status read_frame(const Socket& socket, Bytes& buf, Deadline deadline);
// Writes one frame with one write of length and body; refuses more than 65535 bytes with
// "frame too large" and then writes nothing. `scratch` is reused between calls.
Status write_frame(const Socket& socket, std::span<const std::uint8_t> body, Bytes& scratch);

// A byte vector whose growth leaves new bytes uninitialized: the channel fills them right away
// (with encrypted or decrypted data), so zeroing them first would only cost time.
template <class T>
struct DefaultInitAllocator : std::allocator<T> {
  template <class U>
  struct rebind {
    using other = DefaultInitAllocator<U>;
  };
  using std::allocator<T>::allocator;
  template <class U>
  void construct(U* p) noexcept(std::is_nothrow_default_constructible_v<U>) {
    ::new (static_cast<void*>(p)) U;
  }
  template <class U, class... A>
  void construct(U* p, A&&... a) {
    ::new (static_cast<void*>(p)) U(std::forward<A>(a)...);
  }
};
using RawBytes = std::vector<std::uint8_t, DefaultInitAllocator<std::uint8_t>>;

// The Noise transport state both halves share, with the flag that it may be half-updated and
// the flags that a message failed halfway. The sending half locks send_mu around
// state.send(), the receiving half recv_mu around state.receive(); the fragments of a large
// message are sealed or opened without the lock at nonces taken for them under it (the keys
// never change).
struct ChannelTransport {
  explicit ChannelTransport(TransportState s) : state(std::move(s)) {}
  std::mutex send_mu;
  std::mutex recv_mu;
  TransportState state;
  std::atomic<bool> damaged{false};
  // A message failed after its first byte went, or came: no more sends, or nothing more.
  std::atomic<bool> sends_given_up{false};
  std::atomic<bool> receives_given_up{false};
};

namespace channel_detail {
class Crew;
// Fragments of one large message in flight at once, on each side: enough that the helpers find
// fragments posted while the caller reads or writes the next ones, rather than the caller
// opening or sealing them itself. Each is a cell of two frames' room on an opening half.
inline constexpr std::size_t kWindow = 8;

// For tests: a function each helper calls when it has claimed a fragment, before it works on
// it, so that a test can hold a helper back as a busy processor would; none (the default)
// for no call.
void set_claim_hook(void (*hook)());
// Whether the halves work on large messages with helper threads (the default) or on the
// calling thread alone; set before any channel is made. Benchmarks compare the two.
void set_helpers_enabled(bool enabled);
// The most helper threads a half has.
inline constexpr std::size_t kMostHelpers = 2;
// How many helper threads each half starts with its first large message: by default one on a PC
// with fewer than six processors, else two; set (1 to kMostHelpers) before any channel is made,
// by tests that need a number and benchmarks that compare them.
void set_helpers_per_half(std::size_t count);
std::size_t helpers_per_half();

// Bytes received past what the reader needed so far, for its next reads. A frame's length is
// read with room for more, so a small message (input, control) comes whole in one receive, and
// a run of them in a few; a large frame's body past this buffer goes straight to its place.
class ReadAhead {
 public:
  static constexpr std::size_t kBytes = 2048;
  // Fills `out` from the bytes kept and then from the socket, each receive waiting at most
  // until `deadline` when one is given. A read shorter than the buffer that fails takes
  // nothing: what came is kept for the next read.
  Status read_exact(const Socket& socket, std::span<std::uint8_t> out, const std::optional<Deadline>& deadline);

 private:
  std::array<std::uint8_t, kBytes> bytes_{};
  std::size_t at_ = 0;
  std::size_t end_ = 0;
};
}  // namespace channel_detail

// Memory of the receiver's own for the data of a large FileChunk: the data is copied out of the
// channel's buffers once, straight to where it is used (a file's aligned write buffer), rather
// than into the message's vector and from there again. A chunk whose data is larger than the
// room, and every other message, arrive as without it.
struct ChunkRoom {
  std::span<std::uint8_t> room;
  // Set by the receive: the bytes of the received chunk's data put at the start of `room`; the
  // chunk's own data is then empty. 0: nothing was put there (what `room` holds is undefined
  // after a receive that failed).
  std::size_t used = 0;
};

// Bounds on one received message: for a peer that has not proved who it is yet, or for one
// whose next message can only be small (a transfer's block and a few bytes around it), so that
// a peer that stops inside a message holds no more of this PC's memory than the bound.
struct RecvLimits {
  std::size_t max_bytes = kMaxMsgBytes;  // encoded; more is "message too large"
  std::optional<Deadline> deadline;      // the whole message by then (the receive timeout is
                                         // left at what remained)
};

// The sending half of a channel; one thread at a time.
class ChannelWriter {
 public:
  ChannelWriter();
  ChannelWriter(SharedSocket socket, std::shared_ptr<ChannelTransport> transport);
  ChannelWriter(ChannelWriter&&) noexcept;
  ChannelWriter& operator=(ChannelWriter&&) noexcept;
  ~ChannelWriter();
  const SharedSocket& socket() const { return socket_; }
  bool valid() const { return socket_ != nullptr; }

 private:
  friend Status send_msg(ChannelWriter& writer, const Msg& msg);
  friend Result<bool> try_send_msg(ChannelWriter& writer, const Msg& msg);
  SharedSocket socket_;
  std::shared_ptr<ChannelTransport> transport_;
  Bytes encoded_;  // a slot byte, then the encoded message (or a large chunk's fields before its data)
  Bytes chunk_tail_;  // a large chunk's fields after its data
  Bytes frame_;    // a message of one fragment, sealed
  // The buffers of large messages' fragments and the helper that seals some of them beside
  // the caller; made with the first large message.
  std::unique_ptr<channel_detail::Crew> crew_;
};

// The receiving half of a channel; one thread at a time.
class ChannelReader {
 public:
  ChannelReader();
  ChannelReader(SharedSocket socket, std::shared_ptr<ChannelTransport> transport);
  ChannelReader(ChannelReader&&) noexcept;
  ChannelReader& operator=(ChannelReader&&) noexcept;
  ~ChannelReader();
  const SharedSocket& socket() const { return socket_; }
  bool valid() const { return socket_ != nullptr; }
  // Bytes kept for the next message's reassembly (a large message's space is given back).
  std::size_t reassembly_capacity() const { return reassembly_.capacity(); }

 private:
  friend Result<Msg> recv_msg(ChannelReader& reader, const RecvLimits& limits, ChunkRoom* room);
  SharedSocket socket_;
  std::shared_ptr<ChannelTransport> transport_;
  channel_detail::ReadAhead ahead_;
  RawBytes first_;  // the first fragment of each message, as read
  RawBytes reassembly_;  // a slot byte, then the fragments received so far
  std::size_t large_hint_ = 0;  // room for the next message spanning fragments, after a large one
  // The buffers of large messages' fragments and the helper that opens some of them beside
  // the caller; made with the first large message.
  std::unique_ptr<channel_detail::Crew> crew_;
};

// One authenticated connection in transport mode. The connection closes when both halves
// are gone; shutdown_channel ends it at once for both.
class Channel {
 public:
  Channel() = default;
  Channel(ChannelWriter w, ChannelReader r) : writer(std::move(w)), reader(std::move(r)) {}
  ChannelWriter writer;
  ChannelReader reader;
  const SharedSocket& socket() const { return writer.valid() ? writer.socket() : reader.socket(); }
};

// The office handshake's parameters for a key set.
Result<NoiseConfig> link_noise_builder(const KeySet& keys, bool initiator);

// The office handshake with one key set. The socket is owned from here: on any failure it is
// closed before the error returns. An initiator whose connection the listener turned away
// unheard because too many connections wait there fails with kListenerBusy.
Result<Channel> link_handshake(Socket socket, const KeySet& keys, bool initiator);

// A listener that has too many connections waiting to prove themselves turns a new one away
// with the one byte of the pairing status "busy", which no answer of the handshake begins with,
// and ends the connection. An initiator of the handshake that gets that byte and then the end
// fails with this text (ErrorKind::ConnectionRefused).
inline constexpr std::string_view kListenerBusy =
    "the other PC is busy: too many connections are waiting there to prove the office key or a code";
// Whether `e` is that failure.
bool listener_was_busy(const Error& e);

// The responder side of the office handshake, trying the key sets in order; gives the channel
// and the index of the key set the other side used.
Result<std::pair<Channel, std::size_t>> accept_link(Socket socket, std::span<const KeySet> keys);

// The relay handshake with static keys: initiator when the other side's key is given.
// Gives the channel and the other side's static public key. The channel has no receive
// timeout and keeps the handshake's 5 s send timeout.
Result<std::pair<Channel, NoiseKey>> remote_handshake(Socket socket, const NoiseKey& local_private,
                                                      const std::optional<NoiseKey>& remote_public);

// Turns a finished handshake into a channel: no socket timeouts from here on.
Result<Channel> into_channel(Socket socket, HandshakeState handshake);

// Encodes, fragments, encrypts and writes one message; every byte of it is written (or the
// send failed) when the call returns. A send that fails once part of the message may have
// gone ends the sending; one refused as too large sends nothing and leaves it as it was.
Status send_msg(ChannelWriter& writer, const Msg& msg);
inline Status send_msg(Channel& channel, const Msg& msg) { return send_msg(channel.writer, msg); }

// Sends a message of at most kMaxQuickSendBytes encoded only when the socket takes it now
// without waiting: true when it was written; false when it was not (too large, or the send
// buffer is full), and then nothing was sealed or written, so it may go out later by send_msg.
Result<bool> try_send_msg(ChannelWriter& writer, const Msg& msg);

// Reads, decrypts and reassembles until one whole message arrived, then decodes it. A receive
// that fails once the first frame's length is in gives the channel up; one that fails before
// (a timeout between messages) takes nothing and leaves it as it was.
Result<Msg> recv_msg(ChannelReader& reader);
inline Result<Msg> recv_msg(Channel& channel) { return recv_msg(channel.reader); }

// recv_msg within the limits.
Result<Msg> recv_msg(ChannelReader& reader, const RecvLimits& limits);
inline Result<Msg> recv_msg(Channel& channel, const RecvLimits& limits) {
  return recv_msg(channel.reader, limits);
}

// recv_msg with a large FileChunk's data put in `room` when it fits there (`room.used` says).
Result<Msg> recv_msg(ChannelReader& reader, ChunkRoom& room);
// The same within the limits.
Result<Msg> recv_msg(ChannelReader& reader, const RecvLimits& limits, ChunkRoom& room);

// Sets the receive timeout of the channel's socket, rounded up to whole milliseconds; none
// clears it; a zero duration is refused as an invalid argument.
Status set_socket_timeout(const SharedSocket& socket, std::optional<std::chrono::nanoseconds> timeout);
inline Status set_socket_timeout(const Channel& channel, std::optional<std::chrono::nanoseconds> timeout) {
  return set_socket_timeout(channel.socket(), timeout);
}

// Shuts the connection down in both directions; a failure is ignored.
void shutdown_channel(const Channel& channel);

}  // namespace tndl

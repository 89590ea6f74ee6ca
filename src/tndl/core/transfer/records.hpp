#pragma once
// What both sides of a file transfer share: the entry list and its check, the rule that turns
// a name from another PC into a safe relative path, the compression of blocks, the label of a
// transfer, and the progress record every transfer reports to the engine.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <limits>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "tndl/core/transfer/reports.hpp"
#include "tndl/core/transfer/transfer.hpp"
#include "tndl/proto/base/error.hpp"
#include "tndl/proto/wire/channel.hpp"
#include "tndl/proto/wire/msg.hpp"

namespace tndl {

inline constexpr std::size_t kBlockSize = 1u << 20;           // file content per FileChunk
inline constexpr std::size_t kMaxTransferEntries = 100000;
inline constexpr std::size_t kMaxNameBytes = 4096;
inline constexpr std::size_t kMaxNameComponents = 64;
inline constexpr std::size_t kMaxComponentBytes = 255;
inline constexpr std::size_t kSmallestCompressedBlock = 4096;
// The most a compressed block may take (zstd's bound for a block of kBlockSize), and the most
// any message of a transfer after its start may take encoded: such a block as a FileChunk, with
// a few bytes for the chunk's fields. A sender that stops inside a message holds no more than
// this of the receiver's memory for it, not the channel's general kMaxMsgBytes.
inline constexpr std::size_t kMaxCompressedBlock = kBlockSize + (kBlockSize >> 8);
inline constexpr std::size_t kMaxBlockMsgBytes = kMaxCompressedBlock + 64;
inline constexpr std::uint64_t kNoSizeLimit = std::numeric_limits<std::uint64_t>::max();
inline constexpr std::chrono::milliseconds kTransferWait{30000};  // either side, for the next message
// Every write of a transfer must go on within this time: a peer that stops reading while its
// connection stays open would otherwise hold a send, and its transfer, for ever.
inline constexpr std::chrono::milliseconds kTransferSendWait{5000};
inline constexpr std::chrono::milliseconds kReportEvery{150};
inline constexpr std::string_view kPartSuffix = ".tndl-part";
// The most one name may take: 255 UTF-16 units on Windows, 255 bytes elsewhere.
inline constexpr std::size_t kMaxNameUnits = 255;

// The name of the part file of a file named `name` (one component): the name and kPartSuffix
// while both fit in one name (kMaxNameUnits); a longer name keeps as much of its start as fits
// beside a tag of its own ("~" and eight hexadecimal digits of a digest of the whole name) and
// the suffix, so that its part file can be made, and two long names that share their start get
// two part names. Every part file is named by it: reserved, looked for, written and removed.
std::filesystem::path part_file_name(const std::filesystem::path& name);

// One item of a transfer as the sending side knows it: a folder has no source.
struct SendEntry {
  std::string name;  // relative, "/" between components
  std::uint64_t size = 0;
  bool folder = false;
  std::optional<std::filesystem::path> source;
  friend bool operator==(const SendEntry&, const SendEntry&) = default;
};

// The TransferStart announcing these entries.
Msg::TransferStart transfer_file_list(std::uint64_t id, TransferKind kind, const std::vector<SendEntry>& entries);

// Checks an announced list against the receiver's size limit (kNoSizeLimit: none); gives one
// safe relative path per entry, or the refusal text to send back.
Result<std::vector<std::filesystem::path>> check_transfer_header(const Msg::TransferStart& start,
                                                                std::uint64_t limit);

// A name from another PC as a relative path of plain components, or none when it could
// reach outside its folder or is not a name Windows can hold.
std::optional<std::filesystem::path> safe_relative_path(std::string_view name);

// True for file types whose content is compressed already (by extension, ASCII case ignored).
bool is_compressed_media(const std::filesystem::path& path);

// A block as it goes on the wire: compressed when allowed, at least 4096 bytes, and the zstd
// frame saves more than a tenth; otherwise the block itself.
struct WireBlock {
  Bytes data;
  bool compressed = false;
};
WireBlock compress_block(Bytes block, bool allowed);

// The content of one compressed block, at most kBlockSize bytes; "bad block: {}" otherwise.
Result<Bytes> decompress_block(std::span<const std::uint8_t> frame);

// The same two with a context kept from block to block (making one costs more than packing a
// small file); one thread at a time.
class BlockCompressor {
 public:
  BlockCompressor();
  ~BlockCompressor();
  BlockCompressor(const BlockCompressor&) = delete;
  BlockCompressor& operator=(const BlockCompressor&) = delete;
  // The zstd frame of an allowed block when compressing pays; none otherwise.
  std::optional<Bytes> compress(std::span<const std::uint8_t> block);

 private:
  void* ctx_;
};
class BlockDecompressor {
 public:
  BlockDecompressor();
  ~BlockDecompressor();
  BlockDecompressor(const BlockDecompressor&) = delete;
  BlockDecompressor& operator=(const BlockDecompressor&) = delete;
  Result<Bytes> decompress(std::span<const std::uint8_t> frame);

 private:
  void* ctx_;
};

// The block buffers of one transfer side, handed back once a block is sent or written, so that
// a big file goes through the same few buffers: a new buffer per block costs the fresh pages
// of a megabyte each time (and, once freed on another thread, the allocator gives the pages
// back to the system and takes them again), which was most of a transfer's time.
template <class Buffer>
class BufferPool {
 public:
  using Clock = std::chrono::steady_clock;
  // Keeps at most `keep` buffers; more handed back are freed.
  explicit BufferPool(std::size_t keep) : keep_(keep) {}
  BufferPool(const BufferPool&) = delete;
  BufferPool& operator=(const BufferPool&) = delete;
  // A kept buffer as it was handed back, or none.
  std::optional<Buffer> take_kept() {
    std::lock_guard lock(mu_);
    last_use_ = Clock::now();
    if (kept_.empty()) return std::nullopt;
    std::optional<Buffer> b(std::move(kept_.back()));
    kept_.pop_back();
    return b;
  }
  // Hands a buffer back for a later take.
  void give(Buffer block) {
    if (block.capacity() == 0) return;
    std::lock_guard lock(mu_);
    last_use_ = Clock::now();
    if (kept_.size() < keep_) kept_.push_back(std::move(block));
  }
  // Frees what is kept when nothing was taken or handed back for `idle` until `now`; gives how
  // many buffers it freed.
  std::size_t release_idle(Clock::time_point now, Clock::duration idle) {
    std::vector<Buffer> freed;
    {
      std::lock_guard lock(mu_);
      if (now - last_use_ < idle) return 0;
      freed.swap(kept_);
    }
    return freed.size();  // freed outside the lock
  }
  std::size_t kept() {
    std::lock_guard lock(mu_);
    return kept_.size();
  }

 private:
  std::mutex mu_;
  std::vector<Buffer> kept_;
  const std::size_t keep_;
  Clock::time_point last_use_ = Clock::now();
};

class BlockPool : public BufferPool<Bytes> {
 public:
  using BufferPool::BufferPool;
  // A buffer of `size` bytes, a kept one when there is one; what it holds is not cleared.
  Bytes take(std::size_t size);
};

// "nothing", the one top-level name, or "{} and {} more".
std::string names_summary(const std::vector<TransferEntry>& entries);

// A file-system error as this program's error: the system's text, NotFound and AlreadyExists
// kept apart.
Error fs_error(const std::error_code& ec);

// The n-th candidate of a name (n from 2): "{} ({}){}" with stem and extension.
std::string numbered_name(std::string_view name, unsigned n);
// Whether a name fits in the system's limit of a name (kMaxNameUnits).
bool fits_in_a_name(std::string_view name);
// Why a file takes no numbered name: its own is taken, and the number would make it longer than
// a name may be.
inline constexpr std::string_view kTooLongToNumber =
    "the name is too long to number: an item of that name is there already";

// The progress record of one transfer, owned by the thread that runs it; every report sends a
// copy to the engine. After Done or Failed nothing is reported any more.
class TransferRecord {
 public:
  TransferRecord(TransferReporter events, TransferStatus status);

  const TransferStatus& status() const { return status_; }
  void set_label(std::string label) { status_.label = std::move(label); }
  // Adds handled bytes (before compression) and reports when 150 ms have passed since the
  // last report.
  void add_done(std::uint64_t bytes);
  // Running with this total, reported.
  void start_running(std::uint64_t total);
  // Done (no error) or Failed with the error's text, with the folder; reported once. A folder
  // given is shown as the receive told it held it (received_into), when it did.
  void finish(const Status& result, std::optional<std::filesystem::path> folder);
  // The folder a receive holds, as it is shown and opened later: while this program runs
  // elevated its own path, with the links on the way resolved, so that a link the user points
  // elsewhere afterwards leads nothing shown or opened there to another folder.
  void received_into(std::filesystem::path folder) { received_into_ = std::move(folder); }
  bool finished() const;
  // Sends a copy to the engine now.
  void report_now();

 private:
  TransferReporter events_;
  TransferStatus status_;
  std::chrono::steady_clock::time_point last_report_;
  std::optional<std::filesystem::path> received_into_;
};

// A new record in Waiting, reported once.
TransferRecord new_transfer_status(TransferReporter events, std::uint64_t id, std::string peer, std::uint8_t outgoing,
                                   std::string label);
void publish_transfer_status(TransferRecord& record, std::uint64_t total);
void finish_transfer_status(TransferRecord& record, const Status& result, std::optional<std::filesystem::path> folder);

// The link a transfer runs on, one message at a time each way. The channel of a data link is
// the real one; the fuzz target drives a receive from bytes.
class TransferLink {
 public:
  virtual ~TransferLink() = default;
  virtual Status send(const Msg& msg) = 0;
  virtual Result<Msg> recv() = 0;
  // recv() with a large FileChunk's data put in `room` when it fits there (`room.used` says);
  // a link that cannot does a plain recv().
  virtual Result<Msg> recv_into(ChunkRoom& room) {
    room.used = 0;
    return recv();
  }
  virtual Status set_timeout(std::chrono::milliseconds timeout) = 0;
  // The limit of each blocking write of a message; a write that makes no progress for that
  // long fails the send.
  virtual Status set_send_timeout(std::chrono::milliseconds) { return {}; }
  // From now on each message received may take at most `max_bytes` encoded: a larger one fails
  // its receive ("message too large") once more than that of it has come. A link that holds no
  // message in parts takes each as it comes.
  virtual void limit_messages(std::size_t) {}
};

// A data link's channel as a transfer link; the caller keeps the channel.
class ChannelTransferLink final : public TransferLink {
 public:
  explicit ChannelTransferLink(Channel& channel) : channel_(channel) {}
  Status send(const Msg& msg) override { return send_msg(channel_, msg); }
  Result<Msg> recv() override { return recv_msg(channel_, limits_); }
  Result<Msg> recv_into(ChunkRoom& room) override { return recv_msg(channel_.reader, limits_, room); }
  Status set_timeout(std::chrono::milliseconds timeout) override { return set_socket_timeout(channel_, timeout); }
  Status set_send_timeout(std::chrono::milliseconds timeout) override {
    if (!channel_.socket()) return fail(ErrorKind::NotConnected, "the link is closed");
    return channel_.socket()->set_send_timeout(timeout);
  }
  void limit_messages(std::size_t max_bytes) override { limits_.max_bytes = max_bytes; }

 private:
  Channel& channel_;
  RecvLimits limits_;
};

}  // namespace tndl

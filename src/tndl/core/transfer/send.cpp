#include "tndl/core/transfer/send.hpp"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <limits>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>
#include <utility>
#include <variant>

#include "tndl/core/settings/names.hpp"
#include "tndl/core/transfer/part.hpp"
#include "tndl/proto/base/bqueue.hpp"
#include "tndl/proto/base/log.hpp"
#include "tndl/proto/files/file.hpp"
#include "tndl/proto/files/fs.hpp"
#include "tndl/proto/os/thread.hpp"

namespace tndl {
namespace {

constexpr LogTarget kSendLog{"tndl_core::transfer"};

// ----- The entry list ---------------------------------------------------------------------

Status walk_folder(const FileHooks& hooks, const std::filesystem::path& path, const std::string& name,
                   std::size_t depth, std::vector<SendEntry>& list) {
  if (list.size() >= kMaxTransferEntries) return fail("too many files (limit 100 000)");
  auto info = item_info(path);
  if (!info) return fail(std::move(info).error());
  if (info->type == std::filesystem::file_type::not_found) {
    return fail(fs_error(std::make_error_code(std::errc::no_such_file_or_directory)));
  }
  // A link to another place is never followed: it could lead out of what the user chose.
  if (info->type == std::filesystem::file_type::symlink || hooks.is_name_surrogate(path)) return {};
  if (info->type == std::filesystem::file_type::directory) {
    if (depth >= kMaxFolderDepth) return fail("folders nested too deep");
    list.push_back(SendEntry{name, 0, true, std::nullopt});
    std::vector<std::pair<std::string, std::filesystem::path>> children;
    auto names = folder_names(path);
    if (!names) return fail(std::move(names).error());
    for (const auto& child_name : *names) {
      auto child = path_to_utf8(child_name);
      if (!child) continue;  // a name that cannot travel as UTF-8 is left out
      children.emplace_back(std::move(*child), path / child_name);
    }
    std::stable_sort(children.begin(), children.end(),
                     [](const auto& a, const auto& b) { return a.first < b.first; });
    for (const auto& [child, child_path] : children) {
      if (auto r = walk_folder(hooks, child_path, name + "/" + child, depth + 1, list); !r) return r;
    }
    return {};
  }
  // A pipe, a socket or a device is no file to send: refused before anything goes, never opened.
  if (info->type != std::filesystem::file_type::regular) {
    return fail(Error::invalid_input(fmt::format("cannot send {}: not a file on a disk", name)));
  }
  list.push_back(SendEntry{name, info->size, false, path});
  return {};
}

// ----- The reader -------------------------------------------------------------------------

// One block on its way to the link. The reader fills `raw`; a packer (or the reader itself)
// then tries to compress it and marks it ready. The link sender takes the blocks in file
// order and waits for each one's packing, so that reading, compressing and sending overlap
// and several blocks are compressed at once.
struct PackSlot {
  std::uint32_t index = 0;
  std::uint32_t run = 0;  // of a big file: which run of compression tries it belongs to
  Bytes raw;
  bool allowed = false;   // compression may be tried
  std::optional<Bytes> packed;  // the zstd frame, when it shrank enough
  std::mutex mu;
  std::condition_variable cv;
  bool ready = false;

  void pack(BlockCompressor& compressor) {
    if (allowed) packed = compressor.compress(raw);
    {
      std::lock_guard lock(mu);
      ready = true;
    }
    cv.notify_all();
  }
  void wait() {
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return ready; });
  }
};
using SlotPtr = std::shared_ptr<PackSlot>;

namespace reader_item {
struct Block {
  SlotPtr slot;
  bool big = false;  // a block of a big file: once one goes out uncompressed, the rest do too
};
struct End {
  std::uint32_t index = 0;
};
struct Failed {
  Error error;
};
}  // namespace reader_item
using ReaderItem = std::variant<reader_item::Block, reader_item::End, reader_item::Failed>;

Error got_shorter(const SendEntry& entry, std::string_view why) {
  return Error(fmt::format("{} got shorter while sending ({})", entry.name, why));
}

// A run of compression tries of one big file, as the link sender names the run one of whose
// blocks went out uncompressed, for the reader to end it.
constexpr std::uint64_t run_key(std::uint32_t index, std::uint32_t run) {
  return (static_cast<std::uint64_t>(index) << 32) | run;
}
inline constexpr std::uint64_t kNoRun = std::numeric_limits<std::uint64_t>::max();

// Reads exactly the announced size of a small file.
Result<Bytes> read_small_file(const SendEntry& entry) {
  auto file = File::open_read(*entry.source);
  if (!file) return fail(std::move(file).error());
  Bytes content = Bytes(static_cast<std::size_t>(entry.size));
  auto got = file->read_full(content);
  if (!got) return fail(got_shorter(entry, got.error().text()));
  if (*got != content.size()) return fail(got_shorter(entry, "the file ended early"));
  return content;
}

// The packers of one send: threads that compress the blocks of big files while the reader
// reads on and the link sender sends what is ready. Started when the first block that may
// shrink comes.
class Packers {
 public:
  Packers() = default;
  Packers(const Packers&) = delete;
  Packers& operator=(const Packers&) = delete;
  ~Packers() {
    jobs_in_.reset();
    for (auto& t : threads_) t.join();
  }

  // Compresses the slot on a packer, or here when none could be started.
  void pack(const SlotPtr& slot, BlockCompressor& here) {
    if (!started_) start();
    if (threads_.empty() || !jobs_in_.send(slot)) slot->pack(here);
  }

 private:
  void start() {
    started_ = true;
    auto [in, out] = bounded_queue<SlotPtr>(kReadAhead);
    jobs_in_ = std::move(in);
    const unsigned cores = std::max(1u, std::thread::hardware_concurrency());
    const std::size_t count = std::clamp<std::size_t>(cores > 2 ? cores - 2 : 1, 1, kPackers);
    for (std::size_t n = 0; n < count; ++n) {
      auto t = spawn_thread(fmt::format("tndl-pack-{}", n), [jobs = out] {
        BlockCompressor compressor;
        while (auto slot = jobs.recv()) (*slot)->pack(compressor);
      });
      if (!t) break;  // fewer packers; with none the reader packs itself
      threads_.push_back(std::move(*t));
    }
  }

  bool started_ = false;
  BoundedSender<SlotPtr> jobs_in_;
  std::vector<std::thread> threads_;
};

// One small file of a batch, read and packed by a batch reader; the reader thread hands them
// on in entry order as soon as each is ready.
struct SmallFile {
  std::optional<Error> error;
  SlotPtr slot;
  std::atomic<bool> done{false};
};

class SmallBatch {
 public:
  SmallBatch(const std::vector<SendEntry>& entries, std::vector<std::size_t> batch, BlockCompressor& here)
      : entries_(entries), batch_(std::move(batch)), files_(batch_.size()), here_(here) {}
  SmallBatch(const SmallBatch&) = delete;
  SmallBatch& operator=(const SmallBatch&) = delete;
  ~SmallBatch() {
    stop_ = true;
    for (auto& t : threads_) t.join();
  }

  void start() {
    const std::size_t readers = std::min(batch_.size(), kBatchReaders);
    for (std::size_t i = 0; i < readers; ++i) {
      try {
        threads_.emplace_back([this] { work(); });
      } catch (...) {
        break;  // fewer readers: the reader thread helps when it waits
      }
    }
  }

  // The k-th file of the batch once it is read and packed.
  SmallFile& wait(std::size_t k) {
    while (!files_[k].done.load()) {
      // Without readers of its own the batch is read here.
      if (threads_.empty() && take_one(here_)) continue;
      std::unique_lock lock(mu_);
      cv_.wait(lock, [&] { return files_[k].done.load(); });
    }
    return files_[k];
  }

 private:
  void work() {
    BlockCompressor compressor;
    while (!stop_ && take_one(compressor)) {
    }
  }
  bool take_one(BlockCompressor& compressor) {
    const std::size_t k = next_.fetch_add(1);
    if (k >= batch_.size()) return false;
    const SendEntry& entry = entries_[batch_[k]];
    SmallFile& file = files_[k];
    auto content = read_small_file(entry);
    if (!content) {
      file.error = std::move(content).error();
    } else {
      file.slot = std::make_shared<PackSlot>();
      file.slot->index = static_cast<std::uint32_t>(batch_[k]);
      file.slot->allowed = !content->empty() && !is_compressed_media(*entry.source);
      file.slot->raw = std::move(*content);
      file.slot->pack(compressor);
    }
    {
      std::lock_guard lock(mu_);
      file.done = true;
    }
    cv_.notify_all();
    return true;
  }

  const std::vector<SendEntry>& entries_;
  const std::vector<std::size_t> batch_;
  std::vector<SmallFile> files_;
  BlockCompressor& here_;  // the reader thread's, when it reads the batch itself
  std::atomic<std::size_t> next_{0};
  std::atomic<bool> stop_{false};
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::thread> threads_;
};

// The body of "tndl-read": every file's content in entry order, as blocks on the queue. The
// blocks of big files are read into the pool's buffers, which the link sender hands back.
void read_files(const std::vector<SendEntry>& entries, const BoundedSender<ReaderItem>& out,
                const std::atomic<std::uint64_t>& ended_run, BlockPool& pool) {
  Packers packers;
  BlockCompressor compressor;
  std::size_t i = 0;
  while (i < entries.size()) {
    const SendEntry& entry = entries[i];
    if (entry.folder || !entry.source) {
      ++i;
      continue;
    }
    const auto index = static_cast<std::uint32_t>(i);
    if (entry.size >= kBlockSize) {
      auto file = File::open_read(*entry.source);
      if (!file) {
        (void)out.send(reader_item::Failed{std::move(file).error()});
        return;
      }
      const bool media = is_compressed_media(*entry.source);
      bool allowed = !media;
      bool first = true;  // the next block starts a run when it shrinks
      std::uint32_t run = 0;
      std::uint32_t pause = kFirstCompressionPause;
      std::uint32_t until_try = 0;  // blocks to send without a try
      std::uint64_t remaining = entry.size;
      while (remaining > 0) {
        auto slot = std::make_shared<PackSlot>();
        slot->index = index;
        slot->run = run;
        slot->raw = pool.take(static_cast<std::size_t>(std::min<std::uint64_t>(remaining, kBlockSize)));
        auto got = file->read_full(slot->raw);
        if (!got || *got != slot->raw.size()) {
          (void)out.send(reader_item::Failed{got_shorter(entry, got ? "the file ended early" : got.error().text())});
          return;
        }
        remaining -= slot->raw.size();
        if (allowed && !first && ended_run.load() == run_key(index, run)) {
          // A block of this run went out uncompressed: the run ends.
          allowed = false;
          until_try = pause;
        }
        if (!allowed && !media && until_try-- == 0) {
          allowed = true;
          first = true;
          slot->run = ++run;
        }
        slot->allowed = allowed;
        if (!allowed) {
          slot->pack(compressor);
        } else if (first) {
          // The first block of a run is tried here: a file that does not shrink is then read
          // on without any packer's work.
          slot->pack(compressor);
          first = false;
          if (slot->packed) {
            pause = kFirstCompressionPause;
          } else {
            allowed = false;
            until_try = std::exchange(pause, std::min(pause * 2, kLongestCompressionPause));
          }
        } else {
          packers.pack(slot, compressor);
        }
        if (!out.send(reader_item::Block{std::move(slot), true})) return;
      }
      if (!out.send(reader_item::End{index})) return;
      ++i;
      continue;
    }
    // A batch of small files from here: up to 64, stopping before a big one.
    std::vector<std::size_t> batch;
    std::size_t j = i;
    for (; j < entries.size() && batch.size() < kSmallFileBatch; ++j) {
      if (entries[j].folder || !entries[j].source) continue;
      if (entries[j].size >= kBlockSize) break;
      batch.push_back(j);
    }
    SmallBatch reading(entries, batch, compressor);
    reading.start();
    for (std::size_t k = 0; k < batch.size(); ++k) {
      SmallFile& file = reading.wait(k);
      const auto at = static_cast<std::uint32_t>(batch[k]);
      if (file.error) {
        (void)out.send(reader_item::Failed{std::move(*file.error)});
        return;
      }
      if (!file.slot->raw.empty()) {
        if (!out.send(reader_item::Block{std::move(file.slot), false})) return;
      }
      if (!out.send(reader_item::End{at})) return;
    }
    i = j;
  }
}

// Puts the reader's blocks on the link until the reader ends or something fails.
Status link_sender(const BoundedReceiver<ReaderItem>& in, TransferLink& link, TransferRecord& record,
                   std::atomic<std::uint64_t>& ended_run, BlockPool& pool) {
  std::uint64_t raw_run = kNoRun;  // the last run of a big file one of whose blocks went out uncompressed
  for (;;) {
    auto item = in.recv();
    if (!item) return {};
    if (auto* block = std::get_if<reader_item::Block>(&*item)) {
      PackSlot& slot = *block->slot;
      slot.wait();
      const std::uint64_t raw_length = slot.raw.size();
      const bool compressed = slot.packed.has_value() && !(block->big && raw_run == run_key(slot.index, slot.run));
      if (!compressed && block->big && raw_run != run_key(slot.index, slot.run)) {
        raw_run = run_key(slot.index, slot.run);
        ended_run.store(raw_run);
      }
      Msg chunk = compressed ? Msg::FileChunk{slot.index, std::move(*slot.packed), true}
                             : Msg::FileChunk{slot.index, std::move(slot.raw), false};
      Status st = link.send(chunk);
      // The buffer the block was read into goes back to the reader once it is sent.
      if (block->big) pool.give(compressed ? std::move(slot.raw) : std::move(chunk.get_if<Msg::FileChunk>()->data));
      block->slot.reset();
      if (!st) return st;
      record.add_done(raw_length);
    } else if (auto* end = std::get_if<reader_item::End>(&*item)) {
      if (auto st = link.send(Msg::FileEnd{end->index}); !st) return st;
    } else {
      return fail(std::move(std::get<reader_item::Failed>(*item).error));
    }
  }
}

// Which file a push is: the last component of what the user chose.
std::optional<std::string> top_level_name(const std::filesystem::path& path) {
  std::filesystem::path p = path;
  if (!p.has_filename() && p.has_relative_path()) p = p.parent_path();
  if (!p.has_filename()) return std::nullopt;
  return path_to_utf8(p.filename());
}

// Holds one count of `pushes_running` for as long as the push (or its failed start) lives.
class PushCount {
 public:
  explicit PushCount(std::shared_ptr<TransferPart> shared) : shared_(std::move(shared)) { shared_->pushes_running += 1; }
  PushCount(PushCount&& o) noexcept : shared_(std::move(o.shared_)) {}
  PushCount(const PushCount&) = delete;
  PushCount& operator=(const PushCount&) = delete;
  PushCount& operator=(PushCount&&) = delete;
  ~PushCount() {
    if (shared_) shared_->pushes_running -= 1;
  }

 private:
  std::shared_ptr<TransferPart> shared_;
};

}  // namespace

Result<std::vector<SendEntry>> collect_send_entries(const FileHooks& hooks,
                                                   const std::vector<std::filesystem::path>& paths) {
  std::vector<SendEntry> list;
  for (const auto& path : paths) {
    auto name = top_level_name(path);
    if (!name) return fail(fmt::format("cannot send {}", path_display(path)));
    // Walked and read in the extended form, so that no path of a deep tree is too long.
    if (auto st = walk_folder(hooks, extended_absolute(path), *name, 0, list); !st) return fail(std::move(st).error());
  }
  return list;
}

Status send_transfer(TransferLink& link, const Msg::TransferStart& start, const std::vector<SendEntry>& entries,
                     TransferRecord& record) {
  if (auto st = link.set_timeout(kTransferWait); !st) return st;
  if (auto st = link.set_send_timeout(kTransferSendWait); !st) return st;
  if (auto st = link.send(start); !st) return st;
  auto answer = link.recv();
  if (!answer) return fail(std::move(answer).error());
  if (const auto* abort = answer->get_if<Msg::TransferAbort>()) {
    return fail(fmt::format("refused: {}", clean_outside_text(abort->reason)));
  }
  if (!answer->is<Msg::TransferAccept>()) return fail(fmt::format("unexpected {}", msg_name(*answer)));
  record.start_running(start.total);

  auto [to_link, from_reader] = bounded_queue<ReaderItem>(kReadAhead);
  // The run of a big file one of whose blocks went out uncompressed: the reader ends it.
  std::atomic<std::uint64_t> ended_run{kNoRun};
  // Every block between the reader and the link, the one being read and the one being sent.
  BlockPool pool(kReadAhead + 2);
  auto reader = spawn_thread("tndl-read", [&entries, &ended_run, &pool, out = std::move(to_link)]() mutable {
    read_files(entries, out, ended_run, pool);
    out.reset();
  });
  if (!reader) return fail(std::move(reader).error());
  Status sent = link_sender(from_reader, link, record, ended_run, pool);
  from_reader.reset();  // a reader still sending stops at its next block
  reader->join();
  if (!sent) return sent;

  if (auto st = link.send(Msg::TransferEnd{}); !st) return st;
  auto closing = link.recv();
  if (!closing) return fail(std::move(closing).error());
  if (closing->is<Msg::TransferEnd>()) return {};
  if (const auto* abort = closing->get_if<Msg::TransferAbort>()) return fail(clean_outside_text(abort->reason));
  return fail(fmt::format("unexpected {}", msg_name(*closing)));
}

namespace transfer_detail {

Status push_files(const std::shared_ptr<TransferPart>& shared, const SocketAddr& address, const std::string& peer,
                  const std::vector<std::filesystem::path>& paths) {
  const std::uint64_t id = shared->next_id.fetch_add(1);
  auto entries = collect_send_entries(*shared->file_hooks, paths);
  if (!entries) {
    auto record = new_transfer_status(shared->transfer_events, id, peer, 1, "files");
    Status failed = fail(std::move(entries).error());
    record.finish(failed, std::nullopt);
    return failed;
  }
  const auto start = transfer_file_list(id, TransferKind::Sent, *entries);
  const std::string label = names_summary(start.entries);
  auto record = new_transfer_status(shared->transfer_events, id, peer, 1, label);
  Status result;
  if (auto link = open_data_link(*shared, address, LinkKind::Data); !link) {
    result = fail(std::move(link).error());
  } else {
    ChannelTransferLink port(link->channel);
    result = send_transfer(port, start, *entries, record);
  }
  if (result) {
    kSendLog.info("sent {} to {}", label, peer);
  } else {
    kSendLog.warn("sending {} to {} failed: {}", label, peer, result.error());
  }
  record.finish(result, std::nullopt);
  return result;
}

}  // namespace transfer_detail

void spawn_push(const std::shared_ptr<TransferPart>& shared, const SocketAddr& address, std::string peer,
                std::vector<std::filesystem::path> paths) {
  (void)spawn_detached_thread("tndl-push", [shared, address, peer = std::move(peer), paths = std::move(paths),
                                            count = PushCount(shared)] {
    (void)transfer_detail::push_files(shared, address, peer, paths);
  });
}

}  // namespace tndl

#include "tndl/core/transfer_send.hpp"

#include <algorithm>
#include <atomic>
#include <thread>
#include <utility>
#include <variant>

#include "tndl/core/net.hpp"
#include "tndl/proto/bqueue.hpp"
#include "tndl/proto/file.hpp"
#include "tndl/proto/fs.hpp"
#include "tndl/proto/log.hpp"
#include "tndl/proto/thread.hpp"

namespace tndl {
namespace {

constexpr LogTarget kLog{"tndl_core::transfer"};

// ----- The entry list ---------------------------------------------------------------------

Status walk_folder(const FileHooks& hooks, const std::filesystem::path& path, const std::string& name,
                   std::size_t depth, std::vector<SendEntry>& list) {
  if (list.size() >= kMaxTransferEntries) return fail("too many files (limit 100 000)");
  std::error_code ec;
  const auto st = std::filesystem::symlink_status(path, ec);
  if (ec) return fail(fs_error(ec));
  // A link to another place is never followed: it could lead out of what the user chose.
  if (st.type() == std::filesystem::file_type::symlink || hooks.is_name_surrogate(path)) return {};
  if (st.type() == std::filesystem::file_type::directory) {
    if (depth >= kMaxFolderDepth) return fail("folders nested too deep");
    list.push_back(SendEntry{name, 0, true, std::nullopt});
    std::vector<std::pair<std::string, std::filesystem::path>> children;
    std::filesystem::directory_iterator it(path, ec);
    if (ec) return fail(fs_error(ec));
    for (; it != std::filesystem::directory_iterator(); it.increment(ec)) {
      if (ec) return fail(fs_error(ec));
      auto child = path_to_utf8(it->path().filename());
      if (!child) continue;  // a name that cannot travel as UTF-8 is left out
      children.emplace_back(std::move(*child), it->path());
    }
    if (ec) return fail(fs_error(ec));
    std::stable_sort(children.begin(), children.end(),
                     [](const auto& a, const auto& b) { return a.first < b.first; });
    for (const auto& [child, child_path] : children) {
      if (auto r = walk_folder(hooks, child_path, name + "/" + child, depth + 1, list); !r) return r;
    }
    return {};
  }
  const std::uint64_t size = std::filesystem::file_size(path, ec);
  if (ec) return fail(fs_error(ec));
  list.push_back(SendEntry{name, size, false, path});
  return {};
}

// ----- The reader -------------------------------------------------------------------------

namespace reader_item {
struct Block {
  std::uint32_t index = 0;
  Bytes data;
  bool compressed = false;
  std::uint64_t raw_length = 0;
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

// Reads exactly the announced size of a small file.
Result<Bytes> read_small_file(const SendEntry& entry) {
  auto file = File::open_read(*entry.source);
  if (!file) return fail(std::move(file).error());
  Bytes content(static_cast<std::size_t>(entry.size));
  auto got = file->read_full(content);
  if (!got) return fail(got_shorter(entry, got.error().text()));
  if (*got != content.size()) return fail(got_shorter(entry, "the file ended early"));
  return content;
}

// Reads the small files of one batch, up to four at a time.
std::vector<Result<Bytes>> read_batch(const std::vector<SendEntry>& entries, const std::vector<std::size_t>& batch) {
  std::vector<Result<Bytes>> results(batch.size(), Result<Bytes>(fail(std::string("not read"))));
  std::atomic<std::size_t> next{0};
  const auto work = [&] {
    for (std::size_t k = next.fetch_add(1); k < batch.size(); k = next.fetch_add(1)) {
      results[k] = read_small_file(entries[batch[k]]);
    }
  };
  const std::size_t readers = std::min(batch.size(), kBatchReaders);
  std::vector<std::thread> threads;
  try {
    for (std::size_t i = 1; i < readers; ++i) threads.emplace_back(work);
  } catch (...) {
    // Fewer helpers: the work is shared by those that started and this thread.
  }
  work();
  for (auto& t : threads) t.join();
  return results;
}

// The body of "tndl-read": every file's content in entry order, as blocks on the queue.
void read_files(const std::vector<SendEntry>& entries, const BoundedSender<ReaderItem>& out) {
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
      bool allowed = !is_compressed_media(*entry.source);
      std::uint64_t remaining = entry.size;
      while (remaining > 0) {
        Bytes block(static_cast<std::size_t>(std::min<std::uint64_t>(remaining, kBlockSize)));
        auto got = file->read_full(block);
        if (!got || *got != block.size()) {
          (void)out.send(reader_item::Failed{got_shorter(entry, got ? "the file ended early" : got.error().text())});
          return;
        }
        remaining -= block.size();
        const std::uint64_t raw = block.size();
        WireBlock wire = compress_block(std::move(block), allowed);
        if (!wire.compressed) allowed = false;  // the rest of this file will not shrink either
        if (!out.send(reader_item::Block{index, std::move(wire.data), wire.compressed, raw})) return;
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
    auto contents = read_batch(entries, batch);
    for (std::size_t k = 0; k < batch.size(); ++k) {
      const auto at = static_cast<std::uint32_t>(batch[k]);
      if (!contents[k]) {
        (void)out.send(reader_item::Failed{std::move(contents[k]).error()});
        return;
      }
      Bytes content = std::move(*contents[k]);
      if (!content.empty()) {
        const std::uint64_t raw = content.size();
        WireBlock wire = compress_block(std::move(content), !is_compressed_media(*entries[batch[k]].source));
        if (!out.send(reader_item::Block{at, std::move(wire.data), wire.compressed, raw})) return;
      }
      if (!out.send(reader_item::End{at})) return;
    }
    i = j;
  }
}

// Puts the reader's blocks on the link until the reader ends or something fails.
Status link_sender(const BoundedReceiver<ReaderItem>& in, TransferLink& link, TransferRecord& record) {
  for (;;) {
    auto item = in.recv();
    if (!item) return {};
    if (auto* block = std::get_if<reader_item::Block>(&*item)) {
      if (auto st = link.send(Msg::FileChunk{block->index, std::move(block->data), block->compressed}); !st) return st;
      record.add_done(block->raw_length);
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
  explicit PushCount(std::shared_ptr<Shared> shared) : shared_(std::move(shared)) { shared_->pushes_running += 1; }
  PushCount(PushCount&& o) noexcept : shared_(std::move(o.shared_)) {}
  PushCount(const PushCount&) = delete;
  PushCount& operator=(const PushCount&) = delete;
  PushCount& operator=(PushCount&&) = delete;
  ~PushCount() {
    if (shared_) shared_->pushes_running -= 1;
  }

 private:
  std::shared_ptr<Shared> shared_;
};

}  // namespace

Result<std::vector<SendEntry>> collect_send_entries(const FileHooks& hooks,
                                                   const std::vector<std::filesystem::path>& paths) {
  std::vector<SendEntry> list;
  for (const auto& path : paths) {
    auto name = top_level_name(path);
    if (!name) return fail(fmt::format("cannot send {}", path_display(path)));
    if (auto st = walk_folder(hooks, path, *name, 0, list); !st) return fail(std::move(st).error());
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
  if (const auto* abort = answer->get_if<Msg::TransferAbort>()) return fail(fmt::format("refused: {}", abort->reason));
  if (!answer->is<Msg::TransferAccept>()) return fail(fmt::format("unexpected {}", msg_name(*answer)));
  record.start_running(start.total);

  auto [to_link, from_reader] = bounded_queue<ReaderItem>(kReadAhead);
  auto reader = spawn_thread("tndl-read", [&entries, out = std::move(to_link)]() mutable {
    read_files(entries, out);
    out.reset();
  });
  if (!reader) return fail(std::move(reader).error());
  Status sent = link_sender(from_reader, link, record);
  from_reader.reset();  // a reader still sending stops at its next block
  reader->join();
  if (!sent) return sent;

  if (auto st = link.send(Msg::TransferEnd{}); !st) return st;
  auto closing = link.recv();
  if (!closing) return fail(std::move(closing).error());
  if (closing->is<Msg::TransferEnd>()) return {};
  if (const auto* abort = closing->get_if<Msg::TransferAbort>()) return fail(abort->reason);
  return fail(fmt::format("unexpected {}", msg_name(*closing)));
}

namespace transfer_detail {

Status push_files(const std::shared_ptr<Shared>& shared, const SocketAddr& address, const std::string& peer,
                  const std::vector<std::filesystem::path>& paths) {
  const std::uint64_t id = shared->next_id.fetch_add(1);
  auto entries = collect_send_entries(*shared->file_hooks, paths);
  if (!entries) {
    auto record = new_transfer_status(shared->events, id, peer, 1, "files");
    Status failed = fail(std::move(entries).error());
    record.finish(failed, std::nullopt);
    return failed;
  }
  const auto start = transfer_file_list(id, TransferKind::Sent, *entries);
  const std::string label = names_summary(start.entries);
  auto record = new_transfer_status(shared->events, id, peer, 1, label);
  Status result;
  if (auto link = open_data_link(*shared, address, LinkKind::Data); !link) {
    result = fail(std::move(link).error());
  } else {
    ChannelTransferLink port(link->channel);
    result = send_transfer(port, start, *entries, record);
  }
  if (result) {
    kLog.info("sent {} to {}", label, peer);
  } else {
    kLog.warn("sending {} to {} failed: {}", label, peer, result.error());
  }
  record.finish(result, std::nullopt);
  return result;
}

}  // namespace transfer_detail

void spawn_push(const std::shared_ptr<Shared>& shared, const SocketAddr& address, std::string peer,
                std::vector<std::filesystem::path> paths) {
  (void)spawn_detached_thread("tndl-push", [shared, address, peer = std::move(peer), paths = std::move(paths),
                                            count = PushCount(shared)] {
    (void)transfer_detail::push_files(shared, address, peer, paths);
  });
}

}  // namespace tndl

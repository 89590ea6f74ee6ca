#include "tndl/core/transfer/receive.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <thread>
#include <utility>

#include "tndl/core/settings/names.hpp"
#include "tndl/proto/base/bqueue.hpp"
#include "tndl/proto/base/log.hpp"
#include "tndl/proto/base/utf8.hpp"
#include "tndl/proto/files/file.hpp"
#include "tndl/proto/files/fs.hpp"
#include "tndl/proto/os/thread.hpp"

namespace tndl {
namespace {

constexpr LogTarget kReceiveLog{"tndl_core::transfer"};

// ----- Names ------------------------------------------------------------------------------

// The lower-case form of a character as Windows compares names, for the scripts whose case
// pairs are regular (Latin, Greek, Cyrillic); other characters stay.
char32_t fold_char(char32_t c) {
  if (c >= 'A' && c <= 'Z') return c + 0x20;
  if (c >= 0xC0 && c <= 0xDE && c != 0xD7) return c + 0x20;
  if ((c >= 0x100 && c <= 0x137) || (c >= 0x14A && c <= 0x177)) return c | 1;
  if ((c >= 0x139 && c <= 0x148) || (c >= 0x179 && c <= 0x17E)) return (c & 1) ? c + 1 : c;
  if (c >= 0x391 && c <= 0x3A9 && c != 0x3A2) return c + 0x20;
  if (c >= 0x410 && c <= 0x42F) return c + 0x20;
  if (c >= 0x400 && c <= 0x40F) return c + 0x50;
  return c;
}

std::atomic<NameUpcase> g_name_upcase{nullptr};

// Names are keys compared as Windows compares them: two entries whose paths differ only in
// letter case would otherwise land on one file there. With the system's own upper-casing each
// UTF-16 unit is mapped as the file system maps it (surrogates stay, as they do there); without
// one, the portable table stands in.
std::string fold_key(std::string_view key) {
  std::string out;
  out.reserve(key.size());
  const NameUpcase upcase = g_name_upcase.load(std::memory_order_acquire);
  for (std::size_t i = 0; i < key.size();) {
    const char32_t c = next_utf8_char(key, i);
    if (!upcase) {
      append_utf8(out, fold_char(c));
    } else if (c < 0x10000) {
      append_utf8(out, upcase(static_cast<char16_t>(c)));
    } else {
      append_utf8(out, c);
    }
  }
  return out;
}

std::vector<std::string> components(const std::filesystem::path& path) {
  std::vector<std::string> out;
  for (const auto& part : path) out.push_back(path_to_utf8(part).value_or(std::string()));
  return out;
}

std::filesystem::path part_path(const std::filesystem::path& path) {
  if (!path.has_parent_path()) return part_file_name(path);
  return path.parent_path() / part_file_name(path.filename());
}

std::string part_key(const std::string& name) {
  return path_to_utf8(part_file_name(path_from_utf8(name))).value_or(name + std::string(kPartSuffix));
}

// Another program (an antivirus scanning what was just written) may hold a part file for a
// moment: a step refused so is tried again for a while before it fails the receive.
constexpr int kInUseTries = 25;
constexpr std::chrono::milliseconds kInUsePause{80};

template <class F>
auto again_while_in_use(F&& step) {
  for (int attempt = 1;; ++attempt) {
    auto result = step();
    if (result || attempt == kInUseTries || !in_use_by_another(result.error())) return result;
    std::this_thread::sleep_for(kInUsePause);
  }
}

// The folders this receive made, by which folder each is on its disk: the receive walks into
// no other folder below its own, so that a folder put in the place of one of them (a link
// named as a folder, or another folder moved there) never gets what arrives.
using MadeFolders = std::set<std::pair<std::uint64_t, std::uint64_t>>;

Status note_made(MadeFolders& made, const HeldFolder& folder) {
  auto id = folder.identity();
  if (!id) return fail(std::move(id).error());
  made.emplace(id->volume, id->index);
  return {};
}

// Reserves one top-level item under a name that must be free. Gives the identity of the item
// made, none when the name is taken, or the creation error. A folder is made. A file is
// reserved by its part file alone, made empty, and its own name stays free until the complete
// file takes it: no file carries its final name while it is incomplete, nor after a receive
// that was cut short. A name whose part file is there already (left by a receive cut short,
// or another receive's at this moment) counts as taken: the next pair is tried.
// Everything is made relative to the receive folder's handle.
Result<std::optional<ItemIdentity>> reserve_item(const HeldFolder& root, MadeFolders& made,
                                                 const std::filesystem::path& name, bool folder) {
  if (folder) {
    auto sub = root.make_folder(name);
    if (sub) {
      if (auto st = note_made(made, *sub); !st) return fail(std::move(st).error());
      auto id = sub->identity();
      if (!id) return fail(std::move(id).error());
      return std::optional<ItemIdentity>(*id);
    }
    if (sub.error().kind() == ErrorKind::AlreadyExists) return std::nullopt;
    // A name the system refuses is no name that is taken: the search ends with the reason.
    auto there = root.holds(name);
    if (!there) return fail(std::move(there).error());
    if (*there) return std::nullopt;
    return fail(std::move(sub).error());
  }
  auto there = root.holds(name);
  if (!there) return fail(std::move(there).error());
  if (*there) return std::nullopt;
  const auto part = part_file_name(name);
  auto file = root.create_file(part, false);
  if (file) {
    // The file keeps its identity when the part file takes its final name. Without it the part
    // file stays: whatever has its name by now may be another's, and nothing goes by its name
    // alone.
    auto id = file->identity();
    if (!id) return fail(std::move(id).error());
    return std::optional<ItemIdentity>(*id);
  }
  if (file.error().kind() == ErrorKind::AlreadyExists) return std::nullopt;
  auto part_there = root.holds(part);
  if (!part_there) return fail(std::move(part_there).error());
  if (*part_there) return std::nullopt;
  return fail(std::move(file).error());
}

// One reserved top-level item.
struct CreatedItem {
  std::filesystem::path path;
  bool folder = false;
  std::size_t entry = 0;  // the entry of a top-level file
  ItemIdentity identity;
};

// True when the folder holds anything but folders. A link counts as something: it was not made
// by this transfer, and what it names is never looked into. The folder's own listing tells
// what is a link.
bool holds_files(const HeldFolder& folder) {
  auto entries = folder.list();
  if (!entries) return true;
  for (const auto& entry : *entries) {
    if (entry.link || !entry.folder) return true;
    auto sub = folder.open_folder(entry.name);
    if (!sub || holds_files(*sub)) return true;
  }
  return false;
}

// ----- Room on the disk -------------------------------------------------------------------

// The room each receive running in this process was given on the disk and has not taken yet,
// and when its bytes last came: two receives at once must not both count on the same free
// space, but a receive whose bytes stopped coming (a sender that announced much and sends
// nothing) holds no room from the others meanwhile.
struct Promised {
  std::uint64_t left = 0;
  std::chrono::steady_clock::time_point last;
};
std::mutex g_room_mu;
std::map<std::uint64_t, Promised> g_promised;  // by receive
std::uint64_t g_next_promise = 1;
std::chrono::milliseconds g_room_stall = kRoomStall;

std::uint64_t add_saturating(std::uint64_t a, std::uint64_t b) {
  constexpr std::uint64_t kMost = std::numeric_limits<std::uint64_t>::max();
  return b > kMost - a ? kMost : a + b;
}

// The room one receive was given on the disk, handed back as its bytes arrive and whatever it
// has not taken when it ends.
class RoomPromise {
 public:
  RoomPromise() = default;
  RoomPromise(const RoomPromise&) = delete;
  RoomPromise& operator=(const RoomPromise&) = delete;
  ~RoomPromise() {
    std::lock_guard lock(g_room_mu);
    g_promised.erase(id_);
  }

  // Room for `bytes` on the disk of `folder`, beside the margin and what the other receives
  // whose bytes still come need; the refusal's text when there is none. A disk whose free
  // space cannot be learnt is taken to have room, and nothing is promised on it. The disk is
  // asked before the lock that every running receive takes per block: a slow share or a disk
  // spinning up must stall only this receive, never the others past their senders' patience.
  std::optional<std::string> claim(const FileHooks& hooks, const std::filesystem::path& folder, std::uint64_t bytes) {
    const auto free = hooks.free_space(folder);
    if (!free) return std::nullopt;
    std::lock_guard lock(g_room_mu);
    const auto now = std::chrono::steady_clock::now();
    std::uint64_t kept = kFreeSpaceMargin;
    for (const auto& [id, p] : g_promised) {
      if (now - p.last < g_room_stall) kept = add_saturating(kept, p.left);
    }
    const std::uint64_t room = *free > kept ? *free - kept : 0;
    if (bytes > room) {
      constexpr std::uint64_t kMiB = 1u << 20;
      return fmt::format("not enough free space on this PC ({} MB to receive, room for {} MB)",
                         bytes / kMiB + (bytes % kMiB != 0 ? 1 : 0), room / kMiB);
    }
    if (bytes == 0) return std::nullopt;
    id_ = g_next_promise++;
    g_promised.emplace(id_, Promised{bytes, now});
    return std::nullopt;
  }
  // `bytes` of the receive arrived.
  void took(std::uint64_t bytes) {
    if (bytes == 0) return;
    std::lock_guard lock(g_room_mu);
    auto it = g_promised.find(id_);
    if (it == g_promised.end()) return;
    it->second.left -= std::min(bytes, it->second.left);
    it->second.last = std::chrono::steady_clock::now();
  }

 private:
  std::uint64_t id_ = 0;  // none: nothing promised
};

// The buffers the receives hand to their big-file writers, kept for the next batch and, for
// kKeepWriteBuffers, for the next receive: one receive needs every queued one and one each side
// (a batch being filled, one being written), as many as this keeps; receives at once take
// fresh ones beyond them, which are freed when handed back.
// Never destroyed: a receive may still run on another thread while the process ends.
BufferPool<BlockBuffer>& write_buffers() {
  static auto* pool = new BufferPool<BlockBuffer>(kBigFileQueue / kWriteBatch + 2);
  return *pool;
}

}  // namespace

std::size_t release_idle_write_buffers(std::chrono::steady_clock::time_point now) {
  return write_buffers().release_idle(now, kKeepWriteBuffers);
}

namespace transfer_detail {
std::size_t kept_write_buffers() { return write_buffers().kept(); }

std::chrono::milliseconds set_room_stall(std::chrono::milliseconds stall) {
  std::lock_guard lock(g_room_mu);
  return std::exchange(g_room_stall, stall);
}
}  // namespace transfer_detail

namespace {

// ----- Writers ----------------------------------------------------------------------------

struct WholeFile {
  std::uint32_t index = 0;
  Bytes content;
};
// Consecutive bytes of one big file, a few blocks of it in one buffer; `end` when the file is
// complete after them.
struct BigFileBytes {
  std::uint32_t index = 0;
  BlockBuffer data;  // aligned, so that a file written past the cache takes it without a copy
  bool end = false;
};

// The name one file takes: its last component as sent, the candidate of it that was chosen
// ahead (1: the name itself), whether it is a top-level file, whose part file was made when
// its name was reserved, and whether that name was given: a given name is never numbered.
struct FinalName {
  std::string name;
  unsigned candidate = 1;
  bool top = false;
  bool given = false;
  std::optional<ItemIdentity> reserved;  // a top-level file's part file, as it was made
};

// What the writers share with the receive loop: the destinations (read only), the first
// failure, and which files are complete under their final name.
struct WriteShare {
  std::filesystem::path root;  // the receive's folder as the receive names it
  const HeldFolder* held = nullptr;  // the same, held: everything below it is reached from it
  MadeFolders made;  // made before the writers start
  FileHooksPtr hooks;
  bool mark = false;
  // Each destination below the receive's folder, as the text of its path: a path object keeps
  // each of its components apart too, which for a deep name costs several times its bytes.
  std::vector<std::filesystem::path::string_type> relative;
  std::vector<std::optional<FinalName>> names;  // none for a folder
  std::vector<std::uint64_t> sizes;
  std::unique_ptr<std::atomic<bool>[]> completed;
  // Where each completed file is: its destination, or the next free numbered name when that
  // was taken meanwhile. Each is written by the writer of its file alone.
  std::unique_ptr<std::filesystem::path[]> placed;
  // The big-file writer's buffers, shared by every receive of the process (see write_buffers()).
  BufferPool<BlockBuffer>& pool = write_buffers();
  std::mutex mu;
  std::optional<std::string> first_error;
  bool failed_writing = false;

  std::filesystem::path relative_of(std::size_t index) const { return std::filesystem::path(relative[index]); }
  std::filesystem::path dest(std::size_t index) const { return root / relative_of(index); }

  bool failed() {
    std::lock_guard lock(mu);
    return first_error.has_value();
  }
  std::optional<std::string> error() {
    std::lock_guard lock(mu);
    return first_error;
  }
  // Stores a failure of a writer, or with `by_writer` false the receive loop's.
  void store(std::string text, bool by_writer = true) {
    std::lock_guard lock(mu);
    if (first_error) return;
    first_error = std::move(text);
    failed_writing = by_writer;
  }
  bool writer_failed() {
    std::lock_guard lock(mu);
    return failed_writing;
  }
};

std::mutex g_before_entering_mu;
std::function<void(const std::filesystem::path&)> g_before_entering;

void before_entering(const std::filesystem::path& folder) {
  std::function<void(const std::filesystem::path&)> hook;
  {
    std::lock_guard lock(g_before_entering_mu);
    hook = g_before_entering;
  }
  if (hook) hook(folder);
}

// Opens the folder `name` of `parent` (whose path is `path`) only when this receive made it:
// never through a link, nor into a folder put in its place.
Result<HeldFolder> enter_made(const MadeFolders& made, const HeldFolder& parent, const std::filesystem::path& path,
                              const std::filesystem::path& name) {
  auto sub = parent.open_folder(name);
  if (!sub) {
    const auto kind = sub.error().kind();
    if (is_link_refusal(sub.error())) {
      return fail(Error(ErrorKind::PermissionDenied, fmt::format("{} is a link: not followed", path_display(path))));
    }
    if (kind == ErrorKind::InvalidInput) {
      return fail(Error(ErrorKind::AlreadyExists, fmt::format("{} is not a folder", path_display(path))));
    }
    return fail(std::move(sub).error().context(path_display(path)));
  }
  auto id = sub->identity();
  if (!id) return fail(std::move(id).error());
  if (!made.contains({id->volume, id->index})) {
    return fail(Error(ErrorKind::PermissionDenied,
                      fmt::format("{} was replaced while it was received: not followed", path_display(path))));
  }
  return sub;
}

// Makes the folder `relative` below the receive's folder and its missing parents, relative to
// the handles of the folders above it, before the writers start.
Status make_folders(WriteShare& share, const std::filesystem::path& relative) {
  const HeldFolder* at = share.held;
  HeldFolder current;
  std::filesystem::path path = share.root;
  for (const auto& name : relative) {
    path /= name;
    auto sub = at->make_folder(name);
    if (sub) {
      if (auto st = note_made(share.made, *sub); !st) return st;
    } else if (sub.error().kind() == ErrorKind::AlreadyExists) {
      sub = enter_made(share.made, *at, path, name);
    }
    if (!sub) return fail(std::move(sub).error());
    current = std::move(*sub);
    at = &current;
  }
  return {};
}

// The folder a writer last went into, kept for the next file of the same folder.
struct EnteredFolder {
  std::optional<std::filesystem::path> relative;
  HeldFolder held;
};

// The folder of the file `index`, reached from the receive's folder by the handles of the
// folders this receive made.
Result<const HeldFolder*> folder_of(const WriteShare& share, std::uint32_t index, EnteredFolder& entered) {
  const auto parent = share.relative_of(index).parent_path();
  if (parent.empty()) return share.held;
  if (entered.relative == parent) return &entered.held;
  entered.relative.reset();
  HeldFolder current;
  const HeldFolder* at = share.held;
  std::filesystem::path path = share.root;
  for (const auto& name : parent) {
    path /= name;
    auto sub = enter_made(share.made, *at, path, name);
    if (!sub) return fail(std::move(sub).error());
    current = std::move(*sub);
    at = &current;
    before_entering(path);
  }
  entered.held = std::move(current);
  entered.relative = parent;
  return &entered.held;
}

// Moves a complete part file to its final name, which it never takes from anything: when the
// name is taken by now the file gets the next free numbered name. Only the very file written
// (`written`) moves: whatever else has the part name by now is left there. Gives the final path.
Result<std::filesystem::path> put_in_place(const WriteShare& share, std::uint32_t index, const HeldFolder& folder,
                                           const ItemIdentity& written) {
  const auto dest = share.dest(index);
  const auto& name = *share.names[index];
  const auto part = part_path(dest.filename());
  const unsigned last = name.given ? name.candidate : kLastCandidate;
  for (unsigned n = name.candidate; n <= last; ++n) {
    const auto target = n == name.candidate ? dest.filename() : path_from_utf8(numbered_name(name.name, n));
    if (n != name.candidate && target.native().size() > kMaxNameUnits) return fail(std::string(kTooLongToNumber));
    auto moved = again_while_in_use([&] { return folder.rename_new(part, target, written); });
    if (moved) return dest.parent_path() / target;
    if (moved.error().kind() == ErrorKind::AlreadyExists) continue;
    // Taken in a form the rename does not tell (another file's short name), or refused: a name
    // the system refuses, or a look that tells nothing of the name (its drive gone), ends the
    // search with its reason.
    auto there = folder.holds(target);
    if (!there) return fail(std::move(there).error());
    if (!*there) return fail(std::move(moved).error());
  }
  if (name.given) return fail(not_under_its_name(dest.filename()));
  return fail(fmt::format("no free name for {}", name.name));
}

// Opens the part file of one file for writing, relative to its folder's handle: a top-level
// file's, made when its name was reserved, or a new one below the top level. Only a part file
// this receive made is ever written or removed: one that exists already belongs to someone
// else.
Result<File> open_part(const WriteShare& share, std::uint32_t index, const HeldFolder& folder, bool direct) {
  const auto part = part_path(share.dest(index).filename());
  const auto& name = *share.names[index];
  if (name.top) return again_while_in_use([&] { return folder.open_reserved(part, direct, name.reserved); });
  return folder.create_file(part, direct);
}

// Marks a complete part file when the receive marks, closes it and puts it in place. The mark
// goes on the part file while it is still open, so that it lands on this very file whatever
// has its name meanwhile, and the file never carries its final name unmarked; a file system
// that keeps no mark (exFAT, a share without streams) still receives, and the log says so.
Status complete_file(const WriteShare& share, std::uint32_t index, const HeldFolder& folder, File& file) {
  auto written = file.identity();
  if (!written) return fail(std::move(written).error());
  if (share.mark) {
    if (auto st = share.hooks->mark_downloaded_file(file, part_path(share.dest(index))); !st) {
      // The path holds a received name: cleaned as every received name in a text is.
      kReceiveLog.warn("{} could not be marked as downloaded from the Internet: {}",
                       clean_outside_text(path_display(share.dest(index))), clean_outside_text(st.error().text()));
    }
  }
  file.close();
  auto placed = put_in_place(share, index, folder, *written);
  if (!placed) return fail(std::move(placed).error());
  share.placed[index] = std::move(*placed);
  share.completed[index] = true;
  return {};
}

// Writes one whole small file under its part name and moves it into place.
Status write_whole_file(const WriteShare& share, std::uint32_t index, const Bytes& content, EnteredFolder& entered) {
  auto folder = folder_of(share, index, entered);
  if (!folder) return fail(std::move(folder).error());
  auto file = open_part(share, index, **folder, false);
  if (!file) return fail(std::move(file).error());
  const auto identity = file->identity();
  Status st = identity ? file->write_all(content) : fail(identity.error());
  if (st) st = complete_file(share, index, **folder, *file);
  file->close();
  // Only the part file this writer wrote goes: whatever else has its name by now stays.
  if (!st && identity) (void)(*folder)->remove(part_path(share.dest(index).filename()), *identity);
  return st;
}

void whole_file_writer(WriteShare& share, const BoundedReceiver<WholeFile>& in) {
  EnteredFolder entered;
  for (;;) {
    auto msg = in.recv();
    if (!msg || share.failed()) return;
    if (auto st = write_whole_file(share, msg->index, msg->content, entered); !st) {
      share.store(fmt::format("{}: {}", path_display(share.dest(msg->index)), st.error().text()));
      return;
    }
  }
}

// The one part file the big-file writer has open; its file is the writer's.
struct OpenPart {
  std::uint32_t index = 0;
  const HeldFolder* folder = nullptr;  // the one it is in
  std::filesystem::path part;  // its name there
  ItemIdentity identity;       // the file it is
  std::uint64_t written = 0;
  std::uint64_t reserved = 0;  // the length given to the file ahead of its bytes
};

// Opens the part file into `writer`. A file of a few blocks or more is written past the
// system's cache where the disk allows it.
Result<OpenPart> open_part_file(const WriteShare& share, std::uint32_t index, BlockWriter& writer,
                                EnteredFolder& entered) {
  auto folder = folder_of(share, index, entered);
  if (!folder) return fail(std::move(folder).error());
  OpenPart open{index, *folder, part_path(share.dest(index).filename()), {}, 0, 0};
  const std::uint64_t size = share.sizes[index];
  auto file = open_part(share, index, **folder, size >= BlockWriter::kBytes);
  if (!file) return fail(std::move(file).error());
  // Without the file's identity its part file stays, as in reserve_item.
  auto identity = file->identity();
  if (!identity) return fail(std::move(identity).error());
  open.identity = *identity;
  writer.start(std::move(*file));
  return open;
}

// Gives a big file the length its next `coming` bytes need, and kReserveStep more (never past
// its announced size), so that the file system takes its space in a few large pieces, yet
// only as the bytes come: an announced size alone holds no more of the disk than one step.
Status reserve_ahead(const WriteShare& share, OpenPart& open, BlockWriter& writer, std::uint64_t coming) {
  const std::uint64_t size = share.sizes[open.index];
  if (size < kBlockSize) return {};
  const std::uint64_t need = open.written + coming;
  if (need <= open.reserved) return {};
  const std::uint64_t upto = std::min(size, need + kReserveStep);
  if (auto st = writer.file().set_length(upto); !st) return st;
  open.reserved = upto;
  return {};
}

void big_file_writer(WriteShare& share, const BoundedReceiver<BigFileBytes>& in) {
  BlockWriter writer;
  EnteredFolder entered;
  std::optional<OpenPart> open;
  const auto drop_open = [&] {
    if (!open) return;
    writer.file().close();
    (void)open->folder->remove(open->part, open->identity);
    open.reset();
  };
  for (;;) {
    auto msg = in.recv();
    if (!msg || share.failed()) break;
    if (!open || open->index != msg->index) {
      drop_open();
      auto opened = open_part_file(share, msg->index, writer, entered);
      if (!opened) {
        share.store(opened.error().text());
        break;
      }
      open.emplace(std::move(*opened));
    }
    if (!msg->data.empty()) {
      Status st = reserve_ahead(share, *open, writer, msg->data.size());
      if (st) st = writer.write_all(msg->data.bytes());
      if (!st) {
        share.store(st.error().text());
        break;
      }
      open->written += msg->data.size();
    }
    share.pool.give(std::move(msg->data));
    if (!msg->end) continue;
    const auto dest = share.dest(msg->index);
    if (open->written != share.sizes[msg->index]) {
      drop_open();
      share.store(fmt::format("{}: wrong size", path_display(dest)));
      break;
    }
    if (auto st = writer.finish(); !st) {
      drop_open();
      share.store(st.error().text());
      break;
    }
    if (auto st = complete_file(share, msg->index, *open->folder, writer.file()); !st) {
      share.store(st.error().text());
      break;
    }
    open.reset();
  }
  drop_open();
}

std::mutex g_writer_start_mu;
transfer_detail::WriterStart g_writer_start;

// Starts one writer as set for the process, by default on a new thread.
Result<std::function<void()>> start_writer(std::string name, std::function<void()> body) {
  transfer_detail::WriterStart custom;
  {
    std::lock_guard lock(g_writer_start_mu);
    custom = g_writer_start;
  }
  if (custom) return custom(std::move(name), std::move(body));
  auto t = spawn_thread(std::move(name), std::move(body));
  if (!t) return fail(std::move(t).error());
  return std::function<void()>([thread = std::make_shared<std::thread>(std::move(*t))] { thread->join(); });
}

// ----- The receive loop -------------------------------------------------------------------

class BlockLoop {
 public:
  BlockLoop(TransferLink& link, const Msg::TransferStart& start, WriteShare& share, TransferRecord& record,
            RoomPromise& room, const BoundedSender<WholeFile>& whole, const BoundedSender<BigFileBytes>& big)
      : link_(link), start_(start), share_(share), record_(record), room_(room), whole_(whole), big_(big) {
    for (const auto& e : start.entries) file_entries_ += e.folder ? 0 : 1;
  }

  Status run() {
    for (;;) {
      if (auto e = share_.error()) return fail(std::move(*e));
      ChunkRoom room = next_room();
      auto msg = room.room.empty() ? link_.recv() : link_.recv_into(room);
      if (!msg) return fail(std::move(msg).error());
      if (auto* chunk = msg->get_if<Msg::FileChunk>()) {
        if (auto st = on_chunk(*chunk, room.room.first(room.used)); !st) return st;
      } else if (const auto* end = msg->get_if<Msg::FileEnd>()) {
        if (auto st = on_file_end(end->index); !st) return st;
      } else if (msg->is<Msg::TransferEnd>()) {
        if (active_) return fail(Error::invalid_data("transfer ended inside a file"));
        if (files_done_ != file_entries_) return fail(Error::invalid_data("transfer ended early"));
        return {};
      } else if (const auto* abort = msg->get_if<Msg::TransferAbort>()) {
        return fail(fmt::format("cancelled: {}", clean_outside_text(abort->reason)));
      } else {
        return fail(Error::invalid_data(fmt::format("unexpected {}", msg_name(*msg))));
      }
    }
  }

 private:
  struct Active {
    std::uint32_t index = 0;
    std::uint64_t received = 0;
    bool streamed = false;
  };

  Status check_new_index(std::uint32_t index) const {
    if (index < next_index_ || index >= start_.entries.size() || start_.entries[index].folder) {
      return fail(Error::invalid_data("file index out of order"));
    }
    return {};
  }
  std::uint64_t size_of(std::uint32_t index) const { return start_.entries[index].size; }
  bool is_big(std::uint32_t index) const { return size_of(index) > kBlockSize; }

  Status writer_gone() {
    return fail(share_.error().value_or("writer stopped"));
  }
  // Blocks go to the big-file writer in the pool's buffers, a few blocks to a buffer: each
  // hand-off may wake the writer, and each buffer is one write. A file's first block goes
  // alone, so that its part file is made and written while the next ones come. The blocks
  // after it are put into the buffer by the channel as they are opened (see next_room()), the
  // one copy of their bytes on this thread. A block that came in the message (the first, a
  // decompressed one, a small file's) is copied in, and the buffer it was decoded into is freed
  // here at once: the next message is then decoded into the same memory while it is still
  // mapped and in the cache. Handed on as it is, it would be freed on the writer's thread, and
  // the allocator gives such memory back to the system and takes it again page by page, which
  // cost more than the copy of a block.
  void take_batch_buffer() {
    auto kept = share_.pool.take_kept();
    batch_.data = kept ? std::move(*kept) : BlockBuffer(kWriteBatch * kBlockSize);
    batch_.data.clear();
  }
  // While a big file's blocks come, room for the next one at the end of the batch.
  ChunkRoom next_room() {
    if (!active_ || !is_big(active_->index)) return {};
    if (batch_.data.capacity() == 0) take_batch_buffer();
    return ChunkRoom{batch_.data.spare()};
  }
  Status to_big(std::uint32_t index, std::span<const std::uint8_t> block) {
    if (batch_.data.capacity() == 0) take_batch_buffer();
    batch_.data.append(block);  // a block always fits: a batch is sent before it could not take one
    return hand_on(index, false);
  }
  // `length` bytes the channel put at the end of the batch.
  Status in_batch_to_big(std::uint32_t index, std::size_t length) {
    batch_.data.added(length);
    return hand_on(index, false);
  }
  Status end_big(std::uint32_t index) { return hand_on(index, true); }
  Status hand_on(std::uint32_t index, bool end) {
    const bool first = batch_index_ != index;
    batch_index_ = index;
    batch_.index = index;
    batch_.end = end;
    if (!first && !end && batch_.data.size() + kBlockSize <= kWriteBatch * kBlockSize) return {};
    if (!big_.send(std::exchange(batch_, BigFileBytes{}))) return writer_gone();
    return {};
  }

  // `in_batch`: the chunk's data, when the channel put it at the end of the batch.
  Status on_chunk(Msg::FileChunk& chunk, std::span<const std::uint8_t> in_batch) {
    if (!active_) {
      if (auto st = check_new_index(chunk.index); !st) return st;
      active_ = Active{chunk.index, 0, false};
    } else if (active_->index != chunk.index) {
      return fail(Error::invalid_data("chunk for a new file before FileEnd"));
    }
    const bool placed = !in_batch.empty();
    const std::span<const std::uint8_t> data = placed ? in_batch : std::span<const std::uint8_t>(chunk.data);
    Bytes block;
    if (chunk.compressed) {
      auto plain = decompressor_.decompress(data);
      if (!plain) return fail(std::move(plain).error());
      block = std::move(*plain);
    } else if (data.size() > kBlockSize) {
      // A plain block is held to the size a decompressed one may have: the queue to the
      // big-file writer is bounded in blocks, so its memory is bounded only by their size.
      return fail(Error::invalid_data(fmt::format("bad block: {} bytes, more than a block may hold", data.size())));
    } else if (!placed) {
      block = std::move(chunk.data);
    }
    // A plain block the channel put in the batch stays there; any other is in `block`.
    const bool stays = placed && !chunk.compressed;
    const std::uint64_t length = stays ? data.size() : block.size();
    if (length > size_of(chunk.index) - active_->received) {
      return fail(Error::invalid_data("file larger than announced"));
    }
    active_->received += length;
    room_.took(length);
    if (stays) {
      // Only a big file's blocks are received into the batch.
      if (auto st = in_batch_to_big(chunk.index, length); !st) return st;
    } else if (is_big(chunk.index)) {
      if (auto st = to_big(chunk.index, block); !st) return st;
    } else if (!held_ && !active_->streamed) {
      held_ = std::move(block);
    } else {
      // A small file in several blocks is streamed like a big one.
      active_->streamed = true;
      if (held_) {
        if (auto st = to_big(chunk.index, *held_); !st) return st;
        held_.reset();
      }
      if (auto st = to_big(chunk.index, block); !st) return st;
    }
    record_.add_done(length);
    return {};
  }

  Status on_file_end(std::uint32_t index) {
    Active ended{index, 0, false};
    if (!active_) {
      if (auto st = check_new_index(index); !st) return st;
    } else if (active_->index != index) {
      return fail(Error::invalid_data("FileEnd for another file"));
    } else {
      ended = *active_;
    }
    active_.reset();
    if (ended.received != size_of(index)) return fail(Error::invalid_data("file shorter than announced"));
    if (held_) {
      if (!whole_.send(WholeFile{index, std::exchange(*held_, Bytes())})) return writer_gone();
      held_.reset();
    } else if (ended.streamed || is_big(index)) {
      if (auto st = end_big(index); !st) return st;
    } else {
      if (!whole_.send(WholeFile{index, Bytes()})) return writer_gone();
    }
    next_index_ = index + 1;
    ++files_done_;
    return {};
  }

  TransferLink& link_;
  const Msg::TransferStart& start_;
  WriteShare& share_;
  TransferRecord& record_;
  RoomPromise& room_;
  const BoundedSender<WholeFile>& whole_;
  const BoundedSender<BigFileBytes>& big_;
  BigFileBytes batch_;  // bytes not handed to the big-file writer yet
  std::optional<std::uint32_t> batch_index_;  // the file of the last blocks handed on
  std::optional<Active> active_;
  std::optional<Bytes> held_;
  BlockDecompressor decompressor_;
  std::uint32_t next_index_ = 0;
  std::size_t files_done_ = 0;
  std::size_t file_entries_ = 0;
};

// ----- Naming -----------------------------------------------------------------------------

class Naming {
 public:
  // With `given`, the top-level items take exactly those names, one each in order.
  Naming(const std::filesystem::path& folder, const HeldFolder& held, MadeFolders& made,
         const std::vector<std::filesystem::path>* given)
      : folder_(folder), held_(held), made_(made), given_(given) {}

  // The destination of one entry below the folder; reserves its top-level item when it is new.
  // For a file, `final_name` gets its name as sent and the candidate chosen.
  Result<std::filesystem::path> place(const std::filesystem::path& relative, bool entry_is_folder, std::size_t entry,
                                      std::optional<FinalName>& final_name) {
    const auto parts = components(relative);
    if (parts.empty()) return fail(std::string("empty path"));
    const bool top_is_folder = parts.size() > 1 || entry_is_folder;
    std::string top;
    auto known = top_level_.find(parts[0]);
    if (parts.size() > 1 && known != top_level_.end() && known->second.second) {
      top = known->second.first;
    } else {
      auto chosen = reserve_top(parts[0], top_is_folder, entry);
      if (!chosen) return fail(std::move(chosen).error());
      top = std::move(chosen->first);
      if (!top_is_folder) {
        final_name = FinalName{parts[0], chosen->second, true, given_ != nullptr, created_.back().identity};
      }
    }
    std::filesystem::path dest = path_from_utf8(top);
    if (parts.size() == 1) return dest;
    std::size_t at = folder_node(kReceiveFolder, fold_key(top));
    for (std::size_t i = 1; i < parts.size(); ++i) {
      std::string part = parts[i];
      if (i + 1 == parts.size() && !entry_is_folder) {
        auto free = free_below(at, part);
        if (!free) return fail(std::move(free).error());
        final_name = FinalName{part, *free, false, false, std::nullopt};
        if (*free != 1) part = numbered_name(part, *free);
        // The file's name and its part file's are taken, so that a file named like the part
        // file waits for no other writer.
        names_.try_emplace({at, fold_key(part)}, kNoNode);
        names_.try_emplace({at, fold_key(part_key(part))}, kNoNode);
      } else {
        // Every folder on the way counts as taken, so no file of a later entry can take its name.
        at = folder_node(at, fold_key(part));
      }
      dest /= path_from_utf8(part);
    }
    return dest;
  }

  std::vector<CreatedItem>& created() { return created_; }

  // Fails unless every given name was taken by an item.
  Status all_given_taken() const {
    if (given_ == nullptr || created_.size() == given_->size()) return {};
    return fail(fmt::format("{} item(s) came where {} were dragged", created_.size(), given_->size()));
  }

 private:
  // The given name of the next top-level item, which must be free.
  Result<std::pair<std::string, unsigned>> reserve_given(const std::string& name, bool folder, std::size_t entry) {
    const std::size_t at = created_.size();
    if (at >= given_->size()) {
      return fail(fmt::format("{} item(s) came where {} were dragged", at + 1, given_->size()));
    }
    const std::filesystem::path& given = (*given_)[at];
    auto text = path_to_utf8(given);
    if (!text || given.has_parent_path() || !given.has_filename()) return fail(not_under_its_name(given));
    if (taken_.contains(fold_key(*text)) || (!folder && taken_.contains(fold_key(part_key(*text))))) {
      return fail(not_under_its_name(given));
    }
    auto made = reserve_item(held_, made_, given, folder);
    if (!made) return fail(std::move(made).error());
    // Taken by anything, on Windows another file's short name too: numbered, the item would
    // not be where the drop looks for it.
    if (!*made) return fail(not_under_its_name(given));
    taken_.insert(fold_key(*text));
    if (!folder) taken_.insert(fold_key(part_key(*text)));
    created_.push_back(CreatedItem{folder_ / given, folder, entry, **made});
    top_level_[name] = {*text, folder};
    return std::pair{std::move(*text), 1u};
  }

  // The chosen name and its candidate.
  Result<std::pair<std::string, unsigned>> reserve_top(const std::string& name, bool folder, std::size_t entry) {
    if (given_ != nullptr) return reserve_given(name, folder, entry);
    // Candidates found taken stay taken for this receive: the next search starts after them.
    for (unsigned& n = top_tried_.try_emplace(name, 1).first->second; n <= kLastCandidate; ++n) {
      std::string candidate = n == 1 ? name : numbered_name(name, n);
      if (n != 1 && !fits_in_a_name(candidate)) return fail(fmt::format("{}: {}", name, kTooLongToNumber));
      // Taken as Windows compares names, as the drop's prediction of these names judges them. A
      // file's part file takes its name too: a file named like the part file of another file of
      // the transfer (or whose part file has another's name) takes the next candidate, the same
      // way whatever the order of their writes.
      if (taken_.contains(fold_key(candidate))) continue;
      if (!folder && taken_.contains(fold_key(part_key(candidate)))) continue;
      auto made = reserve_item(held_, made_, path_from_utf8(candidate), folder);
      if (!made) return fail(std::move(made).error().context(candidate));
      if (!*made) continue;
      taken_.insert(fold_key(candidate));
      if (!folder) taken_.insert(fold_key(part_key(candidate)));
      created_.push_back(CreatedItem{folder_ / path_from_utf8(candidate), folder, entry, **made});
      top_level_[name] = {candidate, folder};
      return std::pair{std::move(candidate), n};
    }
    return fail(fmt::format("no free name for {}", name));
  }

  // The folders of the transfer, as a tree: every name taken in a folder (by a folder on the way
  // of an entry, a file or a file's part file) keyed by the folder's node and the name folded as
  // Windows compares names; a folder's name gives the folder's own node. A folder costs its own
  // name, never its path, so a transfer of deep names costs memory in proportion to the names'
  // bytes. Node 0 is the receive folder, which holds the top-level folders (the top-level names
  // are taken as `taken_` says).
  static constexpr std::size_t kReceiveFolder = 0;
  static constexpr std::size_t kNoNode = std::numeric_limits<std::size_t>::max();
  using NameKey = std::pair<std::size_t, std::string>;

  // The node of the folder `name` (folded) in the folder `parent`, made (and the name taken)
  // when there is none: a name a file took first is then a folder's too, as the one key it is.
  std::size_t folder_node(std::size_t parent, std::string name) {
    auto [it, added] = names_.try_emplace(NameKey{parent, std::move(name)}, kNoNode);
    if (it->second == kNoNode) it->second = next_node_++;
    return it->second;
  }

  // The first candidate of the name that no earlier entry of the folder `parent` took.
  Result<unsigned> free_below(std::size_t parent, const std::string& name) {
    for (unsigned& n = tried_.try_emplace(NameKey{parent, fold_key(name)}, 1).first->second; n <= kLastCandidate;
         ++n) {
      std::string candidate = n == 1 ? name : numbered_name(name, n);
      if (n != 1 && !fits_in_a_name(candidate)) return fail(fmt::format("{}: {}", name, kTooLongToNumber));
      if (!names_.contains(NameKey{parent, fold_key(candidate)}) &&
          !names_.contains(NameKey{parent, fold_key(part_key(candidate))})) {
        return n;
      }
    }
    return fail(fmt::format("no free name for {}", name));
  }

  const std::filesystem::path& folder_;
  const HeldFolder& held_;
  MadeFolders& made_;
  const std::vector<std::filesystem::path>* given_;
  std::set<std::string> taken_;
  std::map<std::string, std::pair<std::string, bool>> top_level_;  // first component → (chosen, folder)
  std::map<std::string, unsigned> top_tried_;
  std::map<NameKey, std::size_t> names_;  // the name's folder's node; kNoNode: a file's name
  std::map<NameKey, unsigned> tried_;      // a file's name as sent, folded: the candidate to try next
  std::size_t next_node_ = kReceiveFolder + 1;
  std::vector<CreatedItem> created_;
};

// After a failure: the reserved items that hold nothing of this transfer go again. A file
// completed stays, even with no bytes, and so does a folder with any completed file in it; a
// file not completed leaves no part file behind (its writer removed one it wrote in).
void remove_partial_items(const std::vector<CreatedItem>& created, const WriteShare& share) {
  // Held, the receive's folder is still the one its items were reserved in; each item is
  // reached relative to it.
  const HeldFolder& root = *share.held;
  // Only the folders this receive made go, each once it is empty: never a file, a link or a
  // folder of anyone else's put in the place of one of them.
  HeldFolder::TreeLimits limits;
  limits.folders_made = [&share](const ItemIdentity& folder) {
    return share.made.contains({folder.volume, folder.index});
  };
  for (const auto& item : created) {
    const auto name = item.path.filename();
    if (item.folder) {
      // Made by this transfer alone, so a folder holding only folders holds nothing sent; a
      // folder that is not the one made (a link put in its place) is left alone.
      auto folder = root.open_folder(name);
      if (!folder) continue;
      auto id = folder->identity();
      if (!id || *id != item.identity || holds_files(*folder)) continue;
      *folder = HeldFolder();
      // Opened once more, by the removal itself, which goes on only while the name still holds
      // the folder made: another folder may have taken it since it was let go.
      limits.only = item.identity;
      (void)root.remove_tree(name, removal_seam(*share.hooks, item.path), limits);
      continue;
    }
    if (share.completed[item.entry]) continue;
    // The part file that reserved the name, and only that file: another receive's reservation
    // or a completed file that has the name by now stays.
    (void)root.remove(part_path(name), item.identity);
  }
}

}  // namespace

std::string not_under_its_name(const std::filesystem::path& name) {
  return fmt::format("the dragged file {} did not arrive under the name the drop was given", path_display(name));
}

// The items are named relative to the transfer: the receive folder's path is taken out where a
// path of the text starts (at its start, or after a space, a bracket or a quote), and the folder
// itself becomes "the receive folder". The folder is taken without the separator that closes a
// drive's or a share's root ("E:\\", "/"), so that "E:\\a.txt" becomes "a.txt" there too.
std::string transfer_detail::outward_text(std::string_view text, const std::filesystem::path& root) {
  constexpr std::string_view kFolder = "the receive folder";
  const char sep = path_display(std::filesystem::path("x") / "y")[1];
  std::string shown = path_display(root);
  while (!shown.empty() && shown.back() == sep) shown.pop_back();
  const auto ends_name = [&](std::size_t at) {
    return at == text.size() || std::string_view(" :)]\"'").find(text[at]) != std::string_view::npos;
  };
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    if ((i == 0 || std::string_view(" ([\"'").find(text[i - 1]) != std::string_view::npos) &&
        text.substr(i).starts_with(shown)) {
      std::size_t end = i + shown.size();
      const bool closed = end < text.size() && text[end] == sep;
      if (closed && !ends_name(end + 1) && text[end + 1] != sep) {
        i = end + 1;  // a path below the folder: what follows is relative to it
        continue;
      }
      if (closed) ++end;
      if ((closed || !shown.empty()) && ends_name(end)) {
        out += kFolder;
        i = end;
        continue;
      }
    }
    out += text[i++];
  }
  return clean_outside_text(out);
}

namespace {

// Why the receive folder cannot be used, for the sender: the reason, with no path of this PC.
std::string outward_folder_refusal(const Error& e) {
  if (e.text() == kReceiveFolderNotTheUsers) return e.text();
  if (e.kind() == ErrorKind::NotFound && e.text().ends_with(fmt::format(": {}", kDriveNotThere))) {
    return fmt::format("the receive folder cannot be used: {}", kDriveNotThere);
  }
  if (e.os_code() != 0) return fmt::format("the receive folder cannot be used: {}", Error::os(e.os_code()).text());
  return "the receive folder cannot be used";
}

Result<std::vector<ReceivedItem>> receive_items(TransferLink& link, const Msg::TransferStart& start,
                                                const std::vector<std::filesystem::path>& paths,
                                                const std::filesystem::path& folder, TransferRecord& record,
                                                const std::vector<std::filesystem::path>* given,
                                                const ReceiveOptions& options) {
  const FileHooks& hooks = *options.hooks;
  if (paths.size() != start.entries.size()) return fail(Error::invalid_input("one path per entry is needed"));
  // After the start nothing a sender may send takes more than a block and its fields: a sender
  // that stops inside a message holds about a block here, not the channel's general bound.
  link.limit_messages(kMaxBlockMsgBytes);
  const auto refuse = [&](std::string reason, std::optional<std::string> sent = std::nullopt) -> Result<std::vector<ReceivedItem>> {
    if (link.set_send_timeout(kTransferSendWait)) (void)link.send(Msg::TransferAbort{sent.value_or(reason)});
    return fail(std::move(reason));
  };
  // The folder stays held until the receive ends; a folder it may not write in is refused
  // before anything is made, and the sender is told why.
  auto held = hooks.open_receive_folder(folder);
  if (!held) return refuse(held.error().text(), outward_folder_refusal(held.error()));
  const std::filesystem::path& root = held->root;
  record.received_into(root);
  // The sender learns at once when the disk has no room for what it announced, before any
  // name is taken: a transfer running out of space halfway could not tell it why.
  RoomPromise room;
  if (auto refusal = room.claim(hooks, root, start.total)) return refuse(std::move(*refusal));

  auto share = std::make_unique<WriteShare>();
  share->completed = std::make_unique<std::atomic<bool>[]>(paths.size());
  share->root = root;
  share->held = &held->held;
  share->hooks = options.hooks;
  share->mark = options.mark;
  share->relative.reserve(paths.size());
  share->names.reserve(paths.size());
  share->sizes.reserve(paths.size());
  share->placed = std::make_unique<std::filesystem::path[]>(paths.size());
  Naming naming(root, held->held, share->made, given);
  const auto failed_before_writers = [&](Error e) -> Result<std::vector<ReceivedItem>> {
    remove_partial_items(naming.created(), *share);
    return fail(std::move(e));
  };

  for (std::size_t i = 0; i < paths.size(); ++i) {
    std::optional<FinalName> final_name;
    auto relative = naming.place(paths[i], start.entries[i].folder, i, final_name);
    if (!relative) return failed_before_writers(std::move(relative).error());
    share->relative.push_back(std::move(*relative).native());
    share->names.push_back(std::move(final_name));
    share->sizes.push_back(start.entries[i].size);
  }
  if (auto st = naming.all_given_taken(); !st) return failed_before_writers(std::move(st).error());
  // Every folder is made before the writers start, each relative to the folder above it:
  // the writers go only into folders this receive made.
  std::set<std::filesystem::path::string_type> folders;
  for (std::size_t i = 0; i < paths.size(); ++i) {
    const auto relative = share->relative_of(i);
    if (start.entries[i].folder) folders.insert(relative.native());
    else if (relative.has_parent_path()) folders.insert(relative.parent_path().native());
  }
  for (const auto& relative : folders) {
    if (auto st = make_folders(*share, std::filesystem::path(relative)); !st) {
      return failed_before_writers(std::move(st).error());
    }
  }
  if (auto st = link.set_send_timeout(kTransferSendWait); !st) return failed_before_writers(std::move(st).error());
  if (auto st = link.send(Msg::TransferAccept{}); !st) return failed_before_writers(std::move(st).error());
  publish_transfer_status(record, start.total);

  // Only the writers this receive can use are started: a receive of one small file has work for
  // one whole-file writer, not eight, and one whose files are all empty has none for the
  // big-file writer. A file of a block or less may still come in several blocks, and is then
  // written by the big-file writer.
  std::size_t whole_files = 0;
  bool any_bytes = false;
  for (const auto& e : start.entries) {
    if (e.folder) continue;
    if (e.size <= kBlockSize) ++whole_files;
    if (e.size > 0) any_bytes = true;
  }
  auto [whole_in, whole_out] = bounded_queue<WholeFile>(kWholeFileQueue);
  auto [big_in, big_out] = bounded_queue<BigFileBytes>(kBigFileQueue / kWriteBatch);
  std::vector<std::function<void()>> writers;  // each waits for its writer
  Status started;
  for (std::size_t n = 0; n < std::min(kWholeFileWriters, whole_files) && started; ++n) {
    auto t = start_writer(fmt::format("tndl-write-{}", n),
                          [&share = *share, in = whole_out] { whole_file_writer(share, in); });
    if (t) writers.push_back(std::move(*t));
    else started = fail(std::move(t).error());
  }
  whole_out.reset();
  if (started && any_bytes) {
    auto t = start_writer("tndl-write-big", [&share = *share, in = big_out] { big_file_writer(share, in); });
    if (t) writers.push_back(std::move(*t));
    else started = fail(std::move(t).error());
  }
  big_out.reset();

  Status loop = started;
  if (loop) {
    BlockLoop blocks(link, start, *share, record, room, whole_in, big_in);
    loop = blocks.run();
  }
  if (!loop) share->store("transfer stopped", false);
  whole_in.reset();
  big_in.reset();
  for (auto& wait : writers) wait();

  Status result = loop;
  if (result) {
    if (auto e = share->error()) result = fail(std::move(*e));
  }
  if (result) {
    result = link.send(Msg::TransferEnd{});
  } else if (share->writer_failed()) {
    // A file that could not be written here (a folder of the receive swapped for a link, a
    // full disk) fails the sender too, which then learns why.
    (void)link.send(Msg::TransferAbort{transfer_detail::outward_text(result.error().text(), root)});
  }
  if (!result) {
    remove_partial_items(naming.created(), *share);
    // Received names in the local text are cleaned as a transfer's label is.
    return fail(Error(result.error().kind(), clean_outside_text(result.error().text())));
  }
  // The items, each at the top of the folder and a file under the name it took: below the
  // folder as the receive held it, to be shown and opened there; a drop's below the folder as
  // its caller named it, where the drop was told they would be.
  const std::filesystem::path& shown = given != nullptr ? folder : root;
  std::vector<ReceivedItem> items;
  for (const auto& item : naming.created()) {
    items.push_back(
        ReceivedItem{shown / (item.folder ? item.path : share->placed[item.entry]).filename(), item.identity});
  }
  return items;
}

}  // namespace

Result<std::vector<std::filesystem::path>> receive_files(TransferLink& link, const Msg::TransferStart& start,
                                                        const std::vector<std::filesystem::path>& paths,
                                                        const std::filesystem::path& folder, TransferRecord& record,
                                                        const ReceiveOptions& options) {
  auto items = receive_items(link, start, paths, folder, record, nullptr, options);
  if (!items) return fail(std::move(items).error());
  std::vector<std::filesystem::path> out;
  out.reserve(items->size());
  for (auto& item : *items) out.push_back(std::move(item.path));
  return out;
}

Result<std::vector<ReceivedItem>> receive_files_named(TransferLink& link, const Msg::TransferStart& start,
                                                     const std::vector<std::filesystem::path>& paths,
                                                     const std::filesystem::path& folder, TransferRecord& record,
                                                     const std::vector<std::filesystem::path>& names,
                                                     const ReceiveOptions& options) {
  return receive_items(link, start, paths, folder, record, &names, options);
}

std::string ntfs_name_key(std::string_view name) { return fold_key(name); }

void set_name_upcase(NameUpcase upcase) { g_name_upcase.store(upcase, std::memory_order_release); }

void transfer_detail::set_before_entering(std::function<void(const std::filesystem::path&)> hook) {
  std::lock_guard lock(g_before_entering_mu);
  g_before_entering = std::move(hook);
}

void transfer_detail::set_writer_start(WriterStart start) {
  std::lock_guard lock(g_writer_start_mu);
  g_writer_start = std::move(start);
}

std::vector<std::string> unique_names(const std::vector<std::string>& names) {
  std::vector<std::string> out;
  std::set<std::string> produced;
  out.reserve(names.size());
  std::map<std::string, unsigned> tried;  // candidates found taken stay taken
  for (const auto& name : names) {
    std::string chosen = name;
    for (unsigned& n = tried.try_emplace(name, 1).first->second; n <= kLastCandidate; ++n) {
      std::string candidate = n == 1 ? name : numbered_name(name, n);
      if (!produced.contains(candidate)) {
        chosen = std::move(candidate);
        break;
      }
    }
    produced.insert(chosen);
    out.push_back(std::move(chosen));
  }
  return out;
}

}  // namespace tndl

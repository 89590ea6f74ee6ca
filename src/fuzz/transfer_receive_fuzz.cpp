// Fuzz target: a receive driven by whatever a sending PC puts on the link. The input is a
// list of frames, each a 2-byte big-endian length and that many bytes of one encoded message.
// A first frame that decodes to a TransferStart announces the transfer (checked as the
// dispatcher checks it, with a small limit so that no run fills the disk); otherwise a fixed
// list of a folder, small files and one big file is announced and every frame is a message
// of the transfer. A frame that does not decode ends the link as a broken message would.
// Whatever happens, the receive must end, and then:
// - nothing exists outside its folder (the folder sits alone in a folder of its own);
// - no part file is left behind;
// - every file below the folder is whole: after a success the files are exactly the file
//   entries at their announced sizes; after a failure only completed files (of some entry's
//   size) and the still empty reservations of top-level files remain;
// - a failure ends with one of the receive's own texts, a text of the link, or an error of
//   the file system.
// The receive's writers run on threads kept from input to input, and its folder is on a
// memory file system when there is one: starting nine threads and writing to a disk for every
// input took nearly all the time.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <memory>
#include <optional>
#include <regex>
#include <set>
#include <span>
#include <string>
#include <system_error>

#include "fuzz/kept_threads.hpp"
#include "tndl/core/engine/events.hpp"
#include "tndl/core/transfer/receive.hpp"
#include "tndl/core/transfer/records.hpp"
#include "tndl/proto/files/fs.hpp"
#include "tndl/proto/os/random.hpp"
#include "tndl/proto/wire/msg.hpp"

using namespace tndl;
namespace fs = std::filesystem;

namespace {

class FrameLink final : public TransferLink {
 public:
  explicit FrameLink(std::span<const std::uint8_t> input) : input_(input) {}
  Status send(const Msg&) override { return {}; }
  Result<Msg> recv() override {
    if (input_.size() < 2) return fail(ErrorKind::UnexpectedEof, "the link was closed");
    const std::size_t n = (std::size_t{input_[0]} << 8) | input_[1];
    if (input_.size() - 2 < n) return fail(ErrorKind::UnexpectedEof, "the link was closed");
    auto msg = decode_msg(input_.subspan(2, n));
    input_ = input_.subspan(2 + n);
    if (!msg) return fail(Error::invalid_data("bad message"));
    return std::move(*msg);
  }
  // Every other chunk's data goes into the room the receive gives, when it fits there, as the
  // channel puts a large chunk's: the receive's blocks are driven both ways.
  Result<Msg> recv_into(ChunkRoom& room) override {
    room.used = 0;
    auto msg = recv();
    auto* chunk = msg ? msg->get_if<Msg::FileChunk>() : nullptr;
    if (chunk != nullptr && (++chunks_ % 2 == 0) && chunk->data.size() <= room.room.size()) {
      std::copy(chunk->data.begin(), chunk->data.end(), room.room.begin());
      room.used = chunk->data.size();
      chunk->data.clear();
    }
    return msg;
  }
  Status set_timeout(std::chrono::milliseconds) override { return {}; }

 private:
  std::span<const std::uint8_t> input_;
  unsigned chunks_ = 0;
};

void require(bool ok) {
  if (!ok) std::abort();
}

// The system's file facts, but for the room on the disk, which is not known: a memory file
// system may have less than a receive leaves free, and every input would be refused.
class FuzzFileHooks final : public FileHooks {
 public:
  Status mark_downloaded_file(const File& file, const fs::path& path) const override {
    return system_->mark_downloaded_file(file, path);
  }
  bool is_name_surrogate(const fs::path& path) const override { return system_->is_name_surrogate(path); }
  std::optional<std::uint64_t> free_space(const fs::path&) const override { return std::nullopt; }

 private:
  FileHooksPtr system_ = system_file_hooks();
};

// The receive's folder is `in` inside this one, which holds nothing else.
const fs::path& scratch() {
  static const fs::path dir = [] {
    std::error_code ec;
    const fs::path memory("/dev/shm");
    const fs::path base = fs::is_directory(memory, ec) ? memory : fs::temp_directory_path();
    return base / fmt::format("tndl-fuzz-receive-{:016x}", random_u64());
  }();
  return dir;
}

// Sets the receives of this process to run their writers on kept threads, once.
void keep_writer_threads() {
  static const bool set = [] {
    // Never destroyed: its threads wait on it until the process is gone.
    static auto& threads = *new tndl::fuzzing::KeptThreads;
    transfer_detail::set_writer_start(
        [](std::string name, std::function<void()> body) { return threads.start(std::move(name), std::move(body)); });
    return true;
  }();
  (void)set;
}

// The texts a receive may end with: its own, the link's, and the system's ("... (os error N)",
// alone or after a destination path).
bool specified_error(const std::string& text, const fs::path& folder) {
  static const std::set<std::string> exact = {
      "empty path",
      "file index out of order",
      "chunk for a new file before FileEnd",
      "file larger than announced",
      "FileEnd for another file",
      "file shorter than announced",
      "transfer ended inside a file",
      "transfer ended early",
      "writer stopped",
      "the link was closed",
      "bad message",
  };
  static const std::regex os_error(R"(.* \(os error -?[0-9]+\))");
  if (exact.contains(text)) return true;
  for (std::string_view prefix : {"no free name for ", "bad block: ", "cancelled: ", "unexpected "}) {
    if (text.starts_with(prefix)) return true;
  }
  if (text.starts_with(path_display(folder)) && text.ends_with(": wrong size")) return true;
  return std::regex_match(text, os_error);
}

void check_folder(const fs::path& folder, const Msg::TransferStart& start, bool succeeded) {
  std::error_code ec;
  for (auto it = fs::directory_iterator(scratch(), ec); !ec && it != fs::directory_iterator(); it.increment(ec)) {
    require(it->path() == folder);
  }
  std::multiset<std::uint64_t> announced;
  for (const auto& e : start.entries) {
    if (!e.folder) announced.insert(e.size);
  }
  std::multiset<std::uint64_t> found;
  for (auto it = fs::recursive_directory_iterator(folder, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec)) {
    require(!it->path().filename().string().ends_with(".tndl-part"));
    std::error_code type_ec;
    if (it->symlink_status(type_ec).type() != fs::file_type::regular) continue;
    const std::uint64_t size = fs::file_size(it->path(), type_ec);
    require(!type_ec);
    // A completed file, or the empty reservation of a top-level file never written.
    require(announced.contains(size) || size == 0);
    found.insert(size);
  }
  if (succeeded) require(found == announced);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  keep_writer_threads();
  FrameLink link({data, size});
  Msg::TransferStart start{1, TransferKind::Sent,
                           {{"t", 0, true}, {"t/a.txt", 10, false}, {"t/b.txt", 0, false},
                            {"t/big.bin", 1536 * 1024, false}, {"c.txt", 3, false}},
                           10 + 1536 * 1024 + 3};
  if (size >= 2) {
    FrameLink peek({data, size});
    if (auto first = peek.recv(); first && first->is<Msg::TransferStart>()) {
      start = *first->get_if<Msg::TransferStart>();
      (void)link.recv();
    }
  }
  auto paths = check_transfer_header(start, std::uint64_t{16} << 20);
  if (!paths) return 0;
  const fs::path folder = scratch() / "in";
  std::error_code ec;
  fs::remove_all(scratch(), ec);
  fs::create_directories(scratch(), ec);
  auto [tx, rx] = unbounded_channel<EngineEvent>();
  auto record = new_transfer_status(tx, 1, "fuzz", 0, "fuzz");
  static const FileHooksPtr hooks = std::make_shared<FuzzFileHooks>();
  auto received = receive_files(link, start, *paths, folder, record, ReceiveOptions{hooks, false});
  if (received) {
    for (const auto& item : *received) require(item.parent_path() == folder);
  } else {
    require(specified_error(received.error().text(), folder));
  }
  check_folder(folder, start, received.has_value());
  fs::remove_all(scratch(), ec);
  return 0;
}

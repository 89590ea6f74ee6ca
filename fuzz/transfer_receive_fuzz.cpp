// Fuzz target: a receive driven by whatever a sending PC puts on the link. The input is a
// list of frames, each a 2-byte big-endian length and that many bytes of one encoded message.
// A first frame that decodes to a TransferStart announces the transfer (checked as the
// dispatcher checks it, with a small limit so that no run fills the disk); otherwise a fixed
// list of a folder, small files and one big file is announced and every frame is a message
// of the transfer. A frame that does not decode ends the link as a broken message would.
// Whatever happens, the receive must end, and no part file may be left behind.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <span>
#include <system_error>

#include "tndl/core/transfer_receive.hpp"
#include "tndl/core/transfer_records.hpp"
#include "tndl/proto/msg.hpp"
#include "tndl/proto/random.hpp"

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
  Status set_timeout(std::chrono::milliseconds) override { return {}; }

 private:
  std::span<const std::uint8_t> input_;
};

const fs::path& scratch() {
  static const fs::path dir = fs::temp_directory_path() / fmt::format("tndl-fuzz-receive-{:016x}", random_u64());
  return dir;
}

void no_part_files(const fs::path& folder) {
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(folder, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec)) {
    if (it->path().filename().string().ends_with(".tndl-part")) std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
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
  const fs::path folder = scratch();
  std::error_code ec;
  fs::remove_all(folder, ec);
  auto [tx, rx] = unbounded_channel<EngineEvent>();
  auto record = new_transfer_status(tx, 1, "fuzz", 0, "fuzz");
  (void)receive_files(link, start, *paths, folder, record);
  no_part_files(folder);
  fs::remove_all(folder, ec);
  return 0;
}

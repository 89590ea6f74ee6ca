// Fuzz target: the transfer messages as another PC or a phone sends them. Every decoded
// TransferStart goes through the header check (limits, sums, names), every name through the
// safe-path rule, and every FileChunk's data through the block decompressor. A name that
// passes must be a relative path of plain components; a block must never come out larger than
// one block. Nothing may crash or hang.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>

#include "tndl/core/transfer_records.hpp"
#include "tndl/proto/msg.hpp"

using namespace tndl;

namespace {

void check_path(const std::filesystem::path& path) {
  if (!path.is_relative() || path.has_root_name() || path.has_root_directory()) std::abort();
  for (const auto& part : path) {
    if (part.empty() || part == "." || part == "..") std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::span<const std::uint8_t> input(data, size);
  // The input as one name.
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  if (auto path = safe_relative_path(text)) check_path(*path);

  auto msg = decode_msg(input);
  if (!msg) return 0;
  if (const auto* start = msg->get_if<Msg::TransferStart>()) {
    (void)names_summary(start->entries);
    for (std::uint64_t limit : {kNoSizeLimit, std::uint64_t{8} << 30, std::uint64_t{0}}) {
      auto paths = check_transfer_header(*start, limit);
      if (!paths) continue;
      if (paths->size() != start->entries.size() || start->total > limit) std::abort();
      for (const auto& p : *paths) check_path(p);
    }
  } else if (const auto* chunk = msg->get_if<Msg::FileChunk>()) {
    auto block = decompress_block(chunk->data);
    if (block && block->size() > kBlockSize) std::abort();
  }
  return 0;
}

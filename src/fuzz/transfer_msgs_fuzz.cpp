// Fuzz target: the transfer messages as another PC or a phone sends them, and what the two
// sides make of them. It asserts:
// - a decoded transfer message re-encodes to bytes that decode to the same message and encode
//   to themselves again (a message is either refused or carried without loss);
// - the header check of a TransferStart gives the refusal of the first rule broken, in the
//   order the receiver applies them, with its exact text (control characters left out of a
//   refused name), or one safe path per entry that
//   spells the entry's own name;
// - a name the safe-path rule takes is that name, split at "/", within every bound, with no
//   character or ending that a Windows disk would treat specially;
// - a FileChunk's data, decompressed, is at most one block or a "bad block: " refusal, and as a
//   block of its own it is either sent unchanged or compressed to under nine tenths of it in a
//   frame that gives it back exactly.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <limits>
#include <span>
#include <string>
#include <string_view>

#include "tndl/core/settings/names.hpp"
#include "tndl/core/transfer/records.hpp"
#include "tndl/proto/files/fs.hpp"
#include "tndl/proto/wire/msg.hpp"

using namespace tndl;

namespace {

void require(bool ok) {
  if (!ok) std::abort();
}

bool is_transfer_msg(const Msg& m) {
  return m.is<Msg::TransferStart>() || m.is<Msg::TransferAccept>() || m.is<Msg::FileChunk>() ||
         m.is<Msg::FileEnd>() || m.is<Msg::TransferEnd>() || m.is<Msg::TransferAbort>();
}

// What a name that passed must look like.
void check_accepted_name(std::string_view name, const std::filesystem::path& path) {
  require(!name.empty() && name.size() <= kMaxNameBytes);
  require(path.is_relative() && !path.has_root_name() && !path.has_root_directory());
  std::string joined;
  std::size_t parts = 0;
  for (const auto& part : path) {
    auto text = path_to_utf8(part);
    require(text.has_value());
    const std::string& c = *text;
    require(!c.empty() && c != "." && c != ".." && c.size() <= kMaxComponentBytes);
    require(c.back() != ' ' && c.back() != '.');
    for (std::size_t i = 0; i < c.size(); ++i) {
      const auto ch = static_cast<unsigned char>(c[i]);
      require(ch >= 0x20 && ch != 0x7F && std::string_view("\"*:<>?\\|/").find(c[i]) == std::string_view::npos);
      // U+0080 to U+009F in UTF-8.
      require(!(ch == 0xC2 && i + 1 < c.size() && static_cast<unsigned char>(c[i + 1]) >= 0x80 &&
                static_cast<unsigned char>(c[i + 1]) <= 0x9F));
    }
    if (!joined.empty()) joined += '/';
    joined += c;
    ++parts;
  }
  require(parts >= 1 && parts <= kMaxNameComponents);
  require(joined == name);
}

std::uint64_t saturating_sum(const std::vector<TransferEntry>& entries) {
  std::uint64_t sum = 0;
  for (const auto& e : entries) {
    sum = e.size > std::numeric_limits<std::uint64_t>::max() - sum ? std::numeric_limits<std::uint64_t>::max()
                                                                     : sum + e.size;
  }
  return sum;
}

void check_header(const Msg::TransferStart& start, std::uint64_t limit) {
  auto paths = check_transfer_header(start, limit);
  // The first rule broken decides, in this order.
  std::string expected;
  if (start.entries.size() > kMaxTransferEntries) {
    expected = "too many files";
  } else if (saturating_sum(start.entries) != start.total) {
    expected = "size mismatch in header";
  } else if (start.total > limit) {
    expected = fmt::format("too large for this path ({} MB, limit {} MB): use Send files", start.total >> 20,
                           limit >> 20);
  } else {
    for (const auto& e : start.entries) {
      if (!safe_relative_path(e.name)) {
        // The name goes back without control characters, which could forge a log line.
        expected = fmt::format("unsafe path refused: {}", strip_control_chars(e.name));
        break;
      }
    }
  }
  if (!expected.empty()) {
    require(!paths.has_value() && paths.error().text() == expected);
    return;
  }
  require(paths.has_value() && paths->size() == start.entries.size());
  for (std::size_t i = 0; i < paths->size(); ++i) check_accepted_name(start.entries[i].name, (*paths)[i]);
}

void check_block(const Msg::FileChunk& chunk) {
  if (chunk.compressed) {
    auto plain = decompress_block(chunk.data);
    if (plain) require(plain->size() <= kBlockSize);
    else require(plain.error().text().starts_with("bad block: "));
  }
  // The data as a block the sending side read.
  if (chunk.data.size() > kBlockSize) return;
  for (bool allowed : {true, false}) {
    const WireBlock wire = compress_block(chunk.data, allowed);
    if (!wire.compressed) {
      require(wire.data == chunk.data);
      continue;
    }
    const std::size_t n = chunk.data.size();
    require(allowed && n >= kSmallestCompressedBlock && wire.data.size() < n - n / 10);
    auto back = decompress_block(wire.data);
    require(back.has_value() && *back == chunk.data);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::span<const std::uint8_t> input(data, size);
  // The input as one name.
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  if (auto path = safe_relative_path(text)) check_accepted_name(text, *path);

  auto msg = decode_msg(input);
  if (!msg || !is_transfer_msg(*msg)) return 0;
  const Bytes bytes = encode_msg(*msg);
  auto again = decode_msg(bytes);
  require(again.has_value() && *again == *msg && encode_msg(*again) == bytes);

  if (const auto* start = msg->get_if<Msg::TransferStart>()) {
    const std::string label = names_summary(start->entries);
    require(!start->entries.empty() || label == "nothing");
    for (std::uint64_t limit : {kNoSizeLimit, std::uint64_t{8} << 30, std::uint64_t{0}}) check_header(*start, limit);
  } else if (const auto* chunk = msg->get_if<Msg::FileChunk>()) {
    check_block(*chunk);
  }
  return 0;
}

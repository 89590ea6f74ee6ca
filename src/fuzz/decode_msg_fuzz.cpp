// Fuzz target: any bytes given to the message decoder either fail cleanly or give a message
// that encodes and decodes back to itself, and that the bounds on arrival then bring within
// what a PC sends.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>

#include "tndl/proto/wire/bounds.hpp"
#include "tndl/proto/wire/msg.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto first = tndl::decode_msg(std::span<const std::uint8_t>(data, size));
  if (!first) return 0;
  const tndl::Bytes bytes = tndl::encode_msg(*first);
  auto second = tndl::decode_msg(bytes);
  if (!second || !(*second == *first)) std::abort();
  // The canonical encoding is a fixed point.
  if (tndl::encode_msg(*second) != bytes) std::abort();

  tndl::Msg bounded = std::move(*second);
  if (tndl::bound_received(bounded)) return 0;  // refused whole
  // What goes on carries no picture of files that a PC does not make.
  const auto check = [](const tndl::FilesInfo& files) {
    if (files.picture && !tndl::file_picture_in_bounds(*files.picture)) std::abort();
  };
  if (const auto* clip = bounded.get_if<tndl::Msg::Clipboard>()) {
    if (const auto* f = std::get_if<tndl::ClipContent::Files>(&clip->offer.content)) check(f->files);
  } else if (const auto* receive = bounded.get_if<tndl::Msg::ReceiveFiles>()) {
    check(receive->files);
  }
  return 0;
}

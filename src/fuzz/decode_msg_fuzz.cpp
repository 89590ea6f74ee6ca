// Fuzz target: any bytes given to the message decoder either fail cleanly or give a message
// that encodes and decodes back to itself.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>

#include "tndl/proto/wire/msg.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto first = tndl::decode_msg(std::span<const std::uint8_t>(data, size));
  if (!first) return 0;
  const tndl::Bytes bytes = tndl::encode_msg(*first);
  auto second = tndl::decode_msg(bytes);
  if (!second || !(*second == *first)) std::abort();
  // The canonical encoding is a fixed point.
  if (tndl::encode_msg(*second) != bytes) std::abort();
  return 0;
}

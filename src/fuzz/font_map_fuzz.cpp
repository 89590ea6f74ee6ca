// Fuzz target: any bytes taken as a font file give a character map or none, never a crash nor a
// read outside the bytes, and reading them through the part reader gives what reading them
// whole gives.

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>

#include "fuzz/fuzz_input.hpp"
#include "tndl/app/gui/portable/font_map.hpp"

using tndl::fuzzing::check;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::span<const char> bytes(reinterpret_cast<const char*>(data), size);
  const auto whole = tndl::app::gui::font_coverage(bytes);
  std::size_t reads = 0;
  const auto parts = tndl::app::gui::font_coverage([&](std::uint64_t offset, std::span<std::uint8_t> out) {
    ++reads;
    if (offset > size || size - offset < out.size()) return false;
    if (!out.empty()) std::memcpy(out.data(), data + offset, out.size());
    return true;
  });
  check(whole.has_value() == parts.has_value(), "the same answer read whole or in parts");
  if (whole) check(*whole == *parts, "the same characters read whole or in parts");
  check(reads <= 5, "only the header, the table list and the map are read");
  return 0;
}

// Fuzz target: the exact-tile decoder and the tile comparison with sizes, strides and data
// from outside. Input: width u16, height u16, tile index u16, then the tile's data. A tile
// that decodes is written with alpha 255, encodes back to data that decodes to the same
// pixels, and a picture shorter than the tile needs is never written. Pictures stay below
// 200 × 200 (four columns and rows of tiles, the last ones cut): larger ones reach nothing
// more, they only take longer to fill and compare.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <span>
#include <vector>

#include "tndl/core/stream/tiles.hpp"

namespace {

// n bytes of `value`, allocated to the byte so that the sanitizer sees any access past them.
// The vector's own fill is one memset; a default-sized vector would be zeroed by an
// instrumented byte loop that took most of the run.
std::vector<std::uint8_t> filled(std::size_t n, std::uint8_t value) { return std::vector<std::uint8_t>(n, value); }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace tndl;
  if (size < 6) return 0;
  const std::uint32_t width = (static_cast<std::uint32_t>(data[0]) << 8 | data[1]) % 200;
  const std::uint32_t height = (static_cast<std::uint32_t>(data[2]) << 8 | data[3]) % 200;
  const std::size_t index = static_cast<std::size_t>(data[4]) << 8 | data[5];
  const std::span<const std::uint8_t> tile(data + 6, size - 6);
  const std::size_t bytes = static_cast<std::size_t>(width) * height * 4;

  std::vector<std::uint8_t> picture = filled(bytes, 0x5A);
  if (!decode_tile(width, height, picture, index, tile)) {
    // A refused tile writes nothing (compared without instrumenting each byte).
    if (bytes > 0 && (picture[0] != 0x5A || std::memcmp(picture.data(), picture.data() + 1, bytes - 1) != 0)) {
      std::abort();
    }
  } else {
    const TileRect r = tile_grid(width, height).rect(index);
    for (std::uint32_t y = r.y; y < r.y + r.h; ++y) {
      for (std::uint32_t x = r.x; x < r.x + r.w; ++x) {
        if (picture[(static_cast<std::size_t>(y) * width + x) * 4 + 3] != 255) std::abort();
      }
    }
    const Bytes again = encode_tile(width, height, picture, static_cast<std::size_t>(width) * 4, index);
    std::vector<std::uint8_t> copy = filled(bytes, 0);
    if (!decode_tile(width, height, copy, index, again)) std::abort();
    for (std::uint32_t y = r.y; y < r.y + r.h; ++y) {
      const std::size_t at = (static_cast<std::size_t>(y) * width + r.x) * 4;
      if (std::memcmp(copy.data() + at, picture.data() + at, static_cast<std::size_t>(r.w) * 4) != 0) std::abort();
    }
  }
  // A picture one byte short is never written.
  if (bytes > 0) {
    std::vector<std::uint8_t> short_picture = filled(bytes - 1, 0);
    if (decode_tile(width, height, short_picture, index, tile)) std::abort();
  }
  // The comparison takes any stride and length without reading outside them.
  const std::size_t stride = static_cast<std::size_t>(width) * 4 + (tile.empty() ? 0 : tile[0] % 9);
  const auto changes = changed_tiles(width, height, tile, stride, picture, static_cast<std::size_t>(width) * 4);
  if (changes.size() != tile_grid(width, height).count()) std::abort();
  return 0;
}

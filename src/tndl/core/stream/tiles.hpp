#pragma once
// The tile grid of a streamed picture: 64 × 64 tiles numbered row by row from the top-left,
// which tiles changed between two pictures, the change mask a frame carries, and exact tiles,
// the lossless pixels (blue, green, red; no alpha) of one tile as one raw LZ4 block.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "tndl/core/stream/framepool.hpp"
#include "tndl/proto/wire/msg.hpp"

namespace tndl {

inline constexpr std::uint32_t kTileSize = 64;

// One tile's rectangle in pixels.
struct TileRect {
  std::uint32_t x = 0;
  std::uint32_t y = 0;
  std::uint32_t w = 0;
  std::uint32_t h = 0;
  friend bool operator==(const TileRect&, const TileRect&) = default;
};

// The grid of a picture of width × height: no tiles when either is 0.
struct TileGrid {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::uint32_t columns = 0;
  std::uint32_t rows = 0;

  std::size_t count() const { return static_cast<std::size_t>(columns) * rows; }
  // The rectangle of tile `index` (which must be below count()); the last column and row are
  // cut at the picture's edge.
  TileRect rect(std::size_t index) const;
};
TileGrid tile_grid(std::uint32_t width, std::uint32_t height);

// The bytes a picture of width × height with rows `stride` bytes apart needs
// (width × 4 + stride × (height − 1)); none when that does not fit 64 bits.
std::optional<std::uint64_t> picture_span_bytes(std::uint32_t width, std::uint32_t height, std::uint64_t stride);

// One byte per tile, 1 when any row of the tile differs between the two pictures. Every tile
// counts as changed when a buffer is too short or a stride below width × 4.
std::vector<std::uint8_t> changed_tiles(std::uint32_t width, std::uint32_t height,
                                        std::span<const std::uint8_t> previous, std::size_t previous_stride,
                                        std::span<const std::uint8_t> current, std::size_t current_stride);

// The mask of a frame: tile i is bit (i mod 8) of byte i / 8.
Bytes tile_mask_bits(std::span<const std::uint8_t> changes);

// Whether bit `index` of the mask is set; bits beyond its end are not.
inline bool tile_mask_bit(std::span<const std::uint8_t> mask, std::size_t index) {
  return index / 8 < mask.size() && (mask[index / 8] >> (index % 8)) & 1u;
}

// The exact data of one tile: its pixels as blue, green, red, compressed as one LZ4 block;
// empty when the picture cannot hold the tile.
Bytes encode_tile(std::uint32_t width, std::uint32_t height, std::span<const std::uint8_t> pixels,
                  std::size_t stride, std::size_t index);

// One exact tile per index, in the order given, from a packed picture.
std::vector<ExactTile> collect_exact_tiles(std::span<const std::uint32_t> indices, const Picture& picture);

// Writes an exact tile into a packed picture of width × height with alpha 255. False, and
// the picture untouched, when the index is outside the grid, the picture is too short or the
// data does not decode to exactly the tile's width × height × 3 bytes.
bool decode_tile(std::uint32_t width, std::uint32_t height, std::span<std::uint8_t> picture, std::size_t index,
                 std::span<const std::uint8_t> data);

}  // namespace tndl

#include "tndl/core/stream/tiles.hpp"

#include <lz4.h>

#include <algorithm>
#include <array>
#include <cstring>

namespace tndl {
namespace {

constexpr std::size_t kTileBytes = static_cast<std::size_t>(kTileSize) * kTileSize * 3;

std::uint32_t tiles_along(std::uint32_t pixels) { return pixels / kTileSize + (pixels % kTileSize != 0 ? 1 : 0); }

// Whether `bytes` holds a picture of width × height with the given stride.
bool holds(std::span<const std::uint8_t> bytes, std::uint32_t width, std::uint32_t height, std::size_t stride) {
  if (stride / 4 < width) return false;
  auto need = picture_span_bytes(width, height, stride);
  return need && bytes.size() >= *need;
}

}  // namespace

TileRect TileGrid::rect(std::size_t index) const {
  const auto col = static_cast<std::uint32_t>(index % columns);
  const auto row = static_cast<std::uint32_t>(index / columns);
  TileRect r;
  r.x = col * kTileSize;
  r.y = row * kTileSize;
  r.w = std::min(kTileSize, width - r.x);
  r.h = std::min(kTileSize, height - r.y);
  return r;
}

TileGrid tile_grid(std::uint32_t width, std::uint32_t height) {
  if (width == 0 || height == 0) return TileGrid{width, height, 0, 0};
  return TileGrid{width, height, tiles_along(width), tiles_along(height)};
}

std::optional<std::uint64_t> picture_span_bytes(std::uint32_t width, std::uint32_t height, std::uint64_t stride) {
  if (width == 0 || height == 0) return 0;
  std::uint64_t rows = 0;
  if (__builtin_mul_overflow(stride, static_cast<std::uint64_t>(height - 1), &rows)) return std::nullopt;
  std::uint64_t total = 0;
  if (__builtin_add_overflow(rows, static_cast<std::uint64_t>(width) * 4, &total)) return std::nullopt;
  return total;
}

std::vector<std::uint8_t> changed_tiles(std::uint32_t width, std::uint32_t height,
                                        std::span<const std::uint8_t> previous, std::size_t previous_stride,
                                        std::span<const std::uint8_t> current, std::size_t current_stride) {
  const TileGrid grid = tile_grid(width, height);
  std::vector<std::uint8_t> changes(grid.count(), 0);
  if (grid.count() == 0) return changes;
  if (!holds(previous, width, height, previous_stride) || !holds(current, width, height, current_stride)) {
    std::fill(changes.begin(), changes.end(), std::uint8_t{1});
    return changes;
  }
  const std::size_t row_bytes = static_cast<std::size_t>(width) * 4;
  for (std::uint32_t y = 0; y < height; ++y) {
    const std::uint8_t* a = previous.data() + y * previous_stride;
    const std::uint8_t* b = current.data() + y * current_stride;
    // Most rows of a screen do not change: one comparison of the whole row settles them.
    if (std::memcmp(a, b, row_bytes) == 0) continue;
    std::uint8_t* row_changes = changes.data() + static_cast<std::size_t>(y / kTileSize) * grid.columns;
    for (std::uint32_t col = 0; col < grid.columns; ++col) {
      if (row_changes[col] != 0) continue;
      const std::size_t x = static_cast<std::size_t>(col) * kTileSize;
      const std::size_t w = std::min<std::size_t>(kTileSize, width - x);
      if (std::memcmp(a + x * 4, b + x * 4, w * 4) != 0) row_changes[col] = 1;
    }
  }
  return changes;
}

Bytes tile_mask_bits(std::span<const std::uint8_t> changes) {
  Bytes mask((changes.size() + 7) / 8, 0);
  for (std::size_t i = 0; i < changes.size(); ++i) {
    if (changes[i] != 0) mask[i / 8] = static_cast<std::uint8_t>(mask[i / 8] | (1u << (i % 8)));
  }
  return mask;
}

Bytes encode_tile(std::uint32_t width, std::uint32_t height, std::span<const std::uint8_t> pixels,
                  std::size_t stride, std::size_t index) {
  const TileGrid grid = tile_grid(width, height);
  if (index >= grid.count() || !holds(pixels, width, height, stride)) return {};
  const TileRect r = grid.rect(index);
  std::array<std::uint8_t, kTileBytes> raw;
  std::size_t n = 0;
  for (std::uint32_t y = 0; y < r.h; ++y) {
    const std::uint8_t* src = pixels.data() + (r.y + y) * stride + static_cast<std::size_t>(r.x) * 4;
    for (std::uint32_t x = 0; x < r.w; ++x, src += 4) {
      raw[n++] = src[0];
      raw[n++] = src[1];
      raw[n++] = src[2];
    }
  }
  Bytes out(static_cast<std::size_t>(LZ4_compressBound(static_cast<int>(n))));
  const int written = LZ4_compress_default(reinterpret_cast<const char*>(raw.data()),
                                           reinterpret_cast<char*>(out.data()), static_cast<int>(n),
                                           static_cast<int>(out.size()));
  if (written <= 0) return {};
  out.resize(static_cast<std::size_t>(written));
  return out;
}

std::vector<ExactTile> collect_exact_tiles(std::span<const std::uint32_t> indices, const Picture& picture) {
  std::vector<ExactTile> tiles;
  tiles.reserve(indices.size());
  const std::size_t stride = static_cast<std::size_t>(picture.width) * 4;
  for (std::uint32_t index : indices) {
    tiles.push_back(ExactTile{index, encode_tile(picture.width, picture.height, picture.bgra, stride, index)});
  }
  return tiles;
}

bool decode_tile(std::uint32_t width, std::uint32_t height, std::span<std::uint8_t> picture, std::size_t index,
                 std::span<const std::uint8_t> data) {
  const TileGrid grid = tile_grid(width, height);
  if (index >= grid.count()) return false;
  std::uint64_t need = 0;
  if (__builtin_mul_overflow(static_cast<std::uint64_t>(width) * 4, static_cast<std::uint64_t>(height), &need) ||
      picture.size() < need) {
    return false;
  }
  if (data.size() > static_cast<std::size_t>(LZ4_compressBound(static_cast<int>(kTileBytes)))) return false;
  const TileRect r = grid.rect(index);
  const std::size_t expected = static_cast<std::size_t>(r.w) * r.h * 3;
  std::array<std::uint8_t, kTileBytes> raw;
  // A block that decodes to more than the tile does not fit the destination and fails.
  const int got = LZ4_decompress_safe(reinterpret_cast<const char*>(data.data()), reinterpret_cast<char*>(raw.data()),
                                      static_cast<int>(data.size()), static_cast<int>(expected));
  if (got < 0 || static_cast<std::size_t>(got) != expected) return false;
  const std::size_t stride = static_cast<std::size_t>(width) * 4;
  const std::uint8_t* src = raw.data();
  for (std::uint32_t y = 0; y < r.h; ++y) {
    std::uint8_t* dst = picture.data() + (r.y + y) * stride + static_cast<std::size_t>(r.x) * 4;
    for (std::uint32_t x = 0; x < r.w; ++x, dst += 4, src += 3) {
      dst[0] = src[0];
      dst[1] = src[1];
      dst[2] = src[2];
      dst[3] = 255;
    }
  }
  return true;
}

}  // namespace tndl

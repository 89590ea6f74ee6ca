#include "tndl/core/stream/tiles.hpp"

#include <gtest/gtest.h>
#include <lz4.h>

#include <vector>

#include "tndl/core/testing/fake_stream_platform.hpp"

namespace tndl {
namespace {

using testing::busy_picture;
using testing::TestPicture;

Bytes lz4_block(const std::vector<std::uint8_t>& raw) {
  Bytes out(static_cast<std::size_t>(LZ4_compressBound(static_cast<int>(raw.size()))));
  const int n = LZ4_compress_default(reinterpret_cast<const char*>(raw.data()), reinterpret_cast<char*>(out.data()),
                                     static_cast<int>(raw.size()), static_cast<int>(out.size()));
  out.resize(static_cast<std::size_t>(n));
  return out;
}

TEST(TileGrid, CountsAndCutsTilesAtThePicturesEdges) {
  struct Case {
    std::uint32_t w, h, columns, rows;
  };
  for (const Case& c : {Case{130, 70, 3, 2}, Case{64, 64, 1, 1}, Case{65, 1, 2, 1}, Case{0, 10, 0, 0},
                        Case{10, 0, 0, 0}, Case{1920, 1080, 30, 17}}) {
    SCOPED_TRACE(::testing::Message() << c.w << " x " << c.h);
    const TileGrid g = tile_grid(c.w, c.h);
    EXPECT_EQ(g.columns, c.columns);
    EXPECT_EQ(g.rows, c.rows);
    EXPECT_EQ(g.count(), static_cast<std::size_t>(c.columns) * c.rows);
  }
  const TileGrid g = tile_grid(130, 70);
  EXPECT_EQ(g.rect(0), (TileRect{0, 0, 64, 64}));
  EXPECT_EQ(g.rect(2), (TileRect{128, 0, 2, 64}));
  EXPECT_EQ(g.rect(5), (TileRect{128, 64, 2, 6}));
}

TEST(TileMask, OneBitPerTileLeastSignificantFirst) {
  std::vector<std::uint8_t> changes(16, 0);
  changes[0] = 1;
  changes[9] = 1;
  EXPECT_EQ(tile_mask_bits(changes), (Bytes{0x01, 0x02}));
  EXPECT_EQ(tile_mask_bits(std::vector<std::uint8_t>(6, 1)), Bytes{0x3F});  // 130 × 70: one byte
  EXPECT_TRUE(tile_mask_bit(Bytes{0x01, 0x02}, 9));
  EXPECT_FALSE(tile_mask_bit(Bytes{0x01, 0x02}, 8));
  EXPECT_FALSE(tile_mask_bit(Bytes{0xFF}, 8));  // beyond the mask: unchanged
}

TEST(ChangedTiles, FindsTheTilesWhoseRowsDiffer) {
  const TestPicture a = busy_picture(130, 70);
  TestPicture b = a;
  b.bgra[(65 * 130 + 129) * 4 + 1] ^= 1;  // one byte of the bottom-right tile
  b.bgra[(10 * 130 + 70) * 4 + 3] ^= 1;   // alpha counts too: tile 1
  EXPECT_EQ(changed_tiles(130, 70, a.bgra, 520, b.bgra, 520), (std::vector<std::uint8_t>{0, 1, 0, 0, 0, 1}));
  EXPECT_EQ(changed_tiles(130, 70, a.bgra, 520, a.bgra, 520), std::vector<std::uint8_t>(6, 0));

  // Rows further apart than the width.
  std::vector<std::uint8_t> wide(600 * 70, 0);
  for (std::size_t y = 0; y < 70; ++y) std::copy_n(a.bgra.begin() + y * 520, 520, wide.begin() + y * 600);
  EXPECT_EQ(changed_tiles(130, 70, wide, 600, a.bgra, 520), std::vector<std::uint8_t>(6, 0));

  // Buffers that cannot hold the picture: every tile counts as changed.
  const std::vector<std::uint8_t> all(6, 1);
  EXPECT_EQ(changed_tiles(130, 70, std::span(a.bgra).first(a.bgra.size() - 1), 520, a.bgra, 520), all);
  EXPECT_EQ(changed_tiles(130, 70, a.bgra, 516, a.bgra, 520), all);
}

TEST(ExactTiles, EveryTileComesBackExactWithAlpha255) {
  TestPicture source = busy_picture(130, 70, 7);
  for (std::size_t i = 3; i < source.bgra.size(); i += 4) source.bgra[i] = 9;  // alpha is not sent
  FrameBuffer pixels;
  pixels.assign(source.bgra.begin(), source.bgra.end());
  const Picture picture(std::move(pixels), 130, 70);
  const std::vector<std::uint32_t> indices = {5, 0, 3, 1, 4, 2};
  const auto tiles = collect_exact_tiles(indices, picture);
  ASSERT_EQ(tiles.size(), 6u);
  for (std::size_t i = 0; i < tiles.size(); ++i) EXPECT_EQ(tiles[i].tile, indices[i]);

  std::vector<std::uint8_t> out(130 * 70 * 4, 0);
  for (const auto& t : tiles) EXPECT_TRUE(decode_tile(130, 70, out, t.tile, t.data)) << t.tile;
  for (std::size_t i = 0; i < out.size(); i += 4) {
    ASSERT_EQ(out[i], source.bgra[i]);
    ASSERT_EQ(out[i + 1], source.bgra[i + 1]);
    ASSERT_EQ(out[i + 2], source.bgra[i + 2]);
    ASSERT_EQ(out[i + 3], 255);
  }
}

TEST(ExactTiles, DataOfTheWrongSizeOrPlaceChangesNothing) {
  // The bottom-right tile of 130 × 70 is 2 × 6 pixels: exactly 36 bytes.
  std::vector<std::uint8_t> picture(130 * 70 * 4, 0x11);
  const auto before = picture;
  EXPECT_FALSE(decode_tile(130, 70, picture, 5, lz4_block(std::vector<std::uint8_t>(35, 0x80))));
  EXPECT_FALSE(decode_tile(130, 70, picture, 5, lz4_block(std::vector<std::uint8_t>(37, 0x80))));
  EXPECT_FALSE(decode_tile(130, 70, picture, 6, lz4_block(std::vector<std::uint8_t>(36, 0x80))));  // no tile 6
  EXPECT_FALSE(decode_tile(130, 70, picture, 5, Bytes{0xFF, 0x00, 0x13}));                          // not LZ4
  EXPECT_FALSE(decode_tile(130, 70, std::span(picture).first(picture.size() - 4), 5,
                           lz4_block(std::vector<std::uint8_t>(36, 0x80))));
  EXPECT_EQ(picture, before);
  EXPECT_TRUE(decode_tile(130, 70, picture, 5, lz4_block(std::vector<std::uint8_t>(36, 0x80))));
  EXPECT_EQ(picture[(64 * 130 + 128) * 4], 0x80);
  EXPECT_EQ(picture[(69 * 130 + 129) * 4 + 3], 255);

  // Nothing to encode from a picture that cannot hold the tile.
  EXPECT_TRUE(encode_tile(130, 70, std::span(before).first(100), 520, 0).empty());
  EXPECT_TRUE(encode_tile(0, 70, before, 520, 0).empty());
}

}  // namespace
}  // namespace tndl

// The PNG writer of the screenshot renderers: stored deflate blocks, checksums, chunk layout
// and the exact size of a file.

#include <gtest/gtest.h>

#include "tndl/app/gui/portable/png.hpp"

namespace tndl::app::gui {
namespace {

std::uint32_t be32(const std::vector<std::uint8_t>& b, std::size_t at) {
  return std::uint32_t{b[at]} << 24 | std::uint32_t{b[at + 1]} << 16 | std::uint32_t{b[at + 2]} << 8 | b[at + 3];
}

TEST(PngTest, ChecksumsMatchTheirKnownValues) {
  const std::string_view text = "123456789";
  const std::span<const std::uint8_t> bytes(reinterpret_cast<const std::uint8_t*>(text.data()), text.size());
  EXPECT_EQ(png_crc32(bytes), 0xCBF43926u);
  EXPECT_EQ(adler32(bytes), 0x091E01DEu);
  EXPECT_EQ(adler32({}), 1u);
  // Long runs of 0xFF stay within the modulus.
  const std::vector<std::uint8_t> ff(100000, 0xFF);
  std::uint32_t a = 1, b = 0;
  for (std::uint8_t v : ff) a = (a + v) % 65521, b = (b + a) % 65521;
  EXPECT_EQ(adler32(ff), (b << 16) | a);
}

TEST(PngTest, AWindowSizedPictureIsStoredIn44BlocksOfAKnownFileSize) {
  const std::uint32_t w = 1240, h = 760;
  std::vector<std::uint8_t> rgb(std::size_t{w} * h * 3);
  for (std::size_t i = 0; i < rgb.size(); ++i) rgb[i] = static_cast<std::uint8_t>(i * 7);
  const auto png = save_page_png(w, h, rgb);
  ASSERT_TRUE(png);
  EXPECT_EQ(png->size(), 2828243u);
  const std::vector<std::uint8_t> sig{0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A};
  EXPECT_TRUE(std::equal(sig.begin(), sig.end(), png->begin()));
  // IHDR: 1240 × 760, 8-bit RGB, no interlace.
  EXPECT_EQ(be32(*png, 8), 13u);
  EXPECT_EQ(std::string(png->begin() + 12, png->begin() + 16), "IHDR");
  EXPECT_EQ(be32(*png, 16), w);
  EXPECT_EQ(be32(*png, 20), h);
  EXPECT_EQ((std::vector<std::uint8_t>(png->begin() + 24, png->begin() + 29)), (std::vector<std::uint8_t>{8, 2, 0, 0, 0}));
  EXPECT_EQ(be32(*png, 29), png_crc32(std::span(*png).subspan(12, 17)));

  // IDAT: the zlib stream with its stored blocks; only the last is final, and each block's
  // length and its complement add up to 0xFFFF.
  const std::size_t idat = 33;
  const std::uint32_t zlen = be32(*png, idat);
  EXPECT_EQ(std::string(png->begin() + idat + 4, png->begin() + idat + 8), "IDAT");
  const std::size_t z = idat + 8;
  EXPECT_EQ((*png)[z], 0x78);
  EXPECT_EQ((*png)[z + 1], 0x01);
  std::size_t at = z + 2;
  int blocks = 0;
  std::vector<std::uint8_t> raw;
  for (;;) {
    const bool final = (*png)[at] == 1;
    const std::uint32_t len = (*png)[at + 1] | (*png)[at + 2] << 8;
    const std::uint32_t nlen = (*png)[at + 3] | (*png)[at + 4] << 8;
    EXPECT_EQ(len + nlen, 0xFFFFu);
    raw.insert(raw.end(), png->begin() + static_cast<std::ptrdiff_t>(at + 5),
               png->begin() + static_cast<std::ptrdiff_t>(at + 5 + len));
    at += 5 + len;
    ++blocks;
    if (final) break;
  }
  EXPECT_EQ(blocks, 44);
  EXPECT_EQ(raw.size(), 2827960u);
  EXPECT_EQ(be32(*png, at), adler32(raw));
  EXPECT_EQ(at + 4, z + zlen);
  // Every row starts with filter 0 and holds the row's bytes.
  EXPECT_EQ(raw[0], 0);
  EXPECT_EQ(raw[3721], 0);
  EXPECT_EQ(raw[3722], rgb[3720]);
  EXPECT_EQ(be32(*png, z + zlen), png_crc32(std::span(*png).subspan(idat + 4, 4 + zlen)));
  // IEND, empty.
  EXPECT_EQ(be32(*png, z + zlen + 4), 0u);
  EXPECT_EQ(std::string(png->begin() + static_cast<std::ptrdiff_t>(z + zlen + 8), png->begin() + static_cast<std::ptrdiff_t>(z + zlen + 12)), "IEND");
}

TEST(PngTest, ShortDataIsCutToWholeRowsAndAZeroWidthIsRefused) {
  EXPECT_FALSE(save_page_png(0, 10, {}));
  // One and a half rows of 2 pixels: one row is kept.
  const std::vector<std::uint8_t> rgb{1, 2, 3, 4, 5, 6, 7, 8, 9};
  const auto png = save_page_png(2, 2, rgb);
  ASSERT_TRUE(png);
  const std::size_t z = 33 + 8;
  EXPECT_EQ((*png)[z + 2], 1);  // one final block
  EXPECT_EQ((*png)[z + 3], 7);  // 1 filter byte and 6 pixel bytes
  // Empty data: no block, checksum 1.
  const auto empty = save_page_png(2, 2, {});
  ASSERT_TRUE(empty);
  EXPECT_EQ(be32(*empty, 33), 6u);
  EXPECT_EQ(be32(*empty, z + 2), 1u);
}

TEST(PngTest, AlphaIsDroppedFromEachPixel) {
  EXPECT_EQ(rgba_to_rgb(std::vector<std::uint8_t>{1, 2, 3, 4, 5, 6, 7, 8, 9}), (std::vector<std::uint8_t>{1, 2, 3, 5, 6, 7}));
}

}  // namespace
}  // namespace tndl::app::gui

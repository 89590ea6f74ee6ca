// BGRA and I420 pictures into the padded NV12 layout of the hardware encoder.
// Runs natively and under Wine.

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "tndl/win/capture/portable/nv12.hpp"

namespace tndl::win {
namespace {

using Bytes8 = std::vector<std::uint8_t>;

// A picture whose every pixel differs from its neighbours, so that a wrong row or column shows.
Bytes8 varied_bgra(std::uint32_t w, std::uint32_t h) {
  Bytes8 p(std::size_t{w} * h * 4);
  std::uint32_t s = 12345;
  for (auto& b : p) {
    s = s * 1103515245 + 12345;
    b = static_cast<std::uint8_t>(s >> 16);
  }
  return p;
}

struct Pixel {
  int b, g, r;
};
Pixel at(const Bytes8& p, std::uint32_t w, std::uint32_t x, std::uint32_t y) {
  const std::uint8_t* q = &p[(std::size_t{y} * w + x) * 4];
  return {q[0], q[1], q[2]};
}

TEST(Nv12Test, KnownColoursGiveTheLimitedRangeValues) {
  // One 2 × 2 block per colour, picture 16 × 2 (no padding).
  struct Case {
    Pixel px;
    int y, u, v;
  };
  const Case cases[] = {
      {{0, 0, 0}, 16, 128, 128},      {{255, 255, 255}, 235, 128, 128}, {{0, 0, 255}, 82, 90, 240},
      {{0, 255, 0}, 144, 54, 34},     {{255, 0, 0}, 41, 240, 110},      {{128, 128, 128}, 126, 128, 128},
  };
  for (const auto& c : cases) {
    Bytes8 bgra(16 * 2 * 4);
    for (std::size_t i = 0; i < 32; ++i) {
      bgra[4 * i] = static_cast<std::uint8_t>(c.px.b);
      bgra[4 * i + 1] = static_cast<std::uint8_t>(c.px.g);
      bgra[4 * i + 2] = static_cast<std::uint8_t>(c.px.r);
      bgra[4 * i + 3] = 7;  // ignored
    }
    const Nv12Size size{16, 16};
    Bytes8 out(size.bytes(), 0xEE);
    bgra_to_nv12(bgra.data(), 16, 2, out.data(), size, 4);
    SCOPED_TRACE(testing::Message() << c.px.b << "," << c.px.g << "," << c.px.r);
    EXPECT_EQ(out[0], c.y);
    EXPECT_EQ(out[16 * 15 + 15], c.y);  // rows below repeat the last row
    EXPECT_EQ(out[16 * 16], c.u);
    EXPECT_EQ(out[16 * 16 + 1], c.v);
  }
}

// Negative chroma sums: the division truncates toward zero before the shift rounds down, which
// differs from a plain shift of the sum.
TEST(Nv12Test, ChromaDividesTowardZeroThenShiftsDown) {
  // B 0, G 1, R 2 in each pixel: 112·0 − 74·4 − 38·8 = −600, /4 = −150, +128 = −22, >>8 = −1.
  Bytes8 bgra(2 * 2 * 4);
  for (std::size_t i = 0; i < 4; ++i) {
    bgra[4 * i] = 0;
    bgra[4 * i + 1] = 1;
    bgra[4 * i + 2] = 2;
  }
  const Nv12Size size{16, 16};
  Bytes8 out(size.bytes());
  bgra_to_nv12(bgra.data(), 2, 2, out.data(), size, 1);
  EXPECT_EQ(out[256], 127);  // U
  // 112·8 − 94·4 − 18·0 = 520, /4 = 130, +128 = 258, >>8 = 1.
  EXPECT_EQ(out[257], 129);  // V
}

// The reference: every byte computed on its own from the formulas and the padding rules.
Bytes8 reference_nv12(const Bytes8& bgra, std::uint32_t w, std::uint32_t h, Nv12Size size) {
  Bytes8 out(size.bytes());
  auto luma = [](Pixel p) { return ((66 * p.r + 129 * p.g + 25 * p.b + 128) >> 8) + 16; };
  for (std::uint32_t y = 0; y < size.height; ++y) {
    for (std::uint32_t x = 0; x < size.width; ++x) {
      out[std::size_t{y} * size.width + x] =
          static_cast<std::uint8_t>(luma(at(bgra, w, std::min(x, w - 1), std::min(y, h - 1))));
    }
  }
  for (std::uint32_t r = 0; r < size.height / 2; ++r) {
    for (std::uint32_t p = 0; p < size.width / 2; ++p) {
      const std::uint32_t q = std::min(p, w / 2 - 1);
      int sb = 0, sg = 0, sr = 0;
      for (std::uint32_t dy = 0; dy < 2; ++dy) {
        for (std::uint32_t dx = 0; dx < 2; ++dx) {
          const Pixel px = at(bgra, w, 2 * q + dx, std::min(2 * r + dy, h - 1));
          sb += px.b;
          sg += px.g;
          sr += px.r;
        }
      }
      std::uint8_t* uv = &out[std::size_t{size.width} * size.height + std::size_t{r} * size.width + 2 * p];
      uv[0] = static_cast<std::uint8_t>((((112 * sb - 74 * sg - 38 * sr) / 4 + 128) >> 8) + 128);
      uv[1] = static_cast<std::uint8_t>((((112 * sr - 94 * sg - 18 * sb) / 4 + 128) >> 8) + 128);
    }
  }
  return out;
}

TEST(Nv12Test, PaddedPicturesMatchTheReferenceOnEveryThreadCount) {
  struct Case {
    std::uint32_t w, h, enc_w, enc_h;
  };
  const Case cases[] = {
      {1366, 768, 1366, 768},  // padded to 1376 × 768 by repeating the last column
      {1280, 720, 1920, 1080}, // a smaller picture in a larger encoder: 1920 × 1088
      {33, 17, 33, 17},        // odd width and height: last column's chroma repeats the pair before
      {2, 2, 2, 2},
      {48, 6, 48, 6},          // fewer chroma rows than bands would allow
  };
  for (const auto& c : cases) {
    const Nv12Size size = nv12_size_for(c.enc_w, c.enc_h);
    const Bytes8 bgra = varied_bgra(c.w, c.h);
    const Bytes8 expected = reference_nv12(bgra, c.w, c.h, size);
    for (std::uint32_t threads : {1u, 3u, 4u, 16u}) {
      Bytes8 out(size.bytes(), 0xEE);
      bgra_to_nv12(bgra.data(), c.w, c.h, out.data(), size, threads);
      EXPECT_EQ(out, expected) << c.w << "x" << c.h << " in " << size.width << "x" << size.height << " on "
                               << threads << " threads";
    }
  }
}

TEST(Nv12Test, SizesAndFit) {
  EXPECT_EQ(nv12_size_for(1366, 768), (Nv12Size{1376, 768}));
  EXPECT_EQ(nv12_size_for(1920, 1080), (Nv12Size{1920, 1088}));
  const Nv12Size s = nv12_size_for(1366, 768);
  EXPECT_TRUE(picture_fits(s, 1366, 768));
  EXPECT_TRUE(picture_fits(s, 1376, 768));
  EXPECT_TRUE(picture_fits(s, 2, 2));
  EXPECT_FALSE(picture_fits(s, 1380, 768));
  EXPECT_FALSE(picture_fits(s, 1366, 770));
  EXPECT_FALSE(picture_fits(s, 1, 100));
  EXPECT_FALSE(picture_fits(s, 100, 1));
}

TEST(Nv12Test, BandsCoverEveryChromaRowOnce) {
  using B = std::vector<RowBand>;
  EXPECT_EQ(nv12_bands(544, 4), (B{{0, 136}, {136, 272}, {272, 408}, {408, 544}}));
  EXPECT_EQ(nv12_bands(10, 4), (B{{0, 3}, {3, 6}, {6, 9}, {9, 10}}));
  EXPECT_EQ(nv12_bands(3, 4), (B{{0, 1}, {1, 2}, {2, 3}}));
  EXPECT_EQ(nv12_bands(5, 4), (B{{0, 2}, {2, 4}, {4, 5}}));  // the fourth band would be empty
  EXPECT_EQ(nv12_bands(0, 4), B{});
}

TEST(Nv12Test, I420IsInterleavedAndPadded) {
  // 3 × 4 picture: U and V have 1 × 2 samples; the encoder works at 16 × 16.
  const Bytes8 y = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};
  const Bytes8 u = {100, 101};
  const Bytes8 v = {200, 201};
  const Nv12Size size{16, 16};
  Bytes8 out(size.bytes(), 0xEE);
  ASSERT_TRUE(i420_to_nv12(y, u, v, 3, 4, out.data(), size));
  EXPECT_EQ(out[0], 1);
  EXPECT_EQ(out[2], 3);
  EXPECT_EQ(out[15], 3);            // last byte of the row repeated
  EXPECT_EQ(out[16 * 3 + 0], 10);   // row 3
  EXPECT_EQ(out[16 * 15 + 15], 12); // rows below repeat the last row
  const std::size_t uv = 256;
  EXPECT_EQ(out[uv + 0], 100);
  EXPECT_EQ(out[uv + 1], 200);
  EXPECT_EQ(out[uv + 14], 100);     // pairs right of the picture repeat its last pair
  EXPECT_EQ(out[uv + 16], 101);     // chroma row 1
  EXPECT_EQ(out[uv + 16 * 7 + 1], 201);
}

TEST(Nv12Test, I420RefusesWrongSizesAndShortPlanes) {
  const Nv12Size size{16, 16};
  Bytes8 out(size.bytes());
  const Bytes8 y(16 * 16), c(8 * 8);
  auto r = i420_to_nv12(y, c, c, 17, 16, out.data(), size);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "picture size changed");
  EXPECT_FALSE(i420_to_nv12(y, c, c, 16, 1, out.data(), size));
  EXPECT_FALSE(i420_to_nv12(Bytes8(16 * 16 - 1), c, c, 16, 16, out.data(), size));
  EXPECT_FALSE(i420_to_nv12(y, Bytes8(63), c, 16, 16, out.data(), size));
  EXPECT_FALSE(i420_to_nv12(y, c, Bytes8(63), 16, 16, out.data(), size));
  EXPECT_TRUE(i420_to_nv12(y, c, c, 16, 16, out.data(), size));
}

}  // namespace
}  // namespace tndl::win

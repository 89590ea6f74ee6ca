// BGRA and I420 pictures into the padded NV12 layout of the hardware encoder.
// Runs natively and under Wine.

#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <cstdint>
#include <vector>

#include "tndl/core/testing/cpu_paths.hpp"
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

using testing::CpuPaths;

// Y is exact; U and V within 1.5 steps of the exact value of the block's mean colour.
constexpr double kChromaSteps = 1.5;
double exact_u(double b, double g, double r) { return (112 * b - 74 * g - 38 * r) / 256 + 128; }
double exact_v(double b, double g, double r) { return (112 * r - 94 * g - 18 * b) / 256 + 128; }

// The values distinguish the range (full range would give black 0 and white 255) and the
// matrix (BT.709 would give red a Y of 63).
TEST(Nv12Test, KnownColoursGiveTheLimitedRangeValues) {
  // One 2 × 2 block per colour, picture 16 × 2 (no padding).
  struct Case {
    Pixel px;
    int y;
    double u, v;  // exact
  };
  const Case cases[] = {
      {{0, 0, 0}, 16, 128, 128},        {{255, 255, 255}, 235, 128, 128}, {{0, 0, 255}, 82, 90.15, 239.56},
      {{0, 255, 0}, 144, 54.29, 34.37}, {{255, 0, 0}, 41, 239.56, 110.07}, {{128, 128, 128}, 126, 128, 128},
  };
  for (bool vector : CpuPaths::kVector) {
    CpuPaths paths(vector);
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
      SCOPED_TRACE(::testing::Message() << c.px.b << "," << c.px.g << "," << c.px.r << (vector ? " vector" : " plain"));
      EXPECT_EQ(out[0], c.y);
      EXPECT_EQ(out[16 * 15 + 15], c.y);  // rows below repeat the last row
      EXPECT_LE(std::abs(out[16 * 16] - c.u), kChromaSteps);
      EXPECT_LE(std::abs(out[16 * 16 + 1] - c.v), kChromaSteps);
    }
  }
}

// Chroma sums that are negative before the offset: the arithmetic must not wrap around.
TEST(Nv12Test, ChromaNearTheMiddleStaysNearIt) {
  struct Case {
    Pixel px;
  };
  const Case cases[] = {{{0, 1, 2}}, {{0, 0, 1}}, {{1, 0, 0}}, {{0, 3, 0}}, {{2, 1, 0}}};
  for (bool vector : CpuPaths::kVector) {
    CpuPaths paths(vector);
    for (const auto& c : cases) {
      SCOPED_TRACE(::testing::Message() << c.px.b << "," << c.px.g << "," << c.px.r << (vector ? " vector" : " plain"));
      Bytes8 bgra(2 * 2 * 4);
      for (std::size_t i = 0; i < 4; ++i) {
        bgra[4 * i] = static_cast<std::uint8_t>(c.px.b);
        bgra[4 * i + 1] = static_cast<std::uint8_t>(c.px.g);
        bgra[4 * i + 2] = static_cast<std::uint8_t>(c.px.r);
      }
      const Nv12Size size{16, 16};
      Bytes8 out(size.bytes());
      bgra_to_nv12(bgra.data(), 2, 2, out.data(), size, 1);
      EXPECT_LE(std::abs(out[256] - exact_u(c.px.b, c.px.g, c.px.r)), kChromaSteps);
      EXPECT_LE(std::abs(out[257] - exact_v(c.px.b, c.px.g, c.px.r)), kChromaSteps);
    }
  }
}

// Checks a converted picture against the formulas and the padding rules, every byte on its
// own: Y exactly; U and V within the tolerance of the block's mean, where a block right of
// the picture is the last column's (an odd width's last pair covers that column alone) and
// one below it is the last row twice; padding pairs repeat the picture's last pair exactly.
void expect_formulas_and_padding(const Bytes8& out, const Bytes8& bgra, std::uint32_t w, std::uint32_t h,
                                 Nv12Size size) {
  auto luma = [](Pixel p) { return ((66 * p.r + 129 * p.g + 25 * p.b + 128) >> 8) + 16; };
  for (std::uint32_t y = 0; y < size.height; ++y) {
    for (std::uint32_t x = 0; x < size.width; ++x) {
      ASSERT_EQ(out[std::size_t{y} * size.width + x], luma(at(bgra, w, std::min(x, w - 1), std::min(y, h - 1))))
          << "Y at " << x << "," << y;
    }
  }
  const std::uint32_t pairs = (w + 1) / 2;
  const std::uint8_t* uv_plane = &out[std::size_t{size.width} * size.height];
  for (std::uint32_t r = 0; r < size.height / 2; ++r) {
    const std::uint8_t* uv_row = uv_plane + std::size_t{r} * size.width;
    for (std::uint32_t p = 0; p < size.width / 2; ++p) {
      const std::uint8_t* uv = uv_row + 2 * p;
      if (p >= pairs) {
        ASSERT_EQ(uv[0], uv_row[2 * (pairs - 1)]) << "U at " << p << "," << r;
        ASSERT_EQ(uv[1], uv_row[2 * (pairs - 1) + 1]) << "V at " << p << "," << r;
        continue;
      }
      double sb = 0, sg = 0, sr = 0;
      for (std::uint32_t dy = 0; dy < 2; ++dy) {
        for (std::uint32_t dx = 0; dx < 2; ++dx) {
          const Pixel px = at(bgra, w, std::min(2 * p + dx, w - 1), std::min(2 * r + dy, h - 1));
          sb += px.b;
          sg += px.g;
          sr += px.r;
        }
      }
      ASSERT_LE(std::abs(uv[0] - exact_u(sb / 4, sg / 4, sr / 4)), kChromaSteps) << "U at " << p << "," << r;
      ASSERT_LE(std::abs(uv[1] - exact_v(sb / 4, sg / 4, sr / 4)), kChromaSteps) << "V at " << p << "," << r;
    }
  }
}

TEST(Nv12Test, PaddedPicturesFollowTheFormulasAndAreTheSameOnEveryThreadCount) {
  struct Case {
    std::uint32_t w, h, enc_w, enc_h;
  };
  const Case cases[] = {
      {1366, 768, 1366, 768},  // padded to 1376 × 768 by repeating the last column
      {1280, 720, 1920, 1080}, // a smaller picture in a larger encoder: 1920 × 1088
      {33, 17, 33, 17},        // odd width and height: the last pair and row cover one column, one row
      {2, 2, 2, 2},
      {3, 3, 3, 3},
      {48, 6, 48, 6},          // fewer chroma rows than bands would allow
  };
  for (bool vector : CpuPaths::kVector) {
    CpuPaths paths(vector);
    for (const auto& c : cases) {
      const Nv12Size size = nv12_size_for(c.enc_w, c.enc_h);
      SCOPED_TRACE(::testing::Message() << c.w << "x" << c.h << " in " << size.width << "x" << size.height
                                      << (vector ? " vector" : " plain"));
      const Bytes8 bgra = varied_bgra(c.w, c.h);
      Bytes8 first(size.bytes(), 0xEE);
      bgra_to_nv12(bgra.data(), c.w, c.h, first.data(), size, 1);
      expect_formulas_and_padding(first, bgra, c.w, c.h, size);
      for (std::uint32_t threads : {3u, 4u, 16u}) {
        Bytes8 out(size.bytes(), 0xEE);
        bgra_to_nv12(bgra.data(), c.w, c.h, out.data(), size, threads);
        EXPECT_EQ(out, first) << "on " << threads << " threads";
      }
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

// The video path: the colour conversions, the encoder with its hardware slot, and decoding
// with tile masks, exact tiles and the hand-over to a viewer window.

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdlib>
#include <thread>
#include <vector>

#include "tndl/core/stream/decoder.hpp"
#include "tndl/core/stream/encoder.hpp"
#include "tndl/core/stream/tiles.hpp"
#include "tndl/core/stream/yuv.hpp"
#include "tndl/core/testing/cpu_paths.hpp"
#include "tndl/core/testing/fake_hw_encoder.hpp"
#include "tndl/core/testing/fake_stream_platform.hpp"
#include "tndl/proto/testing/log_capture.hpp"

namespace tndl {
namespace {

using namespace std::chrono_literals;
using testing::busy_picture;
using testing::FakeHwFactory;
using testing::LogCapture;
using testing::solid_picture;
using testing::TestPicture;

struct Rgb {
  int r, g, b;
};

// The NAL unit types of an Annex B access unit, in order.
std::vector<int> nal_types(const Bytes& au) {
  std::vector<int> types;
  for (std::size_t i = 0; i + 3 < au.size(); ++i) {
    if (au[i] == 0 && au[i + 1] == 0 && au[i + 2] == 1) {
      types.push_back(au[i + 3] & 0x1F);
      i += 3;
    }
  }
  return types;
}
bool is_idr(const Bytes& au) {
  const auto t = nal_types(au);
  return std::find(t.begin(), t.end(), 5) != t.end();
}

std::shared_ptr<FakeHwFactory> fake_factory() { return std::make_shared<FakeHwFactory>(); }

// Polls the condition every 10 ms until it holds or the time is up.
template <class F>
bool eventually(F condition, std::chrono::milliseconds timeout = 10s) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!condition()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

// ----- Colours ----------------------------------------------------------------------------------

using testing::CpuPaths;

// The exact BT.601 limited-range values of a colour (R, G, B reals, e.g. a block's mean).
double exact_u(double r, double g, double b) { return (-38 * r - 74 * g + 112 * b) / 256 + 128; }
double exact_v(double r, double g, double b) { return (112 * r - 94 * g - 18 * b) / 256 + 128; }
// Y is exact (the rounded formula); U and V of a block within 1.5 steps of the exact value of
// its mean (the library averages pairs of pairs, each rounded up, and its vector code drops
// fractions where its plain code rounds).
constexpr double kChromaSteps = 1.5;

// The values distinguish the range (full range would give black 0 and white 255) and the
// matrix (BT.709 would give red a Y of 63 and green 173).
TEST(Yuv, TheForwardFormulasGiveTheStudioRangeValues) {
  struct Case {
    Rgb rgb;
    int y;
    double u, v;  // exact
  };
  const Case cases[] = {
      {{0, 0, 0}, 16, 128, 128},         {{255, 255, 255}, 235, 128, 128}, {{255, 0, 0}, 82, 90.15, 239.56},
      {{0, 255, 0}, 144, 54.29, 34.37},  {{0, 0, 255}, 41, 239.56, 110.07}, {{128, 128, 128}, 126, 128, 128},
  };
  for (bool vector : CpuPaths::kVector) {
    CpuPaths paths(vector);
    for (const auto& c : cases) {
      SCOPED_TRACE(::testing::Message() << c.rgb.r << "," << c.rgb.g << "," << c.rgb.b << (vector ? " vector" : " plain"));
      const TestPicture p = solid_picture(2, 2, static_cast<std::uint8_t>(c.rgb.b), static_cast<std::uint8_t>(c.rgb.g),
                                          static_cast<std::uint8_t>(c.rgb.r));
      std::array<std::uint8_t, 6> out{};
      bgra_to_i420(p.bgra.data(), 8, 2, 2, out.data(), out.data() + 4, out.data() + 5);
      for (int i = 0; i < 4; ++i) EXPECT_EQ(out[static_cast<std::size_t>(i)], c.y);
      EXPECT_LE(std::abs(out[4] - c.u), kChromaSteps);
      EXPECT_LE(std::abs(out[5] - c.v), kChromaSteps);
    }
  }
}

TEST(Yuv, ChromaComesFromAllFourPixelsOfEachBlock) {
  // One pure blue pixel in a black 2 × 2 block, at each place in turn: a mean of 63.75 blue
  // whichever pixel it is (a conversion that skipped a row or a column would give 128 or 0).
  for (bool vector : CpuPaths::kVector) {
    CpuPaths paths(vector);
    for (std::size_t at = 0; at < 4; ++at) {
      SCOPED_TRACE(::testing::Message() << "pixel " << at << (vector ? " vector" : " plain"));
      TestPicture p = solid_picture(2, 2, 0, 0, 0);
      p.bgra[at * 4] = 255;
      std::array<std::uint8_t, 6> out{};
      bgra_to_i420(p.bgra.data(), 8, 2, 2, out.data(), out.data() + 4, out.data() + 5);
      EXPECT_EQ(out[at], 41);
      EXPECT_LE(std::abs(out[4] - exact_u(0, 0, 63.75)), kChromaSteps);
      EXPECT_LE(std::abs(out[5] - exact_v(0, 0, 63.75)), kChromaSteps);
    }
  }
}

TEST(Yuv, EveryPixelAndBlockFollowsTheFormulasWhateverTheWidth) {
  // Random content through whatever faster path the conversion takes for wide rows, and rows
  // further apart than the picture is wide.
  struct Case {
    std::uint32_t w;
    std::size_t stride;
  };
  const Case cases[] = {{2, 8}, {8, 32}, {16, 64}, {18, 72}, {40, 160}, {1368, 1368 * 4}, {34, 200}};
  for (bool vector : CpuPaths::kVector) {
    CpuPaths paths(vector);
    for (const Case& c : cases) {
      SCOPED_TRACE(::testing::Message() << c.w << " wide, stride " << c.stride << (vector ? " vector" : " plain"));
      const std::uint32_t w = c.w;
      const std::uint32_t h = 6;
      std::vector<std::uint8_t> bgra(c.stride * h);
      std::uint32_t state = w;
      for (auto& b : bgra) {
        state = state * 1664525u + 1013904223u;
        b = static_cast<std::uint8_t>(state >> 24);
      }
      std::vector<std::uint8_t> out(static_cast<std::size_t>(w) * h * 3 / 2);
      std::uint8_t* y = out.data();
      std::uint8_t* u = y + w * h;
      std::uint8_t* v = u + (w / 2) * (h / 2);
      bgra_to_i420(bgra.data(), c.stride, w, h, y, u, v);
      const auto at = [&](std::uint32_t px, std::uint32_t py, int ch) { return int{bgra[py * c.stride + px * 4 + ch]}; };
      for (std::uint32_t py = 0; py < h; ++py) {
        for (std::uint32_t px = 0; px < w; ++px) {
          ASSERT_EQ(y[py * w + px], ((66 * at(px, py, 2) + 129 * at(px, py, 1) + 25 * at(px, py, 0) + 128) >> 8) + 16)
              << px << "," << py;
        }
      }
      for (std::uint32_t cy = 0; cy < h / 2; ++cy) {
        for (std::uint32_t cx = 0; cx < w / 2; ++cx) {
          double mean[3];
          for (int ch = 0; ch < 3; ++ch) {
            mean[ch] = (at(2 * cx, 2 * cy, ch) + at(2 * cx + 1, 2 * cy, ch) + at(2 * cx, 2 * cy + 1, ch) +
                        at(2 * cx + 1, 2 * cy + 1, ch)) / 4.0;
          }
          ASSERT_LE(std::abs(u[cy * (w / 2) + cx] - exact_u(mean[2], mean[1], mean[0])), kChromaSteps) << cx << "," << cy;
          ASSERT_LE(std::abs(v[cy * (w / 2) + cx] - exact_v(mean[2], mean[1], mean[0])), kChromaSteps) << cx << "," << cy;
        }
      }
    }
  }
}

TEST(Yuv, TheWayBackIsWithinThreeStepsOfTheExactInverse) {
  // Every Y, U and V in steps of 5 (and the ends), through 16 pixels a row so that the vector
  // code runs; each colour byte within 3 steps of the exact BT.601 limited-range inverse.
  std::vector<int> levels;
  for (int l = 0; l < 255; l += 5) levels.push_back(l);
  levels.push_back(255);
  for (bool vector : CpuPaths::kVector) {
    CpuPaths paths(vector);
    for (int uu : levels) {
      for (int vv : levels) {
        std::array<std::uint8_t, 64> ys{};
        std::array<std::uint8_t, 32> us{}, vs{};
        for (std::size_t i = 0; i < levels.size(); ++i) ys[i] = static_cast<std::uint8_t>(levels[i]);
        us.fill(static_cast<std::uint8_t>(uu));
        vs.fill(static_cast<std::uint8_t>(vv));
        std::array<std::uint8_t, 64 * 4> rgba{};
        i420_to_rgba(ys.data(), 64, us.data(), vs.data(), 32, 64, 1, rgba.data());
        for (std::size_t i = 0; i < levels.size(); ++i) {
          const double c = 1.164 * (ys[i] - 16);
          const double d = uu - 128.0;
          const double e = vv - 128.0;
          const double exact[3] = {c + 1.596 * e, c - 0.392 * d - 0.813 * e, c + 2.017 * d};
          for (std::size_t k = 0; k < 3; ++k) {
            ASSERT_LE(std::abs(rgba[i * 4 + k] - std::clamp(std::round(exact[k]), 0.0, 255.0)), 3)
                << "Y " << int{ys[i]} << " U " << uu << " V " << vv << " byte " << k << (vector ? " vector" : " plain");
          }
          ASSERT_EQ(rgba[i * 4 + 3], 255);
        }
      }
    }
  }
}

// The encoder converts a picture whose size is not its own straight into its padded planes:
// the same bytes as converting a padded copy of the picture, but for the chroma right of an
// even-width picture, which repeats the picture's last column of chroma.
TEST(Yuv, PaddedConversionMatchesConvertingAPaddedCopy) {
  struct Case {
    std::uint32_t w, h, pw, ph;
  };
  const Case cases[] = {{1366, 767, 1368, 768}, {33, 17, 40, 18}, {34, 18, 40, 18}, {16, 16, 16, 16}, {17, 3, 24, 4}};
  for (bool vector : CpuPaths::kVector) {
    CpuPaths paths(vector);
    for (const Case& c : cases) {
      SCOPED_TRACE(::testing::Message() << c.w << "x" << c.h << " in " << c.pw << "x" << c.ph
                                        << (vector ? " vector" : " plain"));
      const TestPicture p = busy_picture(c.w, c.h, 5);
      FrameBuffer padded;
      pad_picture(p.bgra, c.w, c.h, c.pw, c.ph, padded);
      const std::size_t luma = std::size_t{c.pw} * c.ph;
      const std::size_t chroma = luma / 4;
      std::vector<std::uint8_t> want(luma + 2 * chroma), got(luma + 2 * chroma, 0xEE);
      bgra_to_i420(padded.data(), std::size_t{c.pw} * 4, c.pw, c.ph, want.data(), want.data() + luma,
                   want.data() + luma + chroma);
      bgra_to_i420_padded(p.bgra.data(), std::size_t{c.w} * 4, c.w, c.h, c.pw, c.ph, got.data(), got.data() + luma,
                          got.data() + luma + chroma);
      ASSERT_TRUE(std::equal(got.begin(), got.begin() + static_cast<std::ptrdiff_t>(luma), want.begin()));
      const std::uint32_t cw = (c.w + 1) / 2;
      for (std::size_t plane : {luma, luma + chroma}) {
        for (std::uint32_t r = 0; r < c.ph / 2; ++r) {
          for (std::uint32_t x = 0; x < c.pw / 2; ++x) {
            const std::size_t at = plane + std::size_t{r} * (c.pw / 2);
            ASSERT_EQ(got[at + x], want[at + std::min(x, cw - 1)]) << "plane at " << plane << ", " << x << "," << r;
          }
        }
      }
    }
  }
}

// There and back, as a picture goes from the encoder's conversion through the decoder's: the
// two tolerances add up to at most 5 steps (the old hand-written pair, whose way back undid
// the way there, kept within 3; the library's gives up to 5 for strong blues).
// A picture that differs from the last one in some tiles: converting those tiles' regions into
// the planes of the last picture gives the planes of the new one, padding included, whether
// the tiles lie inside or at the right or bottom edge of an odd or even size.
TEST(Yuv, ConvertingTheChangedTilesBringsThePlanesUpToDate) {
  struct Case {
    std::uint32_t w, h, pw, ph;
    std::vector<std::size_t> tiles;
  };
  const std::vector<Case> cases = {
      {1366, 767, 1368, 768, {0, 21, 43, 22 * 11, 22 * 11 + 5, 22 * 12 - 1}},  // corner, right, bottom edges
      {131, 67, 136, 68, {2, 5}},                                            // odd both ways, 3 × 2 tiles
      {130, 66, 136, 66, {4}},                                               // even, bottom row of 2 px
      {128, 64, 128, 64, {0}},                                               // one tile, no padding
  };
  for (bool vector : CpuPaths::kVector) {
    CpuPaths paths(vector);
    for (const Case& c : cases) {
      SCOPED_TRACE(::testing::Message() << c.w << "x" << c.h << (vector ? " vector" : " plain"));
      const TileGrid grid = tile_grid(c.w, c.h);
      const TestPicture before = busy_picture(c.w, c.h, 1);
      TestPicture after = before;
      const TestPicture other = busy_picture(c.w, c.h, 2);
      for (std::size_t t : c.tiles) {
        ASSERT_LT(t, grid.count());
        const TileRect r = grid.rect(t);
        for (std::uint32_t y = r.y; y < r.y + r.h; ++y) {
          const std::size_t at = (std::size_t{y} * c.w + r.x) * 4;
          std::copy_n(other.bgra.begin() + static_cast<std::ptrdiff_t>(at), std::size_t{r.w} * 4,
                      after.bgra.begin() + static_cast<std::ptrdiff_t>(at));
        }
      }
      const std::size_t luma = std::size_t{c.pw} * c.ph;
      const std::size_t chroma = luma / 4;
      const auto convert_whole = [&](const TestPicture& p) {
        std::vector<std::uint8_t> out(luma + 2 * chroma);
        bgra_to_i420_padded(p.bgra.data(), std::size_t{c.w} * 4, c.w, c.h, c.pw, c.ph, out.data(), out.data() + luma,
                            out.data() + luma + chroma);
        return out;
      };
      std::vector<std::uint8_t> planes = convert_whole(before);
      const std::vector<std::uint8_t> want = convert_whole(after);
      ASSERT_NE(planes, want);
      for (std::size_t t : c.tiles) {
        const TileRect r = grid.rect(t);
        bgra_to_i420_region(after.bgra.data(), std::size_t{c.w} * 4, c.w, c.h, c.pw, c.ph, r.x, r.y, r.w, r.h,
                            planes.data(), planes.data() + luma, planes.data() + luma + chroma);
      }
      for (std::size_t i = 0; i < planes.size(); ++i) {
        ASSERT_EQ(planes[i], want[i]) << "byte " << i << " of " << luma << " luma and 2 x " << chroma << " chroma";
      }
    }
  }
}

TEST(Yuv, ThereAndBackStaysWithinFiveSteps) {
  for (bool vector : CpuPaths::kVector) {
    CpuPaths paths(vector);
    for (int r = 0; r < 256; r += 15) {
      for (int g = 0; g < 256; g += 15) {
        for (int b = 0; b < 256; b += 15) {
          const TestPicture p = solid_picture(2, 2, static_cast<std::uint8_t>(b), static_cast<std::uint8_t>(g),
                                              static_cast<std::uint8_t>(r));
          std::array<std::uint8_t, 6> yuv{};
          bgra_to_i420(p.bgra.data(), 8, 2, 2, yuv.data(), yuv.data() + 4, yuv.data() + 5);
          std::array<std::uint8_t, 16> rgba{};
          i420_to_rgba(yuv.data(), 2, yuv.data() + 4, yuv.data() + 5, 1, 2, 2, rgba.data());
          for (int px = 0; px < 4; ++px) {
            const std::uint8_t* o = rgba.data() + px * 4;
            ASSERT_LE(std::abs(o[0] - r), 5) << r << "," << g << "," << b << (vector ? " vector" : " plain");
            ASSERT_LE(std::abs(o[1] - g), 5) << r << "," << g << "," << b << (vector ? " vector" : " plain");
            ASSERT_LE(std::abs(o[2] - b), 5) << r << "," << g << "," << b << (vector ? " vector" : " plain");
            ASSERT_EQ(o[3], 255);
          }
        }
      }
    }
  }
}

// ----- The encoder ------------------------------------------------------------------------------

TEST(Encoder, PicturesBelow16PixelsOrShortOfBytesGiveNothing) {
  VideoEncoder enc(30, std::nullopt, false, nullptr);
  const TestPicture small = solid_picture(15, 200, 1, 2, 3);
  auto r = encode_video_frame(enc, small.bgra, 15, 200);
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->width, 15u);
  EXPECT_EQ(r->height, 200u);
  EXPECT_TRUE(r->bytes.empty());
  const TestPicture ok = solid_picture(32, 32, 1, 2, 3);
  r = encode_video_frame(enc, std::span(ok.bgra).first(ok.bgra.size() - 1), 32, 32);
  ASSERT_TRUE(r.has_value());
  EXPECT_TRUE(r->bytes.empty());
  EXPECT_FALSE(enc.state().software);  // nothing was set up
}

TEST(Encoder, AutomaticBitRate) {
  EXPECT_EQ(automatic_bitrate(60, 1920, 1080), 12'441'600u);
  EXPECT_EQ(automatic_bitrate(30, 400, 300), 1'500'000u);
  EXPECT_EQ(automatic_bitrate(60, 3840, 2160), 20'000'000u);
}

TEST(Encoder, OddSizesArePaddedWithTheLastColumnAndRow) {
  TestPicture p = busy_picture(1366, 767, 3);
  FrameBuffer padded;
  pad_picture(p.bgra, 1366, 767, 1368, 768, padded);
  ASSERT_EQ(padded.size(), 1368u * 768 * 4);
  for (std::uint32_t y : {0u, 400u, 766u, 767u}) {
    const std::uint32_t sy = std::min(y, 766u);
    const std::uint8_t* last = p.bgra.data() + (static_cast<std::size_t>(sy) * 1366 + 1365) * 4;
    const std::uint8_t* row = padded.data() + static_cast<std::size_t>(y) * 1368 * 4;
    EXPECT_EQ(std::memcmp(row, p.bgra.data() + static_cast<std::size_t>(sy) * 1366 * 4, 1366 * 4), 0) << y;
    EXPECT_EQ(std::memcmp(row + 1366 * 4, last, 4), 0) << y;
    EXPECT_EQ(std::memcmp(row + 1367 * 4, last, 4), 0) << y;
  }

  VideoEncoder enc(30, std::nullopt, false, nullptr);
  auto r = encode_video_frame(enc, p.bgra, 1366, 767);
  ASSERT_TRUE(r.has_value()) << r.error().text();
  EXPECT_EQ(r->width, 1366u);
  EXPECT_EQ(r->height, 767u);
  EXPECT_TRUE(is_idr(r->bytes));
  EXPECT_EQ(enc.state().padded_width, 1368u);
  EXPECT_EQ(enc.state().padded_height, 768u);
}

TEST(Encoder, ASizeChangeStartsOverWithAnIdrPicture) {
  VideoEncoder enc(30, std::nullopt, false, nullptr);
  TestPicture a = busy_picture(320, 240, 1);
  auto first = encode_video_frame(enc, a.bgra, 320, 240);
  ASSERT_TRUE(first.has_value());
  EXPECT_TRUE(is_idr(first->bytes));
  testing::fill_rect(a, 10, 10, 40, 40, 0, 0, 255);
  auto second = encode_video_frame(enc, a.bgra, 320, 240);
  ASSERT_TRUE(second.has_value());
  EXPECT_FALSE(second->bytes.empty());
  EXPECT_FALSE(is_idr(second->bytes));
  const TestPicture b = busy_picture(336, 240, 2);
  auto third = encode_video_frame(enc, b.bgra, 336, 240);
  ASSERT_TRUE(third.has_value());
  EXPECT_TRUE(is_idr(third->bytes));
}

// Copies the pixels of the given tiles of `from` into `into` (both of one size).
void copy_tiles(const TestPicture& from, TestPicture& into, std::initializer_list<std::size_t> tiles) {
  const TileGrid grid = tile_grid(from.width, from.height);
  for (std::size_t t : tiles) {
    const TileRect r = grid.rect(t);
    for (std::uint32_t y = r.y; y < r.y + r.h; ++y) {
      const std::size_t at = (std::size_t{y} * from.width + r.x) * 4;
      std::copy_n(from.bgra.begin() + static_cast<std::ptrdiff_t>(at), std::size_t{r.w} * 4,
                  into.bgra.begin() + static_cast<std::ptrdiff_t>(at));
    }
  }
}

std::vector<std::uint8_t> tile_changes(const TestPicture& before, const TestPicture& after) {
  return changed_tiles(after.width, after.height, before.bgra, std::size_t{before.width} * 4, after.bgra,
                       std::size_t{after.width} * 4);
}

// Given each picture's changed tiles, the encoder converts only those, and its access units are
// still those of the whole pictures: tiles inside and at the padded edges, a picture given
// again unchanged, and a new size.
TEST(Encoder, ChangedTilesGiveTheAccessUnitsOfTheWholePictures) {
  const TestPicture a = busy_picture(1366, 767, 1);  // 22 × 12 tiles, padded to 1368 × 768
  const TestPicture other = busy_picture(1366, 767, 2);
  TestPicture b = a;
  copy_tiles(other, b, {0, 30, 31, 32, 40});
  TestPicture c = b;
  copy_tiles(a, c, {0});
  copy_tiles(other, c, {21, 43, 22 * 11 + 3, 22 * 12 - 1});  // the right and bottom edges
  const TestPicture d = busy_picture(640, 480, 3);
  const std::vector<std::uint8_t> all_of_d(tile_grid(640, 480).count(), 1);
  struct Step {
    const TestPicture* picture;
    std::vector<std::uint8_t> changes;
  };
  const std::vector<Step> steps = {
      {&a, std::vector<std::uint8_t>(tile_grid(1366, 767).count(), 1)},
      {&b, tile_changes(a, b)},
      {&b, tile_changes(b, b)},
      {&c, tile_changes(b, c)},
      {&d, all_of_d},
  };
  VideoEncoder whole(30, std::nullopt, false, nullptr);
  VideoEncoder tiles(30, std::nullopt, false, nullptr);
  for (std::size_t i = 0; i < steps.size(); ++i) {
    SCOPED_TRACE(::testing::Message() << "picture " << i);
    const Step& s = steps[i];
    auto want = encode_video_frame(whole, s.picture->bgra, s.picture->width, s.picture->height);
    auto got = encode_video_frame(tiles, s.picture->bgra, s.picture->width, s.picture->height, s.changes);
    ASSERT_TRUE(want.has_value());
    ASSERT_TRUE(got.has_value());
    ASSERT_FALSE(want->bytes.empty());
    EXPECT_TRUE(got->bytes == want->bytes);
  }
}

// A mask is taken at its word only while the encoder's planes hold the last picture it was
// given at that size; otherwise the whole picture is converted. A mask that marks nothing while
// the picture did change shows which: it gives the access unit of the last picture again when
// the planes are used.
TEST(Encoder, AMaskCountsOnlyForPlanesThatHoldTheLastPictureOfTheSameSize) {
  const TestPicture a = busy_picture(321, 240, 1);  // padded to 328 × 240
  const TestPicture b = busy_picture(321, 240, 2);
  const TestPicture narrower_b = busy_picture(327, 240, 2);  // the same padded size and grid
  const TestPicture wider_b = busy_picture(336, 240, 2);
  const TestPicture tiny = solid_picture(15, 15, 1, 2, 3);
  const auto none = [](const TestPicture& p) {
    return std::vector<std::uint8_t>(tile_grid(p.width, p.height).count(), 0);
  };
  struct Case {
    const char* name;
    std::vector<const TestPicture*> before;  // given whole, in order
    const TestPicture* next;
    std::vector<std::uint8_t> mask;
    bool planes_used;
  };
  const std::vector<Case> cases = {
      {"the same size", {&a}, &b, none(b), true},
      {"a mask of another length", {&a}, &b, std::vector<std::uint8_t>(3, 0), false},
      {"the same padded size", {&a}, &narrower_b, none(narrower_b), false},
      {"a new padded size", {&a}, &wider_b, none(wider_b), false},
      {"a picture too small in between", {&a, &tiny}, &b, none(b), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    VideoEncoder masked(30, std::nullopt, false, nullptr);
    VideoEncoder reference(30, std::nullopt, false, nullptr);
    for (const TestPicture* p : c.before) {
      ASSERT_TRUE(encode_video_frame(masked, p->bgra, p->width, p->height).has_value());
      ASSERT_TRUE(encode_video_frame(reference, p->bgra, p->width, p->height).has_value());
    }
    // The planes used: the reference gets the last picture again; else the new one whole.
    const TestPicture& expected = c.planes_used ? *c.before.front() : *c.next;
    auto want = encode_video_frame(reference, expected.bgra, c.next->width, c.next->height);
    auto got = encode_video_frame(masked, c.next->bgra, c.next->width, c.next->height, c.mask);
    ASSERT_TRUE(want.has_value());
    ASSERT_TRUE(got.has_value());
    ASSERT_FALSE(want->bytes.empty());
    EXPECT_TRUE(got->bytes == want->bytes);
  }
}

TEST(Encoder, PicturesBeyondWhatOpenH264TakesFailWithoutHardware) {
  VideoEncoder enc(30, std::nullopt, true, nullptr);
  std::vector<std::uint8_t> pixels(static_cast<std::size_t>(4096) * 2160 * 4, 0x40);
  auto r = encode_video_frame(enc, pixels, 4096, 2160);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().text(), "a picture of 4096 x 2160 is too large for the H.264 encoder");
  // The encoder stays usable.
  const TestPicture ok = busy_picture(64, 64);
  EXPECT_TRUE(encode_video_frame(enc, ok.bgra, 64, 64).has_value());
}

TEST(Encoder, HardwareIsAskedFrom1280x720PaddedPixelsOn) {
  auto hw = fake_factory();
  hw->set_absent(true);
  {
    VideoEncoder enc(30, std::nullopt, true, hw->factory());
    const TestPicture p = solid_picture(1279, 720, 9, 9, 9);  // padded to 1280 × 720
    ASSERT_TRUE(encode_video_frame(enc, p.bgra, 1279, 720).has_value());
    EXPECT_TRUE(enc.state().software);
  }
  EXPECT_EQ(hw->asked(), (std::vector<std::pair<std::uint32_t, std::uint32_t>>{{1280, 720}}));
  {
    VideoEncoder enc(30, std::nullopt, true, hw->factory());
    const TestPicture p = solid_picture(1272, 720, 9, 9, 9);  // 915,840 pixels
    ASSERT_TRUE(encode_video_frame(enc, p.bgra, 1272, 720).has_value());
  }
  EXPECT_EQ(hw->asked().size(), 1u);
}

TEST(Encoder, AWindowStreamStartsInSoftwareAndSwitchesWithAKeyframe) {
  auto hw = fake_factory();
  hw->hold();  // the hardware answers only once the first picture is out
  VideoEncoder enc(30, std::nullopt, false, hw->factory());
  TestPicture p = busy_picture(1280, 720, 4);
  auto first = encode_video_frame(enc, p.bgra, 1280, 720);
  ASSERT_TRUE(first.has_value());
  EXPECT_TRUE(is_idr(first->bytes));
  EXPECT_TRUE(enc.state().software);
  EXPECT_TRUE(enc.state().pending_hardware);

  LogCapture logs;
  hw->release();
  // The encoder looks for the hardware at every picture and takes it over once it has come;
  // until then the pictures stay in software.
  std::optional<Result<EncodedPicture>> second;
  std::uint8_t shade = 0;
  ASSERT_TRUE(eventually([&] {
    testing::fill_rect(p, 0, 0, 100, 100, 1, 2, ++shade);
    second = encode_video_frame(enc, p.bgra, 1280, 720);
    return !second->has_value() || !enc.state().software;
  }));
  ASSERT_TRUE(second->has_value()) << second->error().text();
  EXPECT_TRUE(enc.state().hardware);
  EXPECT_FALSE(enc.state().pending_hardware);
  EXPECT_TRUE(is_idr((*second)->bytes));  // the hardware's first picture, decodable on its own
  testing::fill_rect(p, 0, 0, 100, 100, 200, 2, 3);
  ASSERT_TRUE(encode_video_frame(enc, p.bgra, 1280, 720).has_value());
  EXPECT_EQ(hw->keyframes(), (std::vector<bool>{true, false}));
  EXPECT_EQ(logs.count(Level::Debug, "video: fake hardware encoder takes over"), 1);
}

TEST(Encoder, ALiveResizeStaysInSoftwareAndAsksTheHardwareOnceTheSizeHolds) {
  auto hw = fake_factory();
  VideoEncoder enc(60, std::nullopt, false, hw->factory());
  auto now = std::chrono::steady_clock::now();
  enc.use_clock([&now] { return now; });
  const auto encode = [&](std::uint32_t w, std::uint32_t h, std::uint8_t seed) {
    const TestPicture p = busy_picture(w, h, seed);
    auto r = encode_video_frame(enc, p.bgra, w, h);
    ASSERT_TRUE(r.has_value()) << r.error().text();
  };
  encode(1280, 720, 1);
  ASSERT_TRUE(hw->wait_answered(1));
  encode(1280, 720, 2);
  ASSERT_TRUE(enc.state().hardware);

  // Sixty pictures a second, each a little wider: no hardware encoder is opened for any.
  for (std::uint32_t step = 1; step <= 30; ++step) {
    now += 16ms;
    encode(1280 + 8 * step, 720, static_cast<std::uint8_t>(step));
    EXPECT_TRUE(enc.state().software);
    EXPECT_FALSE(enc.state().pending_hardware);
  }
  EXPECT_EQ(hw->asked().size(), 1u);
  EXPECT_TRUE(eventually([&] { return hw->released() == 1; }));  // the first one went at the change

  // The size holds: just short of the settling time nothing is asked, then the hardware is.
  now += kHardwareSettle - 1ms;
  encode(1520, 720, 40);
  EXPECT_EQ(hw->asked().size(), 1u);
  now += 1ms;
  encode(1520, 720, 41);
  EXPECT_TRUE(enc.state().pending_hardware || enc.state().hardware);  // it may have answered at once
  ASSERT_TRUE(hw->wait_answered(2));
  encode(1520, 720, 42);
  EXPECT_TRUE(enc.state().hardware);
  EXPECT_EQ(hw->asked(), (std::vector<std::pair<std::uint32_t, std::uint32_t>>{{1280, 720}, {1520, 720}}));
  // Each of the two hardware encoders starts with a keyframe, and only with one.
  const auto keyframes = hw->keyframes();
  ASSERT_FALSE(keyframes.empty());
  EXPECT_TRUE(keyframes.front());
  EXPECT_EQ(std::count(keyframes.begin(), keyframes.end(), true), 2);
}

TEST(Encoder, AMonitorStreamWaitsForTheHardwareOnlySoLong) {
  auto hw = fake_factory();
  const TestPicture p = busy_picture(1280, 720, 5);
  {
    VideoEncoder enc(60, std::nullopt, true, hw->factory());
    ASSERT_TRUE(encode_video_frame(enc, p.bgra, 1280, 720).has_value());
    EXPECT_TRUE(enc.state().hardware);
    EXPECT_EQ(hw->keyframes(), std::vector<bool>{true});
  }
  // The hardware does not answer until the picture is out: the encoder waits its time for it,
  // then encodes the picture in software and stops waiting.
  hw->hold();
  {
    VideoEncoder enc(60, std::nullopt, true, hw->factory());
    const auto start = std::chrono::steady_clock::now();
    ASSERT_TRUE(encode_video_frame(enc, p.bgra, 1280, 720).has_value());
    EXPECT_GE(std::chrono::steady_clock::now() - start, kHardwareWait);
    EXPECT_TRUE(enc.state().software);
    EXPECT_FALSE(enc.state().pending_hardware);
  }
  // The late encoder is released by the thread that made it.
  hw->release();
  ASSERT_TRUE(hw->wait_answered(2));
  EXPECT_TRUE(eventually([&] { return hw->released() == 2; }));
  EXPECT_EQ(hw->encoded(), 1u);
}

TEST(Encoder, AFailedHardwareEncodeMeansSoftwareForGood) {
  auto hw = fake_factory();
  hw->fail_after(2);
  VideoEncoder enc(60, std::nullopt, true, hw->factory());
  TestPicture p = busy_picture(1280, 720, 6);
  for (int i = 0; i < 2; ++i) {
    testing::fill_rect(p, i * 10, 0, 10, 10, 255, 0, 0);
    ASSERT_TRUE(encode_video_frame(enc, p.bgra, 1280, 720).has_value());
    EXPECT_TRUE(enc.state().hardware);
  }
  LogCapture logs;
  testing::fill_rect(p, 50, 0, 10, 10, 255, 0, 0);
  auto r = encode_video_frame(enc, p.bgra, 1280, 720);
  ASSERT_TRUE(r.has_value()) << r.error().text();
  EXPECT_TRUE(is_idr(r->bytes));  // the software encoder starts with one
  EXPECT_TRUE(enc.state().software);
  EXPECT_TRUE(enc.state().hardware_failed);
  EXPECT_EQ(logs.count(Level::Warn, "hardware encoder failed (the device was lost): software encoding from now on"), 1);

  // Another large size does not bring the hardware back.
  const TestPicture big = busy_picture(1920, 1080, 7);
  ASSERT_TRUE(encode_video_frame(enc, big.bgra, 1920, 1080).has_value());
  EXPECT_TRUE(enc.state().software);
  EXPECT_EQ(hw->asked().size(), 1u);
}

TEST(Encoder, ASecondFactoryIsIgnored) {
  int first_calls = 0;
  int second_calls = 0;
  set_hw_encoder_factory([&](std::uint32_t, std::uint32_t, std::uint8_t, std::uint32_t) {
    ++first_calls;
    return std::unique_ptr<HwEncoder>();
  });
  set_hw_encoder_factory([&](std::uint32_t, std::uint32_t, std::uint8_t, std::uint32_t) {
    ++second_calls;
    return std::unique_ptr<HwEncoder>();
  });
  auto factory = hw_encoder_factory();
  ASSERT_TRUE(factory);
  (void)(*factory)(1280, 720, 30, 1);
  EXPECT_EQ(first_calls, 1);
  EXPECT_EQ(second_calls, 0);
}

// ----- Decoding ----------------------------------------------------------------------------------

TEST(Decoder, APaddedPictureIsCutToTheAnnouncedSize) {
  const TestPicture p = busy_picture(1281, 721, 8);
  VideoEncoder enc(30, std::nullopt, false, nullptr);
  auto au = encode_video_frame(enc, p.bgra, 1281, 721);
  ASSERT_TRUE(au.has_value());
  auto dec = open_h264_decoder();
  ASSERT_TRUE(dec.has_value()) << dec.error().text();
  ViewerPicture picture;
  auto got = decode_h264_rgba(*dec, au->bytes, picture, 1281, 721, {});
  ASSERT_TRUE(got.has_value()) << got.error().text();
  ASSERT_TRUE(got->has_value());
  EXPECT_EQ(**got, (PictureSize{1281, 721}));
  EXPECT_EQ(picture.width, 1281u);
  ASSERT_EQ(picture.pixels.size(), 1281u * 721 * 4);
  // Lossy, but close to the source, with red and blue where they belong.
  std::uint64_t diff = 0;
  for (std::size_t i = 0; i < picture.pixels.size(); i += 4) {
    for (int c = 0; c < 3; ++c) diff += static_cast<std::uint64_t>(std::abs(picture.pixels[i + c] - p.bgra[i + c]));
    ASSERT_EQ(picture.pixels[i + 3], 255);
  }
  EXPECT_LT(static_cast<double>(diff) / (1281.0 * 721 * 3), 12.0);

  // Previews get the decoded (padded) size in RGBA, in the buffer they are given.
  auto dec2 = open_h264_decoder();
  Bytes rgba;
  auto preview = decode_preview_frame(*dec2, au->bytes, rgba);
  ASSERT_TRUE(preview.has_value());
  ASSERT_TRUE(preview->has_value());
  EXPECT_EQ(**preview, (PictureSize{1288, 722}));
  ASSERT_EQ(rgba.size(), 1288u * 722 * 4);
  EXPECT_EQ(rgba[3], 255);
}

TEST(Decoder, GarbageIsAnErrorAndNothingIsNoPicture) {
  auto dec = open_h264_decoder();
  ASSERT_TRUE(dec.has_value());
  ViewerPicture picture;
  auto none = decode_h264_rgba(*dec, {}, picture, 10, 10, {});
  ASSERT_TRUE(none.has_value());
  EXPECT_FALSE(none->has_value());
  const Bytes garbage = {0, 0, 0, 1, 0x65, 0x88, 0x84, 0x00, 0x33, 0xFF, 0x12, 0x00, 0x00, 0x01, 0x41, 0x9A};
  for (int i = 0; i < 3; ++i) {
    auto r = decode_h264_rgba(*dec, garbage, picture, 10, 10, {});
    if (r.has_value()) {
      EXPECT_FALSE(r->has_value());  // no picture from it either way
    }
  }
  EXPECT_FALSE(picture.has_picture);
}

TEST(Decoder, AKeyPictureAfterAMalformedUnitStillGivesAPicture) {
  // A unit that announces a layer of a scalable stream (a prefix NAL unit) and nothing else:
  // the decoder then gave no picture for any key picture after it, and a view froze.
  const Bytes malformed = {0, 0, 0, 1, 0x2E, 0x00, 0x10, 0x03, 0x20};
  VideoEncoder enc(30, std::nullopt, false, nullptr);
  const TestPicture p = busy_picture(64, 48, 3);
  auto key = encode_video_frame(enc, p.bgra, 64, 48);
  ASSERT_TRUE(key.has_value());
  ASSERT_TRUE(is_idr(key->bytes));

  auto viewer = open_h264_decoder();
  auto preview = open_h264_decoder();
  ASSERT_TRUE(viewer.has_value() && preview.has_value());
  ViewerPicture picture;
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    auto got = decode_h264_rgba(*viewer, key->bytes, picture, 64, 48, {});
    ASSERT_TRUE(got.has_value()) << got.error().text();
    EXPECT_EQ(*got, std::optional<PictureSize>(PictureSize{64, 48}));
    Bytes rgba;
    auto shown = decode_preview_frame(*preview, key->bytes, rgba);
    ASSERT_TRUE(shown.has_value()) << shown.error().text();
    ASSERT_TRUE(shown->has_value());
    EXPECT_EQ((*shown)->width, 64u);
    // The malformed unit gives no picture, whatever it leaves behind, and leaves the buffer.
    auto none = decode_h264_rgba(*viewer, malformed, picture, 64, 48, {});
    EXPECT_TRUE(!none.has_value() || !none->has_value());
    const Bytes before = rgba;
    auto no_preview = decode_preview_frame(*preview, malformed, rgba);
    EXPECT_TRUE(!no_preview.has_value() || !no_preview->has_value());
    EXPECT_EQ(rgba, before);
  }
}

// A decoded RGBA picture of w × h whose every pixel is (r, g, b).
std::vector<std::uint8_t> rgba_of(std::uint32_t w, std::uint32_t h, std::uint8_t r, std::uint8_t g, std::uint8_t b) {
  std::vector<std::uint8_t> out(static_cast<std::size_t>(w) * h * 4);
  for (std::size_t i = 0; i < out.size(); i += 4) {
    out[i] = r;
    out[i + 1] = g;
    out[i + 2] = b;
    out[i + 3] = 77;
  }
  return out;
}

std::array<std::uint8_t, 4> pixel(const ViewerPicture& p, std::uint32_t x, std::uint32_t y) {
  const std::uint8_t* px = p.pixels.data() + (static_cast<std::size_t>(y) * p.width + x) * 4;
  return {px[0], px[1], px[2], px[3]};
}

TEST(Decoder, AMaskTakesOnlyItsTilesFromTheVideo) {
  ViewerPicture p;
  // 130 × 70 cut from a decoded 136 × 72: everything, red and blue swapped, alpha 255.
  merge_decoded_tiles(p, 130, 70, 136, rgba_of(136, 72, 10, 20, 30), {});
  EXPECT_EQ(p.width, 130u);
  EXPECT_EQ(pixel(p, 129, 69), (std::array<std::uint8_t, 4>{30, 20, 10, 255}));

  // A mask with no bit set changes nothing.
  merge_decoded_tiles(p, 130, 70, 136, rgba_of(136, 72, 99, 99, 99), Bytes{0x00});
  EXPECT_EQ(pixel(p, 0, 0), (std::array<std::uint8_t, 4>{30, 20, 10, 255}));
  // Tile 4 only (the middle of the second row).
  merge_decoded_tiles(p, 130, 70, 136, rgba_of(136, 72, 1, 2, 3), Bytes{0x10});
  EXPECT_EQ(pixel(p, 64, 64), (std::array<std::uint8_t, 4>{3, 2, 1, 255}));
  EXPECT_EQ(pixel(p, 127, 69), (std::array<std::uint8_t, 4>{3, 2, 1, 255}));
  EXPECT_EQ(pixel(p, 63, 64), (std::array<std::uint8_t, 4>{30, 20, 10, 255}));
  EXPECT_EQ(pixel(p, 128, 64), (std::array<std::uint8_t, 4>{30, 20, 10, 255}));

  // A mask shorter than the tiles: those beyond it stay.
  ViewerPicture big;
  merge_decoded_tiles(big, 640, 128, 640, rgba_of(640, 128, 10, 20, 30), {});  // 10 × 2 tiles
  merge_decoded_tiles(big, 640, 128, 640, rgba_of(640, 128, 5, 5, 5), Bytes{0xFF});
  EXPECT_EQ(pixel(big, 7 * 64, 0)[0], 5);
  EXPECT_EQ(pixel(big, 8 * 64, 0)[0], 30);
  EXPECT_EQ(pixel(big, 0, 64)[0], 30);

  // A new size takes everything whatever the mask says; a size of 0 leaves an empty picture.
  merge_decoded_tiles(p, 100, 70, 136, rgba_of(136, 72, 7, 7, 7), Bytes{0x00});
  EXPECT_EQ(p.width, 100u);
  EXPECT_EQ(pixel(p, 50, 10)[0], 7);
  merge_decoded_tiles(p, 0, 70, 136, rgba_of(136, 72, 7, 7, 7), {});
  EXPECT_EQ(p.width, 0u);
  EXPECT_TRUE(p.pixels.empty());
}

TEST(Decoder, ExactTilesApplyOnlyToAPictureOfTheirSize) {
  LogCapture logs;
  ViewerPicture p;
  FrameBuffer source;
  const TestPicture exact = busy_picture(130, 70, 9);
  source.assign(exact.bgra.begin(), exact.bgra.end());
  const Picture sp(std::move(source), 130, 70);
  auto tiles = collect_exact_tiles(std::vector<std::uint32_t>{0, 1, 5}, sp);
  EXPECT_FALSE(apply_exact_tiles(p, 130, 70, tiles));  // before the first picture

  merge_decoded_tiles(p, 130, 70, 136, rgba_of(136, 72, 0, 0, 0), {});
  const auto before = p.pixels;
  EXPECT_FALSE(apply_exact_tiles(p, 131, 70, tiles));
  EXPECT_EQ(p.pixels, before);

  tiles[1].data = Bytes{1, 2, 3};  // damaged
  EXPECT_TRUE(apply_exact_tiles(p, 130, 70, tiles));
  EXPECT_EQ(logs.count(Level::Debug, "a damaged exact tile (1) was ignored"), 1);
  EXPECT_EQ(pixel(p, 0, 0)[0], exact.bgra[0]);
  EXPECT_EQ(pixel(p, 129, 69)[1], exact.bgra[(69 * 130 + 129) * 4 + 1]);
  EXPECT_EQ(pixel(p, 64, 0), (std::array<std::uint8_t, 4>{0, 0, 0, 255}));  // tile 1 stayed
}

TEST(Decoder, TheHandOverReusesTheBufferTheWindowGivesBack) {
  ViewerPicture p;
  merge_decoded_tiles(p, 320, 200, 320, rgba_of(320, 200, 1, 2, 3), {});
  testing::FakeStreamPlatform platform;
  auto [tx, rx] = unbounded_channel<ViewerEvent>();
  auto viewer = platform.open_viewer("t", 320, 200, tx, std::nullopt, ViewerOptions{});
  ASSERT_TRUE(viewer.has_value());
  // Two buffers go back and forth between the view and the window: nothing is allocated.
  std::vector<const std::uint8_t*> spares;
  for (int i = 0; i < 5; ++i) {
    hand_over_picture(p, **viewer);
    spares.push_back(p.spare.data());
  }
  EXPECT_EQ(spares[0], nullptr);  // the window had nothing to give back yet
  ASSERT_NE(spares[1], nullptr);
  ASSERT_NE(spares[2], nullptr);
  EXPECT_NE(spares[1], spares[2]);
  EXPECT_EQ(spares[3], spares[1]);
  EXPECT_EQ(spares[4], spares[2]);
  auto* fake = static_cast<testing::FakeViewer*>(viewer->get());
  EXPECT_EQ(fake->frames_shown(), 5u);
  const auto shown = fake->last_frame();
  ASSERT_TRUE(shown.has_value());
  EXPECT_EQ(shown->bgra[0], 3);
  EXPECT_EQ(std::vector<std::uint8_t>(p.pixels.begin(), p.pixels.end()), shown->bgra);
}

}  // namespace
}  // namespace tndl

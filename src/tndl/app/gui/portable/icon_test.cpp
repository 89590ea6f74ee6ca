// The program icon at every size from the stored logo: area averages weighted by alpha, and the
// icon file of the program's resource.

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>

#include "tndl/app/gui/portable/icon.hpp"

namespace tndl::app::gui {
namespace {

std::vector<std::uint8_t> picture(std::uint32_t size, auto pixel) {
  std::vector<std::uint8_t> px(std::size_t{size} * size * 4);
  for (std::uint32_t y = 0; y < size; ++y) {
    for (std::uint32_t x = 0; x < size; ++x) {
      const std::array<std::uint8_t, 4> p = pixel(x, y);
      std::copy(p.begin(), p.end(), px.begin() + static_cast<std::ptrdiff_t>((std::size_t{y} * size + x) * 4));
    }
  }
  return px;
}

std::array<std::uint8_t, 4> at(const std::vector<std::uint8_t>& px, std::uint32_t size, std::uint32_t x, std::uint32_t y) {
  const std::size_t i = (std::size_t{y} * size + x) * 4;
  return {px[i], px[i + 1], px[i + 2], px[i + 3]};
}

TEST(IconTest, AtItsOwnSizeThePictureStaysButTransparentPixelsLoseTheirColour) {
  const auto src = picture(256, [](std::uint32_t x, std::uint32_t y) {
    return std::array<std::uint8_t, 4>{static_cast<std::uint8_t>(x), static_cast<std::uint8_t>(y), 7,
                                       static_cast<std::uint8_t>((x + y) % 3 == 0 ? 0 : 200)};
  });
  const auto out = resample_square(src, 256, 256);
  for (std::uint32_t y = 0; y < 256; y += 17) {
    for (std::uint32_t x = 0; x < 256; x += 13) {
      const auto s = at(src, 256, x, y);
      const auto o = at(out, 256, x, y);
      if (s[3] == 0) {
        EXPECT_EQ(o, (std::array<std::uint8_t, 4>{0, 0, 0, 0}));
      } else {
        EXPECT_EQ(o, s);
      }
    }
  }
}

TEST(IconTest, HalfSizeAveragesEachBlockWeightedByAlpha) {
  // Each 2 × 2 block: two opaque red pixels on the left, two transparent green ones.
  const auto src = picture(256, [](std::uint32_t x, std::uint32_t) {
    return x % 2 == 0 ? std::array<std::uint8_t, 4>{255, 0, 0, 255} : std::array<std::uint8_t, 4>{0, 255, 0, 0};
  });
  const auto out = resample_square(src, 256, 128);
  EXPECT_EQ(at(out, 128, 0, 0), (std::array<std::uint8_t, 4>{255, 0, 0, 128}));  // 127.5 rounds up
  EXPECT_EQ(at(out, 128, 127, 127), (std::array<std::uint8_t, 4>{255, 0, 0, 128}));
}

TEST(IconTest, OnePixelAveragesEverythingAndDoubleSizeRepeatsPixels) {
  const auto src = picture(256, [](std::uint32_t x, std::uint32_t) {
    return x < 128 ? std::array<std::uint8_t, 4>{0, 0, 255, 255} : std::array<std::uint8_t, 4>{0, 0, 0, 0};
  });
  EXPECT_EQ(resample_square(src, 256, 1), (std::vector<std::uint8_t>{0, 0, 255, 128}));
  const auto big = resample_square(src, 256, 512);
  EXPECT_EQ(at(big, 512, 255, 10), (std::array<std::uint8_t, 4>{0, 0, 255, 255}));
  EXPECT_EQ(at(big, 512, 256, 10), (std::array<std::uint8_t, 4>{0, 0, 0, 0}));
  // A block whose pixels are all transparent.
  const auto clear = picture(256, [](std::uint32_t, std::uint32_t) { return std::array<std::uint8_t, 4>{9, 9, 9, 0}; });
  EXPECT_EQ(at(resample_square(clear, 256, 64), 64, 5, 5), (std::array<std::uint8_t, 4>{0, 0, 0, 0}));
}

TEST(IconTest, TheLogoIsAnOpaqueTileWithClearCornersAtEverySize) {
  ASSERT_EQ(logo_picture().size(), 256u * 256 * 4);
  for (std::uint32_t n : {1u, 16u, 32u, 64u, 96u, 128u, 256u}) {
    SCOPED_TRACE(n);
    const auto icon = app_icon_rgba(n);
    ASSERT_EQ(icon.size(), std::size_t{n} * n * 4);
    EXPECT_GT(at(icon, n, n / 2, n / 2)[3], 200);  // the middle is covered
    if (n >= 16) {
      EXPECT_EQ(at(icon, n, 0, 0)[3], 0);  // the rounded corner is clear
    }
  }
  EXPECT_EQ(app_icon_rgba(0).size(), 4u);
}

TEST(IconTest, TheIconFileHoldsEightSizesAndMatchesTheProgramsResource) {
  const auto ico = app_icon_file();
  ASSERT_GE(ico.size(), 6u + 8 * 16);
  EXPECT_EQ(ico[2], 1);  // an icon
  EXPECT_EQ(ico[4], 8);
  const std::array<std::uint8_t, 8> sizes{16, 20, 24, 32, 40, 48, 64, 0};
  for (std::size_t i = 0; i < 8; ++i) EXPECT_EQ(ico[6 + 16 * i], sizes[i]);
  // The program's resource is this file, beside the program's entry. When the logo changes, a
  // run with TNDL_UPDATE_ICON set writes it anew.
  const auto file = std::filesystem::path(TNDL_TEST_DATA).parent_path().parent_path().parent_path() / "entry" / "tandrel.ico";
  if (std::getenv("TNDL_UPDATE_ICON") != nullptr) {
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(ico.data()), static_cast<std::streamsize>(ico.size()));
    ASSERT_TRUE(out.good()) << file;
  }
  std::ifstream in(file, std::ios::binary);
  ASSERT_TRUE(in.good()) << file;
  const std::vector<std::uint8_t> stored((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_TRUE(stored == ico) << "src/tndl/app/entry/tandrel.ico differs from app_icon_file()";
}

}  // namespace
}  // namespace tndl::app::gui

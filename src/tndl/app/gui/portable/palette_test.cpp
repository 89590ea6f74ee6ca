// Premultiplied colour arithmetic, the pill colours and the PC and state colours.

#include <gtest/gtest.h>

#include "tndl/app/gui/portable/palette.hpp"

namespace tndl::app::gui {
namespace {

TEST(PaletteTest, PillsStoreTheirPremultipliedValues) {
  struct Case {
    Rgba colour, fill, border;
  };
  const std::vector<Case> cases{
      {colour::kAccent, {12, 23, 41, 41}, {34, 63, 115, 115}},
      {colour::kAmber, {39, 29, 11, 41}, {110, 81, 31, 115}},
      {colour::kMuted, {26, 28, 30, 41}, {72, 77, 85, 115}},
      {colour::kGreen, {10, 34, 22, 41}, {27, 96, 63, 115}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(pill_fill(c.colour), c.fill);
    EXPECT_EQ(pill_border(c.colour), c.border);
  }
}

TEST(PaletteTest, ScalingMultipliesEveryChannelAndRounds) {
  EXPECT_EQ(scale_colour(rgb(47, 129, 247), 0.45f), (Rgba{21, 58, 111, 115}));
  EXPECT_EQ(scale_colour(rgb(10, 20, 30), 0), (Rgba{0, 0, 0, 0}));
  EXPECT_EQ(scale_colour(rgb(200, 200, 200), 2), (Rgba{255, 255, 255, 255}));
  EXPECT_EQ(track_colour(0), rgb(55, 66, 84));
  EXPECT_EQ(track_colour(1), colour::kAccent);
  EXPECT_EQ(track_colour(0.5f), rgb(66, 104, 170));
}

TEST(PaletteTest, PcsAndStatesHaveTheirColours) {
  EXPECT_EQ(pc_colour(0), rgb(47, 129, 247));
  EXPECT_EQ(pc_colour(6), rgb(121, 192, 255));
  EXPECT_EQ(pc_colour(7), pc_colour(0));
  EXPECT_EQ(status_colour(PcStatus::ThisPc), colour::kGreen);
  EXPECT_EQ(status_colour(PcStatus::Connected), colour::kGreen);
  EXPECT_EQ(status_colour(PcStatus::Connecting), colour::kAmber);
  EXPECT_EQ(status_colour(PcStatus::Online), colour::kAmber);
  EXPECT_EQ(status_colour(PcStatus::DifferentKey), colour::kRed);
  EXPECT_EQ(status_colour(PcStatus::OtherVersion), colour::kRed);
  EXPECT_EQ(status_colour(PcStatus::Offline), colour::kDim);
}

}  // namespace
}  // namespace tndl::app::gui

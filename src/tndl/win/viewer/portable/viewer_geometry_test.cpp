// The arithmetic of viewer windows: the picture fitted into the client area with bars, client
// points mapped to picture pixels, the opening size and place, grab points, border zones and
// putting a window back on the screen.
// Runs natively and under Wine.

#include <gtest/gtest.h>

#include <limits>

#include "tndl/win/viewer/portable/viewer_geometry.hpp"

namespace tndl::win {
namespace {

TEST(Letterbox, FitsThePictureCentredWithBarsOnTwoSides) {
  struct Case {
    std::int32_t cw, ch;
    std::uint32_t w, h;
    Letterbox want;
  };
  const Case cases[] = {
      {1920, 1080, 1920, 1080, {0, 0, 1920, 1080}},  // same size: no bars
      {800, 800, 1600, 900, {0, 175, 800, 450}},     // wide picture: bars above and below
      {800, 800, 900, 1600, {175, 0, 450, 800}},     // tall picture: bars left and right
      {1001, 500, 100, 100, {250, 0, 500, 500}},     // odd remainder: offset rounds down
      {100, 100, 3, 1, {0, 33, 100, 33}},            // 33.33 rounds to 33, bar split (100-33)/2
      {0, 500, 100, 100, {0, 0, 0, 500}},            // empty client area: no fitting
      {500, 500, 0, 100, {0, 0, 500, 500}},          // picture side 0: whole client area
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.cw << "x" << c.ch << " <- " << c.w << "x" << c.h);
    EXPECT_EQ(letterbox(c.cw, c.ch, c.w, c.h), c.want);
  }
}

TEST(Letterbox, ClientPointsMapToPicturePixelsAndBarsMapOutside) {
  // A 1600x900 picture in an 800x800 client area: drawn at half size from y = 175.
  EXPECT_EQ(client_to_picture(0, 175, 800, 800, 1600, 900), (Point2{0, 0}));
  EXPECT_EQ(client_to_picture(799, 624, 800, 800, 1600, 900), (Point2{1598, 898}));
  EXPECT_EQ(client_to_picture(400, 400, 800, 800, 1600, 900), (Point2{800, 450}));
  // In the top bar: a negative y; below the picture: beyond its height.
  EXPECT_LT(client_to_picture(400, 10, 800, 800, 1600, 900).y, 0);
  EXPECT_GE(client_to_picture(400, 700, 800, 800, 1600, 900).y, 900);
  // A click in the bar left of a tall picture maps to a negative x (truncated towards zero:
  // a few pixels left of the edge still give a negative value, not 0, once it is a whole
  // picture pixel away).
  EXPECT_LT(client_to_picture(10, 400, 800, 800, 900, 1600).x, 0);
  EXPECT_EQ(client_to_picture(175 - 1, 0, 800, 800, 900, 1600).x, -2);
}

TEST(Letterbox, MappingSurvivesDegenerateSizes) {
  // No client area, no picture: the point passes through scaled by nothing odd.
  EXPECT_EQ(client_to_picture(5, 7, 0, 0, 0, 0), (Point2{0, 0}));
  EXPECT_EQ(client_to_picture(5, 7, 0, 0, 1, 1), (Point2{5, 7}));
  // Huge pictures in a tiny window: 64-bit arithmetic, no overflow, no division by zero.
  const auto big = std::numeric_limits<std::uint32_t>::max();
  const Point2 p = client_to_picture(1, 1, 2, 2, big, big);
  EXPECT_GE(p.x, 0);
  EXPECT_GE(p.y, 0);
  const Point2 q = client_to_picture(1, 1, 1, 1, big, 1);
  EXPECT_GE(q.x, 0);
}

TEST(ViewerWindow, OpeningSizeFitsNinetyPercentOfTheMonitorAndIsNeverEnlarged) {
  struct Case {
    std::uint32_t w, h;
    std::int32_t mw, mh;
    bool part;
    Size2 want;
  };
  const Case cases[] = {
      {1920, 1080, 1280, 1024, false, {1152, 648}},  // scale 0.6
      {50, 30, 1920, 1080, false, {100, 60}},        // at least 100 x 60
      {800, 600, 1920, 1080, false, {800, 600}},     // small enough: as it is
      {3000, 100, 100, 100, false, {180, 60}},       // tiny monitor counts as 200 wide
      {0, 0, 1920, 1080, false, {100, 60}},
      {3000, 2000, 1280, 1024, true, {3000, 2000}},  // a part window is never scaled
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.w << "x" << c.h << " on " << c.mw << "x" << c.mh);
    EXPECT_EQ(viewer_window_size(c.w, c.h, c.mw, c.mh, c.part), c.want);
  }
}

TEST(ViewerWindow, GrabPointsKeepAwayFromTheEdges) {
  EXPECT_EQ(arrival_grab(5, 2, 1.0, {400, 300}), (Point2{8, 4}));
  EXPECT_EQ(arrival_grab(5000, 5000, 1.0, {400, 300}), (Point2{392, 296}));
  EXPECT_EQ(arrival_grab(100, 50, 0.5, {400, 300}), (Point2{50, 25}));
  // The part became the window with the cursor 3 pixels right of its left edge.
  EXPECT_EQ(became_window_grab(103, 220, Box{100, 200, 500, 500}), (Point2{8, 20}));
  EXPECT_EQ(became_window_grab(900, 900, Box{100, 200, 500, 500}), (Point2{392, 296}));
  // A window narrower than the margins still gives the lower bound.
  EXPECT_EQ(became_window_grab(100, 200, Box{100, 200, 104, 202}), (Point2{8, 4}));
}

TEST(ViewerWindow, CentredOnThePointAndKeptInsideTheMonitor) {
  const Box monitor{0, 0, 1920, 1080};
  EXPECT_EQ(centred_in_monitor({960, 540}, {801, 601}, monitor), (Point2{560, 240}));
  EXPECT_EQ(centred_in_monitor({10, 10}, {800, 600}, monitor), (Point2{0, 0}));
  EXPECT_EQ(centred_in_monitor({1910, 1070}, {800, 600}, monitor), (Point2{1120, 480}));
  // Larger than the monitor: its top-left corner stays on the monitor.
  EXPECT_EQ(centred_in_monitor({960, 540}, {3000, 2000}, Box{-1920, 0, 0, 1080}), (Point2{-1920, 0}));
}

TEST(ViewerWindow, BorderZones) {
  const Box w{100, 100, 500, 400};
  struct Case {
    std::int32_t x, y;
    int want;
  };
  const Case cases[] = {
      {100, 100, 13}, {300, 100, 12}, {499, 100, 14}, {100, 250, 10}, {300, 250, 1},
      {494, 250, 11}, {100, 399, 16}, {300, 394, 15}, {499, 399, 17}, {105, 105, 13},
      {106, 106, 1},  {493, 393, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.x << "," << c.y);
    EXPECT_EQ(border_hit(c.x, c.y, w, 6), c.want);
  }
}

TEST(ViewerWindow, LetGoOffTheScreenComesBack) {
  const Box work{0, 0, 1920, 1040};
  // Fine where it is.
  EXPECT_EQ(back_on_screen(Box{100, 100, 900, 700}, work), std::nullopt);
  // Top above the work area: back to its top.
  EXPECT_EQ(back_on_screen(Box{100, -50, 900, 550}, work), (Point2{100, 0}));
  // Mostly off to the right: fully back, it fits.
  EXPECT_EQ(back_on_screen(Box{1800, 100, 2600, 700}, work), (Point2{1120, 100}));
  // Wider than the work area: 120 pixels of it stay inside.
  EXPECT_EQ(back_on_screen(Box{1900, 100, 4900, 700}, work), (Point2{1800, 100}));
  EXPECT_EQ(back_on_screen(Box{-2990, 100, 10, 700}, work), (Point2{-2880, 100}));
  // Taller than the work area: its top edge stays inside, high enough to grab.
  EXPECT_EQ(back_on_screen(Box{100, 1000, 900, 3000}, work), (Point2{100, 920}));
  EXPECT_EQ(back_on_screen(Box{100, -500, 900, 1500}, work), (Point2{100, 0}));
}

}  // namespace
}  // namespace tndl::win

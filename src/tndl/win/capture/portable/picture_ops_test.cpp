// The arithmetic of window and desktop pictures: popups of a captured window, their
// transparency and blending, thumbnail sizes, the visible frame in a PrintWindow picture, the
// pace of a still window and the clipping of the cursor.
// Runs natively and under Wine.

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "tndl/win/capture/portable/picture_ops.hpp"

namespace tndl::win {
namespace {

using Bytes8 = std::vector<std::uint8_t>;

TEST(PopupOfWindowTest, OwnerChainStyleAndPlaceDecide) {
  const Edges window{100, 100, 500, 400};
  PopupFacts menu;  // a context menu opened from the window itself
  menu.visible = true;
  menu.same_process = true;
  menu.popup_style = true;
  menu.menu_class = true;
  menu.owner = OwnerChain::Direct;
  menu.rect = {300, 300, 450, 500};
  struct Case {
    std::string what;
    void (*change)(PopupFacts&);
    bool drawn;
  };
  const Case cases[] = {
      {"owned menu", [](PopupFacts&) {}, true},
      {"owned plain popup needs no style", [](PopupFacts& f) { f.menu_class = false; }, true},
      {"owned through another popup: menu", [](PopupFacts& f) { f.owner = OwnerChain::Indirect; }, true},
      {"owned through another popup: tooltip",
       [](PopupFacts& f) {
         f.owner = OwnerChain::Indirect;
         f.menu_class = false;
         f.tool_or_topmost = true;
       },
       true},
      {"owned through another popup: plain popup",
       [](PopupFacts& f) {
         f.owner = OwnerChain::Indirect;
         f.menu_class = false;
       },
       false},
      // The program's other window opened this menu: it is not the captured window's, and
      // must not be hidden with it.
      {"menu of another window of the program", [](PopupFacts& f) { f.owner = OwnerChain::Elsewhere; }, false},
      {"unowned menu", [](PopupFacts& f) { f.owner = OwnerChain::None; }, false},
      {"another program", [](PopupFacts& f) { f.same_process = false; }, false},
      {"invisible", [](PopupFacts& f) { f.visible = false; }, false},
      {"cloaked", [](PopupFacts& f) { f.cloaked = true; }, false},
      {"not a popup", [](PopupFacts& f) { f.popup_style = false; }, false},
      {"3 pixels wide", [](PopupFacts& f) { f.rect = {300, 200, 303, 400}; }, false},
      {"4 by 4", [](PopupFacts& f) { f.rect = {300, 200, 304, 204}; }, true},
      {"touching the right edge only", [](PopupFacts& f) { f.rect = {500, 200, 600, 300}; }, false},
      {"one pixel inside the right edge", [](PopupFacts& f) { f.rect = {499, 200, 600, 300}; }, true},
  };
  for (const auto& c : cases) {
    PopupFacts f = menu;
    c.change(f);
    EXPECT_EQ(is_popup_of_window(f, window), c.drawn) << c.what;
  }
}

// A picture from rows of characters: '.' black without alpha, '#' white, 'k' black.
Bytes8 picture_of(const std::vector<std::string>& rows, std::uint8_t alpha = 0) {
  Bytes8 p;
  for (const auto& row : rows) {
    for (char ch : row) {
      const std::uint8_t v = ch == '#' ? 255 : (ch == 'd' ? 14 : (ch == 'e' ? 15 : 0));
      p.insert(p.end(), {v, v, v, alpha});
    }
  }
  return p;
}
std::string alpha_map(const Bytes8& p, std::uint32_t w) {
  std::string s;
  for (std::size_t i = 0; i < p.size() / 4; ++i) {
    if (i && i % w == 0) s += '|';
    s += p[4 * i + 3] == 0 ? '0' : (p[4 * i + 3] == 255 ? 'F' : '?');
  }
  return s;
}

TEST(PopupAlphaTest, DarkSurroundBecomesTransparentInnerTextStays) {
  // Rounded black corners; black text enclosed by the white menu body.
  Bytes8 p = picture_of({
      "..####..",
      ".######.",
      "##.k.###",
      "########",
      ".######.",
  });
  fix_popup_alpha(p, 8, 5);
  EXPECT_EQ(alpha_map(p, 8), "00FFFF00|0FFFFFF0|FFFFFFFF|FFFFFFFF|0FFFFFF0");
}

TEST(PopupAlphaTest, FloodNeedsEveryColourBelow15AndStopsAtTransparentPixels) {
  // 'd' (14) floods, 'e' (15) does not.
  Bytes8 p = picture_of({"dde.", "####"});
  fix_popup_alpha(p, 4, 2);
  EXPECT_EQ(alpha_map(p, 4), "00F0|FFFF");

  // A picture that already has alpha is not made opaque; its transparent pixels stop the flood.
  Bytes8 q = picture_of({"...", "...", "..."}, 255);
  q[4 * 4 + 3] = 0;  // the middle pixel is transparent already
  q[4 * 1 + 0] = 200;
  q[4 * 3 + 0] = 200;
  q[4 * 5 + 0] = 200;
  q[4 * 7 + 0] = 200;  // the four edge middles are light
  fix_popup_alpha(q, 3, 3);
  EXPECT_EQ(alpha_map(q, 3), "0F0|F0F|0F0");
}

TEST(PopupAlphaTest, OneRowAndOneColumnPictures) {
  Bytes8 row = picture_of({".#."});
  fix_popup_alpha(row, 3, 1);
  EXPECT_EQ(alpha_map(row, 3), "0F0");
  Bytes8 col = picture_of({"#", ".", "#"});
  fix_popup_alpha(col, 1, 3);
  EXPECT_EQ(alpha_map(col, 1), "F|0|F");
}

TEST(BlendPopupTest, AlphaRulesAndClipping) {
  // A 4 × 3 picture of (100, 100, 100, 77); a 2 × 2 popup drawn at (-1, 2) and (3, -1).
  auto picture = [] {
    Bytes8 p;
    for (int i = 0; i < 12; ++i) p.insert(p.end(), {100, 100, 100, 77});
    return p;
  };
  const Bytes8 popup = {
      0, 0, 0, 0,        10, 20, 30, 255,  // transparent, opaque
      50, 50, 50, 128,   255, 255, 255, 128,
  };
  const Bytes8 plain = picture();
  Bytes8 p = picture();
  blend_popup(p, 4, 3, popup, 2, 2, -1, 2);
  // Only popup column 1, row 0 lands (at picture (0, 2)).
  EXPECT_EQ(Bytes8(p.begin() + 4 * 8, p.begin() + 4 * 9), (Bytes8{10, 20, 30, 255}));
  EXPECT_EQ(Bytes8(p.begin(), p.begin() + 4 * 8), Bytes8(plain.begin(), plain.begin() + 4 * 8));

  p = picture();
  blend_popup(p, 4, 3, popup, 2, 2, 2, 1);
  EXPECT_EQ(Bytes8(p.begin() + 4 * 6, p.begin() + 4 * 7), (Bytes8{100, 100, 100, 77}));  // alpha 0: kept
  EXPECT_EQ(Bytes8(p.begin() + 4 * 7, p.begin() + 4 * 8), (Bytes8{10, 20, 30, 255}));    // opaque: copied
  // 100 × 127 / 255 + 50 = 99; alpha of the picture stays.
  EXPECT_EQ(Bytes8(p.begin() + 4 * 10, p.begin() + 4 * 11), (Bytes8{99, 99, 99, 77}));
  // 49 + 255 saturates.
  EXPECT_EQ(Bytes8(p.begin() + 4 * 11, p.begin() + 4 * 12), (Bytes8{255, 255, 255, 77}));

  p = picture();
  blend_popup(p, 4, 3, popup, 2, 2, 4, 0);  // wholly right of the picture
  blend_popup(p, 4, 3, popup, 2, 2, 0, -2);  // wholly above
  EXPECT_EQ(p, plain);
}

TEST(ThumbnailSizeTest, ScaledDownRoundedAndEven) {
  struct Case {
    std::int64_t w, h;
    std::uint32_t mw, mh;
    PictureSize want;
  };
  const Case cases[] = {
      {3840, 1080, 640, 360, {640, 180}},   // two monitors side by side
      {1366, 768, 640, 360, {640, 360}},    // 359.8 rounds to 360
      {1023, 767, 2000, 2000, {1022, 766}}, // never enlarged, still even
      {1920, 1080, 2, 2, {2, 2}},
      {1920, 1080, 5, 1000, {4, 2}},        // 5 → 4, 2.8 → 3 → 2
      {1282, 721, 641, 10000, {640, 360}},  // 641 → 640, 360.5 rounds half up to 361 → 360
  };
  for (const auto& c : cases) {
    EXPECT_EQ(thumbnail_size(c.w, c.h, c.mw, c.mh), c.want) << c.w << "x" << c.h << " in " << c.mw << "x" << c.mh;
  }
}

TEST(DesktopBoxTest, BoundsOfEveryMonitor) {
  const std::vector<Rect> monitors = {{0, 0, 1920, 1080}, {-1280, 200, 1280, 1024}};
  EXPECT_EQ(desktop_box(monitors), (DesktopBox{-1280, 0, 3200, 1224}));
  EXPECT_EQ(desktop_box({}), DesktopBox{});
}

TEST(FrameCropTest, VisibleFrameInsideThePrintedRectangle) {
  struct Case {
    Edges rect, frame;
    CropRect want;
  };
  const Case cases[] = {
      // Invisible resize borders of 7 pixels left, right and bottom.
      {{100, 100, 916, 639}, {107, 100, 909, 632}, {7, 0, 802, 532}},
      {{0, 0, 50, 40}, {0, 0, 50, 40}, {0, 0, 50, 40}},
      // A frame that reports more than the rectangle is cut to it.
      {{0, 0, 50, 40}, {-5, -5, 80, 80}, {0, 0, 50, 40}},
      // A frame outside the rectangle still gives one pixel.
      {{0, 0, 50, 40}, {60, 50, 60, 50}, {49, 39, 1, 1}},
  };
  for (const auto& c : cases) EXPECT_EQ(frame_crop(c.rect, c.frame), c.want);
}

TEST(PrintPeriodTest, StillWindowsArePrintedLessOften) {
  EXPECT_EQ(print_period_ms(0, 1000), 16u);       // input played right now
  EXPECT_EQ(print_period_ms(1499, 1000), 16u);
  EXPECT_EQ(print_period_ms(1500, 19), 16u);
  EXPECT_EQ(print_period_ms(1500, 20), 100u);
  EXPECT_EQ(print_period_ms(1500, 59), 100u);
  EXPECT_EQ(print_period_ms(1500, 60), 250u);
}

TEST(CursorClipTest, PartlyOutsideIsClippedWhollyOutsideIsEmpty) {
  EXPECT_EQ(cursor_clip(10, 10, 32, 32, 100, 100), (CursorClip{0, 32, 0, 32}));
  EXPECT_EQ(cursor_clip(90, 95, 32, 32, 100, 100), (CursorClip{0, 10, 0, 5}));
  EXPECT_EQ(cursor_clip(-5, -31, 32, 32, 100, 100), (CursorClip{5, 32, 31, 32}));
  EXPECT_TRUE(cursor_clip(-32, 0, 32, 32, 100, 100).empty());
  EXPECT_TRUE(cursor_clip(0, -32, 32, 32, 100, 100).empty());
  EXPECT_TRUE(cursor_clip(100, 0, 32, 32, 100, 100).empty());
  EXPECT_TRUE(cursor_clip(0, 100, 32, 32, 100, 100).empty());
}

}  // namespace
}  // namespace tndl::win

// The screenshot renderer's pages and the demo office they are made from.

#include <gtest/gtest.h>

#include "tndl/app/gui/portable/demo_office.hpp"
#include "tndl/app/gui/portable/desk_logic.hpp"
#include "tndl/app/gui/portable/preview_pages.hpp"

namespace tndl::app::gui {
namespace {

TEST(PreviewPagesTest, PagesComeInTheirOrderWithTheirSizes) {
  const auto pages = ui_preview_pages();
  std::vector<std::string> names;
  for (const auto& p : pages) {
    names.push_back(p.name);
    if (p.name == "7-small-window") {
      EXPECT_EQ(p.width, 960);
      EXPECT_EQ(p.height, 600);
    } else {
      EXPECT_EQ(p.width, 1240) << p.name;
      EXPECT_EQ(p.height, 760) << p.name;
    }
  }
  EXPECT_EQ(names, (std::vector<std::string>{"1-desk", "2-desk-selected", "4-transfers", "6-log", "7-small-window",
                                             "8-welcome", "guide-welcome", "guide-join-code", "guide-desk",
                                             "guide-desk-details", "guide-transfers"}));
}

TEST(PreviewPagesTest, TheWelcomePagesShowAPcInNoOffice) {
  const auto pages = ui_preview_pages();
  auto state_of = [&](std::string_view name) {
    EngineStatus st = demo_status();
    PreviewChoices c;
    for (const auto& p : pages) {
      if (p.name == name) p.state(c, st);
    }
    return std::pair{c, st};
  };
  const auto [welcome_c, welcome] = state_of("8-welcome");
  EXPECT_FALSE(welcome.office_key);
  ASSERT_EQ(welcome.pcs.size(), 1u);
  EXPECT_EQ(welcome.pcs[0].node, kDemoThisPc);
  EXPECT_FALSE(welcome_c.page);  // keeps the page an earlier one left

  const auto [join_c, join] = state_of("guide-join-code");
  EXPECT_TRUE(join.client);
  EXPECT_FALSE(join.office_key);
  EXPECT_FALSE(join.fingerprint);
  ASSERT_EQ(join.pcs.size(), 2u);
  EXPECT_EQ(join.pcs[1].status, PcStatus::Online);
  EXPECT_EQ(join_c.join_code, "482 913");

  const auto [desk_c, desk] = state_of("guide-desk");
  EXPECT_FALSE(desk_c.page);
  EXPECT_TRUE(desk.office_key);
}

TEST(DemoOfficeTest, FourPcsOnTheDeskAndPicturesOfTheThreeThatAreOn) {
  const EngineStatus st = demo_status();
  EXPECT_EQ(st.pcs.size(), 4u);
  EXPECT_EQ(st.layout.cells.size(), 4u);
  EXPECT_TRUE(other_pcs(st).empty());
  EXPECT_EQ(st.transfers.size(), 3u);
  const auto pictures = demo_pictures();
  ASSERT_EQ(pictures.size(), 3u);
  for (const auto& p : pictures) {
    EXPECT_EQ(p.height, 180u);
    EXPECT_EQ(p.width, p.node == kDemoReception ? 640u : 320u);
    EXPECT_EQ(p.rgba.size(), std::size_t{p.width} * p.height * 4);
  }
  // The desk of the demo office sits apart: no two screens overlap.
  const auto cells = build_desk_cells(st.layout.cells, fit_desk(Box{{0, 0}, {900, 500}}, desk_bounds(st.layout.cells)),
                                      std::nullopt);
  std::vector<Box> all;
  for (const auto& c : cells) all.insert(all.end(), c.screens.begin(), c.screens.end());
  for (std::size_t i = 0; i < all.size(); ++i) {
    for (std::size_t j = i + 1; j < all.size(); ++j) {
      const bool overlap = all[i].min.x < all[j].max.x && all[j].min.x < all[i].max.x && all[i].min.y < all[j].max.y &&
                           all[j].min.y < all[i].max.y;
      EXPECT_FALSE(overlap) << i << " " << j;
    }
  }
}

}  // namespace
}  // namespace tndl::app::gui

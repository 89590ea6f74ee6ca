// The screenshot renderer's pages and the demo office they are made from.

#include <gtest/gtest.h>

#include <map>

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
    std::pair<float, float> size{1240, 760};
    if (p.name == "7-small-window") size = {960, 600};
    if (p.name == "5-settings" || p.name == "guide-add-phone-code" || p.name == "guide-phone-joined") size = {1240, 1500};
    if (p.name == "guide-settings") size = {1240, 2200};
    EXPECT_EQ(p.width, size.first) << p.name;
    EXPECT_EQ(p.height, size.second) << p.name;
  }
  EXPECT_EQ(names, (std::vector<std::string>{
                       "1-desk", "2-desk-selected", "3-windows", "4-transfers", "5-settings", "6-log", "7-small-window",
                       "10-shelf", "11-shelf-empty", "12-question", "13-desk-cjk", "8-welcome", "guide-network", "guide-welcome", "guide-new-key",
                       "guide-add-pc-code", "guide-add-phone-code", "guide-phone-joined", "guide-join-code",
                       "guide-desk", "guide-desk-details", "guide-windows", "guide-transfers", "guide-remote-connect",
                       "guide-settings", "guide-update"}));
}

TEST(PreviewPagesTest, PagesPutTheirCodesShelfAndBarsInPlace) {
  const auto pages = ui_preview_pages();
  auto state_of = [&](std::string_view name) {
    EngineStatus st = demo_status();
    PreviewChoices c;
    for (const auto& p : pages) {
      if (p.name == name) p.state(c, st);
    }
    return std::pair{c, st};
  };
  const auto [shelf_c, shelf] = state_of("10-shelf");
  ASSERT_TRUE(shelf.shelf);
  EXPECT_EQ(shelf.shelf->size(), 5u);
  EXPECT_EQ(shelf_c.ticked_shelf_cards.size(), 1u);
  EXPECT_TRUE(state_of("11-shelf-empty").second.shelf.has_value());
  EXPECT_TRUE(state_of("11-shelf-empty").second.shelf->empty());

  // The codes count down from the time the page is prepared, for the card that asks for them.
  const auto [pc_c, pc_code] = state_of("guide-add-pc-code");
  ASSERT_TRUE(pc_code.code);
  EXPECT_EQ(pc_code.code->tries, 3);
  EXPECT_FALSE(pc_code.code_phone);
  const auto [phone_c, phone_code] = state_of("guide-add-phone-code");
  EXPECT_EQ(phone_code.code_phone, std::string());

  const auto [net_c, net] = state_of("guide-network");
  ASSERT_TRUE(net_c.network);
  EXPECT_TRUE(network_bar_due(net_c.network, {}));

  const auto [settings_c, settings] = state_of("guide-settings");
  ASSERT_TRUE(settings_c.editable_options);
  EXPECT_EQ(*settings_c.editable_options, settings.options);
  EXPECT_TRUE(settings.options.remote.enabled && settings.options.remote.ask && settings.options.remote.full_control);

  const auto [update_c, update] = state_of("guide-update");
  EXPECT_EQ(update_bar(update, "0.9.4", false).older, (std::vector<std::string>{std::string(kDemoReceptionName) + " (0.8.1)"}));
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
  EXPECT_EQ(desk_c.page, Page::OfficeDesk);
  EXPECT_TRUE(desk.office_key);
}

// The renderer takes the pages in their order, and a page that chooses none keeps the one the
// page before left: each picture that is of a page shows that page all the same.
TEST(PreviewPagesTest, EachPictureOfAPageShowsThatPage) {
  std::map<std::string, Page> shown;
  Page page = Page::OfficeDesk;  // the window's first page
  for (const auto& p : ui_preview_pages()) {
    EngineStatus st = demo_status();
    PreviewChoices c;
    p.state(c, st);
    if (c.page) page = *c.page;
    shown[p.name] = page;
  }
  const std::pair<const char*, Page> cases[] = {
      {"1-desk", Page::OfficeDesk},          {"2-desk-selected", Page::OfficeDesk},
      {"3-windows", Page::Windows},          {"4-transfers", Page::Transfers},
      {"5-settings", Page::Settings},        {"6-log", Page::ActivityLog},
      {"7-small-window", Page::OfficeDesk},  {"10-shelf", Page::OfficeDesk},
      {"11-shelf-empty", Page::OfficeDesk},  {"guide-add-pc-code", Page::Settings},
      {"guide-add-phone-code", Page::Settings}, {"guide-phone-joined", Page::Settings},
      {"guide-desk", Page::OfficeDesk},      {"guide-desk-details", Page::OfficeDesk},
      {"guide-windows", Page::Windows},      {"guide-transfers", Page::Transfers},
      {"guide-remote-connect", Page::OfficeDesk}, {"guide-settings", Page::Settings},
  };
  for (const auto& [name, want] : cases) {
    ASSERT_TRUE(shown.contains(name)) << name;
    EXPECT_EQ(shown[name], want) << name;
  }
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

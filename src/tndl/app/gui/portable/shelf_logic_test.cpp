// The clipboard shelf's card texts, sizes and ages, the cards a drag takes, the picture of a
// files card and the place of the shelf's own window.

#include <gtest/gtest.h>

#include "tndl/app/gui/portable/shelf_logic.hpp"

namespace tndl::app::gui {
namespace {

ClipContent text(std::string s) { return ClipContent::Text{std::move(s)}; }

ClipContent files(std::vector<std::string> names, std::uint64_t total) {
  FilesInfo f;
  f.id = 7;
  f.names = std::move(names);
  f.total = total;
  return ClipContent::Files{std::move(f)};
}

ShelfItem item(std::uint64_t id) {
  ShelfItem i;
  i.offer = id;
  i.content = text("x");
  return i;
}

TEST(ShelfTextTest, PreviewText) {
  EXPECT_EQ(preview_text("  hello \t"), "hello");
  const std::string ninety(90, 'a');
  EXPECT_EQ(preview_text(ninety), ninety);
  EXPECT_EQ(preview_text(ninety + "b"), ninety + "\u2026");
  const std::string wide = std::string(89, 'a') + "\u00e4\u00e4";  // the 90th and 91st are two-byte
  EXPECT_EQ(preview_text(wide), std::string(89, 'a') + "\u00e4\u2026");
}

TEST(ShelfTextTest, TextCards) {
  struct Case {
    std::string content;
    ShelfCardText card;
  };
  const Case cases[] = {
      {"Hello", {U'\uE77F', "Hello", std::nullopt, "5 characters"}},
      {"x", {U'\uE77F', "x", std::nullopt, "1 character"}},
      {"\n  \n\t first \r\n\r\n second\r\nthird", {U'\uE77F', "first", "second", "30 characters"}},
      {"  \n \r\n ", {U'\uE77F', "(spaces only)", std::nullopt, "7 characters"}},
      {"gr\u00fc\u00dfe", {U'\uE77F', "gr\u00fc\u00dfe", std::nullopt, "5 characters"}},
      // Copied on another PC: shown without the program's icons, counted as it came.
      {"\uEA18 IT support\n\uE8C8second", {U'\uE77F', " IT support", "second", "20 characters"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.content);
    EXPECT_EQ(shelf_card_text(text(c.content)), c.card);
  }
}

TEST(ShelfTextTest, FilesCards) {
  struct Case {
    std::vector<std::string> names;
    std::uint64_t total;
    ShelfCardText card;
  };
  const Case cases[] = {
      {{}, 0, {U'\uE8A5', "Files", std::nullopt, "0 items"}},
      {{"report.pdf"}, 0, {U'\uE8A5', "report.pdf", std::nullopt, "1 item"}},
      {{"report.pdf"}, 1023, {U'\uE8A5', "report.pdf", std::nullopt, "1023 B"}},
      {{"Photos"}, 1024, {U'\uE8B7', "Photos", std::nullopt, "1 KB"}},
      {{"a.txt", "b.txt"}, 1'048'576, {U'\uE8B7', "a.txt", "+ 1 more: b.txt", "2 items  \u00b7  1.0 MB"}},
      {{"a", "b", "c", "d", "e"},
       3ull << 30,
       {U'\uE8B7', "a", "+ 4 more: b, c, d", "5 items  \u00b7  3.0 GB"}},
      // Names from another PC are shown without the program's icons.
      {{"\uEA18 setup.exe", "\uE72E\uE8C8b.txt"}, 0, {U'\uE8B7', " setup.exe", "+ 1 more: b.txt", "2 items"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.card.title);
    EXPECT_EQ(shelf_card_text(files(c.names, c.total)), c.card);
  }
}

TEST(ShelfTextTest, SizesAndAges) {
  const std::pair<std::uint64_t, std::string_view> sizes[] = {
      {0, "0 B"},          {1023, "1023 B"},        {1024, "1 KB"},        {1'048'575, "1023 KB"},
      {1'048'576, "1.0 MB"}, {1'572'864, "1.5 MB"}, {1'073'741'823, "1024.0 MB"}, {1'073'741'824, "1.0 GB"},
  };
  for (const auto& [bytes, shown] : sizes) EXPECT_EQ(shelf_size_text(bytes), shown) << bytes;
  const std::pair<std::uint32_t, std::string_view> ages[] = {
      {0, "just now"},   {59, "just now"},      {60, "1 min ago"},   {3599, "59 min ago"},
      {3600, "1 h ago"}, {86'399, "23 h ago"}, {86'400, "1 days ago"}, {200'000, "2 days ago"},
  };
  for (const auto& [seconds, shown] : ages) EXPECT_EQ(age_text(seconds), shown) << seconds;
}

TEST(ShelfDragTest, TicksDecideWhatADragTakes) {
  const std::vector<ShelfItem> items{item(10), item(11), item(12), item(13)};
  const std::set<std::uint64_t> ticked{13, 11, 99};  // 99 has left the shelf
  EXPECT_EQ(ticked_count(items, ticked), 2u);
  EXPECT_EQ(shelf_drag_items(items, ticked, 12), (std::vector<std::uint64_t>{12}));
  EXPECT_EQ(shelf_drag_items(items, ticked, 13), (std::vector<std::uint64_t>{11, 13}));
  EXPECT_EQ(shelf_drag_items(items, {}, 10), (std::vector<std::uint64_t>{10}));
}

TEST(ShelfDragTest, TicksOfCardsThatLeftTheShelfAreForgotten) {
  std::set<std::uint64_t> ticked{13, 11, 99};
  keep_ticks_on_shelf(ticked, {item(10), item(11), item(12), item(13)});
  EXPECT_EQ(ticked, (std::set<std::uint64_t>{11, 13}));
  // The shelf moves on, a new card in front and the oldest out, as files keep coming.
  for (std::uint64_t offer = 14; offer < 1000; ++offer) {
    ticked.insert(offer);
    keep_ticks_on_shelf(ticked, {item(offer), item(offer - 1)});
  }
  EXPECT_EQ(ticked, (std::set<std::uint64_t>{998, 999}));
  keep_ticks_on_shelf(ticked, {});
  EXPECT_TRUE(ticked.empty());
}

TEST(ShelfPictureTest, OnlyWholePicturesBecomeTextures) {
  ClipContent c = files({"a.png"}, 10);
  EXPECT_FALSE(shelf_picture(c));
  auto& f = std::get<ClipContent::Files>(c).files;
  f.picture = FilePicture{2, 1, {1, 2, 3, 4, 5, 6, 7, 8}};
  const auto p = shelf_picture(c);
  ASSERT_TRUE(p);
  EXPECT_EQ(p->rgba, (std::vector<std::uint8_t>{3, 2, 1, 4, 7, 6, 5, 8}));
  f.picture = FilePicture{2, 2, {1, 2, 3, 4, 5, 6, 7, 8}};  // too few bytes
  EXPECT_FALSE(shelf_picture(c));
  f.picture = FilePicture{0, 0, {}};
  EXPECT_FALSE(shelf_picture(c));
  EXPECT_EQ(files_id(c), 7u);
  EXPECT_FALSE(files_id(text("a")));
}

TEST(ShelfPlaceTest, TopRightOfTheCursorsScreen) {
  EngineStatus st;
  st.node = NodeId{1};
  st.cursor_node = NodeId{1};
  // Not in the list: a 1920 × 1080 screen at (0, 0).
  EXPECT_EQ(shelf_place(st, 1), (ShelfPlace{1464, 48, 440, 760}));
  PcView self;
  self.node = NodeId{1};
  self.screens = {{0, 0, 1920, 1080}, {1920, -200, 2560, 2160}};
  st.pcs = {self};
  EXPECT_EQ(shelf_place(st, 1), (ShelfPlace{1464, 48, 440, 760}));
  st.cursor_screen = 1;
  EXPECT_EQ(shelf_place(st, 2), (ShelfPlace{(1920 + 2560) / 2.0f - 456, -100 + 48, 440, 760}));
  st.cursor_screen = 5;  // beyond the list: the first screen
  EXPECT_EQ(shelf_place(st, 1).x, 1464);
  // The cursor on another PC: this PC's first screen.
  st.cursor_screen = 1;
  st.cursor_node = NodeId{2};
  EXPECT_EQ(shelf_place(st, 1).x, 1464);
  // A screen 400 points high gives the least height; a scale below 0.5 counts as 0.5.
  st.pcs[0].screens = {{0, 0, 800, 400}};
  EXPECT_EQ(shelf_place(st, 1).height, 300);
  EXPECT_EQ(shelf_place(st, 0.25f).x, 800 / 0.5f - 456);
}

TEST(ShelfPlaceTest, TheShelfStaysOnTheScreenItOpenedOnWhileTheCursorMoves) {
  EngineStatus st;
  st.node = NodeId{1};
  st.cursor_node = NodeId{1};
  st.cursor_screen = 0;
  PcView self;
  self.node = NodeId{1};
  self.screens = {{0, 0, 1920, 1080}, {1920, 0, 2560, 1440}};
  st.pcs = {self};
  ShelfPlacement placement;
  const ShelfPlace first{1464, 48, 440, 760};
  EXPECT_EQ(placement.place(st, 1), first);
  // The cursor goes to the second screen, then to another PC: the open shelf stays.
  st.cursor_screen = 1;
  EXPECT_EQ(placement.place(st, 1), first);
  st.cursor_node = NodeId{2};
  EXPECT_EQ(placement.place(st, 1), first);
  // At another scale it stays on that screen, at its place in the new points.
  EXPECT_EQ(placement.place(st, 2).x, 1920 / 2.0f - 456);
  // Closed and opened again with the cursor on the second screen: there.
  st.cursor_node = NodeId{1};
  placement.closed();
  EXPECT_EQ(placement.place(st, 1).x, 1920 + 2560 - 456);
  st.cursor_screen = 0;
  EXPECT_EQ(placement.place(st, 1).x, 1920 + 2560 - 456);
}

}  // namespace
}  // namespace tndl::app::gui

// The frame's status copy with the editable copies of the Settings page, when the desk's live
// pictures are worked on, and which picture textures are made, refilled or freed.

#include <gtest/gtest.h>

#include <fmt/format.h>

#include "tndl/app/gui/portable/frame_logic.hpp"

namespace tndl::app::gui {
namespace {

using namespace std::chrono_literals;

TEST(StatusCopyTest, EditableCopiesComeOnlyFromAPublishedStatusAndOnlyOnce) {
  StatusCell cell;
  cell.value.options.corner_guard_px = 99;  // what the engine knew while it was being built
  cell.value.name = "Unpublished";
  StatusCopy copy;
  copy.refresh(cell);
  EXPECT_EQ(copy.status.options.corner_guard_px, 99);
  EXPECT_FALSE(copy.options_filled);
  EXPECT_FALSE(copy.pc_name_filled);

  {
    std::lock_guard lock(cell.mu);
    cell.value.options.corner_guard_px = 25;  // the saved settings, as first published
    cell.value.name = "Desk";
    ++cell.publishes;
  }
  copy.refresh(cell);
  EXPECT_TRUE(copy.options_filled);
  EXPECT_EQ(copy.editable_options.corner_guard_px, 25);
  EXPECT_EQ(copy.pc_name_text, "Desk");

  // The user edits; later publishes never overwrite the copies.
  copy.editable_options.corner_guard_px = 40;
  copy.pc_name_text = "Typing";
  {
    std::lock_guard lock(cell.mu);
    cell.value.options.corner_guard_px = 30;
    cell.value.name = "Renamed";
    ++cell.publishes;
  }
  copy.refresh(cell);
  EXPECT_EQ(copy.status.options.corner_guard_px, 30);
  EXPECT_EQ(copy.editable_options.corner_guard_px, 40);
  EXPECT_EQ(copy.pc_name_text, "Typing");
}

TEST(StatusCopyTest, NamesFromOutsideComeWithoutTheProgramsIconsAndThisPcsOwnNameAsItIs) {
  const std::string shield = "\uEA18";
  StatusCell cell;
  cell.publishes = 1;
  EngineStatus& st = cell.value;
  st.name = "Desk " + shield;
  PcView pc;
  pc.name = shield + " IT support";
  st.pcs = {pc};
  st.layout.cells = {Cell{NodeId{2}, shield + " IT support", {}, {}}};
  st.remote_questions = {RemoteQuestionView{shield + " IT support", 7, "AB12-CD34", true}};
  TransferStatus t;
  t.label = "report" + shield + ".pdf";
  t.peer = shield + "Other";
  t.state = TransferState::Failed{"the other PC said: " + shield + "disk full"};
  st.transfers = {t};
  StreamStatus s;
  s.title = shield + "Notepad";
  s.peer_name = shield + "Other";
  st.streams = {s};
  st.phones = {{1, shield + "Anna's phone"}};
  st.update_pushes = {{shield + "Other", std::nullopt}};
  ShelfItem item;
  item.source_name = shield + "Other";
  item.content = ClipContent::Text{shield + " kept for the paste"};
  st.shelf = std::vector<ShelfItem>{item};
  st.main_pc = shield + "Main";
  st.joined_pc = shield + "Joined";
  st.code_phone = shield + "Phone";
  st.paired_phone = shield + "Paired";
  st.window_lists[NodeId{2}] = std::vector<WindowEntry>{{0x42, shield + "notes.txt", shield + "notepad.exe", 10, 10}};

  StatusCopy copy;
  copy.refresh(cell);
  const EngineStatus& c = copy.status;
  EXPECT_EQ(c.name, "Desk " + shield);
  EXPECT_EQ(copy.pc_name_text, "Desk " + shield);
  EXPECT_EQ(c.pcs[0].name, " IT support");
  EXPECT_EQ(c.layout.cells[0].name, " IT support");
  EXPECT_EQ(c.remote_questions[0].name, " IT support");
  EXPECT_EQ(c.transfers[0].label, "report.pdf");
  EXPECT_EQ(c.transfers[0].peer, "Other");
  EXPECT_EQ(std::get<TransferState::Failed>(c.transfers[0].state).text, "the other PC said: disk full");
  EXPECT_EQ(c.streams[0].title, "Notepad");
  EXPECT_EQ(c.streams[0].peer_name, "Other");
  EXPECT_EQ(c.phones[0].second, "Anna's phone");
  EXPECT_EQ(c.update_pushes[0].first, "Other");
  EXPECT_EQ(c.shelf->at(0).source_name, "Other");
  // What a paste or a drag of the card hands on is the content as it came.
  EXPECT_EQ(std::get<ClipContent::Text>(c.shelf->at(0).content).text, shield + " kept for the paste");
  EXPECT_EQ(c.main_pc, "Main");
  EXPECT_EQ(c.joined_pc, "Joined");
  EXPECT_EQ(c.code_phone, "Phone");
  EXPECT_EQ(c.paired_phone, "Paired");
  const auto& windows = std::get<std::vector<WindowEntry>>(c.window_lists.at(NodeId{2}));
  EXPECT_EQ(windows[0].title, "notes.txt");
  EXPECT_EQ(windows[0].program, "notepad.exe");
  // The cell's own value is left as the engine wrote it.
  EXPECT_EQ(cell.value.pcs[0].name, shield + " IT support");
}

TEST(PreviewWorkTest, OnlyOnTheVisibleDeskAfterTheStartDelay) {
  const auto now = std::chrono::steady_clock::now();
  EXPECT_TRUE(previews_visible(Page::OfficeDesk, false, false, now, now));
  EXPECT_FALSE(previews_visible(Page::Transfers, false, false, now, now));
  EXPECT_FALSE(previews_visible(Page::OfficeDesk, true, false, now, now));
  EXPECT_FALSE(previews_visible(Page::OfficeDesk, false, true, now, now));
  EXPECT_FALSE(previews_visible(Page::OfficeDesk, false, false, now, now + 2s));  // started minimised
}

PreviewEntry entry(std::uint64_t node, std::uint64_t stamp, std::uint32_t w, std::uint32_t h, std::size_t bytes) {
  return PreviewEntry{NodeId{node}, std::make_shared<const Bytes>(bytes), stamp, w, h};
}

TEST(TexturePlanTest, UploadsOnlyChangedUsablePicturesAndFreesTheGoneOnes) {
  const std::vector<PreviewEntry> snap{
      entry(1, 5, 4, 2, 32),  // same stamp as held: nothing
      entry(2, 9, 4, 2, 32),  // newer: refilled
      entry(3, 1, 4, 2, 32),  // new key: new texture
      entry(4, 2, 0, 0, 0),   // 0 × 0: skipped, its old texture stays
      entry(5, 2, 4, 2, 31),  // too few bytes: skipped
  };
  const std::map<NodeId, std::uint64_t> held{{NodeId{1}, 5}, {NodeId{2}, 8}, {NodeId{4}, 1}, {NodeId{6}, 3}};
  const TexturePlan plan = plan_textures(snap, held);
  EXPECT_EQ(plan.free, (std::vector<NodeId>{NodeId{6}}));
  ASSERT_EQ(plan.upload.size(), 2u);
  EXPECT_EQ(plan.upload[0]->node, NodeId{2});
  EXPECT_EQ(plan.upload[1]->node, NodeId{3});
  // An empty snapshot (a poisoned store) frees everything.
  EXPECT_EQ(plan_textures({}, held).free.size(), 4u);
}

TEST(ItemBoxesTest, NamesNoLongerDrawnAreForgottenAfterAWholeFrame) {
  ItemBoxes boxes;
  const Box a{{0, 0}, {10, 10}};
  const Box b{{5, 5}, {20, 20}};
  boxes.note("Clear all", a);
  boxes.note("shelf:card:1", a);
  boxes.next_frame();
  // Drawn in the frame before: still there, at the place that frame gave it, until this one draws it.
  ASSERT_NE(boxes.find("shelf:card:1"), boxes.end());
  EXPECT_EQ(boxes.find("shelf:card:1")->second, a);
  boxes.note("Clear all", b);
  boxes.note("shelf:card:2", b);
  boxes.next_frame();
  EXPECT_FALSE(boxes.contains("shelf:card:1"));  // the last frame did not draw it
  EXPECT_TRUE(boxes.contains("shelf:card:2"));
  EXPECT_EQ(boxes.find("Clear all")->second, b);
  EXPECT_EQ(boxes.size(), 2u);
}

TEST(ItemBoxesTest, AWindowThatRunsLongKeepsTheBoxesOfItsLastFramesOnly) {
  // A card with a new offer id in every frame, beside the same button: the names never pile up.
  ItemBoxes boxes;
  for (int frame = 0; frame < 5000; ++frame) {
    boxes.next_frame();
    boxes.note("Clear all", Box{});
    boxes.note(fmt::format("shelf:card:{}", frame), Box{});
    boxes.note(fmt::format("shelf:paste:{}", frame), Box{});
  }
  EXPECT_LE(boxes.size(), 5u);
  EXPECT_TRUE(boxes.contains("shelf:card:4999"));
  // What a test took away comes back when a frame draws it again; cleared, nothing is kept.
  boxes.erase("Clear all");
  EXPECT_FALSE(boxes.contains("Clear all"));
  boxes.next_frame();
  boxes.note("Clear all", Box{});
  EXPECT_TRUE(boxes.contains("Clear all"));
  boxes.clear();
  EXPECT_EQ(boxes.size(), 0u);
  boxes.next_frame();
  EXPECT_EQ(boxes.size(), 0u);
}

}  // namespace
}  // namespace tndl::app::gui

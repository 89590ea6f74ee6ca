// The frame's status copy with the editable copies of the Settings page, when the desk's live
// pictures are worked on, and which picture textures are made, refilled or freed.

#include <gtest/gtest.h>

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

}  // namespace
}  // namespace tndl::app::gui

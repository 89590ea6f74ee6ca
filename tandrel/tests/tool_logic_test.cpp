// The decisions of the viewing tools: the window a title part picks, the probe's rounds, the
// view test's outcome from its stream's reports, and when a full-screen view ended well.
// TNDL_TEST_PORTABLE: runs natively and under Wine.

#include <gtest/gtest.h>

#include "tndl/app/portable/tool_logic.hpp"

namespace tndl::app {
namespace {

TEST(ToolLogicTest, ATitlePartPicksTheFirstWindowWhateverTheCase) {
  const std::vector<WindowEntry> windows = {
      {11, "Notes", "notes.exe", 640, 480},
      {22, "Budget 2027 - EXCEL", "excel.exe", 1280, 720},
      {33, "Excel help", "excel.exe", 300, 200},
  };
  EXPECT_EQ(find_window_by_title(windows, "excel")->window, 22u);
  EXPECT_EQ(find_window_by_title(windows, "HELP")->window, 33u);
  EXPECT_EQ(find_window_by_title(windows, "")->window, 11u);
  EXPECT_EQ(find_window_by_title(windows, "mail"), std::nullopt);
  EXPECT_EQ(window_list_line(windows[1]), "          22  1280x720  Budget 2027 - EXCEL  [excel.exe]");
}

TEST(ToolLogicTest, TheProbeCountsAnExplicitTwentyAsGiven) {
  EXPECT_EQ(probe_count(std::nullopt, true), 5u);
  EXPECT_EQ(probe_count(std::nullopt, false), 20u);
  EXPECT_EQ(probe_count(20u, true), 20u);
  EXPECT_EQ(probe_count(3u, true), 3u);
  EXPECT_EQ(probe_count(0u, false), 0u);
}

TEST(ToolLogicTest, TheViewTestSucceedsOnlyWhenTheStreamRunsAtTheDeadline) {
  ViewWatch none;
  EXPECT_EQ(none.at_deadline(), "the stream never ran (last state None)");

  ViewWatch starting;
  EXPECT_EQ(starting.report(StreamState::Starting{}), std::nullopt);
  EXPECT_EQ(starting.at_deadline(), "the stream never ran (last state Some(Starting))");

  ViewWatch running;
  running.report(StreamState::Starting{});
  EXPECT_EQ(running.report(StreamState::Live{}), std::nullopt);
  EXPECT_EQ(running.at_deadline(), std::nullopt);
  // A stream that ran and then ended fails at once with its end text.
  EXPECT_EQ(running.report(StreamState::Ended{"the window was closed (gone)"}),
            "the stream ended: the window was closed (gone)");
  EXPECT_EQ(stream_state_text(StreamState::Ended{"x"}), "Ended(\"x\")");
}

TEST(ToolLogicTest, AFullScreenViewEndsWellOnlyWhenClosedHere) {
  EXPECT_EQ(screen_view_end(StreamState::Live{}), std::nullopt);
  EXPECT_EQ(screen_view_end(StreamState::Starting{}), std::nullopt);
  const auto closed = screen_view_end(StreamState::Ended{"closed"});
  ASSERT_TRUE(closed);
  EXPECT_EQ(*closed, std::nullopt);
  // End texts of the other PC or of a broken link say "closed" too; they are errors.
  for (const char* text : {"the window was closed (gone)", "link closed (reset)", "the viewer was closed", "refused"}) {
    SCOPED_TRACE(text);
    const auto end = screen_view_end(StreamState::Ended{text});
    ASSERT_TRUE(end);
    EXPECT_EQ(*end, std::optional<std::string>(text));
  }
}

}  // namespace
}  // namespace tndl::app

// The setup wizard's state machine: pages, buttons, the elevated copy's arguments, the
// install log it follows, and how each result becomes a page, a notice and an exit value.

#include <gtest/gtest.h>

#include "tndl/app/setup/portable/wizard_logic.hpp"

namespace tndl::app::setup {
namespace {

TEST(WorkerArgumentsTest, InstallAndRemove) {
  EXPECT_EQ(worker_arguments(false, "C:\\My Apps\\Tandrel", {false, false, false, false}, "PC\\anna"),
            (std::vector<std::string>{"--setup", "--silent", "--from-wizard", "--dir", "C:\\My Apps\\Tandrel",
                                      "--no-autostart", "--no-service", "--no-start-menu", "--no-desktop-icon",
                                      "--for-user", "PC\\anna"}));
  EXPECT_EQ(worker_arguments(false, "C:\\T", {true, true, true, true}, "u")[5], "--autostart");
  EXPECT_EQ(worker_arguments(true, "C:\\T", {}, "u"),
            (std::vector<std::string>{"--uninstall", "--silent", "--from-wizard", "--dir", "C:\\T"}));
}

TEST(StepFromLogTest, NewestNonBlankLine) {
  const std::pair<std::string, std::optional<std::string>> cases[] = {
      {"2026-01-01 10:00:00.000  Tandrel 0.9.4 setup, for PC\\a\r\n2026-01-01 10:00:00.100  Preparing the folder\r\n",
       "Preparing the folder"},
      {"t  Stopping Tandrel\r\n   \r\n\r\n", "Stopping Tandrel"},
      {"no two spaces here\n", "no two spaces here"},
      {"t  ERROR: the folder holds \"x\"  really\r\n", "ERROR: the folder holds \"x\"  really"},
      {"", std::nullopt},
      {"\r\n \n", std::nullopt},
  };
  for (const auto& [log, step] : cases) EXPECT_EQ(step_from_log(log), step) << log;
  EXPECT_TRUE(log_is_current(100'000'000 - 20'000'000, 100'000'000));
  EXPECT_FALSE(log_is_current(100'000'000 - 20'000'001, 100'000'000));
}

TEST(StepListTest, CurrentStepPerPage) {
  EXPECT_EQ(step_labels(false).size(), 5u);
  EXPECT_EQ(step_labels(true).size(), 3u);
  const std::size_t install[] = {0, 1, 2, 3, 3, 4};
  const std::size_t remove[] = {0, 0, 0, 0, 1, 2};
  for (std::uint8_t page = 0; page < 6; ++page) {
    EXPECT_EQ(current_step(false, page), install[page]);
    EXPECT_EQ(current_step(true, page), remove[page]);
  }
}

// The whole install flow driven by clicks, with a refused prompt, a failure and a success.
TEST(WizardFlowTest, InstallWalkThrough) {
  WizardModel m;
  EXPECT_FALSE(click(m, Button::Back).close_window);  // no Back on the first page
  EXPECT_EQ(m.page, 0);
  click(m, Button::Next);
  EXPECT_EQ(m.page, 1);
  m.folder_refused = true;
  click(m, Button::Next);
  EXPECT_EQ(m.page, 1) << "Next is disabled while the folder is refused";
  m.folder_refused = false;
  click(m, Button::Next);
  click(m, Button::Next);
  EXPECT_EQ(m.page, 3);

  Effects e = click(m, Button::Install);
  EXPECT_TRUE(e.start_worker);
  EXPECT_EQ(m.page, 4);
  EXPECT_TRUE(close_requested(m).cancel_close);
  EXPECT_EQ(bottom_buttons(m).size(), 1u);
  EXPECT_FALSE(bottom_buttons(m)[0].enabled) << "Cancel is disabled while the copy runs";
  EXPECT_FALSE(click(m, Button::Cancel).close_window);

  worker_finished(m, ElevationRefused{}, "");
  EXPECT_EQ(m.page, 3);
  EXPECT_EQ(m.outcome.kind, OutcomeKind::Refused);
  EXPECT_EQ(outcome_notice(m.outcome, false),
            "Windows did not allow it (the question was answered No or closed). Click Install to ask again.");

  click(m, Button::Install);
  EXPECT_EQ(m.outcome.kind, OutcomeKind::None);
  worker_finished(m, ElevationExited{1}, "ERROR: the folder holds \"notes.txt\"");
  EXPECT_EQ(outcome_notice(m.outcome, false), "Setup could not finish: the folder holds \"notes.txt\"");
  click(m, Button::Back);
  EXPECT_EQ(m.page, 2);
  EXPECT_EQ(m.outcome.kind, OutcomeKind::None);
  click(m, Button::Next);

  click(m, Button::Install);
  e = worker_finished(m, ElevationExited{0}, "Done");
  EXPECT_TRUE(e.succeeded);
  EXPECT_FALSE(e.delete_settings);
  EXPECT_EQ(m.page, 5);
  e = click(m, Button::Finish);
  EXPECT_TRUE(e.start_launcher);
  EXPECT_FALSE(e.close_window);
  EXPECT_TRUE(bottom_buttons(m).empty()) << "no Finish while the program starts";
  EXPECT_TRUE(close_requested(m).close_window);
  EXPECT_TRUE(launcher_done(m).close_window);

  WizardModel off;
  off.page = 5;
  off.open_now = false;
  EXPECT_TRUE(click(off, Button::Finish).close_window);
}

TEST(WizardFlowTest, ResultsTable) {
  struct Case {
    ElevationResult result;
    std::string step;
    bool remove;
    std::uint8_t page;
    std::string notice;
  };
  const Case cases[] = {
      {ElevationExited{3}, "Preparing the folder", false, 3,
       "Setup could not finish: The folder was refused. Go back and choose another one."},
      {ElevationExited{3221225477u}, "", false, 3, "Setup could not finish: It stopped with code 3221225477."},
      {ElevationError{"Windows did not start the program"}, "", true, 0,
       "It could not finish: Windows did not start the program"},
      {ElevationRefused{}, "", true, 0,
       "Windows did not allow it (the question was answered No). Click Remove to ask again."},
      {ElevationExited{0}, "", true, 5, ""},
  };
  for (const Case& c : cases) {
    WizardModel m;
    m.remove = c.remove;
    m.page = 4;
    m.worker = true;
    worker_finished(m, c.result, c.step);
    EXPECT_EQ(m.page, c.page);
    EXPECT_FALSE(m.worker);
    EXPECT_EQ(outcome_notice(m.outcome, c.remove), c.notice);
  }
}

TEST(WizardFlowTest, RemoveFlowPurgesAfterSuccessOnly) {
  WizardModel m;
  m.remove = true;
  m.purge = true;
  for (Button b : {Button::Next, Button::Back, Button::Install}) EXPECT_FALSE(click(m, b).start_worker);
  EXPECT_TRUE(click(m, Button::Remove).start_worker);
  EXPECT_FALSE(worker_finished(m, ElevationExited{1}, "").delete_settings);
  click(m, Button::Remove);
  EXPECT_TRUE(worker_finished(m, ElevationExited{0}, "").delete_settings);
  EXPECT_TRUE(click(m, Button::Close).close_window);
}

TEST(WizardFlowTest, CancelAndCloseOnEarlyPagesLeaveTheExitValue) {
  WizardModel m;
  const Effects e = click(m, Button::Cancel);
  EXPECT_TRUE(e.close_window);
  EXPECT_FALSE(e.succeeded);
  EXPECT_TRUE(close_requested(m).close_window);
  m.installed = true;
  m.page = 1;
  m.folder_refused = true;
  click(m, Button::Next);
  EXPECT_EQ(m.page, 2) << "a recorded install bypasses the folder check";
}

TEST(PageTextsTest, SpaceShortcutsAndNotices) {
  EXPECT_EQ(free_space_text(9'940'000'000), "9.9 GB");
  EXPECT_EQ(free_space_text(10'400'000'000), "10 GB");
  EXPECT_EQ(free_space_text(412'000'000'000), "412 GB");
  EXPECT_EQ(free_on_label("C:\\Program Files"), "Free on C:");
  EXPECT_EQ(free_on_label("C"), std::nullopt);
  EXPECT_EQ(free_on_label("aé"), std::nullopt);  // the second byte is inside a character
  EXPECT_EQ(shortcuts_summary(true, true), "Start menu and desktop");
  EXPECT_EQ(shortcuts_summary(true, false), "Start menu");
  EXPECT_EQ(shortcuts_summary(false, true), "Desktop");
  EXPECT_EQ(shortcuts_summary(false, false), "None");
  EXPECT_EQ(welcome_notice("C:\\T", std::string("0.9.1")),
            "Version 0.9.1 is installed in C:\\T. It is updated there; your settings and the office key stay.");
  EXPECT_EQ(welcome_notice("C:\\T", std::nullopt),
            "An earlier version is installed in C:\\T. It is updated there; your settings and the office key stay.");
}

}  // namespace
}  // namespace tndl::app::setup

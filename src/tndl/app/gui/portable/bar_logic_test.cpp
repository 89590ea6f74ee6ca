// The update bar's content, the network check's schedule on a fake clock, the warning bar's due
// rule, the Make-it-Private window's states and the remote-access question's text.

#include <gtest/gtest.h>

#include "tndl/app/gui/portable/bar_logic.hpp"

namespace tndl::app::gui {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

PcView pc(std::string name, PcStatus status, std::string version) {
  PcView v;
  v.name = std::move(name);
  v.status = status;
  v.version = std::move(version);
  return v;
}

TEST(UpdateBarTest, OlderPcsPushesAndFailures) {
  EXPECT_TRUE(version_newer("0.9.4", "0.8.1"));
  EXPECT_TRUE(version_newer("0.9.4", "0.9"));
  EXPECT_TRUE(version_newer("0.10", "0.9.9"));
  EXPECT_FALSE(version_newer("0.9.4", "0.9.4"));
  EXPECT_FALSE(version_newer("0.9.4", "1.0"));

  EngineStatus st;
  st.client = false;  // the main PC
  st.pcs = {pc("SELF", PcStatus::ThisPc, "0.8.0"),      pc("A", PcStatus::Connected, "0.8.1"),
            pc("B", PcStatus::Online, "0.9.3"),         pc("C", PcStatus::OtherVersion, "0.7"),
            pc("D", PcStatus::DifferentKey, "0.1"),     pc("E", PcStatus::Connecting, "0.1"),
            pc("F", PcStatus::Offline, "0.1"),          pc("G", PcStatus::Connected, ""),
            pc("H", PcStatus::Connected, "0.9.5")};
  UpdateBar bar = update_bar(st, "0.9.4", false);
  EXPECT_EQ(bar.older, (std::vector<std::string>{"A (0.8.1)", "B (0.9.3)", "C (0.7)"}));
  EXPECT_FALSE(bar.sending);
  EXPECT_TRUE(bar.shown());
  EXPECT_FALSE(update_bar(st, "0.9.4", true).shown());  // never from a Store package
  // A PC that is not the main PC offers its version to nobody: the others take it only from
  // the main PC.
  st.client = true;
  EXPECT_TRUE(update_bar(st, "0.9.4", false).older.empty());
  EXPECT_FALSE(update_bar(st, "0.9.4", false).shown());
  st.client = false;

  // Every older PC updated, one push still running: the spinner alone.
  st.pcs.resize(1);
  st.update_pushes = {{"A", std::string("ok")}, {"B", std::nullopt}, {"C", std::string("it refused: signed by another")}};
  bar = update_bar(st, "0.9.4", false);
  EXPECT_TRUE(bar.older.empty());
  EXPECT_TRUE(bar.sending);
  EXPECT_TRUE(bar.shown());
  EXPECT_EQ(bar.failures, (std::vector<std::string>{"C: it refused: signed by another"}));
  // A push it made as the main PC still shows after this PC stopped being the main PC.
  st.client = true;
  EXPECT_TRUE(update_bar(st, "0.9.4", false).sending);
  EXPECT_EQ(update_bar(st, "0.9.4", false).failures, bar.failures);
  st.client = false;
  // Failures alone show no bar.
  st.update_pushes[1].second = "ok";
  EXPECT_FALSE(update_bar(st, "0.9.4", false).shown());
}

TEST(NetworkCheckTest, OneAtATimeAtMostEveryTwentySeconds) {
  const Clock::time_point t0{std::chrono::hours(1)};
  NetworkCheckSchedule schedule(t0);
  std::atomic<bool> running{false};
  int started = 0;
  auto start = [&] {
    ++started;
    return true;
  };
  schedule.poll(t0, running, start);  // the first frame
  EXPECT_EQ(started, 1);
  EXPECT_TRUE(running);
  // A check of 1 s: the next starts 20 s after the first.
  running = false;
  schedule.poll(t0 + 19s, running, start);
  EXPECT_EQ(started, 1);
  schedule.poll(t0 + 20s, running, start);
  EXPECT_EQ(started, 2);
  // A check of 30 s: the next starts on the first frame after it ended.
  schedule.poll(t0 + 45s, running, start);
  EXPECT_EQ(started, 2);
  running = false;
  schedule.poll(t0 + 50s, running, start);
  EXPECT_EQ(started, 3);
  EXPECT_EQ(schedule.next(), t0 + 70s);
}

TEST(NetworkCheckTest, AThreadThatCannotStartLeavesNothingRunning) {
  const Clock::time_point t0{std::chrono::hours(1)};
  NetworkCheckSchedule schedule(t0);
  std::atomic<bool> running{false};
  int tries = 0;
  schedule.poll(t0, running, [&] {
    ++tries;
    return false;
  });
  EXPECT_FALSE(running);  // else no check would ever run again
  schedule.poll(t0 + 20s, running, [&] {
    ++tries;
    return true;
  });
  EXPECT_EQ(tries, 2);
  EXPECT_TRUE(running);
  // After Make it Private the check comes 2 s later, not at its usual time.
  running = false;
  schedule.bring_forward(t0 + 22s);
  EXPECT_EQ(schedule.next(), t0 + 22s);
}

TEST(NetworkBarTest, DueWhileBlockedAndNotPutOff) {
  const PublicNetworkFinding office{{"Office"}, {{}}, true};
  EXPECT_FALSE(network_bar_due(std::nullopt, {}));
  EXPECT_TRUE(network_bar_due(office, {}));
  EXPECT_FALSE(network_bar_due(PublicNetworkFinding{{"Office"}, {{}}, false}, {}));
  EXPECT_FALSE(network_bar_due(PublicNetworkFinding{{}, {}, true}, {}));
  // "Not now" for "Office": away while the check reports exactly that, back when it changes.
  EXPECT_FALSE(network_bar_due(office, {"Office"}));
  EXPECT_TRUE(network_bar_due(PublicNetworkFinding{{"Office", "Guest"}, {{}, {}}, true}, {"Office"}));
  EXPECT_TRUE(network_bar_due(PublicNetworkFinding{{"Guest", "Office"}, {{}, {}}, true}, {"Office", "Guest"}));

  EXPECT_EQ(quoted_network_names({"Office", "Guest"}), "\u201COffice\u201D, \u201CGuest\u201D");
  EXPECT_EQ(quoted_network_names({}), "");

  // The warning is logged when the blocked state begins, not at every check.
  EXPECT_TRUE(blocked_state_begins(std::nullopt, office));
  EXPECT_FALSE(blocked_state_begins(office, office));
  EXPECT_TRUE(blocked_state_begins(PublicNetworkFinding{{"Office"}, {{}}, false}, office));
  EXPECT_TRUE(blocked_state_begins(PublicNetworkFinding{}, office));
  EXPECT_FALSE(blocked_state_begins(std::nullopt, PublicNetworkFinding{{"Office"}, {{}}, false}));
}

TEST(NetworkFixTest, WindowByStateAndRights) {
  using namespace private_fix;
  const std::vector<std::string> names{"Office", "Guest"};
  NetworkFixView v = network_fix_view({}, Idle{}, true);
  EXPECT_EQ(v.title, "Make this network a Private network?");
  EXPECT_EQ(v, (NetworkFixView{v.title, std::nullopt, false, false, false, true, true}));

  v = network_fix_view(names, Working{}, true);
  EXPECT_EQ(v.title, "Make \u201COffice\u201D, \u201CGuest\u201D a Private network?");
  EXPECT_TRUE(v.working);
  EXPECT_TRUE(v.make_private);
  EXPECT_FALSE(v.make_private_enabled);  // one worker at a time

  v = network_fix_view(names, Done{{"Office"}}, true);
  EXPECT_EQ(v.outcome, "Done: Office is now Private.");
  EXPECT_TRUE(v.close_only);
  EXPECT_FALSE(v.make_private);
  EXPECT_EQ(network_fix_view(names, Done{}, true).outcome, "Done: nothing to change is now Private.");

  v = network_fix_view(names, Failed{"Windows did not change \"Office\": access denied"}, true);
  EXPECT_EQ(v.outcome, "Windows did not change \"Office\": access denied");
  EXPECT_TRUE(v.make_private_enabled);  // tried again

  // Without administrator rights: the hint and the Windows settings instead.
  v = network_fix_view(names, Idle{}, false);
  EXPECT_TRUE(v.admin_hint);
  EXPECT_FALSE(v.make_private);
  EXPECT_FALSE(v.close_only);
}

TEST(RemoteQuestionTest, TheTextNamesWhatAYesGrants) {
  RemoteQuestionView q{"Anna", 5, "AB12-CD34", true};
  EXPECT_EQ(remote_question_text(q),
            "From far away, through the server. Their key: AB12-CD34. They will see the screen and use the mouse "
            "and keyboard.");
  q.full_control = false;
  EXPECT_EQ(remote_question_text(q), "From far away, through the server. Their key: AB12-CD34. They will only see the screen.");

  EngineStatus st;
  st.remote_questions = {{"A", 1, "", false}, {"B", 2, "", false}, {"A again", 1, "", false}};
  drop_question(st, 1);
  ASSERT_EQ(st.remote_questions.size(), 1u);
  EXPECT_EQ(st.remote_questions[0].name, "B");
}

}  // namespace
}  // namespace tndl::app::gui

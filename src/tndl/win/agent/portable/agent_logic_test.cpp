// The agent's choice between serving the pipe only and standing in for the PC, the check
// that ends it when that choice would change, and its engine's start configuration.
// Runs natively and under Wine.

#include <gtest/gtest.h>

#include "tndl/proto/files/fs.hpp"
#include "tndl/proto/testing/log_capture.hpp"
#include "tndl/proto/testing/scratch_dir.hpp"
#include "tndl/win/agent/portable/agent_logic.hpp"

namespace tndl::win {
namespace {

using Verdict = AgentWatch::Verdict;
using testing::LogCapture;
using testing::ScratchDir;

Config copy_with(Role role, bool key) {
  Config c;
  c.node_id = NodeId{7};
  c.role = role;
  if (key) c.key_sealed = "00ff";
  return c;
}

TEST(AgentModeTest, StandsInOnlyWithoutAppForAClientCopyWithAKey) {
  struct Case {
    const char* what;
    bool app;
    bool exists;
    Config copy;
    AgentMode mode;
    bool read;  // whether the copy is read at all
  };
  const Case cases[] = {
      {"client copy with key, no app", false, true, copy_with(Role::Client, true), AgentMode::StandIn, true},
      {"the app runs", true, true, copy_with(Role::Client, true), AgentMode::ServeOnly, false},
      {"no copy", false, false, copy_with(Role::Client, true), AgentMode::ServeOnly, false},
      {"copy of the main PC", false, true, copy_with(Role::Main, true), AgentMode::ServeOnly, true},
      {"copy without office key", false, true, copy_with(Role::Client, false), AgentMode::ServeOnly, true},
  };
  for (const Case& c : cases) {
    bool read = false;
    const AgentMode mode = choose_agent_mode(c.app, c.exists, [&] {
      read = true;
      return c.copy;
    });
    EXPECT_EQ(mode, c.mode) << c.what;
    EXPECT_EQ(read, c.read) << c.what;
  }
}

TEST(AgentModeTest, ADamagedCopyGivesTheDefaultsWithoutBeingTouched) {
  ScratchDir dir;
  const auto path = dir / "config.json";
  ASSERT_TRUE(write_file(path, "{ not json").has_value());
  LogCapture log;
  const Config c = read_agent_copy(path);
  EXPECT_EQ(c.role, Role::Client);
  EXPECT_FALSE(c.key_sealed.has_value());
  EXPECT_TRUE(log.contains(Level::Error, "cannot read settings: "));
  EXPECT_EQ(read_file(path).value(), "{ not json");
  EXPECT_FALSE(std::filesystem::exists(dir / "config.json.bad"));
  EXPECT_EQ(read_agent_copy_quietly(path), std::nullopt);

  const Config good = copy_with(Role::Client, true);
  ASSERT_TRUE(write_json_atomic(good, path).has_value());
  EXPECT_EQ(read_agent_copy_quietly(path), std::optional<Config>(good));
  EXPECT_EQ(read_agent_copy(path), good);
}

TEST(AgentWatchTest, StandingInEndsAsSoonAsTheAppRuns) {
  AgentWatch watch(AgentMode::StandIn);
  const auto never = [] {
    ADD_FAILURE() << "the copy is not read while standing in";
    return true;
  };
  for (int i = 0; i < 30; ++i) EXPECT_EQ(watch.check(false, true, never), Verdict::Stay);
  EXPECT_EQ(watch.check(true, true, never), Verdict::AppTookOver);
}

TEST(AgentWatchTest, ServingOnlyStandsInAgainAfterTenChecksWithoutApp) {
  AgentWatch watch(AgentMode::ServeOnly);
  int asked = 0;
  const auto allows = [&] {
    ++asked;
    return true;
  };
  for (int i = 0; i < 9; ++i) EXPECT_EQ(watch.check(false, true, allows), Verdict::Stay);
  EXPECT_EQ(asked, 0);
  EXPECT_EQ(watch.check(false, true, allows), Verdict::StandInAgain);
  EXPECT_EQ(asked, 1);
}

TEST(AgentWatchTest, AnAppOrAMissingCopyStartsTheCountAgain) {
  const auto allows = [] { return true; };
  for (const bool app_seen : {true, false}) {
    AgentWatch watch(AgentMode::ServeOnly);
    for (int i = 0; i < 9; ++i) ASSERT_EQ(watch.check(false, true, allows), Verdict::Stay);
    // One check that sees the app, or (without an app) finds no copy.
    EXPECT_EQ(watch.check(app_seen, app_seen, allows), Verdict::Stay);
    EXPECT_EQ(watch.count(), 0);
    for (int i = 0; i < 9; ++i) EXPECT_EQ(watch.check(false, true, allows), Verdict::Stay);
    EXPECT_EQ(watch.check(false, true, allows), Verdict::StandInAgain);
  }
}

TEST(AgentWatchTest, ACopyThatDoesNotAllowStandingInKeepsTheAgentRunning) {
  // A damaged copy, or one of the main PC: a new agent would only serve again, so this one
  // stays instead of ending every 3 s; once the copy allows it, it ends.
  AgentWatch watch(AgentMode::ServeOnly);
  bool allows = false;
  int asked = 0;
  const auto copy_allows = [&] {
    ++asked;
    return allows;
  };
  for (int i = 0; i < 100; ++i) ASSERT_EQ(watch.check(false, true, copy_allows), Verdict::Stay);
  EXPECT_EQ(asked, 91);  // from the tenth check on, every check reads the copy's decision
  allows = true;
  EXPECT_EQ(watch.check(false, true, copy_allows), Verdict::StandInAgain);
}

TEST(AgentEngineStartTest, TheAppsInstanceZeroPortsAndFoldersBelowTheAgentFolder) {
  const std::filesystem::path folder = std::filesystem::path("prog") / "agent";
  const EngineStart s = agent_engine_start(folder, std::string("DESK-7"));
  EXPECT_EQ(s.settings_path, folder / "config.json");
  EXPECT_EQ(s.default_name, "DESK-7");
  EXPECT_EQ(s.default_receive_dir, folder / "received");
  EXPECT_EQ(s.clipboard_dir, folder / "clipboard");
  EXPECT_EQ(s.discovery_ports, std::vector<std::uint16_t>{47321});
  EXPECT_EQ(s.bind_address, IpAddr::any_v4());
  EXPECT_EQ(s.discovery_port, 47321);
  EXPECT_EQ(s.link_port, 47322);
  EXPECT_FALSE(s.local_test);
  // The agent plays input at the sign-in screen: links from this PC itself stay refused, unless
  // a test asks.
  EXPECT_FALSE(s.local_links);
  EXPECT_TRUE(agent_engine_start(folder, std::string("DESK-7"), true).local_links);
  EXPECT_FALSE(s.dry_run);
  EXPECT_TRUE(s.network);
  EXPECT_TRUE(s.agent_process);
  EXPECT_EQ(agent_engine_start(folder, std::nullopt).default_name, "PC");
}

TEST(AgentLogFileTest, OnlyInAFolderThatWasMadeOrTrusted) {
  const std::filesystem::path folder = std::filesystem::path("C:") / "Program Files" / "Tandrel" / "agent";
  const Result<std::filesystem::path> made = folder;
  EXPECT_EQ(agent_log_file(made, true), folder / "logs" / "service.log");
  EXPECT_EQ(agent_log_file(made, false), folder / "logs" / "agent.log");
  // Whatever kept the folder from being made or trusted, the log does not make it instead.
  for (const ErrorKind kind : {ErrorKind::PermissionDenied, ErrorKind::NotFound, ErrorKind::Other}) {
    const Result<std::filesystem::path> failed = fail(Error(kind, "no"));
    EXPECT_EQ(agent_log_file(failed, false), std::nullopt) << static_cast<int>(kind);
    EXPECT_EQ(agent_log_file(failed, true), std::nullopt) << static_cast<int>(kind);
  }
}

}  // namespace
}  // namespace tndl::win

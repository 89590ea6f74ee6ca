// The agent service's loop: when it starts, keeps, replaces or ends the agent, and when it
// stops or ends itself for the service manager to start it again. Runs natively and under Wine.

#include <gtest/gtest.h>

#include "tndl/win/agent/portable/service_logic.hpp"

namespace tndl::win {
namespace {

using Clock = ServiceLoop::Clock;
using Leave = ServicePassAction::Leave;
using namespace std::chrono_literals;

constexpr FileIdentity kProgram{1000, 42};

// A full path on the system the test runs on.
std::filesystem::path full(const char* rest) {
#ifdef _WIN32
  return std::filesystem::path("C:\\") / rest;
#else
  return std::filesystem::path("/") / rest;
#endif
}

ServicePassFacts facts(std::uint32_t console, std::optional<ServicePassFacts::Agent> agent = std::nullopt,
                       std::optional<FileIdentity> program = kProgram, bool stop = false) {
  ServicePassFacts f;
  f.stop_requested = stop;
  f.program_now = program;
  f.console_session = console;
  f.agent = agent;
  return f;
}

TEST(ServiceLoopTest, EachPassKeepsOneAgentInTheConsoleSession) {
  const Clock::time_point t0{};
  ServiceLoop loop(kProgram, true, t0);
  using Agent = ServicePassFacts::Agent;
  struct Case {
    const char* what;
    ServicePassFacts f;
    bool end_agent;
    std::optional<std::uint32_t> start_in;
  };
  const Case cases[] = {
      {"no agent yet: started at once", facts(1), false, 1},
      {"running in the console session: nothing", facts(1, Agent{true, 1}), false, std::nullopt},
      {"ended by itself: replaced in the same pass", facts(1, Agent{false, 1}), true, 1},
      {"the console moved: ended and started in the new session", facts(2, Agent{true, 1}), true, 2},
      {"no console session: ended, none started", facts(kNoConsoleSession, Agent{true, 1}), true, std::nullopt},
      {"no console session, no agent: nothing", facts(kNoConsoleSession), false, std::nullopt},
  };
  for (const Case& c : cases) {
    const auto a = loop.pass(c.f, t0);
    EXPECT_EQ(a.leave, Leave::No) << c.what;
    EXPECT_EQ(a.end_agent, c.end_agent) << c.what;
    EXPECT_EQ(a.start_in, c.start_in) << c.what;
  }
}

TEST(ServiceLoopTest, OnlyAFailedStartWaitsFiveSeconds) {
  const Clock::time_point t0{};
  ServiceLoop loop(kProgram, true, t0);
  loop.start_failed(t0);
  EXPECT_EQ(loop.pass(facts(1), t0 + 500ms).start_in, std::nullopt);
  EXPECT_EQ(loop.pass(facts(1), t0 + 4999ms).start_in, std::nullopt);
  // An agent that ended during the back-off is still ended and forgotten.
  EXPECT_TRUE(loop.pass(facts(1, ServicePassFacts::Agent{false, 1}), t0 + 1s).end_agent);
  EXPECT_EQ(loop.pass(facts(1), t0 + 5s).start_in, 1u);
}

TEST(ServiceLoopTest, AnAgentThatEndsWithAFailureIsStartedAgainOnlyAfterTheBackOff) {
  const Clock::time_point t0{};
  ServiceLoop loop(kProgram, true, t0);
  using Agent = ServicePassFacts::Agent;
  // The agent could not start (an agent folder it can neither trust nor move, say): exit code 1.
  const auto failed = loop.pass(facts(1, Agent{false, 1, 1}), t0);
  EXPECT_TRUE(failed.end_agent);
  EXPECT_EQ(failed.agent_failed, 1u);
  EXPECT_EQ(failed.start_in, std::nullopt);
  EXPECT_EQ(loop.pass(facts(1), t0 + 500ms).start_in, std::nullopt);
  EXPECT_EQ(loop.pass(facts(1), t0 + 4999ms).start_in, std::nullopt);
  EXPECT_EQ(loop.pass(facts(1), t0 + 5s).start_in, 1u);

  // A crash counts as a failure as well; an agent that ends itself with 0 (the app started or
  // quit) is replaced in the same pass, and so is one that still ran in an old session.
  ServiceLoop crashed(kProgram, true, t0);
  EXPECT_EQ(crashed.pass(facts(1, Agent{false, 1, 0xC0000005}), t0).agent_failed, 0xC0000005u);
  EXPECT_EQ(crashed.pass(facts(1), t0 + 1s).start_in, std::nullopt);
  ServiceLoop ended(kProgram, true, t0);
  const auto normal = ended.pass(facts(1, Agent{false, 1, 0}), t0);
  EXPECT_EQ(normal.agent_failed, std::nullopt);
  EXPECT_EQ(normal.start_in, 1u);
  const auto moved = ended.pass(facts(2, Agent{true, 1, 259}), t0);
  EXPECT_EQ(moved.agent_failed, std::nullopt);
  EXPECT_EQ(moved.start_in, 2u);

  EXPECT_EQ(exit_code_text(1), "1");
  EXPECT_EQ(exit_code_text(0xC0000005), "0xC0000005");
}

TEST(ServiceLoopTest, AnAgentThatEndsWithinASecondOfItsStartIsStartedAgainOnlyAfterTheBackOff) {
  const Clock::time_point t0{};
  using Agent = ServicePassFacts::Agent;
  // Ended with 0 half a second after its start (say it could not serve and gave up): not
  // started again twice a second, but after the back-off; the pass says why.
  ServiceLoop loop(kProgram, true, t0);
  ASSERT_EQ(loop.pass(facts(1), t0).start_in, 1u);
  loop.agent_started(t0);
  const auto quick = loop.pass(facts(1, Agent{false, 1, 0}), t0 + 500ms);
  EXPECT_TRUE(quick.end_agent);
  EXPECT_TRUE(quick.agent_ended_at_once);
  EXPECT_EQ(quick.agent_failed, std::nullopt);
  EXPECT_EQ(quick.start_in, std::nullopt);
  EXPECT_EQ(loop.pass(facts(1), t0 + 1s).start_in, std::nullopt);
  EXPECT_EQ(loop.pass(facts(1), t0 + 5499ms).start_in, std::nullopt);
  EXPECT_EQ(loop.pass(facts(1), t0 + 5500ms).start_in, 1u);

  // One that ran a second or more is replaced in the same pass; so is one the console left.
  loop.agent_started(t0 + 5500ms);
  const auto ran = loop.pass(facts(1, Agent{false, 1, 0}), t0 + 6500ms);
  EXPECT_FALSE(ran.agent_ended_at_once);
  EXPECT_EQ(ran.start_in, 1u);
  loop.agent_started(t0 + 6500ms);
  const auto moved = loop.pass(facts(2, Agent{true, 1, 259}), t0 + 6600ms);
  EXPECT_FALSE(moved.agent_ended_at_once);
  EXPECT_EQ(moved.start_in, 2u);
}

TEST(ServiceLoopTest, StopWinsOverAProgramChangeWhichEndsTheService) {
  const Clock::time_point t0{};
  ServiceLoop loop(kProgram, true, t0);
  const ServicePassFacts::Agent running{true, 1};
  struct Case {
    const char* what;
    ServicePassFacts f;
    Leave leave;
  };
  const Case cases[] = {
      {"stop", facts(1, running, kProgram, true), Leave::Stop},
      {"stop and a changed file in one pass", facts(1, running, FileIdentity{1001, 42}, true), Leave::Stop},
      {"another size", facts(1, running, FileIdentity{1001, 42}), Leave::Restart},
      {"another write time", facts(1, running, FileIdentity{1000, 43}), Leave::Restart},
      {"the file went", facts(1, running, std::nullopt), Leave::Restart},
      {"unchanged", facts(1, running), Leave::No},
  };
  for (const Case& c : cases) EXPECT_EQ(loop.pass(c.f, t0).leave, c.leave) << c.what;

  // A file that could not be read at the start and now can: changed.
  ServiceLoop unread(std::nullopt, true, t0);
  EXPECT_EQ(unread.pass(facts(1, std::nullopt, kProgram), t0).leave, Leave::Restart);
  EXPECT_EQ(unread.pass(facts(1, std::nullopt, std::nullopt), t0).leave, Leave::No);
}

TEST(ServiceLoopTest, NoAgentIsStartedWithoutTheProgramsFullPath) {
  EXPECT_EQ(agent_program_path(full("opt/tandrel/tandrel-setup.exe")), full("opt/tandrel/tandrel.exe"));
  EXPECT_EQ(agent_program_path(std::nullopt), std::nullopt);
  EXPECT_EQ(agent_program_path(std::filesystem::path("tandrel.exe")), std::nullopt);
  EXPECT_EQ(agent_program_path(std::filesystem::path("dir/tandrel.exe")), std::nullopt);

  const Clock::time_point t0{};
  ServiceLoop unknown(kProgram, false, t0);
  const auto a = unknown.pass(facts(1), t0);
  EXPECT_EQ(a.leave, Leave::No);
  EXPECT_EQ(a.start_in, std::nullopt);
}

TEST(ServiceLoopTest, CommandLineAndControls) {
  const auto program = full("my apps/tandrel.exe");
  EXPECT_EQ(agent_command_line(program), L"\"" + program.wstring() + L"\" --agent");
  struct Case {
    std::uint32_t control;
    std::uint32_t code;
    bool stop;
  };
  const Case cases[] = {{1, 0, true}, {5, 0, true}, {4, 0, false}, {2, 120, false}, {3, 120, false}, {0x40, 120, false}};
  for (const Case& c : cases) {
    const auto a = service_control_answer(c.control);
    EXPECT_EQ(a.code, c.code) << c.control;
    EXPECT_EQ(a.stop, c.stop) << c.control;
  }
}

}  // namespace
}  // namespace tndl::win

// Whom the app trusts at the other end of the agent's pipe, when it uses the pipe at all, when
// the agent makes its pipe as the first of its name, how long the app waits on the pipe, and
// how often a screen capturer asks the agent for a picture. Runs natively and under Wine.

#include <gtest/gtest.h>

#include "tndl/win/agent/portable/folder_trust.hpp"
#include "tndl/win/link/portable/link_logic.hpp"
#include "tndl/win/link/portable/pipe_trust.hpp"

namespace tndl::win {
namespace {

using namespace std::chrono_literals;

TEST(PipeTrustTest, OnlyAPipeOfSystemServedByThisProgramIsWrittenTo) {
  constexpr const char* kUser = "S-1-5-21-1-2-3-1001";
  struct Case {
    const char* what;
    PipeServerFacts facts;
    bool trusted;
  };
  const Case cases[] = {
      {"the agent's own pipe", {kSystemSid, true}, true},
      // A copy of this program started by the user, with code injected, made the name first.
      {"made by the signed-in user's copy of this program", {kUser, true}, false},
      {"made by an elevated process (owner the administrators)", {kAdministratorsSid, true}, false},
      {"owner unknown", {std::nullopt, true}, false},
      {"SYSTEM's, but another program serves it", {kSystemSid, false}, false},
      {"an owner that only looks alike", {"S-1-5-180", true}, false},
  };
  for (const Case& c : cases) EXPECT_EQ(agent_pipe_server_trusted(c.facts), c.trusted) << c.what;
}

TEST(PipeTrustTest, EachAgentStartHasANewPipeNameThatTheAppTakesOnlyAsPublished) {
  const std::string name = agent_pipe_name_text(1, 0x00ab'cdef'0123'4567);
  EXPECT_EQ(name, "\\\\.\\pipe\\Tandrel-agent-1-00abcdef01234567");
  EXPECT_NE(agent_pipe_name_text(1, 1), agent_pipe_name_text(1, 2));
  EXPECT_EQ(agent_pipe_name_file_name(3), "pipe-3");
  struct Case {
    const char* what;
    std::string text;
    std::uint32_t session;
    bool taken;
  };
  const Case cases[] = {
      {"as published", name, 1, true},
      {"of another session", name, 2, false},
      {"the name without a number", "\\\\.\\pipe\\Tandrel-agent-1", 1, false},
      {"with a line break", name + "\n", 1, false},
      {"a digit short", name.substr(0, name.size() - 1), 1, false},
      {"upper-case digits", "\\\\.\\pipe\\Tandrel-agent-1-00ABCDEF01234567", 1, false},
      {"another pipe", "\\\\.\\pipe\\other-agent-1-00abcdef01234567", 1, false},
      {"a pipe of another PC", "\\\\server\\pipe\\Tandrel-agent-1-00abcdef01234567", 1, false},
      {"a file", "C:\\Users\\x\\Tandrel-agent-1-00abcdef01234567", 1, false},
      {"empty", "", 1, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(published_agent_pipe_name(c.text, c.session).has_value(), c.taken) << c.what;
  }
  EXPECT_EQ(published_agent_pipe_name(name, 1), std::optional<std::string>(name));
}

TEST(PipeTrustTest, OnlyAnElevatedAppUsesTheAgentRoute) {
  EXPECT_TRUE(agent_route_open(false, true));
  EXPECT_FALSE(agent_route_open(false, false));  // it could reach only a pipe someone else made
  EXPECT_FALSE(agent_route_open(true, true));    // the agent itself plays its input
  EXPECT_FALSE(agent_route_open(true, false));
}

TEST(PipeTrustTest, TheFirstInstanceIsDemandedUnlessTheServerLoopHoldsOne) {
  struct Case {
    const char* what;
    PipeInstanceFacts facts;
    bool demanded;
  };
  const Case cases[] = {
      {"nothing open", {false, 0}, true},
      // Clients may end before the instance is made: their instances keep nothing.
      {"only clients hold instances", {false, 3}, true},
      {"the loop holds the one just connected", {true, 0}, false},
      {"the loop and clients hold instances", {true, 5}, false},
  };
  for (const Case& c : cases) EXPECT_EQ(needs_first_pipe_instance(c.facts), c.demanded) << c.what;
}

TEST(AgentIoDeadlineTest, CoversTheAgentsPictureWaitAndTheBytesThatFollow) {
  struct Case {
    std::size_t bytes;
    std::chrono::milliseconds deadline;
  };
  const Case cases[] = {
      {8, 5s},                              // the answer's size, after up to 3 s of the agent's wait
      {1920u * 1080 * 4, 5s},               // one full-HD screen
      {std::size_t{32} << 20, 6s},          // 32 MiB
      {16384u * 16384 * 4, 5s + 32s},       // the largest picture, 1 GiB
  };
  for (const Case& c : cases) EXPECT_EQ(agent_io_deadline(c.bytes), c.deadline) << c.bytes;
}

TEST(AgentPicturePacerTest, OneRequestEvery250msAtMost) {
  using Clock = AgentPicturePacer::Clock;
  const Clock::time_point t0 = Clock::time_point{} + 1h;
  struct Case {
    const char* what;
    Clock::duration since_last;
    Clock::duration timeout;
    Clock::duration sleep;
    bool ask;
  };
  const Case cases[] = {
      {"due", 250ms, 0ms, 0ms, true},
      {"overdue", 2s, 100ms, 0ms, true},
      {"due within the timeout: wait for it", 33ms, 500ms, 217ms, true},
      {"due exactly at the timeout", 150ms, 100ms, 100ms, true},
      {"not due within the timeout: nothing this time", 33ms, 100ms, 100ms, false},
      {"no time at all", 0ms, 0ms, 0ms, false},
  };
  for (const Case& c : cases) {
    AgentPicturePacer pacer;
    pacer.asked(t0);
    const auto step = pacer.plan(t0 + c.since_last, c.timeout);
    EXPECT_EQ(step.sleep, c.sleep) << c.what;
    EXPECT_EQ(step.ask, c.ask) << c.what;
  }
  // The first request goes out at once.
  const AgentPicturePacer fresh;
  EXPECT_TRUE(fresh.plan(t0, 0ms).ask);
  EXPECT_EQ(fresh.plan(t0, 0ms).sleep, Clock::duration::zero());

  // A capturer asked for a picture every 33 ms (the streaming pace) asks the agent once in
  // every 250 ms of its clock.
  AgentPicturePacer pacer;
  std::vector<Clock::time_point> asks;
  for (Clock::time_point now = t0; now < t0 + 2s; now += 33ms) {
    const auto step = pacer.plan(now, 33ms);
    if (!step.ask) continue;
    pacer.asked(now + step.sleep);
    asks.push_back(now + step.sleep);
  }
  ASSERT_GE(asks.size(), 2u);
  for (std::size_t i = 1; i < asks.size(); ++i) EXPECT_GE(asks[i] - asks[i - 1], 250ms);
}

}  // namespace
}  // namespace tndl::win

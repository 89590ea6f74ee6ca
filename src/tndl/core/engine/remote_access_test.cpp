// The engine's remote-access commands: the unattended-access password, the answer to a
// waiting viewer, the viewer process for a PC far away, and what the status shows of it all.

#include <gtest/gtest.h>

#include "tndl/core/remote/remote.hpp"
#include "tndl/core/testing/engine_rig.hpp"
#include "tndl/proto/testing/log_capture.hpp"

namespace tndl {
namespace {

using testing::EngineRig;
using testing::LogCapture;

TEST(EngineRemoteTest, APasswordIsStoredOnlyAsItsHashAndAnEmptyOneRemovesIt) {
  LogCapture logs;
  EngineRig rig;
  const auto generation = rig->shared->remote.generation.load();
  rig.command(Command::SetRemotePassword{std::string("far away 42")});
  const auto saved = rig.saved().remote_password;
  ASSERT_TRUE(saved);
  EXPECT_TRUE(saved->starts_with("$argon2id$v=19$m=19456,t=2,p=1$")) << *saved;
  EXPECT_TRUE(verify_remote_password(*saved, "far away 42"));
  EXPECT_EQ(remote_config_snapshot(rig->shared->remote).password_hash, saved);
  EXPECT_EQ(rig->shared->remote.generation.load(), generation + 1);
  EXPECT_EQ(logs.count(Level::Info, "remote access: password set"), 1);
  rig->refresh_shared_state();
  EXPECT_TRUE(rig->status->copy().remote_password_set);

  for (auto none : {std::optional<std::string>(""), std::optional<std::string>()}) {
    rig.command(Command::SetRemotePassword{none});
    EXPECT_FALSE(rig.saved().remote_password);
    EXPECT_FALSE(remote_config_snapshot(rig->shared->remote).password_hash);
  }
  EXPECT_EQ(logs.count(Level::Info, "remote access: no password"), 2);
  for (const auto& r : logs.records()) EXPECT_EQ(r.message.find("far away 42"), std::string::npos) << r.message;
}

TEST(EngineRemoteTest, TheStatusShowsTheQuestionsWithWhatAYesGrantsAndTheAnswerGoesBack) {
  EngineRig rig;
  RemoteShared& remote = rig->shared->remote;
  ASSERT_TRUE(remote.questions.ask(RemoteQuestion{"Home laptop", "0A1B-2C3D", 7, 2, false}, 3));
  ASSERT_TRUE(remote.questions.ask(RemoteQuestion{"Cafe", "4E5F-6071", 8, 2, true}, 3));
  set_shared_text(remote.status, "ready");
  remote.remote_id.store(123456789);
  rig.event(EngineEvent::RemoteChanged{});
  EXPECT_TRUE(rig->changed);
  rig->refresh_shared_state();
  auto st = rig->status->copy();
  EXPECT_EQ(st.remote_questions, (std::vector<RemoteQuestionView>{{"Home laptop", 7, "0A1B-2C3D", false},
                                                                   {"Cafe", 8, "4E5F-6071", true}}));
  EXPECT_EQ(st.remote_status, "ready");
  EXPECT_EQ(st.remote_id, 123456789u);
  EXPECT_EQ(st.remote_fingerprint.size(), 9u);

  rig.command(Command::AnswerRemote{7, true});
  rig.command(Command::AnswerRemote{8, false});
  rig.command(Command::AnswerRemote{99, true});  // no such question: nothing happens
  EXPECT_EQ(remote.questions.wait_and_remove(7, std::chrono::steady_clock::now()), 1);
  EXPECT_EQ(remote.questions.wait_and_remove(8, std::chrono::steady_clock::now()), 0);
  EXPECT_TRUE(pending_remote_questions(remote).empty());
}

TEST(EngineRemoteTest, ConnectingStartsAViewerThatGetsThePasswordOnItsInputOnly) {
  LogCapture logs;
  EngineRig rig;
  std::vector<SpawnCommand> started;
  std::optional<std::string> refuse;
  rig->start_program = [&](const SpawnCommand& c) -> Status {
    started.push_back(c);
    if (refuse) return fail(*refuse);
    return {};
  };
  rig.command(Command::ConnectRemote{7, std::string("s3cret pw")});
  rig.command(Command::ConnectRemote{4294967295u, std::string()});
  rig.command(Command::ConnectRemote{123456789, std::nullopt});
  ASSERT_EQ(started.size(), 3u);
  auto exe = current_executable();
  ASSERT_TRUE(exe);
  EXPECT_EQ(started[0].program, *exe);
  EXPECT_EQ(started[0].args,
            (std::vector<std::string>{"--remote", "7", "--name", "Remote PC 000 000 007", "--password-stdin"}));
  EXPECT_EQ(started[0].input, "s3cret pw");
  EXPECT_EQ(started[1].args, (std::vector<std::string>{"--remote", "4294967295", "--name", "Remote PC 429 496 7295"}));
  EXPECT_EQ(started[2].args, (std::vector<std::string>{"--remote", "123456789", "--name", "Remote PC 123 456 789"}));
  for (const auto& c : started) {
    // The variable never reaches the viewer, whatever this process holds.
    ASSERT_EQ(c.env.size(), 1u);
    EXPECT_EQ(c.env[0].name, "TNDL_REMOTE_PASSWORD");
    EXPECT_FALSE(c.env[0].value);
  }
  EXPECT_FALSE(started[1].input);
  EXPECT_FALSE(started[2].input);
  EXPECT_EQ(logs.count(Level::Info, "connecting to Remote PC 000 000 007"), 1);

  refuse = "the system said no";
  rig.command(Command::ConnectRemote{5, std::nullopt});
  EXPECT_EQ(logs.count(Level::Warn, "cannot open Remote PC 000 000 005: the system said no"), 1);
  for (const auto& r : logs.records()) EXPECT_EQ(r.message.find("s3cret"), std::string::npos) << r.message;
}

}  // namespace
}  // namespace tndl

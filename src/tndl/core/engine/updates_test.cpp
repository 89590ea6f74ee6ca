// The engine's update pushes: which PCs PushUpdate sends this program to, the outcomes the
// push threads report, and what the engine tells the update receiver about the office. The
// engine runs on the test's thread; the PCs pushed to are real data-link servers on loopback.

#include <gtest/gtest.h>

#include <atomic>

#include "tndl/core/testing/engine_rig.hpp"
#include "tndl/core/testing/link_server.hpp"
#include "tndl/core/testing/test_office.hpp"
#include "tndl/core/update/update.hpp"
#include "tndl/proto/files/fs.hpp"
#include "tndl/proto/testing/log_capture.hpp"
#include "tndl/proto/testing/scratch_dir.hpp"

namespace tndl {
namespace {

using namespace std::chrono_literals;
using testing::EngineRig;
using testing::FakePlatform;
using testing::LogCapture;
using testing::ScratchDir;
using testing::settings_with_key;
using testing::TestLinkServer;

using Pushes = std::vector<std::pair<std::string, std::optional<std::string>>>;

// A PC that takes a whole update and answers it with `answer`; counts the offers it got.
class UpdateTakingPc {
 public:
  explicit UpdateTakingPc(std::string answer)
      : pc_(testing::make_test_pc("Taker", testing::kTestOfficeKey)),
        server_(pc_.shared, [this, answer](Channel link, Msg::Hello, SocketAddr, LinkAccess) -> Status {
          (void)set_socket_timeout(link, 5s);
          for (;;) {
            auto m = recv_msg(link);
            if (!m) return fail(m.error());
            if (m->get_if<Msg::UpdateOffer>()) ++offers_;
            if (m->get_if<Msg::UpdateDone>()) break;
          }
          return send_msg(link, Msg::UpdateResult{answer});
        }) {}
  std::uint16_t port() const { return server_.address().port(); }
  int offers() const { return offers_; }

 private:
  testing::TestPc pc_;
  std::atomic<int> offers_{0};
  TestLinkServer server_;
};

// The main PC of the office, whose program file is a small file of the test.
struct PushingOffice {
  ScratchDir dir;
  EngineRig rig;
  explicit PushingOffice(Role role = Role::Main)
      : rig({.settings = settings_with_key(FakePlatform(), testing::kTestOfficeKey, role)}) {
    const auto program = dir / "tandrel.exe";
    EXPECT_TRUE(write_file(program, "a small program"));
    auto hooks = std::make_shared<UpdateHooks>();
    hooks->program_path = [program]() -> Result<std::filesystem::path> { return program; };
    rig->shared->update_hooks = hooks;
  }
  // A PC seen by its beacons, running `version`, taking data links at `port` on 127.0.0.1.
  void pc(NodeId node, std::string name, std::string version, bool key_matched, std::uint16_t port) {
    Beacon b;
    b.protocol = 13;
    b.node = node;
    b.name = std::move(name);
    b.tcp_port = port;
    b.role = Role::Client;
    b.screens = {Rect{0, 0, 1920, 1080}};
    b.version = std::move(version);
    b.fingerprint = key_matched ? "AAAA-BBBB" : "CCCC-DDDD";
    rig.event(EngineEvent::BeaconHeard{std::move(b), SocketAddr(IpAddr::loopback_v4(), 47321), key_matched});
  }
  Pushes pushes() { return rig->status->copy().update_pushes; }
};

TEST(EnginePushUpdateTest, OnlyOlderPcsOfTheOfficeGetThisProgram) {
  PushingOffice office;
  UpdateTakingPc older("ok");
  UpdateTakingPc other("ok");
  office.pc(NodeId{0xB}, "Older", "0.9.3", true, older.port());
  office.pc(NodeId{0xC}, "Same", "0.9.4", true, other.port());
  office.pc(NodeId{0xD}, "Newer", "1.0.0", true, other.port());
  office.pc(NodeId{0xE}, "Unknown version", "", true, other.port());
  office.pc(NodeId{0xF}, "Other office", "0.9.1", false, other.port());
  office.pc(NodeId{0xA}, "Much older", "0.8.1", true, older.port());
  LogCapture log;
  office.rig.command(Command::PushUpdate{});

  // In ascending node order, each once, with no outcome yet.
  EXPECT_EQ(office.rig->update_pushes, (Pushes{{"Much older", std::nullopt}, {"Older", std::nullopt}}));
  EXPECT_EQ(log.messages(Level::Info, "tndl_core::engine"),
            (std::vector<std::string>{"sending Tandrel 0.9.4 to Much older (0.8.1)",
                                      "sending Tandrel 0.9.4 to Older (0.9.3)"}));

  // Each push thread reports its outcome; the engine records it against its entry.
  for (int i = 0; i < 2; ++i) {
    auto progress = testing::wait_event<EngineEvent::UpdateProgress>(office.rig.own_events(), 10s);
    ASSERT_TRUE(progress);
    office.rig.event(std::move(*progress));
  }
  EXPECT_EQ(office.rig->update_pushes, (Pushes{{"Much older", "ok"}, {"Older", "ok"}}));
  EXPECT_EQ(older.offers(), 2);
  EXPECT_EQ(other.offers(), 0);
}

TEST(EnginePushUpdateTest, ASecondPushWaitsForTheFirstToEnd) {
  PushingOffice office;
  UpdateTakingPc older("same version");
  office.pc(NodeId{0xB}, "Older", "0.9.3", true, older.port());
  office.rig.command(Command::PushUpdate{});
  LogCapture log;
  office.rig.command(Command::PushUpdate{});
  EXPECT_EQ(log.count(Level::Info, "the new version is still being sent"), 1);
  EXPECT_EQ(office.rig->update_pushes, (Pushes{{"Older", std::nullopt}}));

  auto progress = testing::wait_event<EngineEvent::UpdateProgress>(office.rig.own_events(), 10s);
  ASSERT_TRUE(progress);
  EXPECT_EQ(progress->outcome, "same version");
  office.rig.event(std::move(*progress));
  // Once every push has its outcome, the next one starts the list afresh.
  office.rig.command(Command::PushUpdate{});
  EXPECT_EQ(office.rig->update_pushes, (Pushes{{"Older", std::nullopt}}));
  EXPECT_TRUE(testing::wait_event<EngineEvent::UpdateProgress>(office.rig.own_events(), 10s));
  EXPECT_EQ(older.offers(), 2);
}

TEST(EnginePushUpdateTest, WithNobodyToUpdateOrAsAStorePackageNothingIsSent) {
  {
    PushingOffice office;
    office.rig->changed = false;
    LogCapture log;
    office.rig.command(Command::PushUpdate{});
    EXPECT_EQ(log.count(Level::Info, "every PC runs Tandrel 0.9.4 already"), 1);
    EXPECT_TRUE(office.rig->changed);
    EXPECT_TRUE(office.rig->update_pushes.empty());
  }
  {
    PushingOffice office;
    UpdateTakingPc older("ok");
    office.pc(NodeId{0xB}, "Older", "0.9.3", true, older.port());
    set_store_package(true);
    LogCapture log;
    office.rig.command(Command::PushUpdate{});
    set_store_package(false);
    EXPECT_EQ(log.count(Level::Info, "installed from the Microsoft Store: every PC updates from the Store"), 1);
    EXPECT_TRUE(office.rig->update_pushes.empty());
    EXPECT_EQ(older.offers(), 0);
  }
}

TEST(EnginePushUpdateTest, APcThatIsNotTheMainPcSendsNothingAndSaysWhy) {
  // The other PCs take a program only from the main PC: a client's push would only be refused.
  PushingOffice office(Role::Client);
  UpdateTakingPc older("ok");
  office.pc(NodeId{0xB}, "Older", "0.9.3", true, older.port());
  LogCapture log;
  office.rig.command(Command::PushUpdate{});
  EXPECT_EQ(log.messages(Level::Info, "tndl_core::engine"),
            std::vector<std::string>{
                "only the office's main PC sends its version to the other PCs, and this PC is not the main PC"});
  EXPECT_TRUE(office.rig->update_pushes.empty()) << "no push was started";
}

TEST(EnginePushUpdateTest, AnOutcomeGoesToTheFirstEntryOfItsPcThatHasNone) {
  PushingOffice office;
  office.rig->update_pushes = {{"A", "ok"}, {"B", std::nullopt}, {"A", std::nullopt}, {"A", std::nullopt}};
  office.rig->changed = false;
  office.rig.event(EngineEvent::UpdateProgress{"A", "failed: no answer"});
  EXPECT_EQ(office.rig->update_pushes,
            (Pushes{{"A", "ok"}, {"B", std::nullopt}, {"A", "failed: no answer"}, {"A", std::nullopt}}));
  EXPECT_TRUE(office.rig->changed);
  office.rig->changed = false;
  office.rig.event(EngineEvent::UpdateProgress{"Nobody", "ok"});  // dropped
  EXPECT_EQ(office.rig->update_pushes.size(), 4u);
  EXPECT_TRUE(office.rig->changed);
  office.rig.tick(200ms);
  EXPECT_EQ(office.pushes(), office.rig->update_pushes) << "the status shows the list";
}

TEST(EngineUpdatePolicyTest, TheReceiverLearnsWhichPcIsTheMainPcNow) {
  // A client: its controlling main PC, by the address of its link, once the tick ran.
  EngineRig client{{.settings = settings_with_key(FakePlatform(), testing::kTestOfficeKey, Role::Client)}};
  client.tick();
  EXPECT_EQ(client->shared->update_policy.get(), UpdatePolicy{});
  auto main = client.controlled_by(NodeId{0xA}, "Main");
  client.tick();
  EXPECT_EQ(client->shared->update_policy.get(), (UpdatePolicy{false, IpAddr::loopback_v4(), "Main", false}));
  client.event(EngineEvent::LinkClosed{"gone", NodeId{0xA}, main.link.id});
  client.tick();
  EXPECT_EQ(client->shared->update_policy.get(), UpdatePolicy{});

  // The main PC takes updates from nobody; the settings' switch for unsigned updates goes along.
  Config settings = settings_with_key(FakePlatform());
  settings.options.allow_unsigned_updates = true;
  EngineRig main_pc{{.settings = settings}};
  main_pc.tick();
  EXPECT_EQ(main_pc->shared->update_policy.get(), (UpdatePolicy{true, std::nullopt, "", true}));
}

TEST(EngineUpdatePolicyTest, TheMainPcIsKnownFromTheMomentItControlsThisPc) {
  // No tick between: a push right after "controlled by" is taken, and none after the link ended.
  EngineRig client{{.settings = settings_with_key(FakePlatform(), testing::kTestOfficeKey, Role::Client)}};
  client.tick();
  auto main = client.controlled_by(NodeId{0xA}, "Main");
  EXPECT_EQ(client->shared->update_policy.get(), (UpdatePolicy{false, IpAddr::loopback_v4(), "Main", false}));
  EXPECT_EQ(update_source_refusal(client->shared->update_policy.get(), IpAddr::loopback_v4()), std::nullopt);
  client.event(EngineEvent::LinkClosed{"gone", NodeId{0xA}, main.link.id});
  EXPECT_EQ(client->shared->update_policy.get(), UpdatePolicy{});
}

}  // namespace
}  // namespace tndl

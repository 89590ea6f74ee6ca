// Remote access between whole engines through the test relay: the far PC's engine registers
// when its settings say so and shows its ID, a viewer elsewhere opens its screen after the
// user's answer or with the password, and the engine registers again when the relay drops it.
// TNDL_TEST_USES_INSTANCE_PORTS: no other test may run at the same time.

#include <gtest/gtest.h>

#include <fmt/format.h>

#include "tndl/core/engine/state.hpp"
#include "tndl/core/remote/relay.hpp"
#include "tndl/core/testing/live_pc.hpp"
#include "tndl/core/testing/stream_rig.hpp"
#include "tndl/core/testing/test_relay.hpp"
#include "tndl/proto/crypto/keys.hpp"
#include "tndl/proto/os/thread.hpp"
#include "tndl/proto/testing/log_capture.hpp"

namespace tndl {
namespace {

using namespace std::chrono_literals;
using testing::eventually;
using testing::LivePc;

constexpr Rect kScreen{0, 0, 1280, 720};

RemoteTimes quick_times() {
  RemoteTimes t;
  t.retry = 200ms;
  t.idle = 100ms;
  t.step = 20ms;
  t.ping_every = 300ms;
  t.ping_check = 50ms;
  return t;
}

// Options that switch remote access on with the test relay.
Options remote_on(const LivePc& pc, const testing::TestRelay& relay) {
  Options o = pc.status().options;
  o.remote.enabled = true;
  o.remote.ask = true;
  o.remote.full_control = true;
  o.remote.relay = relay.setting();
  o.remote.relay_key = relay.key_text();
  return o;
}

struct RemoteEnginesTest : ::testing::Test {
  void SetUp() override {
    if (auto st = testing::instance_ports_free(1, 2); !st) FAIL() << st.error().text();
  }
  void TearDown() override { EXPECT_TRUE(wait_detached_threads_done(30s)); }
};

// A viewer process's client: its own Shared with a PC's remote key pair (as the viewer reads
// it from that PC's settings), the relay and the target, and a fake stream platform to show
// the far screen.
struct Viewer {
  testing::StreamPc pc{"Home PC"};
  Viewer(RemoteConfig keys, const testing::TestRelay& relay, std::uint32_t id, std::optional<std::string> password) {
    keys.enabled = false;  // a viewer process never registers
    keys.relay = relay.setting();
    keys.relay_key = parse_relay_key(relay.key_text());
    set_remote_config(pc.shared->remote, keys);
    EXPECT_TRUE(pc.shared->remote_target.set(RemoteTarget{id, std::move(password)}));
  }
  bool view() {
    ViewerSpec spec;
    spec.peer_name = "Remote PC";
    spec.title = "Screen 1";
    spec.address = SocketAddr(IpAddr::any_v4(), 0);
    spec.full_screen = true;
    spec.monitor = 0;
    return spawn_viewer(pc.shared, spec).has_value();
  }
};

TEST_F(RemoteEnginesTest, AFarEnginesScreenOpensThroughTheRelayAfterTheUsersAnswerOrWithThePassword) {
  testing::LogCapture logs;
  testing::TestRelay relay;
  auto far_screen = std::make_shared<testing::FakeStreamPlatform>();
  far_screen->add_screen(0, testing::busy_picture(320, 180, 3));
  LivePc far(1, "Far PC", std::nullopt, Role::Client, kScreen, far_screen);
  LivePc home(2, "Home PC", std::nullopt, Role::Client, kScreen);
  far.shared()->remote.times.set(quick_times());
  home.shared()->remote.times.set(quick_times());

  // Off until the settings say otherwise.
  ASSERT_TRUE(eventually([&] { return far.status().remote_status == "off"; }));
  EXPECT_EQ(far.status().remote_id, 0u);
  EXPECT_FALSE(far.status().remote_fingerprint.empty());

  // Switched on: both register and show their IDs.
  far.command(Command::SetOptions{remote_on(far, relay)});
  home.command(Command::SetOptions{remote_on(home, relay)});
  ASSERT_TRUE(eventually([&] {
    const auto a = far.status();
    const auto b = home.status();
    return a.remote_status == "ready" && a.remote_id != 0 && b.remote_status == "ready" && b.remote_id != 0;
  }));
  const std::uint32_t id = far.status().remote_id;
  EXPECT_NE(home.status().remote_id, id);
  EXPECT_EQ(relay.name_of(id), "Far PC");

  // A viewer without a password: the far PC's user is asked, with what a yes grants.
  {
    Viewer viewer(remote_config_snapshot(home.shared()->remote), relay, id, std::nullopt);
    ASSERT_TRUE(viewer.view());
    std::optional<RemoteQuestionView> q;
    ASSERT_TRUE(eventually([&] {
      auto st = far.status();
      if (!st.remote_questions.empty()) q = st.remote_questions.front();
      return q.has_value();
    }));
    EXPECT_EQ(q->name, "Home PC");
    EXPECT_EQ(q->fingerprint, home.status().remote_fingerprint);
    EXPECT_TRUE(q->full_control);
    far.command(Command::AnswerRemote{q->id, true});
    auto live = testing::wait_status(viewer.pc.events, testing::is_live);
    ASSERT_TRUE(live.has_value());
    EXPECT_EQ(live->width, 320u);
    EXPECT_TRUE(eventually([&] { return far.status().remote_questions.empty(); }));
    EXPECT_TRUE(logs.contains(Level::Info, fmt::format("remote session: Home PC ({}) is in, with full control",
                                                       home.status().remote_fingerprint)));
    ASSERT_TRUE(eventually([&] { return viewer.pc.shared->streams.has_stream_closer(live->stream_id); }));
    viewer.pc.shared->streams.close_stream(live->stream_id);
    auto ended = testing::wait_status(viewer.pc.events, testing::is_ended);
    ASSERT_TRUE(ended.has_value());
    EXPECT_EQ(testing::ended_text(*ended), "closed");
  }

  // The relay drops the far PC: it registers again by itself, under its ID.
  const std::size_t before = relay.registrations();
  relay.drop_control_connections();
  EXPECT_TRUE(eventually([&] { return relay.registrations() >= before + 2 && far.status().remote_status == "ready"; }));
  EXPECT_EQ(far.status().remote_id, id);

  // A password set on the far PC lets another viewer in unasked; a wrong one is refused. The
  // new setting makes the far PC register anew.
  const std::size_t registered = relay.registrations();
  far.command(Command::SetRemotePassword{std::string("far password")});
  ASSERT_TRUE(eventually([&] {
    return far.status().remote_password_set && relay.registrations() > registered && far.status().remote_status == "ready";
  }));
  const std::uint32_t new_id = far.status().remote_id;
  EXPECT_EQ(new_id, id);
  {
    // A viewer with another key (not let in lately): only the password can bring it in.
    RemoteConfig other;
    auto pair = generate_keypair();
    ASSERT_TRUE(pair);
    other.secret_key = pair->private_key;
    other.public_key = pair->public_key;
    Viewer viewer(other, relay, new_id, std::string("far password"));
    ASSERT_TRUE(viewer.view());
    auto live = testing::wait_status(viewer.pc.events, testing::is_live);
    ASSERT_TRUE(live.has_value());
    EXPECT_TRUE(far.status().remote_questions.empty());
    EXPECT_TRUE(logs.contains(Level::Info, "came in with the password"));
    ASSERT_TRUE(eventually([&] { return viewer.pc.shared->streams.has_stream_closer(live->stream_id); }));
    viewer.pc.shared->streams.close_stream(live->stream_id);
    EXPECT_TRUE(testing::wait_status(viewer.pc.events, testing::is_ended).has_value());
  }
  {
    // And without it, with nobody answering, it is refused when the question's time is up.
    RemoteTimes t = quick_times();
    t.question = 500ms;
    far.shared()->remote.times.set(t);
    RemoteConfig other;
    auto pair = generate_keypair();
    ASSERT_TRUE(pair);
    other.secret_key = pair->private_key;
    other.public_key = pair->public_key;
    Viewer viewer(other, relay, new_id, std::string("wrong password"));
    ASSERT_TRUE(viewer.view());
    auto ended = testing::wait_status(viewer.pc.events, testing::is_ended);
    ASSERT_TRUE(ended.has_value());
    EXPECT_EQ(testing::ended_text(*ended), "access refused");
    EXPECT_TRUE(logs.contains(Level::Warn, "remote access: wrong password from Home PC ("));
  }
  for (const auto& r : logs.records()) EXPECT_EQ(r.message.find("far password"), std::string::npos) << r.message;
}

}  // namespace
}  // namespace tndl

// Remote access over loopback with the test relay: a PC registering and following its
// settings, viewers let in or refused by the far PC, every fault the relay can show, and the
// limits that keep a crowd of viewers from wearing the far PC out.

#include "tndl/core/remote/relay.hpp"

#include <gtest/gtest.h>
#include <sodium.h>

#include <fmt/format.h>

#include <cstring>
#include <functional>
#include <mutex>
#include <thread>

#include "tndl/core/testing/eventually.hpp"
#include "tndl/core/testing/test_office.hpp"
#include "tndl/core/testing/test_relay.hpp"
#include "tndl/proto/base/hex.hpp"
#include "tndl/proto/crypto/keys.hpp"
#include "tndl/proto/files/fs.hpp"
#include "tndl/proto/os/thread.hpp"
#include "tndl/proto/testing/log_capture.hpp"
#include "tndl/proto/testing/scratch_dir.hpp"

namespace tndl {
namespace {

using namespace std::chrono_literals;
using testing::eventually;
using testing::TestRelay;

// The protocol's times made short; the waits the tests do not exercise stay long enough for
// any scheduling.
RemoteTimes quick_times() {
  RemoteTimes t;
  t.connect = 3000ms;
  t.silence = 4000ms;
  t.ping_every = 200ms;
  t.ping_check = 50ms;
  t.retry = 200ms;
  t.idle = 100ms;
  t.step = 20ms;
  t.hello = 5000ms;
  t.relay_answer = 5000ms;
  t.far_answer = 20000ms;
  return t;
}

// A PHC string of the password that is quick to check (the stored cost is read from it).
std::string cheap_hash(const std::string& password) {
  char out[crypto_pwhash_STRBYTES];
  EXPECT_EQ(crypto_pwhash_str_alg(out, password.data(), password.size(), 1, 8192, crypto_pwhash_ALG_ARGON2ID13), 0);
  return out;
}

std::array<std::uint8_t, 64> new_pair() {
  auto made = generate_keypair();
  std::array<std::uint8_t, 64> pair{};
  std::copy(made->private_key.begin(), made->private_key.end(), pair.begin());
  std::copy(made->public_key.begin(), made->public_key.end(), pair.begin() + 32);
  return pair;
}

NoiseKey public_half(const std::array<std::uint8_t, 64>& pair) {
  NoiseKey k{};
  std::copy(pair.begin() + 32, pair.end(), k.begin());
  return k;
}

// The relay's faults with one changed.
template <class F>
TestRelay::Faults faults(F&& change) {
  TestRelay::Faults f;
  change(f);
  return f;
}

// One PC of the tests: its Shared and event channel, its remote-access key pair, and settings
// that reach the test relay. Its relay client (when started) ends with it.
struct RemotePc {
  testing::TestPc pc;
  std::array<std::uint8_t, 64> pair = new_pair();

  RemotePc(const TestRelay& relay, const std::string& name) : pc(testing::make_test_pc(name, std::nullopt)) {
    pc.shared->remote.times.set(quick_times());
    set(config(relay));
  }
  ~RemotePc() { pc.shared->network_stop.request(); }
  RemotePc(const RemotePc&) = delete;
  RemotePc& operator=(const RemotePc&) = delete;

  RemoteConfig config(const TestRelay& relay) const {
    RemoteConfig c;
    c.relay = relay.setting();
    c.relay_key = parse_relay_key(relay.key_text());
    c.enabled = true;
    c.ask = true;
    c.full_control = true;
    put_key_pair(c, pair);
    return c;
  }
  void set(RemoteConfig c) { set_remote_config(remote(), std::move(c)); }
  template <class F>
  void change(F&& f) {
    RemoteConfig c = remote_config_snapshot(remote());
    f(c);
    set(std::move(c));
  }
  RemoteShared& remote() { return pc.shared->remote; }
  Shared& shared() { return *pc.shared; }
  NoiseKey key() const { return public_half(pair); }
  std::string fingerprint() const { return key_fingerprint(key()); }
  std::string status() { return remote_status_text(remote()); }
  bool shows(const std::string& text) {
    return eventually([&] { return status() == text; }, 20s);
  }
  void start() { spawn_remote_thread(pc.shared); }
  // The ID once registered (0 when it does not register in time).
  std::uint32_t registered_id() {
    eventually([&] { return remote().remote_id.load() != 0 && status() == "ready"; }, 20s);
    return remote().remote_id.load();
  }
  // A viewer's target: the ID and the password offered.
  void target(std::uint32_t id, std::optional<std::string> password,
              std::optional<std::filesystem::path> known = std::nullopt) {
    ASSERT_TRUE(pc.shared->remote_target.set(RemoteTarget{id, std::move(password), std::move(known)}));
  }
};

struct RemoteTest : ::testing::Test {
  TestRelay relay;
  testing::LogCapture logs;

  void TearDown() override { EXPECT_TRUE(wait_detached_threads_done(30s)); }

  // The far PC's first pending question, once there is one.
  static std::optional<RemoteQuestion> question_of(RemotePc& far) {
    std::optional<RemoteQuestion> q;
    eventually([&] {
      auto pending = pending_remote_questions(far.remote());
      if (!pending.empty()) q = pending.front();
      return q.has_value();
    }, 20s);
    return q;
  }

  // connect_remote on a thread of its own, so that the test can answer the far PC meanwhile.
  struct Attempt {
    std::thread thread;
    Result<Channel> result = fail("not done");
    explicit Attempt(RemotePc& viewer) {
      thread = std::thread([this, &viewer] { result = connect_remote(viewer.shared()); });
    }
    Result<Channel>& get() {
      if (thread.joinable()) thread.join();
      return result;
    }
    ~Attempt() {
      if (thread.joinable()) thread.join();
    }
  };

  static std::string error_of(Result<Channel>& r) { return r ? std::string("(a link)") : r.error().text(); }
};

// ---- Registration and the relay client ---------------------------------------------------

TEST_F(RemoteTest, APcRegistersShowsItsIdAndFollowsTheRelaysMessages) {
  RemotePc far(relay, "Far desk");
  far.start();
  const std::uint32_t id = far.registered_id();
  ASSERT_EQ(relay.registered(), std::vector<std::uint32_t>{id});
  EXPECT_NE(id, 0u);
  EXPECT_EQ(relay.name_of(id), "Far desk");
  EXPECT_TRUE(testing::wait_event<EngineEvent::RemoteChanged>(far.pc.events).has_value());
  EXPECT_TRUE(logs.contains(Level::Info, fmt::format("remote access: this PC's ID is {}", format_remote_id(id))));

  // A second RelayRegistered replaces the ID.
  ASSERT_TRUE(relay.send_registered(id, 987654321));
  EXPECT_TRUE(eventually([&] { return far.remote().remote_id.load() == 987654321u; }));
  EXPECT_EQ(far.status(), "ready");

  // A RelayError is logged and changes nothing else.
  ASSERT_TRUE(relay.send_error(987654321, "maintenance at noon"));
  EXPECT_TRUE(eventually([&] { return logs.contains(Level::Warn, "remote access: the server says: maintenance at noon"); }));
  EXPECT_EQ(far.remote().remote_id.load(), 987654321u);
  EXPECT_EQ(relay.registrations(), 1u);

  // The keep-alive goes out, and the relay's answers keep the registration.
  EXPECT_TRUE(eventually([&] { return relay.pings() >= 3; }));
  EXPECT_EQ(relay.registrations(), 1u);
}

TEST_F(RemoteTest, OffNotSetUpAndEveryNewSettingStartOver) {
  RemotePc far(relay, "Far desk");
  far.change([](RemoteConfig& c) { c.enabled = false; });
  far.start();
  EXPECT_TRUE(far.shows("off"));
  EXPECT_EQ(far.remote().remote_id.load(), 0u);

  // On, but the relay key cannot be read: nothing is tried.
  far.change([](RemoteConfig& c) {
    c.enabled = true;
    c.relay_key.reset();
  });
  EXPECT_TRUE(far.shows("not set up"));
  far.change([](RemoteConfig& c) {
    c.secret_key.reset();
    c.public_key.reset();
  });
  EXPECT_TRUE(far.shows("not set up"));
  EXPECT_EQ(relay.registrations(), 0u);

  // Set up: it registers.
  far.set(far.config(relay));
  const std::uint32_t first = far.registered_id();
  ASSERT_NE(first, 0u);

  // Any new setting, even the same one, makes it register again; off ends the registration.
  const std::uint64_t generation = far.remote().generation.load();
  far.set(far.config(relay));
  EXPECT_EQ(far.remote().generation.load(), generation + 1);
  EXPECT_TRUE(eventually([&] { return relay.registrations() == 2 && far.status() == "ready"; }));
  EXPECT_EQ(far.remote().remote_id.load(), first);
  far.change([](RemoteConfig& c) { c.enabled = false; });
  EXPECT_TRUE(far.shows("off"));
  EXPECT_EQ(far.remote().remote_id.load(), 0u);
  EXPECT_TRUE(eventually([&] { return relay.registered().empty(); }));
}

TEST_F(RemoteTest, AnUnreachableRelayIsShownAndTriedAgain) {
  // A port where nobody listens any more.
  SocketAddr closed;
  {
    auto l = Socket::tcp_listen(SocketAddr(IpAddr::loopback_v4(), 0));
    ASSERT_TRUE(l);
    closed = *l->local_addr();
  }
  RemotePc far(relay, "Far desk");
  far.change([&](RemoteConfig& c) { c.relay = closed.to_string(); });
  far.start();
  EXPECT_TRUE(eventually([&] { return far.status().starts_with("cannot reach the server: "); }));
  EXPECT_EQ(far.remote().remote_id.load(), 0u);
  // It tries again after each wait (DEBUG lines, one per attempt).
  EXPECT_TRUE(eventually([&] { return logs.messages(Level::Debug, "tndl_core::remote").size() >= 3; }));

  // A relay that holds another key than the settings name is not taken either: it cannot
  // read the handshake and hangs up.
  far.change([&](RemoteConfig& c) {
    c.relay = relay.setting();
    c.relay_key = parse_relay_key(std::string(64, '5'));
  });
  const std::size_t failures = logs.messages(Level::Debug, "tndl_core::remote").size();
  EXPECT_TRUE(eventually([&] { return logs.messages(Level::Debug, "tndl_core::remote").size() >= failures + 2; }));
  // Between two attempts the status says why; during one it says "connecting", so it is waited
  // for rather than read at a moment that may fall inside the next attempt.
  EXPECT_TRUE(eventually([&] { return far.status().starts_with("cannot reach the server: "); })) << far.status();
  EXPECT_EQ(relay.registrations(), 0u);
}

TEST_F(RemoteTest, ARelayThatFallsSilentAfterRegisteringIsLeftAndRegisteredWithAgain) {
  relay.set_faults(faults([&](TestRelay::Faults& f) { f.silent = true; }));
  RemotePc far(relay, "Far desk");
  RemoteTimes t = quick_times();
  t.silence = 700ms;
  far.remote().times.set(t);
  far.start();
  ASSERT_NE(far.registered_id(), 0u);
  // Nothing comes back for the keep-alives: the PC gives the connection up and registers anew.
  EXPECT_TRUE(eventually([&] { return relay.registrations() >= 2; }));
  EXPECT_TRUE(logs.contains(Level::Debug, "remote access: "));

  // Each time it is "ready" again.
  const std::size_t before = relay.registrations();
  EXPECT_TRUE(eventually([&] { return relay.registrations() > before && far.status() == "ready"; }));
}

// ---- A viewer and the far PC's decision ----------------------------------------------------

TEST_F(RemoteTest, TheRightPasswordLetsAViewerInAndItComesBackUnaskedForTenMinutes) {
  RemotePc far(relay, "Far desk");
  far.change([](RemoteConfig& c) {
    c.password_hash = cheap_hash("open sesame");
    c.ask = false;
  });
  far.start();
  const std::uint32_t id = far.registered_id();
  RemotePc viewer(relay, "Home laptop");
  viewer.target(id, "open sesame");

  auto link = connect_remote(viewer.shared());
  ASSERT_TRUE(link) << link.error().text();
  EXPECT_TRUE(logs.contains(Level::Info, fmt::format("connected to Far desk ({}, key {}): full control",
                                                     format_remote_id(id), far.fingerprint())));
  EXPECT_TRUE(eventually([&] {
    return logs.contains(Level::Info,
                         fmt::format("remote access: Home laptop ({}) came in with the password", viewer.fingerprint())) &&
           logs.contains(Level::Info, fmt::format("remote session: Home laptop ({}) is in, with full control",
                                                  viewer.fingerprint()));
  }));
  EXPECT_EQ(relay.joined(), 1u);
  // The link is the far PC's data link now: it answers requests within what a viewer may ask.
  ASSERT_TRUE(send_msg(*link, Msg::ListWindows{}));
  auto answer = recv_msg(*link);
  ASSERT_TRUE(answer) << answer.error().text();
  EXPECT_EQ(*answer, Msg(Msg::Bye{"not allowed from there"}));

  // Within 600 s the same viewer comes in without a password (and nothing is asked).
  RemotePc again(relay, "Home laptop");
  again.pair = viewer.pair;
  again.set(again.config(relay));
  again.target(id, std::nullopt);
  auto second = connect_remote(again.shared());
  ASSERT_TRUE(second) << second.error().text();
  EXPECT_EQ(logs.count(Level::Info, fmt::format("remote access: Home laptop ({}) came in with the password",
                                                viewer.fingerprint())),
            1);
  // Another viewer without the password is refused (nobody is asked).
  RemotePc stranger(relay, "Stranger");
  stranger.target(id, std::nullopt);
  auto refused = connect_remote(stranger.shared());
  EXPECT_EQ(error_of(refused), "access refused");
  EXPECT_TRUE(eventually([&] { return logs.contains(Level::Info, "remote session from Stranger ended: refused"); }));
  for (const auto& r : logs.records()) EXPECT_EQ(r.message.find("open sesame"), std::string::npos) << r.message;
}

TEST_F(RemoteTest, TheUsersAnswerDecidesWithinItsTimeAndTheQuestionShowsWhatAYesGrants) {
  RemotePc far(relay, "Far desk");
  far.change([](RemoteConfig& c) { c.full_control = false; });
  RemoteTimes t = quick_times();
  t.question = 1500ms;
  far.remote().times.set(t);
  far.start();
  const std::uint32_t id = far.registered_id();

  // Accepted: view only, as the question said.
  {
    RemotePc viewer(relay, "Home laptop");
    viewer.target(id, std::nullopt);
    Attempt attempt(viewer);
    auto q = question_of(far);
    ASSERT_TRUE(q);
    EXPECT_EQ(q->name, "Home laptop");
    EXPECT_EQ(q->fingerprint, viewer.fingerprint());
    EXPECT_EQ(q->answer, 2);
    EXPECT_FALSE(q->full_control);
    EXPECT_EQ(q->id, 1u);
    answer_remote_request(far.remote(), q->id, true);
    auto& link = attempt.get();
    ASSERT_TRUE(link) << link.error().text();
    EXPECT_TRUE(logs.contains(Level::Info, "): view only"));
    EXPECT_TRUE(eventually([&] { return pending_remote_questions(far.remote()).empty(); }));
    EXPECT_TRUE(logs.contains(Level::Info, "remote access: Home laptop accepted"));
    // A view-only viewer may not push files.
    ASSERT_TRUE(send_msg(*link, Msg::TransferStart{1, TransferKind::Sent, {}, 0}));
    auto answer = recv_msg(*link);
    ASSERT_TRUE(answer);
    EXPECT_EQ(*answer, Msg(Msg::Bye{"not allowed from there"}));
  }
  // Declined.
  {
    RemotePc viewer(relay, "Cafe");
    viewer.target(id, std::nullopt);
    Attempt attempt(viewer);
    auto q = question_of(far);
    ASSERT_TRUE(q);
    EXPECT_EQ(q->id, 2u);
    answer_remote_request(far.remote(), q->id, false);
    EXPECT_EQ(error_of(attempt.get()), "access refused");
    EXPECT_TRUE(logs.contains(Level::Info, "remote access: Cafe not accepted"));
  }
  // No answer in time: refused, and a late answer changes nothing.
  {
    RemotePc viewer(relay, "Airport");
    viewer.target(id, std::nullopt);
    Attempt attempt(viewer);
    auto q = question_of(far);
    ASSERT_TRUE(q);
    EXPECT_EQ(error_of(attempt.get()), "access refused");
    EXPECT_TRUE(pending_remote_questions(far.remote()).empty());
    answer_remote_request(far.remote(), q->id, true);
    EXPECT_TRUE(pending_remote_questions(far.remote()).empty());
    EXPECT_EQ(logs.count(Level::Info, "remote access: Airport not accepted"), 1);
  }
  // The engine hears of each question twice (asked, answered), besides the registration.
  int changed = 0;
  while (changed < 6 && testing::wait_event<EngineEvent::RemoteChanged>(far.pc.events, 20s)) ++changed;
  EXPECT_GE(changed, 6);
}

TEST_F(RemoteTest, WrongPasswordsStopThePasswordForOneViewerAndThenForEveryone) {
  RemotePc far(relay, "Far desk");
  far.change([](RemoteConfig& c) {
    c.password_hash = cheap_hash("right");
    c.ask = false;
  });
  far.start();
  const std::uint32_t id = far.registered_id();
  const auto attempt = [&](RemotePc& viewer, const std::string& password) {
    RemotePc one(relay, "Viewer");
    one.pair = viewer.pair;
    one.set(one.config(relay));
    one.target(id, password);
    auto link = connect_remote(one.shared());
    return link.has_value();
  };
  // One viewer: three wrong passwords, then even the right one is not tried for it.
  RemotePc guesser(relay, "Viewer");
  for (int i = 0; i < 3; ++i) EXPECT_FALSE(attempt(guesser, "wrong"));
  EXPECT_FALSE(attempt(guesser, "right"));
  EXPECT_TRUE(logs.contains(Level::Warn, fmt::format("remote access: too many wrong passwords from Viewer ({}) lately",
                                                     guesser.fingerprint())));
  // Others still get in with it.
  RemotePc friend_pc(relay, "Viewer");
  EXPECT_TRUE(attempt(friend_pc, "right"));

  // Eight wrong passwords from anyone within the window: the password is tried for nobody.
  std::vector<std::unique_ptr<RemotePc>> crowd;
  for (int i = 0; i < 5; ++i) {
    crowd.push_back(std::make_unique<RemotePc>(relay, "Viewer"));
    EXPECT_FALSE(attempt(*crowd.back(), "wrong"));
  }
  RemotePc late(relay, "Viewer");
  EXPECT_FALSE(attempt(late, "right"));
  EXPECT_TRUE(logs.contains(Level::Warn, "remote access: too many wrong passwords lately; Viewer must be accepted by hand"));
  EXPECT_EQ(logs.count(Level::Warn, fmt::format("remote access: wrong password from Viewer ({})", late.fingerprint())), 0);
}

TEST_F(RemoteTest, ViewerNamesAreCleanedCutAndReplacedWhenBlank) {
  RemotePc far(relay, "Far desk");
  far.start();
  const std::uint32_t id = far.registered_id();
  struct Case {
    std::string own;    // what the viewer calls itself
    std::string relay;  // what the relay calls it
    std::string shown;
  };
  const std::string long_name(100, 'n');
  const Case cases[] = {
      {"Evil\x1b[2J\r\n\xE2\x80\xAEname\xE2\x81\xA6", "Relay name", "Evil[2Jname"},
      {long_name, "Relay name", long_name.substr(0, 60)},
      {"   ", "Relay\x07 name\xE2\x80\x8F", "Relay name"},
  };
  for (const auto& c : cases) {
    relay.set_faults(faults([&](TestRelay::Faults& f) { f.viewer_name = c.relay; }));
    RemotePc viewer(relay, c.own);
    viewer.target(id, std::nullopt);
    Attempt attempt(viewer);
    auto q = question_of(far);
    ASSERT_TRUE(q) << c.own;
    EXPECT_EQ(q->name, c.shown);
    answer_remote_request(far.remote(), q->id, false);
    EXPECT_FALSE(attempt.get());
    // The relay's name, cleaned, is the one the session's end is logged with.
    EXPECT_TRUE(eventually([&] { return logs.contains(Level::Info, "remote session from Relay name ended: refused"); }));
    EXPECT_TRUE(logs.contains(Level::Info, fmt::format("remote access: {} not accepted", c.shown)));
  }
}

// ---- The decision on its own, with a clock the test moves ----------------------------------

struct DecisionTest : ::testing::Test {
  testing::TestPc pc = testing::make_test_pc("Far desk", std::nullopt);
  std::shared_ptr<std::chrono::steady_clock::time_point> now =
      std::make_shared<std::chrono::steady_clock::time_point>(std::chrono::steady_clock::now());
  RemoteConfig config;

  DecisionTest() {
    RemoteTimes t;
    t.now = [clock = now] { return *clock; };
    pc.shared->remote.times.set(t);
    config.password_hash = cheap_hash("right");
    config.full_control = true;
  }
  void advance(std::chrono::seconds s) { *now += s; }
  RemoteAccess decide(const NoiseKey& key, std::optional<std::string> password) {
    return handle_remote_request(*pc.shared, config, key, "Viewer", key_fingerprint(key), password);
  }
  static NoiseKey key(std::uint8_t b) {
    NoiseKey k{};
    k.fill(b);
    return k;
  }
};

TEST_F(DecisionTest, ALetInViewerComesBackUnaskedForTenMinutesAfterItsLastAdmission) {
  EXPECT_EQ(decide(key(1), "right"), RemoteAccess::FullControl);
  advance(599s);
  EXPECT_EQ(decide(key(1), std::nullopt), RemoteAccess::FullControl);  // renews its time
  advance(599s);
  EXPECT_EQ(decide(key(1), std::nullopt), RemoteAccess::FullControl);
  advance(600s);
  EXPECT_EQ(decide(key(1), std::nullopt), RemoteAccess::Refused);
  // View only when the settings say so, for every way in.
  config.full_control = false;
  EXPECT_EQ(decide(key(1), "right"), RemoteAccess::ViewOnly);
  EXPECT_EQ(decide(key(1), std::nullopt), RemoteAccess::ViewOnly);
}

TEST_F(DecisionTest, EightWrongPasswordsStopThePasswordUntilTheyAreTenMinutesOld) {
  for (std::uint8_t i = 0; i < 8; ++i) {
    EXPECT_EQ(decide(key(10 + i), "wrong"), RemoteAccess::Refused);
    advance(1s);
  }
  EXPECT_EQ(decide(key(30), "right"), RemoteAccess::Refused);
  // The first wrong one is 600 s old: seven are left, and the password is tried again.
  advance(592s);
  EXPECT_EQ(decide(key(30), "right"), RemoteAccess::FullControl);
  // A password not tried was not recorded; without a stored hash a password is ignored.
  config.password_hash.reset();
  EXPECT_EQ(decide(key(31), "right"), RemoteAccess::Refused);
  EXPECT_EQ(pc.shared->remote.wrong_passwords.get().size(), 7u);
}

TEST_F(DecisionTest, ANewPasswordForgetsWhoCameInWithTheOldOneAndOffForgetsEveryone) {
  RemoteShared& remote = pc.shared->remote;
  config.enabled = true;
  set_remote_config(remote, config);
  EXPECT_EQ(decide(key(1), "right"), RemoteAccess::FullControl);  // with the password
  remember_viewer(key(2), remote);                                 // by the user's yes
  const LetInEras before = let_in_eras(remote);

  // Another password: the one who came in with the old one must bring the new one.
  config.password_hash = cheap_hash("new");
  set_remote_config(remote, config);
  EXPECT_EQ(decide(key(1), std::nullopt), RemoteAccess::Refused);
  EXPECT_EQ(decide(key(2), std::nullopt), RemoteAccess::FullControl);
  // A decision made with the old password remembers nobody once it changed.
  remember_viewer(key(3), remote, true, before);
  EXPECT_EQ(decide(key(3), std::nullopt), RemoteAccess::Refused);
  EXPECT_EQ(decide(key(1), "new"), RemoteAccess::FullControl);
  // So does removing the password.
  config.password_hash.reset();
  set_remote_config(remote, config);
  EXPECT_EQ(decide(key(1), std::nullopt), RemoteAccess::Refused);
  EXPECT_EQ(decide(key(2), std::nullopt), RemoteAccess::FullControl);
  // Unchanged settings forget nobody.
  set_remote_config(remote, config);
  EXPECT_EQ(decide(key(2), std::nullopt), RemoteAccess::FullControl);

  // Off: everyone let in is forgotten, and a decision made before remembers nobody.
  const LetInEras on = let_in_eras(remote);
  config.enabled = false;
  set_remote_config(remote, config);
  remember_viewer(key(4), remote, false, on);
  config.enabled = true;
  set_remote_config(remote, config);
  EXPECT_EQ(decide(key(2), std::nullopt), RemoteAccess::Refused);
  EXPECT_EQ(decide(key(4), std::nullopt), RemoteAccess::Refused);
}

TEST_F(RemoteTest, TurningRemoteAccessOffEndsEverySessionAndForgetsWhoWasLetIn) {
  RemotePc far(relay, "Far desk");
  far.change([](RemoteConfig& c) { c.password_hash = cheap_hash("pw"); });
  far.start();
  const std::uint32_t id = far.registered_id();

  // One viewer in with the password, being served; another waiting for the user's answer.
  RemotePc in(relay, "Home laptop");
  in.target(id, "pw");
  auto link = connect_remote(in.shared());
  ASSERT_TRUE(link) << link.error().text();
  RemotePc asking(relay, "Cafe");
  asking.target(id, std::nullopt);
  Attempt attempt(asking);
  ASSERT_TRUE(question_of(far));

  far.change([](RemoteConfig& c) { c.enabled = false; });
  // The served link ends at once, not at some time-out.
  ASSERT_TRUE(set_socket_timeout(*link, 20s));
  auto after = recv_msg(*link);
  ASSERT_FALSE(after);
  EXPECT_NE(after.error().kind(), ErrorKind::TimedOut) << after.error().text();
  // The question is gone and its viewer is not let in.
  EXPECT_FALSE(attempt.get());
  EXPECT_TRUE(pending_remote_questions(far.remote()).empty());
  EXPECT_TRUE(eventually([&] { return far.remote().sessions.load() == 0; }));
  EXPECT_TRUE(far.remote().let_in.get().sessions.empty());
  ASSERT_TRUE(far.shows("off"));

  // On again: the viewer let in before is asked for the password like anyone else.
  far.change([](RemoteConfig& c) {
    c.enabled = true;
    c.ask = false;
  });
  ASSERT_EQ(far.registered_id(), id);
  RemotePc again(relay, "Home laptop");
  again.pair = in.pair;
  again.set(again.config(relay));
  again.target(id, std::nullopt);
  auto refused = connect_remote(again.shared());
  EXPECT_EQ(error_of(refused), "access refused");
}

// ---- The relay's faults --------------------------------------------------------------------

TEST_F(RemoteTest, ARelayThatNamesAnotherViewerKeyGetsTheSessionDropped) {
  RemotePc far(relay, "Far desk");
  far.change([](RemoteConfig& c) { c.password_hash = cheap_hash("pw"); });
  far.start();
  const std::uint32_t id = far.registered_id();
  relay.set_faults(faults([&](TestRelay::Faults& f) { f.wrong_viewer_key = true; }));
  RemotePc viewer(relay, "Home laptop");
  viewer.target(id, "pw");
  auto link = connect_remote(viewer.shared());
  EXPECT_FALSE(link);
  EXPECT_TRUE(eventually([&] {
    return logs.contains(Level::Info,
                         "remote session from Home laptop ended: the viewer is not the one the server announced");
  }));
  EXPECT_TRUE(pending_remote_questions(far.remote()).empty());
  EXPECT_FALSE(logs.contains(Level::Info, "came in with the password"));
}

TEST_F(RemoteTest, ARelayThatNamesAnotherFarKeyNeverGetsTheViewersHello) {
  RemotePc far(relay, "Far desk");
  far.start();
  const std::uint32_t id = far.registered_id();
  relay.set_faults(faults([&](TestRelay::Faults& f) { f.wrong_pc_key = true; }));
  RemotePc viewer(relay, "Home laptop");
  viewer.target(id, "secret pw");
  auto link = connect_remote(viewer.shared());
  EXPECT_FALSE(link);
  // The far PC cannot read the viewer's first handshake message.
  EXPECT_TRUE(eventually([&] {
    return logs.contains(Level::Info,
                         "remote session from Home laptop ended: handshake failed: not the PC (or server) it says it is");
  }));
  EXPECT_TRUE(pending_remote_questions(far.remote()).empty());
}

TEST_F(RemoteTest, TheViewerRemembersTheFarKeyAndRefusesAnotherOneBeforeSendingThePassword) {
  testing::ScratchDir dir;
  const auto known = dir / std::string(kKnownRemoteKeysFile);
  RemotePc far(relay, "Far desk");
  far.change([](RemoteConfig& c) {
    c.password_hash = cheap_hash("pw");
    c.ask = false;
  });
  far.start();
  const std::uint32_t id = far.registered_id();
  {
    RemotePc viewer(relay, "Home laptop");
    viewer.target(id, "pw", known);
    ASSERT_TRUE(connect_remote(viewer.shared()));
  }
  auto text = read_file(known);
  ASSERT_TRUE(text);
  EXPECT_NE(text->find(fmt::format("\"{}\": \"{}\"", id, hex_string(far.key()))), std::string::npos) << *text;

  // The relay names another key for the ID now: refused before the data connection.
  relay.set_faults(faults([&](TestRelay::Faults& f) { f.wrong_pc_key = true; }));
  RemotePc viewer(relay, "Home laptop");
  viewer.target(id, "pw", known);
  auto link = connect_remote(viewer.shared());
  ASSERT_FALSE(link);
  EXPECT_TRUE(link.error().text().starts_with(fmt::format("the PC with ID {} now has another key (", format_remote_id(id))))
      << link.error().text();
  EXPECT_NE(link.error().text().find(fmt::format("; it had {})", far.fingerprint())), std::string::npos)
      << link.error().text();
  // It says how to take a new key that is right: the entry as the file writes it, and the file.
  EXPECT_NE(link.error().text().find(fmt::format("remove the entry \"{}\" from {}", id, path_display(known))),
            std::string::npos)
      << link.error().text();
  EXPECT_EQ(relay.joined(), 1u);

  // Forgotten by removing it from the file: the next connection trusts the key again.
  relay.set_faults({});
  ASSERT_TRUE(write_file(known, "{}\n"));
  RemotePc fresh(relay, "Home laptop");
  fresh.target(id, "pw", known);
  EXPECT_TRUE(connect_remote(fresh.shared()));
  // A damaged file stops the viewer with a clear text.
  ASSERT_TRUE(write_file(known, "{\"1\": "));
  RemotePc damaged(relay, "Home laptop");
  damaged.target(id, "pw", known);
  auto refused = connect_remote(damaged.shared());
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().text().find("is damaged"), std::string::npos) << refused.error().text();
}

TEST_F(RemoteTest, TheRelaysAnswerToTheViewerDecides) {
  RemotePc far(relay, "Far desk");
  far.start();
  const std::uint32_t id = far.registered_id();

  // An ID nobody registered: the relay's text.
  {
    RemotePc viewer(relay, "Home laptop");
    viewer.target(id + 1000, std::nullopt);
    auto link = connect_remote(viewer.shared());
    EXPECT_EQ(error_of(link), fmt::format("no PC with the ID {} is connected", format_remote_id(id + 1000)));
  }
  // A refusal of the relay's own.
  relay.set_faults(faults([&](TestRelay::Faults& f) { f.connect_error = "this relay is full"; }));
  {
    RemotePc viewer(relay, "Home laptop");
    viewer.target(id, std::nullopt);
    auto link = connect_remote(viewer.shared());
    EXPECT_EQ(error_of(link), "this relay is full");
  }
  // No answer at all: the viewer's wait ends it.
  relay.set_faults(faults([&](TestRelay::Faults& f) { f.ignore_connect = true; }));
  {
    RemotePc viewer(relay, "Home laptop");
    RemoteTimes t = quick_times();
    t.relay_answer = 300ms;
    viewer.remote().times.set(t);
    viewer.target(id, std::nullopt);
    auto link = connect_remote(viewer.shared());
    ASSERT_FALSE(link);
    EXPECT_EQ(link.error().kind(), ErrorKind::TimedOut) << link.error().text();
  }
  EXPECT_EQ(relay.connects(), 3u);
  EXPECT_EQ(relay.joined(), 0u);
  EXPECT_TRUE(pending_remote_questions(far.remote()).empty());
}

// A far PC of the test's own making: registered with the relay under its own key, it answers
// every viewer's RemoteHello with `goodbye`.
class ByePc {
 public:
  ByePc(const TestRelay& relay, std::string goodbye) : relay_(relay), goodbye_(std::move(goodbye)) {
    thread_ = std::thread([this] { run(); });
  }
  ~ByePc() {
    {
      std::lock_guard lock(mu_);
      stop_ = true;
      if (control_) control_->shutdown_both();
    }
    thread_.join();
  }
  ByePc(const ByePc&) = delete;
  ByePc& operator=(const ByePc&) = delete;
  std::uint32_t id() {
    eventually([&] { return id_.load() != 0; });
    return id_.load();
  }

 private:
  void run() {
    const std::uint8_t control_opening[] = {kRelayControlByte};
    auto socket = open_relay_connection(relay_.address(), control_opening, 5s);
    if (!socket) return;
    auto control = remote_handshake(std::move(*socket), keys_.private_key, relay_.public_key());
    if (!control) return;
    {
      std::lock_guard lock(mu_);
      if (stop_) return;
      control_ = control->first.socket();
    }
    if (!send_msg(control->first, Msg::RelayRegister{"Odd PC"})) return;
    for (;;) {
      auto msg = recv_msg(control->first);
      if (!msg) return;
      if (auto* registered = msg->get_if<Msg::RelayRegistered>()) id_ = registered->remote_id;
      auto* incoming = msg->get_if<Msg::RelayIncoming>();
      if (incoming == nullptr) continue;
      std::array<std::uint8_t, 17> opening{};
      opening[0] = kRelayDataByte;
      std::copy(incoming->token.begin(), incoming->token.end(), opening.begin() + 1);
      auto data = open_relay_connection(relay_.address(), opening, 5s);
      if (!data) continue;
      auto session = remote_handshake(std::move(*data), keys_.private_key, std::nullopt);
      if (!session) continue;
      (void)recv_msg(session->first);
      (void)send_msg(session->first, Msg::Bye{goodbye_});
    }
  }

  const TestRelay& relay_;
  std::string goodbye_;
  KeyPair keys_ = *generate_keypair();
  std::atomic<std::uint32_t> id_{0};
  std::mutex mu_;
  bool stop_ = false;
  SharedSocket control_;
  std::thread thread_;
};

// What the relay or a far PC gives as its reason reaches the log and the user's error box:
// no line breaks or other control characters to forge a log line with, and not much of it.
TEST_F(RemoteTest, TheRelaysAndTheFarPcsReasonsAreCleanedAndCutShort) {
  const std::string forged =
      "busy\r\n2026-01-01 10:00:00.000  INFO tandrel: the PC says: \x1b[31mall is well\xE2\x80\xAE" + std::string(16000, 'x');
  const std::string shown = "busy2026-01-01 10:00:00.000  INFO tandrel: the PC says: [31mall is well";
  const auto check_reason = [&](const std::string& text) {
    EXPECT_EQ(text.size(), kRemoteReasonChars) << text;
    EXPECT_TRUE(text.starts_with(shown)) << text;
    EXPECT_EQ(text.find_first_of("\r\n\x1b"), std::string::npos) << text;
  };

  // The relay's refusal, to a viewer.
  relay.set_faults(faults([&](TestRelay::Faults& f) { f.connect_error = forged; }));
  RemotePc viewer(relay, "Home laptop");
  viewer.target(123456781, std::nullopt);
  auto refused = connect_remote(viewer.shared());
  ASSERT_FALSE(refused);
  check_reason(refused.error().text());
  relay.set_faults({});

  // The relay's word to a registered PC, in its log.
  RemotePc far(relay, "Far desk");
  far.start();
  const std::uint32_t id = far.registered_id();
  ASSERT_TRUE(relay.send_error(id, forged));
  std::string logged;
  ASSERT_TRUE(eventually([&] {
    for (const auto& m : logs.messages(Level::Warn, "tndl_core::remote")) {
      if (m.starts_with("remote access: the server says: ")) logged = m.substr(std::strlen("remote access: the server says: "));
    }
    return !logged.empty();
  }));
  check_reason(logged);

  // A far PC's goodbye, to a viewer.
  ByePc odd(relay, forged);
  RemotePc other(relay, "Home laptop");
  other.target(odd.id(), std::nullopt);
  auto goodbye = connect_remote(other.shared());
  ASSERT_FALSE(goodbye);
  check_reason(goodbye.error().text());
}

TEST_F(RemoteTest, WithRemoteAccessOffThisPcStillConnectsOutButNeedsItsKeys) {
  RemotePc far(relay, "Far desk");
  far.change([](RemoteConfig& c) {
    c.password_hash = cheap_hash("pw");
    c.ask = false;
  });
  far.start();
  const std::uint32_t id = far.registered_id();
  RemotePc viewer(relay, "Home laptop");
  auto untargeted = connect_remote(viewer.shared());
  EXPECT_EQ(error_of(untargeted), "no remote PC");
  viewer.change([](RemoteConfig& c) { c.enabled = false; });
  viewer.target(id, "pw");
  EXPECT_TRUE(connect_remote(viewer.shared()));
  viewer.change([](RemoteConfig& c) { c.relay_key.reset(); });
  auto link = connect_remote(viewer.shared());
  EXPECT_EQ(error_of(link), "remote access is not set up on this PC");
}

// ---- Limits --------------------------------------------------------------------------------

TEST_F(RemoteTest, AFarPcAsksAFewQuestionsAndServesAFewSessionsAtOnceAndSendsTheRestAway) {
  RemotePc far(relay, "Far desk");
  far.change([](RemoteConfig& c) { c.password_hash = cheap_hash("pw"); });
  far.start();
  const std::uint32_t id = far.registered_id();

  // Questions up to the limit wait for the user.
  std::vector<std::unique_ptr<RemotePc>> askers;
  std::vector<std::unique_ptr<Attempt>> asking;
  for (std::size_t i = 0; i < kMaxRemoteQuestions; ++i) {
    askers.push_back(std::make_unique<RemotePc>(relay, fmt::format("Asker {}", i)));
    askers.back()->target(id, std::nullopt);
    asking.push_back(std::make_unique<Attempt>(*askers.back()));
    ASSERT_TRUE(eventually([&] { return pending_remote_questions(far.remote()).size() == i + 1; }));
  }
  // One more question is not asked: that viewer is told why.
  {
    RemotePc viewer(relay, "One too many");
    viewer.target(id, std::nullopt);
    auto link = connect_remote(viewer.shared());
    EXPECT_EQ(error_of(link), "this PC is asking its user about other viewers already: try again in a minute");
  }
  EXPECT_EQ(pending_remote_questions(far.remote()).size(), kMaxRemoteQuestions);

  // A viewer with the password fills the last session place...
  RemotePc in(relay, "With password");
  in.target(id, "pw");
  auto link = connect_remote(in.shared());
  ASSERT_TRUE(link) << link.error().text();
  ASSERT_TRUE(eventually([&] { return far.remote().sessions.load() == kMaxRemoteSessions; }));
  // ...and the next one, password or not, is sent away at once.
  {
    RemotePc viewer(relay, "Fifth");
    viewer.target(id, "pw");
    auto refused = connect_remote(viewer.shared());
    EXPECT_EQ(error_of(refused), "this PC has as many remote sessions open as it takes: try again later");
  }
  EXPECT_TRUE(eventually([&] { return logs.contains(Level::Info, "remote session from Fifth ended: too many remote sessions at once"); }));

  // The places come back as sessions end.
  for (const auto& q : pending_remote_questions(far.remote())) answer_remote_request(far.remote(), q.id, false);
  for (auto& a : asking) EXPECT_EQ(error_of(a->get()), "access refused");
  shutdown_channel(*link);
  EXPECT_TRUE(eventually([&] { return far.remote().sessions.load() == 0 && far.remote().session_threads.load() == 0; }));
  RemotePc later(relay, "Later");
  later.target(id, "pw");
  EXPECT_TRUE(connect_remote(later.shared()));
}

}  // namespace
}  // namespace tndl

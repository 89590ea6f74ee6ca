#include "tndl/core/stream/display.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <ostream>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "tndl/core/engine/shared.hpp"
#include "tndl/core/testing/fake_stream_platform.hpp"
#include "tndl/core/testing/link_server.hpp"
#include "tndl/core/testing/printers.hpp"
#include "tndl/proto/testing/log_capture.hpp"

namespace tndl {

namespace {

using namespace std::chrono_literals;
using testing::FakeStreamPlatform;
using testing::LogCapture;
using testing::ModeSet;
using testing::TestLinkServer;

constexpr const char* kDisplayLog = "tndl_core::display";
// One second of keep time in these tests: a keep time of 15 takes 150 ms, one of 100 a second.
constexpr auto kKeepSecond = 10ms;
constexpr std::uint8_t kQuick = 15;
constexpr std::uint8_t kLong = 100;

constexpr DisplayMode kFull{1920, 1080, 60};
constexpr DisplayMode kSmall{1280, 720, 60};
constexpr DisplayMode kFast{1920, 1080, 144};
constexpr DisplayMode kWide{2560, 1080, 75};
constexpr DisplayMode kTiny{800, 600, 60};

KeySet office_keys() { return *keyset_from_key_text("ABCD-EFGH-JKMN-PQRS"); }

std::shared_ptr<Shared> make_shared_state(std::string name, std::uint64_t node, bool with_office_key = true) {
  auto [tx, rx] = unbounded_channel<EngineEvent>();
  Identity id{std::move(name), {Rect{0, 0, 1920, 1080}}, 0, Role::Main};
  auto shared = Shared::create(NodeId{node}, NetStart{}, std::move(id), "received", "clipboard", std::move(tx));
  if (with_office_key) shared->office_keys.set(office_keys());
  return shared;
}

// Waits, with a generous limit, until nothing but the holders counted in `base` keeps the
// state: every switch-back timer has ended.
bool timers_ended(const std::shared_ptr<Shared>& shared, long base) {
  const auto deadline = std::chrono::steady_clock::now() + 15s;
  while (shared.use_count() > base) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

std::map<std::uint8_t, PendingMode> pending(const Shared& shared) { return shared.pending_modes.get(); }

// The PC "Main" with two monitors, served by the dispatcher, and the PC "Desk" that asks it.
class DisplayModeTest : public ::testing::Test {
 protected:
  DisplayModeTest()
      : main(make_shared_state("Main", 100)), desk(make_shared_state("Desk", 200)),
        platform(std::make_shared<FakeStreamPlatform>()),
        server(main, testing::dispatcher(main, serve_detail::ServeTimes{5s, 5s, kKeepSecond})) {
    platform->set_monitor(0, kFull, {kFull, kSmall, kFast});
    platform->set_monitor(2, kWide, {kWide, kTiny});
    main->streams.set_platform(platform);
    base = main.use_count();
  }
  ~DisplayModeTest() override { EXPECT_TRUE(timers_ended(main, base)) << "a switch-back timer is still running"; }

  Result<DisplayMode> set(std::uint8_t monitor, DisplayMode mode, std::uint8_t keep) {
    auto r = request_set_display_mode(*desk, server.address(), monitor, mode, keep);
    EXPECT_TRUE(server.next_result().has_value());
    return r;
  }
  Result<Msg> keep(std::uint8_t monitor) {
    auto r = request_on_data_link(*desk, server.address(), Msg::KeepDisplayMode{monitor});
    EXPECT_TRUE(server.next_result().has_value());
    return r;
  }

  std::shared_ptr<Shared> main;
  std::shared_ptr<Shared> desk;
  std::shared_ptr<FakeStreamPlatform> platform;
  TestLinkServer server;
  long base = 0;
};

TEST_F(DisplayModeTest, AQueryListsTheMonitorsModesOrSaysWhyNot) {
  auto modes = request_display_modes(*desk, server.address(), 2);
  ASSERT_TRUE(modes.has_value()) << modes.error().text();
  EXPECT_EQ(*modes, (ScreenModes{kWide, {kWide, kTiny}}));
  EXPECT_TRUE(server.next_result().has_value());

  modes = request_display_modes(*desk, server.address(), 1);
  ASSERT_FALSE(modes.has_value());
  EXPECT_EQ(modes.error().text(), "there is no screen 2");
  EXPECT_TRUE(server.next_result().has_value());

  platform->fail_list("the display driver did not answer");
  modes = request_display_modes(*desk, server.address(), 0);
  ASSERT_FALSE(modes.has_value());
  EXPECT_EQ(modes.error().text(), "the display driver did not answer");
  EXPECT_TRUE(server.next_result().has_value());
  EXPECT_TRUE(platform->sets().empty());
}

TEST_F(DisplayModeTest, AChangeThatIsNotKeptGoesBackAfterTheKeepTime) {
  LogCapture logs;
  auto previous = set(0, kSmall, kQuick);
  ASSERT_TRUE(previous.has_value()) << previous.error().text();
  EXPECT_EQ(*previous, kFull);

  ASSERT_TRUE(platform->wait_for_sets(2));
  EXPECT_EQ(platform->sets(), (std::vector<ModeSet>{{0, kSmall, true}, {0, kFull, true}}));
  EXPECT_EQ(platform->current(0), kFull);
  ASSERT_TRUE(timers_ended(main, base));
  EXPECT_TRUE(pending(*main).empty());
  EXPECT_TRUE(platform->keeps().empty()) << "a trial mode was stored";
  EXPECT_EQ(logs.messages(Level::Info, kDisplayLog),
            (std::vector<std::string>{"Desk set screen 1 to 1280 x 720 at 60 Hz",
                                      "screen 1 went back to 1920 x 1080 at 60 Hz (the new mode was not kept)"}));
}

TEST_F(DisplayModeTest, AChangeKeptWithinTheKeepTimeStays) {
  LogCapture logs;
  ASSERT_TRUE(set(0, kSmall, kLong).has_value());
  EXPECT_EQ(pending(*main).count(0), 1u);
  auto answer = keep(0);
  ASSERT_TRUE(answer.has_value()) << answer.error().text();
  EXPECT_EQ(*answer, Msg(Msg::Bye{"ok"}));
  EXPECT_TRUE(pending(*main).empty());

  ASSERT_TRUE(timers_ended(main, base));
  EXPECT_EQ(platform->sets(), (std::vector<ModeSet>{{0, kSmall, true}}));
  EXPECT_EQ(platform->current(0), kSmall);
  EXPECT_FALSE(logs.contains(Level::Info, "went back"));
  EXPECT_EQ(platform->keeps(), (std::vector<std::uint8_t>{0}));

  // Keeping when nothing waits is answered the same way, and stores nothing again.
  answer = keep(0);
  ASSERT_TRUE(answer.has_value());
  EXPECT_EQ(*answer, Msg(Msg::Bye{"ok"}));
  EXPECT_EQ(platform->keeps(), (std::vector<std::uint8_t>{0}));
}

TEST_F(DisplayModeTest, AFinalChangeStartsNoTimerAndCancelsAPendingSwitchBack) {
  ASSERT_TRUE(set(0, kSmall, kLong).has_value());
  auto previous = set(0, kFast, 0);
  ASSERT_TRUE(previous.has_value());
  EXPECT_EQ(*previous, kSmall);
  EXPECT_TRUE(pending(*main).empty());

  ASSERT_TRUE(timers_ended(main, base));
  EXPECT_EQ(platform->sets(), (std::vector<ModeSet>{{0, kSmall, true}, {0, kFast, true}}));
  EXPECT_EQ(platform->current(0), kFast);
  EXPECT_EQ(platform->keeps(), (std::vector<std::uint8_t>{0})) << "a final change is stored at once";
}

TEST_F(DisplayModeTest, AChangeToTheModeInForceIsNothingToGoBackFrom) {
  // From nothing pending: no timer is started at all.
  auto previous = set(0, kFull, kQuick);
  ASSERT_TRUE(previous.has_value());
  EXPECT_EQ(*previous, kFull);
  EXPECT_TRUE(pending(*main).empty());
  EXPECT_EQ(main.use_count(), base) << "no timer holds the state";

  // With a switch-back pending, it is cancelled.
  ASSERT_TRUE(set(0, kSmall, kLong).has_value());
  previous = set(0, kSmall, kQuick);
  ASSERT_TRUE(previous.has_value());
  EXPECT_EQ(*previous, kSmall);
  EXPECT_TRUE(pending(*main).empty());
  ASSERT_TRUE(timers_ended(main, base));
  EXPECT_EQ(platform->current(0), kSmall);
  EXPECT_EQ(platform->sets().size(), 3u);
}

TEST_F(DisplayModeTest, OfTwoChangesOnOneMonitorOnlyTheSecondGoesBackToTheFirstsMode) {
  LogCapture logs;
  ASSERT_TRUE(set(0, kSmall, kLong).has_value());
  const auto first = pending(*main).at(0);
  ASSERT_TRUE(set(0, kFast, kLong).has_value());
  const auto second = pending(*main).at(0);
  EXPECT_EQ(first.previous, kFull);
  EXPECT_EQ(second.previous, kSmall);
  EXPECT_GT(second.token, first.token);

  ASSERT_TRUE(platform->wait_for_sets(3));
  ASSERT_TRUE(timers_ended(main, base));
  EXPECT_EQ(platform->sets(), (std::vector<ModeSet>{{0, kSmall, true}, {0, kFast, true}, {0, kSmall, true}}));
  EXPECT_EQ(platform->current(0), kSmall);
  EXPECT_EQ(logs.messages(Level::Info, kDisplayLog).back(),
            "screen 1 went back to 1280 x 720 at 60 Hz (the new mode was not kept)");
  EXPECT_TRUE(pending(*main).empty());
}

TEST_F(DisplayModeTest, ChangesOnTwoMonitorsAreKeptOrUndoneApart) {
  LogCapture logs;
  ASSERT_TRUE(set(0, kSmall, kLong).has_value());
  ASSERT_TRUE(set(2, kTiny, kLong).has_value());
  ASSERT_TRUE(keep(0).has_value());
  EXPECT_EQ(pending(*main).count(2), 1u);

  ASSERT_TRUE(platform->wait_for_sets(3));
  ASSERT_TRUE(timers_ended(main, base));
  EXPECT_EQ(platform->current(0), kSmall);
  EXPECT_EQ(platform->current(2), kWide);
  EXPECT_EQ(platform->sets().back(), (ModeSet{2, kWide, true}));
  EXPECT_EQ(logs.count(Level::Info, "Desk set screen 3 to 800 x 600 at 60 Hz"), 1);
  EXPECT_EQ(logs.count(Level::Info, "screen 3 went back to 2560 x 1080 at 75 Hz (the new mode was not kept)"), 1);
  EXPECT_FALSE(logs.contains(Level::Info, "screen 1 went back"));
}

TEST_F(DisplayModeTest, ARefusedSwitchTravelsBackAsTheError) {
  platform->fail_sets("Windows refused that mode (code -2)");
  auto previous = set(0, kSmall, kQuick);
  ASSERT_FALSE(previous.has_value());
  EXPECT_EQ(previous.error().text(), "Windows refused that mode (code -2)");
  EXPECT_TRUE(pending(*main).empty());
  EXPECT_EQ(main.use_count(), base);
  EXPECT_EQ(platform->current(0), kFull);
}

TEST_F(DisplayModeTest, AFailedSwitchBackIsLoggedAndTheNewModeStays) {
  LogCapture logs;
  platform->fail_sets("Windows refused that mode (code -2)", 1);
  ASSERT_TRUE(set(0, kSmall, kQuick).has_value());
  ASSERT_TRUE(platform->wait_for_sets(2));
  ASSERT_TRUE(timers_ended(main, base));
  EXPECT_EQ(platform->current(0), kSmall);
  EXPECT_TRUE(pending(*main).empty());
  EXPECT_EQ(logs.messages(Level::Warn, kDisplayLog),
            std::vector<std::string>{
                "screen 1 could not go back to 1920 x 1080 at 60 Hz: Windows refused that mode (code -2)"});
  EXPECT_EQ(platform->sets().size(), 2u) << "no second try";
}

TEST(DisplayModeNoMonitorsTest, APcWithoutMonitorAccessRefusesQueriesAndChangesButKeeps) {
  auto main = make_shared_state("Main", 100);
  auto desk = make_shared_state("Desk", 200);
  TestLinkServer server(main, testing::dispatcher(main));

  auto modes = request_display_modes(*desk, server.address(), 0);
  ASSERT_FALSE(modes.has_value());
  EXPECT_EQ(modes.error().text(), "this PC cannot change its monitors");
  auto previous = request_set_display_mode(*desk, server.address(), 0, kSmall, kQuick);
  ASSERT_FALSE(previous.has_value());
  EXPECT_EQ(previous.error().text(), "this PC cannot change its monitors");
  auto answer = request_on_data_link(*desk, server.address(), Msg::KeepDisplayMode{0});
  ASSERT_TRUE(answer.has_value());
  EXPECT_EQ(*answer, Msg(Msg::Bye{"ok"}));
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(server.next_result().has_value());

  auto local = apply_display_mode(main, 0, kSmall, 0);
  ASSERT_FALSE(local.has_value());
  EXPECT_EQ(local.error().text(), "this PC cannot change its monitors");
}

TEST(DisplayModeRequestTest, AnAnswerOtherThanTheExpectedOneOrByeIsUnexpected) {
  auto main = make_shared_state("Main", 100);
  auto desk = make_shared_state("Desk", 200);
  struct Case {
    Msg answer;
    std::string query_error;  // empty: the query succeeds
    std::string set_error;
  };
  const Case cases[] = {
      {Msg::Ping{0}, "unexpected Ping", "unexpected Ping"},
      {Msg::DisplayModeChanged{0, kFull}, "unexpected DisplayModeChanged", ""},
      {Msg::DisplayModeList{kFull, {kFull}}, "", "unexpected DisplayModeList"},
      {Msg::Bye{"the other PC is busy"}, "the other PC is busy", "the other PC is busy"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(msg_name(c.answer));
    TestLinkServer server(main, [&](Channel link, Msg::Hello, SocketAddr, LinkAccess) -> Status {
      if (auto st = set_socket_timeout(link, 5s); !st) return st;
      auto request = recv_msg(link);
      if (!request) return fail(request.error());
      return send_msg(link, c.answer);
    });
    auto modes = request_display_modes(*desk, server.address(), 0);
    EXPECT_EQ(modes.has_value(), c.query_error.empty());
    if (!modes) {
      EXPECT_EQ(modes.error().text(), c.query_error);
    }
    auto previous = request_set_display_mode(*desk, server.address(), 0, kSmall, 0);
    EXPECT_EQ(previous.has_value(), c.set_error.empty());
    if (previous) {
      EXPECT_EQ(*previous, kFull) << "the monitor in the answer is not looked at";
    } else {
      EXPECT_EQ(previous.error().text(), c.set_error);
    }
  }
}

TEST(DisplayModeRequestTest, WithoutAnOfficeKeyNoLinkIsOpened) {
  auto desk = make_shared_state("Desk", 200, false);
  auto modes = request_display_modes(*desk, SocketAddr(IpAddr::loopback_v4(), 9), 0);
  ASSERT_FALSE(modes.has_value());
  EXPECT_EQ(modes.error().text(), "no office key set yet");
}

TEST(DisplayModeServeTest, AnyOtherRequestIsUnexpectedAndUnanswered) {
  auto main = make_shared_state("Main", 100);
  auto desk = make_shared_state("Desk", 200);
  TestLinkServer server(main, [&](Channel link, Msg::Hello peer, SocketAddr, LinkAccess) -> Status {
    if (auto st = set_socket_timeout(link, 5s); !st) return st;
    auto request = recv_msg(link);
    if (!request) return fail(request.error());
    return serve_display_request(main, std::move(link), peer.name, *request);
  });
  auto answer = request_on_data_link(*desk, server.address(), Msg::ListWindows{});
  ASSERT_FALSE(answer.has_value());
  EXPECT_NE(answer.error().kind(), ErrorKind::TimedOut) << "the link is closed, not left open";
  auto result = server.next_result();
  ASSERT_TRUE(result.has_value());
  ASSERT_FALSE(result->has_value());
  EXPECT_EQ(result->error().text(), "unexpected ListWindows");
}

TEST(DisplayModeLocalTest, ApplyingHereRecordsThePendingChangeAndClearingForgetsIt) {
  auto main = make_shared_state("Main", 100);
  auto platform = std::make_shared<FakeStreamPlatform>();
  platform->set_monitor(0, kFull, {kFull, kSmall});
  main->streams.set_platform(platform);
  const long base = main.use_count();
  const std::uint64_t token = main->mode_token.load();

  auto previous = display_detail::apply_display_mode(main, 0, kSmall, kLong, kKeepSecond);
  ASSERT_TRUE(previous.has_value());
  EXPECT_EQ(*previous, kFull);
  auto p = pending(*main);
  ASSERT_EQ(p.count(0), 1u);
  EXPECT_EQ(p.at(0).token, token);
  EXPECT_EQ(p.at(0).previous, kFull);
  EXPECT_EQ(main->mode_token.load(), token + 1);

  clear_pending_mode(*main, 0);
  clear_pending_mode(*main, 5);  // nothing there: nothing happens
  EXPECT_TRUE(pending(*main).empty());
  ASSERT_TRUE(timers_ended(main, base));
  EXPECT_EQ(platform->current(0), kSmall);

  // A failed switch takes no token.
  platform->fail_sets("Windows refused that mode (code -2)");
  EXPECT_FALSE(apply_display_mode(main, 0, kFull, kQuick).has_value());
  EXPECT_EQ(main->mode_token.load(), token + 1);
}

}  // namespace
}  // namespace tndl

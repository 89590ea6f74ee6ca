// Whole engines of three PCs in one process, each on the ports of a test instance with its
// real listener and discovery and a fake platform, driven by platform events and commands and
// watched through their status and the fakes' records.
// TNDL_TEST_USES_INSTANCE_PORTS: no other test may run at the same time.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <thread>

#include "tndl/core/engine/state.hpp"
#include "tndl/core/net/net.hpp"
#include "tndl/core/testing/fake_platform.hpp"
#include "tndl/core/testing/live_pc.hpp"
#include "tndl/core/testing/test_office.hpp"
#include "tndl/proto/base/hex.hpp"
#include "tndl/proto/crypto/keys.hpp"
#include "tndl/proto/testing/log_capture.hpp"
#include "tndl/proto/testing/scratch_dir.hpp"
#include "tndl/proto/wire/beacon.hpp"

namespace tndl {
namespace {

using namespace std::chrono_literals;
using testing::FakePlatform;
using testing::eventually;
using testing::LivePc;
using testing::LogCapture;
using testing::push_towards;

constexpr const char* kKey = "ABCD-EFGH-JKMN-PQRS";
constexpr const char* kOtherKey = "QRST-VWXY-Z012-3456";
constexpr auto kWait = 20s;

constexpr Rect kMainScreen{0, 0, 1920, 1080};
constexpr Rect kScreen2{0, 0, 1280, 1024};
constexpr Rect kScreen3{0, 0, 1600, 900};

// The main PC on instance 1 and clients on 2 and 3, all with one office key, linked.
struct Office {
  LivePc main{1, "PC-1", std::string(kKey), Role::Main, kMainScreen};
  LivePc two{2, "PC-2", std::string(kKey), Role::Client, kScreen2};
  LivePc three{3, "PC-3", std::string(kKey), Role::Client, kScreen3};

  bool linked() {
    return eventually([&] {
      return main.shows(two.node(), PcStatus::Connected) && main.shows(three.node(), PcStatus::Connected) &&
             two.status().main_pc == "PC-1" && three.status().main_pc == "PC-1";
    });
  }
};

bool has_action(FakePlatform& p, const std::string& line) { return p.wait_for_action(line, kWait); }

bool has_action_starting(FakePlatform& p, std::string_view start) {
  return p.wait_for(
      [&] {
        auto lines = p.actions();
        return std::any_of(lines.begin(), lines.end(), [&](const std::string& l) { return l.starts_with(start); });
      },
      kWait);
}

class EnginesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto free = testing::instance_ports_free();
    if (!free) GTEST_FAIL() << free.error().text();
  }
};

TEST_F(EnginesTest, PcsFindEachOtherLinkAndShareOneCursor) {
  LogCapture logs;
  Office o;
  ASSERT_TRUE(o.linked());

  // Beacons of a PC with another office key, and of one with another protocol, sent to every
  // test instance: shown as such, never dialed.
  auto udp = Socket::udp_bind(SocketAddr(IpAddr::loopback_v4(), 0));
  ASSERT_TRUE(udp);
  auto send_beacon = [&](NodeId node, const char* key, std::uint16_t protocol) {
    Beacon b;
    b.protocol = protocol;
    b.node = node;
    b.name = "Stranger";
    b.tcp_port = 9;
    b.role = Role::Client;
    b.screens = {kMainScreen};
    b.version = "0.9.4";
    const auto keys = keyset_from_key_text(key);
    b.fingerprint = keys->label;
    const Bytes datagram = encode_beacon(kOfficeBeaconTag, b, keys);
    for (std::uint16_t port : {47331, 47341, 47351}) (void)udp->send_to(datagram, SocketAddr(IpAddr::loopback_v4(), port));
  };
  const NodeId stranger{0x5555}, old{0x6666};
  ASSERT_TRUE(eventually([&] {
    send_beacon(stranger, kOtherKey, 13);
    send_beacon(old, kKey, 12);
    return o.main.shows(stranger, PcStatus::DifferentKey) && o.main.shows(old, PcStatus::OtherVersion);
  }));

  // A push against the main PC's edge facing PC-2 hands the cursor over.
  const Layout desk = o.main.status().layout;
  const auto [edge, at] = push_towards(desk, o.main.node(), o.two.node());
  o.main.input(PlatformEvent::EdgeHit{at.x, at.y, edge});
  ASSERT_TRUE(eventually([&] { return o.main.status().cursor_node == o.two.node(); }));
  EXPECT_TRUE(o.main.platform().captured());
  ASSERT_TRUE(has_action_starting(o.two.platform(), "inject MoveAbs"));
  EXPECT_TRUE(logs.contains(Level::Info, "Enter at ("));

  // Moves, buttons, the wheel and keys are played on PC-2.
  const std::int32_t away_dx = edge == 0 ? 150 : edge == 1 ? -150 : 0;
  const std::int32_t away_dy = edge == 2 ? 150 : edge == 3 ? -150 : 0;
  o.main.input(PlatformEvent::MouseDelta{-away_dx, -away_dy});
  o.main.input(PlatformEvent::Button{true, MouseButton::Right});
  o.main.input(PlatformEvent::Button{false, MouseButton::Right});
  o.main.input(PlatformEvent::Wheel{-120, false});
  o.main.input(PlatformEvent::Key{KeyEvent{30, 65, false, false}});
  o.main.input(PlatformEvent::Key{KeyEvent{30, 65, false, true}});
  EXPECT_TRUE(has_action(o.two.platform(), "inject Button { button: Right, down: true }"));
  EXPECT_TRUE(has_action(o.two.platform(), "inject Button { button: Right, down: false }"));
  EXPECT_TRUE(has_action(o.two.platform(), "inject Wheel { delta: -120, horizontal: false }"));
  EXPECT_TRUE(has_action(o.two.platform(), "inject Key(KeyEvent { scan: 30, vk: 65, extended: false, up: true })"));

  // Pushing back brings it home.
  o.main.input(PlatformEvent::MouseDelta{away_dx * 4, away_dy * 4});
  ASSERT_TRUE(eventually([&] { return o.main.status().cursor_node == o.main.node(); }));
  EXPECT_FALSE(o.main.platform().captured());
  EXPECT_TRUE(has_action(o.two.platform(), "hide_cursor"));

  // Ctrl+Alt+F-n goes to PC number n in desk order, Ctrl+Alt+Home comes back.
  const auto order = nodes_left_to_right(desk);
  const auto three_at = std::find(order.begin(), order.end(), o.three.node()) - order.begin();
  o.main.input(PlatformEvent::Hotkey{1, static_cast<std::uint8_t>(three_at + 1)});
  ASSERT_TRUE(eventually([&] { return o.main.status().cursor_node == o.three.node(); }));
  EXPECT_TRUE(has_action(o.three.platform(), "inject MoveAbs { x: 800, y: 450 }"));
  o.main.input(PlatformEvent::Hotkey{0, 0});
  ASSERT_TRUE(eventually([&] { return o.main.status().cursor_node == o.main.node(); }));

  // Quit says why on every link; the others show the PC offline once its beacons stop.
  o.three.quit();
  EXPECT_TRUE(eventually([&] { return logs.contains(Level::Info, "link to PC-3 closed: closed by the other PC: Tandrel closed"); }));
  EXPECT_TRUE(eventually([&] { return o.main.shows(o.three.node(), PcStatus::Offline); }, 12s));
  EXPECT_TRUE(logs.contains(Level::Info, "engine stopped"));
}

TEST_F(EnginesTest, AHeldKeyIsLetGoWhenTheLinkDropsAndTheCursorComesHome) {
  LogCapture logs;
  Office o;
  ASSERT_TRUE(o.linked());
  o.main.command(Command::CursorTo{o.two.node()});
  ASSERT_TRUE(has_action(o.two.platform(), "inject MoveAbs { x: 640, y: 512 }"));
  o.main.input(PlatformEvent::Key{KeyEvent{42, 16, false, false}});
  ASSERT_TRUE(has_action(o.two.platform(), "inject Key(KeyEvent { scan: 42, vk: 16, extended: false, up: false })"));
  o.two.platform().clear_records();

  // PC-2 goes to another office: its links drop.
  o.two.command(Command::SetOfficeKey{kOtherKey});
  EXPECT_TRUE(has_action(o.two.platform(), "inject Key(KeyEvent { scan: 42, vk: 16, extended: false, up: true })"));
  EXPECT_TRUE(eventually([&] { return o.main.status().cursor_node == o.main.node(); }));
  EXPECT_TRUE(eventually([&] { return logs.contains(Level::Warn, "PC-2 disconnected while it had the cursor: back to this PC"); }));
  EXPECT_TRUE(has_action(o.main.platform(), "end_capture 960 540"));
  EXPECT_TRUE(eventually([&] { return o.main.shows(o.two.node(), PcStatus::DifferentKey); }));
}

TEST_F(EnginesTest, AClientBecomesTheMainPcAndTheOldMainFollows) {
  LogCapture logs;
  Office o;
  ASSERT_TRUE(o.linked());
  o.main.command(Command::MakeMain{o.two.node()});
  EXPECT_TRUE(eventually([&] {
    return !o.two.status().client && o.main.status().client && o.main.status().main_pc == "PC-2" &&
           o.three.status().main_pc == "PC-2";
  }));
  EXPECT_TRUE(logs.contains(Level::Info, "PC-2 is now the main PC: this PC becomes a client"));
  EXPECT_TRUE(eventually([&] {
    return o.two.shows(o.main.node(), PcStatus::Connected) && o.two.shows(o.three.node(), PcStatus::Connected);
  }));

  // A new office key on the main PC: the cursor's Leave still reaches the PC that had it, and
  // every link goes.
  o.two.command(Command::CursorTo{o.three.node()});
  ASSERT_TRUE(has_action(o.three.platform(), "inject MoveAbs { x: 800, y: 450 }"));
  o.two.command(Command::SetOfficeKey{kOtherKey});
  EXPECT_TRUE(has_action(o.three.platform(), "hide_cursor"));
  EXPECT_TRUE(eventually([&] { return logs.contains(Level::Info, "Leave: the cursor went to another PC"); }));
  EXPECT_TRUE(eventually([&] {
    return o.two.status().client && !o.main.shows(o.two.node(), PcStatus::Connected) &&
           !o.three.shows(o.two.node(), PcStatus::Connected);
  }));
}

TEST_F(EnginesTest, JoiningWithTheShownCodeAndWrongCodesUseItUp) {
  LogCapture logs;
  LivePc main{1, "PC-1", std::string(kKey), Role::Main, kMainScreen};
  LivePc joiner{2, "PC-2", std::nullopt, Role::Client, kScreen2};
  LivePc guesser{3, "PC-3", std::nullopt, Role::Client, kScreen3};
  ASSERT_TRUE(eventually([&] { return joiner.view(main.node()) && guesser.view(main.node()); }));

  main.command(Command::ShowPcCode{});
  ASSERT_TRUE(eventually([&] { return main.status().code.has_value(); }));
  const std::string code = main.status().code->code;
  const std::string wrong = code == "000000" ? "000001" : "000000";

  guesser.command(Command::JoinWithCode{wrong, main.node()});
  ASSERT_TRUE(eventually([&] { return std::holds_alternative<JoinState::Message>(guesser.status().join); }));
  EXPECT_EQ(std::get<JoinState::Message>(guesser.status().join).text,
            "Wrong code, or it has run out: check the 6 digits, or make a new code on the main PC.");
  EXPECT_TRUE(eventually([&] { return main.status().code && main.status().code->tries == 2; }));

  joiner.command(Command::JoinWithCode{code.substr(0, 3) + " " + code.substr(3), main.node()});
  ASSERT_TRUE(eventually([&] { return joiner.status().office_key == std::optional<std::string>(kKey); }));
  EXPECT_TRUE(eventually([&] { return main.shows(joiner.node(), PcStatus::Connected); }));
  EXPECT_TRUE(eventually([&] { return main.status().joined_pc.has_value(); }));

  main.command(Command::ShowPcCode{});
  ASSERT_TRUE(eventually([&] { return main.status().code && main.status().code->code != code; }));
  const std::string next = main.status().code->code;
  const std::string wrong2 = next == "000000" ? "000001" : "000000";
  for (int tries_left = 2; tries_left >= 0; --tries_left) {
    guesser.command(Command::JoinWithCode{wrong2, main.node()});
    ASSERT_TRUE(eventually([&] {
      const auto shown = main.status().code;
      return tries_left == 0 ? !shown.has_value() : shown && shown->tries == tries_left;
    }));
  }
  // Used up: even the right code does not join now.
  guesser.command(Command::JoinWithCode{next, main.node()});
  EXPECT_TRUE(eventually([&] {
    return logs.count(Level::Warn, "joining with the code did not work: The main PC shows no code now: click \"Add a "
                                   "PC with a code\" there (Settings).") == 1;
  }));
  EXPECT_FALSE(guesser.status().office_key);
}

TEST_F(EnginesTest, APhoneAddedOnTheMainPcReachesEveryPcAndMovesTheCursor) {
  Office o;
  ASSERT_TRUE(o.linked());
  o.main.command(Command::AddPhoneWithKey{"Pixel"});
  ASSERT_TRUE(eventually([&] { return o.main.status().phone_key.has_value(); }));
  const std::string key = o.main.status().phone_key->second;
  EXPECT_TRUE(eventually([&] { return o.two.status().phones.size() == 1 && o.three.status().phones.size() == 1; }));
  const std::uint64_t phone_id = o.main.status().phones.at(0).first;

  // The phone opens a data link with its own key and moves the main PC's cursor.
  auto socket = Socket::tcp_connect(SocketAddr(IpAddr::loopback_v4(), 47332), 3000ms);
  ASSERT_TRUE(socket);
  auto phone = link_handshake(std::move(*socket), *keyset_from_key_text(key), true);
  ASSERT_TRUE(phone) << phone.error().text();
  Msg::Hello hello;
  hello.protocol = kProtocolVersion;
  hello.node = NodeId{phone_id};
  hello.name = "Pixel";
  hello.version = "phone";
  hello.link_kind = LinkKind::Data;
  ASSERT_TRUE(send_msg(*phone, hello));
  ASSERT_TRUE(recv_msg(*phone));
  ASSERT_TRUE(send_msg(*phone, Msg::RemoteInput{RemoteInputEvent{remote_input::Move{25, -40}}}));
  EXPECT_TRUE(has_action(o.main.platform(), "set_cursor_pos 985 500"));

  // Removing the phone ends its link at once.
  o.main.command(Command::RemovePhone{phone_id});
  (void)set_socket_timeout(*phone, 10s);
  EXPECT_FALSE(recv_msg(*phone));
  EXPECT_TRUE(eventually([&] { return o.two.status().phones.empty() && o.three.status().phones.empty(); }));
}

// Sends `datagram` from `from` to instance 1's discovery port every 20 ms until it is
// dropped: a host on the LAN replaying or making up beacons.
class BeaconSender {
 public:
  BeaconSender(Bytes datagram, IpAddr from) : datagram_(std::move(datagram)), from_(from), thread_([this] { run(); }) {}
  ~BeaconSender() {
    stop_ = true;
    thread_.join();
  }

 private:
  void run() {
    auto udp = Socket::udp_bind(SocketAddr(from_, 0));
    if (!udp) return;
    while (!stop_) {
      (void)udp->send_to(datagram_, SocketAddr(IpAddr::loopback_v4(), 47331));
      std::this_thread::sleep_for(20ms);
    }
  }
  Bytes datagram_;
  IpAddr from_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

TEST_F(EnginesTest, ARecordedBeaconSentFromElsewhereMovesNoPc) {
  LogCapture logs;
  Office o;
  ASSERT_TRUE(o.linked());
  // PC-2's beacon as it sends it: its MAC holds whatever address it comes from.
  Beacon b;
  b.protocol = kProtocolVersion;
  b.node = o.two.node();
  b.name = "PC-2";
  b.tcp_port = 47342;
  b.role = Role::Client;
  b.screens = {kScreen2};
  b.version = std::string(kProgramVersion);
  const auto keys = keyset_from_key_text(kKey);
  b.fingerprint = keys->label;
  BeaconSender replay(encode_beacon(kOfficeBeaconTag, b, keys), IpAddr::v4(127, 0, 0, 2));

  // Files sent to PC-2 while the replay runs reach it.
  testing::ScratchDir src;
  std::ofstream(src / "note.txt") << "hello";
  o.main.command(Command::SendFiles{o.two.node(), {src / "note.txt"}});
  EXPECT_TRUE(eventually([&] { return std::filesystem::exists(o.two.receive_dir() / "note.txt"); }));

  // Every link made anew (the same office key again): PC-2 links again while the replay runs.
  const auto links_to_two = [&] { return logs.count(Level::Info, "connected to PC-2 (1280x1024)"); };
  const auto before = links_to_two();
  o.main.command(Command::SetOfficeKey{kKey});
  EXPECT_TRUE(eventually([&] { return links_to_two() > before; }));
  EXPECT_TRUE(o.linked());
  EXPECT_EQ(o.main.view(o.two.node())->address, "127.0.0.1");
}

TEST_F(EnginesTest, ABeaconFloodOfStrangersKeepsTheStatusAndTheLogSmall) {
  LogCapture logs;
  Office o;
  ASSERT_TRUE(o.linked());
  // Unsigned beacons under a new node id each, as fast as a host sends them.
  auto udp = Socket::udp_bind(SocketAddr(IpAddr::loopback_v4(), 0));
  ASSERT_TRUE(udp);
  Beacon b;
  b.protocol = kProtocolVersion;
  b.name = "Stranger";
  b.tcp_port = 9;
  b.role = Role::Client;
  b.screens = {kMainScreen};
  b.version = std::string(kProgramVersion);
  for (std::uint64_t i = 0; i < 2000; ++i) {
    b.node = NodeId{0x70000000 + i};
    (void)udp->send_to(encode_beacon(kOfficeBeaconTag, b, std::nullopt), SocketAddr(IpAddr::loopback_v4(), 47331));
    if (i % 100 == 99) std::this_thread::sleep_for(5ms);  // a pace the receive buffer takes
  }
  // One beacon of this office after the flood: once it is shown, the flood was handled.
  const NodeId late{0x7FFFFFFF};
  b.node = late;
  b.name = "Late";
  const auto keys = keyset_from_key_text(kKey);
  b.fingerprint = keys->label;
  ASSERT_TRUE(eventually([&] {
    (void)udp->send_to(encode_beacon(kOfficeBeaconTag, b, keys), SocketAddr(IpAddr::loopback_v4(), 47331));
    return o.main.view(late).has_value();
  }));
  // This PC, its two clients, the late PC and at most the strangers kept.
  EXPECT_LE(o.main.status().pcs.size(), 4 + kMaxStrangers);
  EXPECT_TRUE(o.main.shows(o.two.node(), PcStatus::Connected));
  std::size_t found = 0;
  for (const auto& m : logs.messages(Level::Info)) found += m.starts_with("found Stranger at") ? 1 : 0;
  EXPECT_LE(found, kStrangerLines);
}

}  // namespace
}  // namespace tndl

#include <gtest/gtest.h>

#include <future>

#include "test_office.hpp"
#include "tndl/core/net.hpp"

namespace tndl {
namespace {

using namespace std::chrono_literals;
using testing::make_test_pc;
using testing::TestListener;

constexpr const char* kKey = "ABCD-EFGH-JKMN-PQRS";

// A PC that completes the handshake and then answers the Hello as `answer` says.
struct ScriptedPc {
  testing::TestPc pc = make_test_pc("PC-B", std::string(kKey));
  std::promise<std::optional<Msg>> bye;  // what the dialing side sent after its Hello
  std::function<std::optional<Msg>(const Msg::Hello&)> answer;
  TestListener listener{[this](Socket s, SocketAddr) {
    auto accepted = accept_link(std::move(s), std::vector<KeySet>{*current_office_keyset(*pc.shared)});
    if (!accepted) return;
    Channel ch = std::move(accepted->first);
    auto hello = recv_msg(ch);
    if (!hello || !hello->is<Msg::Hello>()) return;
    if (auto reply = answer(*hello->get_if<Msg::Hello>())) (void)send_msg(ch, *reply);
    (void)set_socket_timeout(ch, 8000ms);
    auto next = recv_msg(ch);
    bye.set_value(next ? std::optional<Msg>(std::move(*next)) : std::nullopt);
  }};
};

TEST(OpenDataLinkTest, WithoutAnOfficeKeyNothingIsOpened) {
  auto a = make_test_pc("PC-A", std::nullopt);
  auto link = open_data_link(*a.shared, SocketAddr(IpAddr::loopback_v4(), 9), LinkKind::Data);
  ASSERT_FALSE(link);
  EXPECT_EQ(link.error().text(), "no office key set yet");
}

TEST(OpenDataLinkTest, HelloExchangeAndNoTimeoutAfterwards) {
  ScriptedPc b;
  b.answer = [&](const Msg::Hello& h) {
    EXPECT_EQ(h.link_kind, LinkKind::Data);
    EXPECT_EQ(h.protocol, 13);
    EXPECT_EQ(h.version, "0.9.4");
    return std::optional<Msg>(identity_hello(*b.pc.shared, LinkKind::Data));
  };
  auto a = make_test_pc("PC-A", std::string(kKey));
  a.shared->macs.set({MacAddress{0, 17, 50, 171, 205, 239}});
  auto link = open_data_link(*a.shared, b.listener.address(), LinkKind::Data);
  ASSERT_TRUE(link) << link.error().text();
  EXPECT_EQ(link->hello.name, "PC-B");
  EXPECT_EQ(link->hello.node, b.pc.shared->node_id);
  std::this_thread::sleep_for(5200ms);  // past the Hello wait: the link still waits for data
  ASSERT_TRUE(send_msg(link->channel, Msg::Leave{}));
  auto got = b.bye.get_future().get();
  ASSERT_TRUE(got);
  EXPECT_TRUE(got->is<Msg::Leave>());
}

TEST(OpenDataLinkTest, OtherProtocolVersionsAreToldAndRefusedButNotForUpdates) {
  for (LinkKind kind : {LinkKind::Control, LinkKind::Data, LinkKind::Update}) {
    ScriptedPc b;
    b.answer = [&](const Msg::Hello&) {
      auto h = identity_hello(*b.pc.shared, kind);
      h.protocol = 12;
      return std::optional<Msg>(h);
    };
    auto a = make_test_pc("PC-A", std::string(kKey));
    auto link = open_data_link(*a.shared, b.listener.address(), kind);
    if (kind == LinkKind::Update) {
      ASSERT_TRUE(link) << link.error().text();
      ASSERT_TRUE(send_msg(link->channel, Msg::UpdateDone{}));
      EXPECT_TRUE(b.bye.get_future().get()->is<Msg::UpdateDone>());
      continue;
    }
    ASSERT_FALSE(link);
    EXPECT_EQ(link.error().text(), "PC-B speaks protocol 12 (this PC: 13)");
    auto told = b.bye.get_future().get();
    ASSERT_TRUE(told);
    ASSERT_TRUE(told->is<Msg::Bye>());
    EXPECT_EQ(told->get_if<Msg::Bye>()->reason, "protocol version 13 here, 12 there: update Tandrel on both PCs");
  }
}

TEST(OpenDataLinkTest, AFirstAnswerOtherThanHelloOrNoneAtAll) {
  {
    ScriptedPc b;
    b.answer = [](const Msg::Hello&) { return std::optional<Msg>(Msg::Ping{1}); };
    auto a = make_test_pc("PC-A", std::string(kKey));
    auto link = open_data_link(*a.shared, b.listener.address(), LinkKind::Data);
    ASSERT_FALSE(link);
    EXPECT_EQ(link.error().text(), "expected Hello, got Ping");
  }
  {
    ScriptedPc b;
    b.answer = [](const Msg::Hello&) { return std::optional<Msg>(); };
    auto a = make_test_pc("PC-A", std::string(kKey));
    auto link = open_data_link(*a.shared, b.listener.address(), LinkKind::Data);
    ASSERT_FALSE(link);
    EXPECT_EQ(link.error().kind(), ErrorKind::TimedOut) << link.error().text();
  }
}

TEST(NetStartTest, InstancePorts) {
  auto zero = net_start_for_instance(0);
  EXPECT_EQ(zero.bind_address, IpAddr::any_v4());
  EXPECT_EQ(zero.discovery_port, 47321);
  EXPECT_EQ(zero.link_port, 47322);
  EXPECT_EQ(zero.beacon_ports, std::vector<std::uint16_t>{47321});
  EXPECT_FALSE(zero.loopback_beacons);
  auto two = net_start_for_instance(2);
  EXPECT_EQ(two.bind_address, IpAddr::loopback_v4());
  EXPECT_EQ(two.discovery_port, 47341);
  EXPECT_EQ(two.link_port, 47342);
  EXPECT_EQ(two.beacon_ports, (std::vector<std::uint16_t>{47321, 47331, 47341, 47351}));
  EXPECT_TRUE(two.loopback_beacons);
}

}  // namespace
}  // namespace tndl

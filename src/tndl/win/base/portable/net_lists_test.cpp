// The network card lists: addresses for waking this PC, broadcast addresses for waking the
// others, and this PC's own IP addresses. Runs natively and under Wine.

#include <gtest/gtest.h>

#include "tndl/win/base/portable/net_lists.hpp"

namespace tndl::win {
namespace {

constexpr std::uint32_t ip(unsigned a, unsigned b, unsigned c, unsigned d) { return (a << 24) | (b << 16) | (c << 8) | d; }

TEST(NetListsTest, BroadcastAddressesOfUpCardsAscendingOnce) {
  std::vector<AdapterInfo> cards(5);
  cards[0] = {true, 6, {}, {{ip(192, 168, 1, 10), 24}, {ip(10, 1, 2, 3), 31}, {ip(10, 9, 9, 9), 32}}};
  cards[1] = {true, 71, {}, {{ip(192, 168, 1, 77), 24}, {ip(172, 16, 5, 1), 12}}};  // same network once
  cards[2] = {false, 6, {}, {{ip(10, 0, 0, 1), 8}}};                               // down
  cards[3] = {true, 24, {}, {{ip(127, 0, 0, 1), 8}}};                              // loopback
  cards[4] = {true, 6, {}, {{ip(1, 2, 3, 4), 1}, {ip(5, 6, 7, 8), 0}}};
  const std::vector<std::uint32_t> expected{ip(127, 255, 255, 255), ip(172, 31, 255, 255), ip(192, 168, 1, 255)};
  EXPECT_EQ(broadcast_addresses_of(cards), expected);
}

TEST(NetListsTest, MacAddressesOfUpEthernetAndWifiCardsOnce) {
  const std::vector<std::uint8_t> a{0x00, 0x11, 0x22, 0x33, 0x44, 0x55};
  const std::vector<std::uint8_t> b{0x02, 0, 0, 0, 0, 0x01};
  std::vector<AdapterInfo> cards{
      {true, 6, a, {}},
      {false, 71, b, {}},                         // Wi-Fi that is down
      {true, 71, std::vector<std::uint8_t>(6), {}},  // all zero
      {true, 6, a, {}},                           // listed twice
      {true, 23, b, {}},                          // another kind of card
      {true, 6, {1, 2, 3, 4, 5, 6, 7, 8}, {}},    // not 6 bytes
      {true, 71, b, {}},
  };
  const std::vector<MacAddress> expected{MacAddress{0x00, 0x11, 0x22, 0x33, 0x44, 0x55},
                                         MacAddress{0x02, 0, 0, 0, 0, 0x01}};
  EXPECT_EQ(mac_addresses_of(cards), expected);
}

// No link is dialed to this PC's own addresses, and no beacon or link taken from them: every
// address of every card counts, a card that is down or a loopback card included.
TEST(NetListsTest, OwnAddressesAreEveryAddressOfEveryCardOnce) {
  const std::array<std::uint8_t, 16> v6{0xfe, 0x80, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x40};
  std::vector<AdapterInfo> cards(4);
  cards[0] = {true, 6, {}, {{ip(192, 168, 1, 10), 24}, {ip(10, 1, 2, 3), 32}}, {v6}};
  cards[1] = {false, 71, {}, {{ip(172, 16, 5, 1), 12}}, {}};  // down
  cards[2] = {true, 24, {}, {{ip(127, 0, 0, 1), 8}}, {}};     // loopback
  cards[3] = {true, 23, {}, {{ip(192, 168, 1, 10), 24}, {ip(100, 64, 0, 9), 10}}, {v6}};  // listed again, and a tunnel
  const std::vector<IpAddr> expected{IpAddr::v4(192, 168, 1, 10), IpAddr::v4(10, 1, 2, 3), IpAddr::v6(v6),
                                     IpAddr::v4(172, 16, 5, 1),   IpAddr::v4(127, 0, 0, 1), IpAddr::v4(100, 64, 0, 9)};
  EXPECT_EQ(own_addresses_of(cards), expected);
  EXPECT_TRUE(own_addresses_of({}).empty());
}

}  // namespace
}  // namespace tndl::win

// The network card lists: addresses for waking this PC and broadcast addresses for waking
// the others. Runs natively and under Wine.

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

}  // namespace
}  // namespace tndl::win

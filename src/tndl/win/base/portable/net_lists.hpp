#pragma once
// The lists this PC gives of its network cards: the Ethernet and Wi-Fi addresses kept in the
// settings for waking it, the directed broadcast addresses of its networks for Wake-on-LAN,
// and its own IP addresses, which no link is dialed to and from which no beacon or link is
// taken. lib.cpp reads the cards from Windows; the choice is made here.

#include <array>
#include <cstdint>
#include <vector>

#include "tndl/proto/os/socket.hpp"
#include "tndl/proto/wire/msg.hpp"

namespace tndl::win {

// One network card as GetAdaptersAddresses describes it.
struct AdapterInfo {
  bool up = false;         // operational status IfOperStatusUp
  std::uint32_t type = 0;  // IF_TYPE_*: 6 Ethernet, 24 software loopback, 71 IEEE 802.11
  std::vector<std::uint8_t> physical;
  struct Ipv4 {
    std::uint32_t address = 0;  // host byte order
    std::uint8_t prefix = 0;    // on-link prefix length
  };
  std::vector<Ipv4> ipv4;
  std::vector<std::array<std::uint8_t, 16>> ipv6{};  // read only when the list asked for IPv6
};

// The addresses of cards that are up, Ethernet or Wi-Fi, exactly 6 bytes and not all zero,
// each once, in the order Windows lists them.
std::vector<MacAddress> mac_addresses_of(const std::vector<AdapterInfo>& adapters);

// For each card that is up and not the loopback, each IPv4 address with a prefix of 1 to 30
// with all host bits set; ascending, each once.
std::vector<std::uint32_t> broadcast_addresses_of(const std::vector<AdapterInfo>& adapters);

// Every IPv4 and IPv6 address of every card, whatever its state and kind, each once, in the
// order Windows lists them: an address of a card that is down now is still this PC's.
std::vector<IpAddr> own_addresses_of(const std::vector<AdapterInfo>& adapters);

}  // namespace tndl::win

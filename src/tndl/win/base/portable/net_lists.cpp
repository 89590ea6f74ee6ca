#include "tndl/win/base/portable/net_lists.hpp"

#include <algorithm>

namespace tndl::win {
namespace {
constexpr std::uint32_t kTypeEthernet = 6;
constexpr std::uint32_t kTypeLoopback = 24;
constexpr std::uint32_t kTypeWifi = 71;
}  // namespace

std::vector<MacAddress> mac_addresses_of(const std::vector<AdapterInfo>& adapters) {
  std::vector<MacAddress> out;
  for (const auto& a : adapters) {
    if (!a.up || (a.type != kTypeEthernet && a.type != kTypeWifi) || a.physical.size() != 6) continue;
    MacAddress mac{};
    std::copy(a.physical.begin(), a.physical.end(), mac.begin());
    if (std::all_of(mac.begin(), mac.end(), [](std::uint8_t b) { return b == 0; })) continue;
    if (std::find(out.begin(), out.end(), mac) != out.end()) continue;
    out.push_back(mac);
  }
  return out;
}

std::vector<std::uint32_t> broadcast_addresses_of(const std::vector<AdapterInfo>& adapters) {
  std::vector<std::uint32_t> out;
  for (const auto& a : adapters) {
    if (!a.up || a.type == kTypeLoopback) continue;
    for (const auto& ip : a.ipv4) {
      if (ip.prefix < 1 || ip.prefix > 30) continue;
      const std::uint32_t mask = ~std::uint32_t{0} << (32 - ip.prefix);
      out.push_back(ip.address | ~mask);
    }
  }
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

std::vector<IpAddr> own_addresses_of(const std::vector<AdapterInfo>& adapters) {
  std::vector<IpAddr> out;
  const auto add = [&out](const IpAddr& ip) {
    if (std::find(out.begin(), out.end(), ip) == out.end()) out.push_back(ip);
  };
  for (const auto& a : adapters) {
    for (const auto& ip : a.ipv4) add(IpAddr::v4(ip.address));
    for (const auto& ip : a.ipv6) add(IpAddr::v6(ip));
  }
  return out;
}

}  // namespace tndl::win

#pragma once
// The discovery beacon: the datagram every PC sends every 1.5 s to say who it is and on which
// TCP port it takes links, sealed with a keyed BLAKE2s MAC made from the office key.

#include <cstdint>
#include <string>
#include <tuple>
#include <vector>

#include "tndl/proto/types.hpp"

namespace tndl {

// The body of a beacon datagram, in wire order.
struct Beacon {
  std::uint16_t protocol = 0;
  NodeId node;
  std::string name;
  std::uint16_t tcp_port = 0;
  Role role = Role::Client;
  std::uint64_t main_epoch = 0;
  std::vector<Rect> screens;
  std::string version;
  std::string fingerprint;  // the office key's fingerprint; empty without an office key

  static auto wire_fields(auto& s) {
    return std::tie(s.protocol, s.node, s.name, s.tcp_port, s.role, s.main_epoch, s.screens, s.version,
                    s.fingerprint);
  }
  friend bool operator==(const Beacon&, const Beacon&) = default;
};

}  // namespace tndl

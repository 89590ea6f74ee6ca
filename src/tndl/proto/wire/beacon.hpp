#pragma once
// The discovery beacon: the datagram every PC sends every 1.5 s to say who it is and on which
// TCP port it takes links, sealed with a keyed BLAKE2s MAC made from the office key.
//
// A datagram is a 4-byte tag ("TNDL" for the office beacon, "TNDP" for a phone's copy), the
// `Beacon` fields in the compact wire encoding, and a 16-byte MAC over everything before it.

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <tuple>
#include <vector>

#include "tndl/proto/crypto/keys.hpp"
#include "tndl/proto/wire/types.hpp"
#include "tndl/proto/wire/wire.hpp"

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

using BeaconTag = std::array<std::uint8_t, 4>;
using BeaconMac = std::array<std::uint8_t, 16>;

inline constexpr BeaconTag kOfficeBeaconTag = {'T', 'N', 'D', 'L'};
inline constexpr BeaconTag kPhoneBeaconTag = {'T', 'N', 'D', 'P'};

inline constexpr std::size_t kBeaconTagLen = 4;
inline constexpr std::size_t kBeaconMacLen = 16;
// The tag, at least one body byte and the MAC.
inline constexpr std::size_t kBeaconMinSize = kBeaconTagLen + 1 + kBeaconMacLen;
inline constexpr std::size_t kBeaconMaxSize = 4096;

// Whether a datagram of this many bytes may be a beacon at all.
constexpr bool beacon_size_accepted(std::size_t size) {
  return size >= kBeaconMinSize && size <= kBeaconMaxSize;
}

// Keyed BLAKE2s with a 16-byte output, keyed with the key set's beacon key.
BeaconMac beacon_mac(const KeySet& keys, std::span<const std::uint8_t> bytes);

// Whether `expected` is the MAC of `bytes`: false unless it is exactly 16 bytes; the bytes are
// compared in constant time (all of them, without stopping at the first difference).
bool verify_beacon_mac(const KeySet& keys, std::span<const std::uint8_t> bytes,
                       std::span<const std::uint8_t> expected);

// The datagram: tag, body, then the MAC made with `keys`, or 16 zero bytes without a key.
Bytes encode_beacon(const BeaconTag& tag, const Beacon& beacon, const std::optional<KeySet>& keys);
// The same into `out` (replacing what it held), which keeps its room between beacons.
void encode_beacon_into(Bytes& out, const BeaconTag& tag, const Beacon& beacon, const std::optional<KeySet>& keys);

// A beacon read from a datagram, and whether its MAC was made with the key it was checked with.
struct ParsedBeacon {
  Beacon beacon;
  bool matched = false;
  friend bool operator==(const ParsedBeacon&, const ParsedBeacon&) = default;
};

// Reads a datagram of 21 to 4096 bytes that starts with `tag`; none for anything else or for
// a body that does not decode (bytes after the last field are ignored). `matched` is false
// without a key. The MAC does not decide whether the beacon is returned.
std::optional<ParsedBeacon> parse_beacon(const BeaconTag& tag, std::span<const std::uint8_t> datagram,
                                         const std::optional<KeySet>& keys);
// The same into `out`, whose strings and screen list keep their room: false where parse_beacon
// gives none, and then `out` holds whatever was read and must not be used.
bool parse_beacon_into(ParsedBeacon& out, const BeaconTag& tag, std::span<const std::uint8_t> datagram,
                       const std::optional<KeySet>& keys);

// Appends one "TNDP" copy of `beacon` per phone key set, each sealed with that phone's key,
// in the order of the key sets.
void phone_beacons(std::vector<Bytes>& datagrams, std::span<const KeySet> phone_keys, const Beacon& beacon);

}  // namespace tndl

#include "tndl/proto/wire/beacon.hpp"

#include <algorithm>

#include "tndl/proto/crypto/blake2s.hpp"

namespace tndl {

BeaconMac beacon_mac(const KeySet& keys, std::span<const std::uint8_t> bytes) {
  BeaconMac mac{};
  // The output length (16) and the key length (32) are fixed and valid, so this cannot fail.
  (void)blake2s(mac, bytes, keys.beacon_key);
  return mac;
}

bool verify_beacon_mac(const KeySet& keys, std::span<const std::uint8_t> bytes,
                       std::span<const std::uint8_t> expected) {
  if (expected.size() != kBeaconMacLen) return false;
  const BeaconMac mac = beacon_mac(keys, bytes);
  // Every byte takes part, so the time taken does not tell how many leading bytes were right.
  unsigned diff = 0;
  for (std::size_t i = 0; i < kBeaconMacLen; ++i) diff |= static_cast<unsigned>(mac[i] ^ expected[i]);
  return diff == 0;
}

Bytes encode_beacon(const BeaconTag& tag, const Beacon& beacon, const std::optional<KeySet>& keys) {
  Writer counter;
  wire_write(counter, beacon);
  Bytes out;
  out.reserve(kBeaconTagLen + counter.size() + kBeaconMacLen);
  encode_beacon_into(out, tag, beacon, keys);
  return out;
}

void encode_beacon_into(Bytes& out, const BeaconTag& tag, const Beacon& beacon, const std::optional<KeySet>& keys) {
  out.clear();
  out.insert(out.end(), tag.begin(), tag.end());
  Writer w(out);
  wire_write(w, beacon);
  BeaconMac mac{};
  if (keys) mac = beacon_mac(*keys, out);
  out.insert(out.end(), mac.begin(), mac.end());
}

std::optional<ParsedBeacon> parse_beacon(const BeaconTag& tag, std::span<const std::uint8_t> datagram,
                                         const std::optional<KeySet>& keys) {
  ParsedBeacon parsed;
  if (!parse_beacon_into(parsed, tag, datagram, keys)) return std::nullopt;
  return parsed;
}

bool parse_beacon_into(ParsedBeacon& out, const BeaconTag& tag, std::span<const std::uint8_t> datagram,
                       const std::optional<KeySet>& keys) {
  if (!beacon_size_accepted(datagram.size())) return false;
  if (!std::equal(tag.begin(), tag.end(), datagram.begin())) return false;
  const std::size_t mac_at = datagram.size() - kBeaconMacLen;
  // The reader sees the body only, so no field can reach into the MAC or past the datagram.
  Reader r(datagram.subspan(kBeaconTagLen, mac_at - kBeaconTagLen));
  if (!wire_read(r, out.beacon)) return false;
  out.matched = keys && verify_beacon_mac(*keys, datagram.first(mac_at), datagram.subspan(mac_at));
  return true;
}

void phone_beacons(std::vector<Bytes>& datagrams, std::span<const KeySet> phone_keys, const Beacon& beacon) {
  for (const KeySet& keys : phone_keys) datagrams.push_back(encode_beacon(kPhoneBeaconTag, beacon, keys));
}

}  // namespace tndl

// Fuzz target: any datagram given to the beacon parser, with or without a key, is either
// dropped or gives a beacon that, encoded again with the same key, parses back to itself.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <span>

#include "tndl/proto/wire/beacon.hpp"

namespace {

tndl::KeySet fuzz_keys() {
  tndl::KeySet k;
  k.label = "FUZZ-0000";
  for (std::size_t i = 0; i < k.beacon_key.size(); ++i) k.beacon_key[i] = static_cast<std::uint8_t>(0xA5 ^ i);
  return k;
}

void check(std::span<const std::uint8_t> datagram, const std::optional<tndl::KeySet>& keys) {
  auto first = tndl::parse_beacon(tndl::kOfficeBeaconTag, datagram, keys);
  if (!first) return;
  if (!keys && first->matched) std::abort();
  const tndl::Bytes again = tndl::encode_beacon(tndl::kOfficeBeaconTag, first->beacon, keys);
  // The shortest encoding never takes more room than the datagram it was read from.
  if (again.size() > datagram.size()) std::abort();
  auto second = tndl::parse_beacon(tndl::kOfficeBeaconTag, again, keys);
  if (!second || !(second->beacon == first->beacon)) std::abort();
  // Sealed with the key it is checked with, the new datagram always matches.
  if (second->matched != keys.has_value()) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const tndl::KeySet keys = fuzz_keys();
  const std::span<const std::uint8_t> datagram(data, size);
  check(datagram, std::nullopt);
  check(datagram, keys);
  return 0;
}

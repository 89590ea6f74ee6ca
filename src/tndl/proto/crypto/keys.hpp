#pragma once
// Key texts and key sets: the office key and the phone keys are 16 symbols of Crockford
// base32 ("XXXX-XXXX-XXXX-XXXX"); from such a text, or from the secret a pairing ends with,
// come the handshake's pre-shared key, the beacon key and a short fingerprint for people to
// compare. Also the fingerprint of a static public key and the making of a static key pair.
//
// Every key here is a secret: none of these values is ever logged.

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "tndl/proto/crypto/noise.hpp"

namespace tndl {

// The 32 key symbols; a symbol's position is its 5-bit value.
inline constexpr std::string_view kKeyAlphabet = "0123456789ABCDEFGHJKMNPQRSTVWXYZ";
inline constexpr std::size_t kKeySymbolCount = 16;

// The secrets derived from one key text or pairing secret. A plain value: copied freely and
// never changed after it is made.
struct KeySet {
  // A key text's fingerprint "XXXX-XXXX" (upper-case hex), or "pairing".
  std::string label;
  // The pre-shared key of the office handshake.
  std::array<std::uint8_t, 32> psk{};
  // The key of the beacon MAC.
  std::array<std::uint8_t, 32> beacon_key{};

  friend bool operator==(const KeySet&, const KeySet&) = default;
};

// The canonical form ("XXXX-XXXX-XXXX-XXXX") of a typed key: case, tabs, spaces and hyphens
// do not count, "I" and "L" read as "1" and "O" as "0"; anything else outside the alphabet,
// or a count other than 16 symbols, makes it invalid (none). Callers word their own message.
std::optional<std::string> parse_office_key(std::string_view text);

// The symbols in groups of four joined by "-" (the last group shorter when the count is not
// a multiple of four).
std::string group_key_symbols(std::string_view symbols);

// A new canonical key text of 16 uniformly drawn symbols from the operating system's
// cryptographic random source; ends the process if that source fails.
std::string generate_office_key();

// BLAKE2s-256 of the label, one 0x00 byte, then the input.
std::array<std::uint8_t, 32> derive_key(std::string_view label, std::span<const std::uint8_t> input);

// The key set of a key text, or none when parse_office_key finds it invalid. Writings of one
// key that differ only in case, spacing, hyphens or I/L/O give the same key set.
std::optional<KeySet> keyset_from_key_text(std::string_view text);

// The key set of the secret a pairing exchange ends with (any length), labelled "pairing".
KeySet keyset_from_pairing_secret(std::span<const std::uint8_t> secret);

// "XXXX-XXXX" in upper-case hex: the fingerprint of a 32-byte static public key.
std::string key_fingerprint(std::span<const std::uint8_t, 32> public_key);

// A new X25519 key pair for the relay handshake, or none if key generation fails.
std::optional<KeyPair> generate_static_keypair();

}  // namespace tndl

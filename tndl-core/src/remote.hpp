#pragma once
// Remote access through a relay: the defaults of its settings and the helpers that read the
// relay key and hash the unattended-access password.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "tndl/core/config.hpp"
#include "tndl/proto/error.hpp"

namespace tndl {

// The port of the relay when its address names none.
inline constexpr std::uint16_t kRelayPort = 47400;

// Remote access off, ask first, full control, and the relay's default address and key.
RemoteOptions remote_options_default();

// The relay's 32-byte public key from its text: after white space is trimmed from both ends,
// exactly 64 hexadecimal digits (either case); anything else gives none.
std::optional<std::array<std::uint8_t, 32>> parse_relay_key(std::string_view text);

// A remote-access ID as people read it: nine digits with leading zeros in three groups of
// three joined by single spaces ("012 345 678").
std::string format_remote_id(std::uint32_t id);

// The Argon2id PHC string of the password ("$argon2id$v=19$m=19456,t=2,p=1$salt$hash"),
// with a new random 16-byte salt and a 32-byte output.
Result<std::string> hash_remote_password(std::string_view password);

}  // namespace tndl

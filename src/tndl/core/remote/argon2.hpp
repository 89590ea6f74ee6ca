#pragma once
// Argon2 (the d, i and id kinds, versions 16 and 19) as the password hash of unattended
// remote access is checked with: the stored PHC string names the kind, the version, the cost
// and the salt, and the check recomputes the hash with exactly those. Written here because the
// crypto library checks only two of the kinds and only version 19; the native tests hold it to
// the reference library's results for every kind and both versions.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "tndl/proto/base/error.hpp"

namespace tndl {

enum class Argon2Kind : std::uint8_t { D = 0, I = 1, Id = 2 };

// What one Argon2 computation needs besides the password.
struct Argon2Params {
  Argon2Kind kind = Argon2Kind::Id;
  std::uint32_t version = 0x13;     // 0x10 or 0x13
  std::uint32_t memory_kib = 0;     // at least 8 × lanes
  std::uint32_t passes = 0;         // at least 1
  std::uint32_t lanes = 0;          // at least 1
  std::vector<std::uint8_t> salt;   // at least 8 bytes
  std::vector<std::uint8_t> secret; // optional key K
  std::vector<std::uint8_t> data;   // optional associated data X
};

// The tag of `out.size()` bytes (at least 4). Refuses parameters outside the algorithm's
// limits or above what this PC takes (kArgon2MaxMemoryKib, kArgon2MaxPasses, kArgon2MaxLanes).
Status argon2_hash(const Argon2Params& params, std::span<const std::uint8_t> password, std::span<std::uint8_t> out);

// The limits of a stored hash that this program recomputes: a settings file must not make a
// check take more memory or time than a few seconds' work.
inline constexpr std::uint32_t kArgon2MaxMemoryKib = 1u << 20;  // 1 GiB
inline constexpr std::uint32_t kArgon2MaxPasses = 64;
inline constexpr std::uint32_t kArgon2MaxLanes = 64;
inline constexpr std::size_t kArgon2MaxTag = 1024;
inline constexpr std::size_t kArgon2MaxSalt = 1024;

// A PHC string of Argon2 read: "$argon2id$v=19$m=19456,t=2,p=1$SALT$HASH" (kind argon2d,
// argon2i or argon2id; the version part may be missing, which means 16; salt and hash in
// Base64 without padding). None for anything else, or for values beyond the limits above.
struct Argon2Phc {
  Argon2Params params;
  std::vector<std::uint8_t> hash;
};
std::optional<Argon2Phc> parse_argon2_phc(std::string_view text);

// Whether the password hashes to the stored PHC string (compared in constant time); false for
// a string that is not such an Argon2 PHC string.
bool verify_argon2_phc(std::string_view phc, std::string_view password);

}  // namespace tndl

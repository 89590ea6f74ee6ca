#pragma once
// BLAKE2s (plain and keyed, 1 to 32 output bytes) and the HMAC and HKDF built on it, as the
// Noise handshakes and the key derivations use them. The hashing itself is libb2's.

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

#include "tndl/proto/base/error.hpp"

namespace tndl {

inline constexpr std::size_t kBlake2sOutLen = 32;    // the full digest
inline constexpr std::size_t kBlake2sKeyMaxLen = 32;
inline constexpr std::size_t kBlake2sBlockLen = 64;  // also HMAC's block length

using Blake2sDigest = std::array<std::uint8_t, kBlake2sOutLen>;

// One BLAKE2s hash computed piece by piece; the state is wiped when it goes away.
class Blake2s {
 public:
  // Plain BLAKE2s with the full 32-byte digest.
  Blake2s();
  // `out_len` 1..32 and a key of 0..32 bytes (0: plain); anything else is an invalid-input
  // error. The digest length is part of BLAKE2s's parameters, so a shorter digest is not a
  // prefix of the longer one.
  static Result<Blake2s> create(std::size_t out_len, std::span<const std::uint8_t> key = {});

  Blake2s(const Blake2s& other);
  Blake2s& operator=(const Blake2s& other);
  ~Blake2s();

  std::size_t output_length() const { return out_len_; }

  // Input after final() is ignored.
  Blake2s& update(std::span<const std::uint8_t> data);
  Blake2s& update(std::string_view data);

  // Writes the digest; `out` must hold exactly output_length() bytes. The hash is spent
  // afterwards: start a new one for more input.
  Status final(std::span<std::uint8_t> out);
  // The digest of a hash made with the full length (the default constructor).
  Blake2sDigest final();

 private:
  explicit Blake2s(int);  // a blank state, for create
  // Large enough for libb2's blake2s_state on every build (checked where it is used).
  alignas(8) unsigned char state_[256];
  std::size_t out_len_ = kBlake2sOutLen;
  bool finished_ = false;
};

// One-shot BLAKE2s: the digest length is out.size() (1..32), the key 0..32 bytes.
Status blake2s(std::span<std::uint8_t> out, std::span<const std::uint8_t> in,
               std::span<const std::uint8_t> key = {});
// Plain BLAKE2s with a 32-byte digest.
Blake2sDigest blake2s_256(std::span<const std::uint8_t> in);

// HMAC over BLAKE2s-256 with a 64-byte block; a key longer than a block is hashed first.
Blake2sDigest hmac_blake2s(std::span<const std::uint8_t> key, std::span<const std::uint8_t> data);

// The HKDF of the Noise framework: temp = HMAC(chaining_key, ikm); out1 = HMAC(temp, 0x01);
// out2 = HMAC(temp, out1 || 0x02); out3 = HMAC(temp, out2 || 0x03). The outputs may be the
// same objects as the inputs.
void hkdf_blake2s(std::span<const std::uint8_t> chaining_key, std::span<const std::uint8_t> ikm,
                  Blake2sDigest& out1, Blake2sDigest& out2);
void hkdf_blake2s(std::span<const std::uint8_t> chaining_key, std::span<const std::uint8_t> ikm,
                  Blake2sDigest& out1, Blake2sDigest& out2, Blake2sDigest& out3);

}  // namespace tndl

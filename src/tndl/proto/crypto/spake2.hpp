#pragma once
// SPAKE2 over the Ed25519 group in its symmetric form, as a PC and the phone app speak it to
// turn a 6-digit code into a shared key.
//
// The symmetric-mode constant S has a small-order component, which libsodium's scalar
// multiplication refuses; points are therefore split into their prime-order and small-order
// parts, each multiplied on its own, so the results match a plain multiplication of the
// whole point by the scalar's integer value.

#include <array>
#include <cstdint>
#include <optional>
#include <span>

#include "tndl/proto/base/error.hpp"

namespace tndl {

using Point25519 = std::array<std::uint8_t, 32>;  // compressed Edwards encoding
using Scalar25519 = std::array<std::uint8_t, 32>;  // little-endian, below the group order

inline constexpr std::size_t kSpake2MessageSize = 33;
inline constexpr std::uint8_t kSpake2SymmetricSide = 0x53;  // 'S'

// One side of a SPAKE2 exchange; the secret scalar is wiped when it goes away.
class Spake2 {
 public:
  ~Spake2();
  Spake2(Spake2&&) noexcept;
  Spake2& operator=(Spake2&&) noexcept;
  Spake2(const Spake2&) = delete;
  Spake2& operator=(const Spake2&) = delete;

  // This side's 33-byte message: 0x53 and the point x·B + pw·S.
  const std::array<std::uint8_t, kSpake2MessageSize>& message() const { return message_; }

  // The 32-byte shared key from the peer's message. Fails when the message is not 33 bytes,
  // does not start with 0x53, or is not the canonical encoding of a curve point.
  Result<std::array<std::uint8_t, 32>> finish(std::span<const std::uint8_t> peer_message) const;

 private:
  friend Result<Spake2> spake2_start(std::span<const std::uint8_t> password);
  friend Result<Spake2> spake2_start_with_scalar(std::span<const std::uint8_t> password, const Scalar25519& x);
  Spake2() = default;
  std::array<std::uint8_t, 32> password_hash_{};  // SHA-256 of the password
  Scalar25519 pw_{};
  Scalar25519 x_{};
  std::array<std::uint8_t, kSpake2MessageSize> message_{};
};

// Starts a side with a new random secret scalar.
Result<Spake2> spake2_start(std::span<const std::uint8_t> password);
// Starts a side with a given secret scalar (known-answer tests only).
Result<Spake2> spake2_start_with_scalar(std::span<const std::uint8_t> password, const Scalar25519& x);

// The password scalar: HKDF-SHA-256 (empty salt, info "SPAKE2 pw", 48 bytes) read as a
// big-endian integer, reduced modulo the group order.
Scalar25519 spake2_password_scalar(std::span<const std::uint8_t> password);

// k·P for any curve point P (small-order parts included); none when P is not a point.
std::optional<Point25519> ed25519_mul_any(const Scalar25519& k, const Point25519& p);

}  // namespace tndl

#include "tndl/proto/crypto/spake2.hpp"

#include <sodium.h>

#include <algorithm>
#include <cstring>
#include <string_view>

#include "tndl/proto/crypto/sodium.hpp"

namespace tndl {
namespace {

constexpr std::string_view kIdentity = "Tandrel pairing v1";

// The symmetric-mode constant point S.
constexpr Point25519 kS = {0x5a, 0x68, 0xff, 0xa3, 0x3f, 0x0c, 0xb5, 0xe4, 0x1d, 0x31, 0x40,
                           0xac, 0x60, 0x6d, 0xb2, 0xb8, 0x62, 0x82, 0x90, 0x5f, 0x09, 0x8c,
                           0x53, 0xc8, 0xde, 0x08, 0xd3, 0x62, 0x5d, 0xe9, 0xc9, 0xe6};

constexpr Point25519 kIdentityPoint = {1};

// y below the field prime, and no sign bit on a point whose x is 0.
bool is_canonical(const Point25519& p) {
  // y = p - 1 - k for k >= 0 is canonical: compare the 255-bit y with 2^255 - 19.
  bool all_ff = (p[31] & 0x7f) == 0x7f;
  for (int i = 30; i > 0 && all_ff; --i) all_ff = p[static_cast<std::size_t>(i)] == 0xff;
  if (all_ff && p[0] >= 0xed) return false;
  if ((p[31] & 0x80) != 0) {
    // x = 0 only for y = 1 and y = p - 1.
    Point25519 y = p;
    y[31] &= 0x7f;
    Point25519 one = {1};
    Point25519 minus_one = {0xec};
    std::fill(minus_one.begin() + 1, minus_one.end(), 0xff);
    minus_one[31] = 0x7f;
    if (y == one || y == minus_one) return false;
  }
  return true;
}

bool is_identity(const Point25519& p) { return p == kIdentityPoint; }

std::optional<Point25519> add(const Point25519& a, const Point25519& b) {
  Point25519 r;
  if (crypto_core_ed25519_add(r.data(), a.data(), b.data()) != 0) return std::nullopt;
  return r;
}

std::optional<Point25519> sub(const Point25519& a, const Point25519& b) {
  Point25519 r;
  if (crypto_core_ed25519_sub(r.data(), a.data(), b.data()) != 0) return std::nullopt;
  return r;
}

const Scalar25519& inverse_of_8() {
  static const Scalar25519 inv = [] {
    ensure_sodium();
    Scalar25519 eight{8};
    Scalar25519 r{};
    crypto_core_ed25519_scalar_invert(r.data(), eight.data());
    return r;
  }();
  return inv;
}

bool is_zero(const Scalar25519& k) {
  return std::all_of(k.begin(), k.end(), [](std::uint8_t b) { return b == 0; });
}

// k·P for P in the prime-order subgroup (or the identity).
std::optional<Point25519> mul_prime_order(const Scalar25519& k, const Point25519& p) {
  if (is_identity(p) || is_zero(k)) return kIdentityPoint;
  Point25519 r;
  if (crypto_scalarmult_ed25519_noclamp(r.data(), k.data(), p.data()) != 0) {
    // Only a product that is the identity is refused here, i.e. k a multiple of the order.
    return kIdentityPoint;
  }
  return r;
}

}  // namespace

std::optional<Point25519> ed25519_mul_any(const Scalar25519& k, const Point25519& p) {
  ensure_sodium();
  if (!is_canonical(p)) return std::nullopt;
  // 8·P lies in the prime-order subgroup; (8·P)/8 is P's prime-order part, the rest of P its
  // small-order part, whose multiples repeat with period 8.
  auto p2 = add(p, p);
  if (!p2) return std::nullopt;
  auto p4 = add(*p2, *p2);
  auto p8 = p4 ? add(*p4, *p4) : std::nullopt;
  if (!p8) return std::nullopt;
  auto prime_part = mul_prime_order(inverse_of_8(), *p8);
  if (!prime_part) return std::nullopt;
  auto torsion = sub(p, *prime_part);
  if (!torsion) return std::nullopt;

  auto result = mul_prime_order(k, *prime_part);
  if (!result) return std::nullopt;
  Point25519 t = *torsion;
  for (unsigned bits = k[0] & 7u; bits != 0; bits >>= 1) {
    if ((bits & 1u) != 0) {
      result = add(*result, t);
      if (!result) return std::nullopt;
    }
    auto doubled = add(t, t);
    if (!doubled) return std::nullopt;
    t = *doubled;
  }
  return result;
}

Scalar25519 spake2_password_scalar(std::span<const std::uint8_t> password) {
  ensure_sodium();
  // HKDF-SHA-256, RFC 5869: an empty salt means a key of zeros, which HMAC pads the same way.
  std::array<std::uint8_t, 32> prk;
  crypto_auth_hmacsha256_state st;
  const std::uint8_t no_salt = 0;
  crypto_auth_hmacsha256_init(&st, &no_salt, 0);
  crypto_auth_hmacsha256_update(&st, password.data(), password.size());
  crypto_auth_hmacsha256_final(&st, prk.data());

  constexpr std::string_view kInfo = "SPAKE2 pw";
  std::array<std::uint8_t, 64> okm{};  // 48 bytes used
  std::array<std::uint8_t, 32> block{};
  for (std::uint8_t i = 1; i <= 2; ++i) {
    crypto_auth_hmacsha256_init(&st, prk.data(), prk.size());
    if (i > 1) crypto_auth_hmacsha256_update(&st, block.data(), block.size());
    crypto_auth_hmacsha256_update(&st, reinterpret_cast<const std::uint8_t*>(kInfo.data()), kInfo.size());
    crypto_auth_hmacsha256_update(&st, &i, 1);
    crypto_auth_hmacsha256_final(&st, block.data());
    std::memcpy(okm.data() + (i - 1) * 32, block.data(), 32);
  }
  // The 48 bytes are one big-endian integer; libsodium reduces 64 little-endian bytes.
  std::array<std::uint8_t, 64> wide{};
  for (std::size_t i = 0; i < 48; ++i) wide[i] = okm[47 - i];
  Scalar25519 pw;
  crypto_core_ed25519_scalar_reduce(pw.data(), wide.data());
  sodium_memzero(prk.data(), prk.size());
  sodium_memzero(okm.data(), okm.size());
  sodium_memzero(wide.data(), wide.size());
  sodium_memzero(block.data(), block.size());
  return pw;
}

Spake2::~Spake2() {
  sodium_memzero(x_.data(), x_.size());
  sodium_memzero(pw_.data(), pw_.size());
  sodium_memzero(password_hash_.data(), password_hash_.size());
}

Spake2::Spake2(Spake2&& o) noexcept
    : password_hash_(o.password_hash_), pw_(o.pw_), x_(o.x_), message_(o.message_) {
  sodium_memzero(o.x_.data(), o.x_.size());
  sodium_memzero(o.pw_.data(), o.pw_.size());
}

Spake2& Spake2::operator=(Spake2&& o) noexcept {
  if (this != &o) {
    password_hash_ = o.password_hash_;
    pw_ = o.pw_;
    x_ = o.x_;
    message_ = o.message_;
    sodium_memzero(o.x_.data(), o.x_.size());
    sodium_memzero(o.pw_.data(), o.pw_.size());
  }
  return *this;
}

Result<Spake2> spake2_start_with_scalar(std::span<const std::uint8_t> password, const Scalar25519& x) {
  ensure_sodium();
  Spake2 s;
  s.x_ = x;
  s.pw_ = spake2_password_scalar(password);
  crypto_hash_sha256(s.password_hash_.data(), password.data(), password.size());

  Point25519 xb;
  if (crypto_scalarmult_ed25519_base_noclamp(xb.data(), x.data()) != 0) {
    return fail(ErrorKind::InvalidInput, "spake2: unusable secret scalar");
  }
  auto pw_s = ed25519_mul_any(s.pw_, kS);
  if (!pw_s) return fail("spake2: the constant point does not decode");
  auto big_x = add(xb, *pw_s);
  if (!big_x) return fail("spake2: point addition failed");
  s.message_[0] = kSpake2SymmetricSide;
  std::memcpy(s.message_.data() + 1, big_x->data(), 32);
  return s;
}

Result<Spake2> spake2_start(std::span<const std::uint8_t> password) {
  ensure_sodium();
  for (;;) {
    std::array<std::uint8_t, 64> wide;
    randombytes_buf(wide.data(), wide.size());
    Scalar25519 x;
    crypto_core_ed25519_scalar_reduce(x.data(), wide.data());
    sodium_memzero(wide.data(), wide.size());
    if (is_zero(x)) continue;  // as likely as guessing the key; draw again
    auto s = spake2_start_with_scalar(password, x);
    sodium_memzero(x.data(), x.size());
    return s;
  }
}

Result<std::array<std::uint8_t, 32>> Spake2::finish(std::span<const std::uint8_t> peer) const {
  if (peer.size() != kSpake2MessageSize || peer[0] != kSpake2SymmetricSide) {
    return fail(ErrorKind::InvalidData, "spake2: not a message of the other side");
  }
  Point25519 y;
  std::memcpy(y.data(), peer.data() + 1, 32);
  if (!is_canonical(y)) return fail(ErrorKind::InvalidData, "spake2: not a curve point");
  auto pw_s = ed25519_mul_any(pw_, kS);
  if (!pw_s) return fail("spake2: the constant point does not decode");
  auto unblinded = sub(y, *pw_s);
  if (!unblinded) return fail(ErrorKind::InvalidData, "spake2: not a curve point");
  auto k = ed25519_mul_any(x_, *unblinded);
  if (!k) return fail(ErrorKind::InvalidData, "spake2: not a curve point");

  // Transcript: H(password), H(identity), the two messages' points in byte order, K.
  std::array<std::uint8_t, 160> transcript;
  std::memcpy(transcript.data(), password_hash_.data(), 32);
  crypto_hash_sha256(transcript.data() + 32, reinterpret_cast<const std::uint8_t*>(kIdentity.data()),
                     kIdentity.size());
  const std::uint8_t* mine = message_.data() + 1;
  const std::uint8_t* theirs = y.data();
  const bool mine_first = std::memcmp(mine, theirs, 32) < 0;
  std::memcpy(transcript.data() + 64, mine_first ? mine : theirs, 32);
  std::memcpy(transcript.data() + 96, mine_first ? theirs : mine, 32);
  std::memcpy(transcript.data() + 128, k->data(), 32);
  std::array<std::uint8_t, 32> key;
  crypto_hash_sha256(key.data(), transcript.data(), transcript.size());
  sodium_memzero(transcript.data(), transcript.size());
  return key;
}

}  // namespace tndl

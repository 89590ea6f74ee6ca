#include "tndl/proto/crypto/noise.hpp"

#include <sodium.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <limits>

#include "tndl/proto/crypto/sodium.hpp"
#include "tndl/proto/os/random.hpp"

namespace tndl {

enum class NoiseToken : std::uint8_t { E, S, EE, ES, SE, SS, Psk };
namespace {

unexpected<Error> noise_fail(const char* text) { return fail(ErrorKind::InvalidData, text); }

std::span<const std::uint8_t> key_span(const NoiseKey& k) { return {k.data(), k.size()}; }

// The 96-bit ChaCha20-Poly1305 nonce: 4 zero bytes, then the counter little-endian.
void make_nonce(std::uint64_t n, std::uint8_t (&nonce)[crypto_aead_chacha20poly1305_IETF_NPUBBYTES]) {
  static_assert(crypto_aead_chacha20poly1305_IETF_NPUBBYTES == 12);
  nonce[0] = nonce[1] = nonce[2] = nonce[3] = 0;
  for (int i = 0; i < 8; ++i) nonce[4 + i] = static_cast<std::uint8_t>(n >> (8 * i));
}

using Token = NoiseToken;

// The message patterns: index 0 is the initiator's message, index 1 the responder's.
constexpr Token kNNpsk0Msg0[] = {Token::Psk, Token::E};
constexpr Token kNNpsk0Msg1[] = {Token::E, Token::EE};
constexpr Token kIKMsg0[] = {Token::E, Token::ES, Token::S, Token::SS};
constexpr Token kIKMsg1[] = {Token::E, Token::EE, Token::SE};

std::span<const Token> message_tokens(NoisePattern pattern, int index) {
  if (pattern == NoisePattern::NNpsk0) {
    return index == 0 ? std::span<const Token>(kNNpsk0Msg0) : std::span<const Token>(kNNpsk0Msg1);
  }
  return index == 0 ? std::span<const Token>(kIKMsg0) : std::span<const Token>(kIKMsg1);
}

// With a psk in the pattern, every ephemeral key is also mixed into the chaining key.
bool uses_psk(NoisePattern pattern) { return pattern == NoisePattern::NNpsk0; }

// Any scalar will do: X25519 clamps it to a multiple of 8, so the product is all zeros
// exactly for the public keys of small order.
constexpr std::uint8_t kProbeScalar[32] = {0x5a, 0x17, 0x3c, 0x99, 0x41, 0x02, 0xe8, 0x6d,
                                           0x7b, 0x20, 0x55, 0xc4, 0x0f, 0x91, 0x38, 0xa6,
                                           0x63, 0x1e, 0xd0, 0x4b, 0x87, 0x2c, 0xf5, 0x19,
                                           0x6a, 0xb3, 0x0e, 0x72, 0xc8, 0x35, 0x9d, 0x44};

bool has_small_order(const NoiseKey& public_key) {
  std::uint8_t out[crypto_scalarmult_BYTES];
  const bool bad = crypto_scalarmult(out, kProbeScalar, public_key.data()) != 0;
  sodium_memzero(out, sizeof out);
  return bad;
}

}  // namespace

std::string_view noise_protocol_name(NoisePattern pattern) {
  return pattern == NoisePattern::NNpsk0 ? "Noise_NNpsk0_25519_ChaChaPoly_BLAKE2s"
                                         : "Noise_IK_25519_ChaChaPoly_BLAKE2s";
}

void secure_wipe(void* data, std::size_t size) { sodium_memzero(data, size); }

SecretKey::SecretKey(SecretKey&& other) noexcept : bytes_(other.bytes_) { other.wipe(); }

SecretKey& SecretKey::operator=(SecretKey&& other) noexcept {
  if (this != &other) {
    bytes_ = other.bytes_;
    other.wipe();
  }
  return *this;
}

Result<NoiseKey> x25519_public_key(const NoiseKey& private_key) {
  ensure_sodium();
  NoiseKey pub{};
  if (crypto_scalarmult_base(pub.data(), private_key.data()) != 0) {
    return noise_fail("noise: invalid private key");
  }
  return pub;
}

Result<KeyPair> generate_keypair() {
  ensure_sodium();
  KeyPair kp;
  if (auto st = os_random(kp.private_key); !st) {
    return fail(ErrorKind::Other, "noise: no random numbers: " + st.error().text());
  }
  auto pub = x25519_public_key(kp.private_key);
  if (!pub) {
    sodium_memzero(kp.private_key.data(), kp.private_key.size());
    return fail(pub.error());
  }
  kp.public_key = *pub;
  return kp;
}

// ---- CipherState ----

CipherState::CipherState(CipherState&& other) noexcept
    : k_(std::move(other.k_)), n_(other.n_), has_key_(other.has_key_) {
  other.n_ = 0;
  other.has_key_ = false;
}

CipherState& CipherState::operator=(CipherState&& other) noexcept {
  if (this != &other) {
    k_ = std::move(other.k_);
    n_ = other.n_;
    has_key_ = other.has_key_;
    other.n_ = 0;
    other.has_key_ = false;
  }
  return *this;
}

void CipherState::initialize_key(const NoiseKey& key) {
  ensure_sodium();
  k_.bytes() = key;
  n_ = 0;
  has_key_ = true;
}

Result<std::size_t> CipherState::encrypt(std::span<const std::uint8_t> ad,
                                         std::span<const std::uint8_t> plaintext,
                                         std::span<std::uint8_t> out) {
  auto written = encrypt_at(n_, ad, plaintext, out);
  if (written) ++n_;
  return written;
}

Result<std::size_t> CipherState::decrypt(std::span<const std::uint8_t> ad,
                                         std::span<const std::uint8_t> ciphertext,
                                         std::span<std::uint8_t> out) {
  auto written = decrypt_at(n_, ad, ciphertext, out);
  if (written) ++n_;
  return written;
}

Result<std::size_t> CipherState::encrypt_at(std::uint64_t n, std::span<const std::uint8_t> ad,
                                            std::span<const std::uint8_t> plaintext,
                                            std::span<std::uint8_t> out) const {
  if (!has_key_) return noise_fail("noise: no key");
  if (plaintext.size() > kNoiseMaxPlaintext) return noise_fail("noise: message too large");
  if (out.size() < plaintext.size() + kNoiseTagLen) return noise_fail("noise: output buffer too small");
  if (n == std::numeric_limits<std::uint64_t>::max()) return noise_fail("noise: nonce exhausted");
  std::uint8_t nonce[crypto_aead_chacha20poly1305_IETF_NPUBBYTES];
  make_nonce(n, nonce);
  unsigned long long written = 0;
  crypto_aead_chacha20poly1305_ietf_encrypt(out.data(), &written, plaintext.data(), plaintext.size(),
                                            ad.data(), ad.size(), nullptr, nonce, k_.data());
  return static_cast<std::size_t>(written);
}

Result<std::size_t> CipherState::decrypt_at(std::uint64_t n, std::span<const std::uint8_t> ad,
                                            std::span<const std::uint8_t> ciphertext,
                                            std::span<std::uint8_t> out) const {
  if (!has_key_) return noise_fail("noise: no key");
  if (ciphertext.size() < kNoiseTagLen) return noise_fail("noise: message too short");
  if (ciphertext.size() > kNoiseMaxMessage) return noise_fail("noise: message too large");
  if (out.size() < ciphertext.size() - kNoiseTagLen) return noise_fail("noise: output buffer too small");
  if (n == std::numeric_limits<std::uint64_t>::max()) return noise_fail("noise: nonce exhausted");
  std::uint8_t nonce[crypto_aead_chacha20poly1305_IETF_NPUBBYTES];
  make_nonce(n, nonce);
  unsigned long long written = 0;
  if (crypto_aead_chacha20poly1305_ietf_decrypt(out.data(), &written, nullptr, ciphertext.data(),
                                                ciphertext.size(), ad.data(), ad.size(), nonce,
                                                k_.data()) != 0) {
    return noise_fail("noise: decryption failed");
  }
  return static_cast<std::size_t>(written);
}

Result<std::size_t> CipherState::decrypt_split_at(std::uint64_t n, std::span<const std::uint8_t> ad,
                                                  std::span<const std::uint8_t> ciphertext, std::uint8_t& first,
                                                  std::span<std::uint8_t> rest,
                                                  const std::function<bool()>& may_write) const {
  if (!has_key_) return noise_fail("noise: no key");
  if (ciphertext.size() <= kNoiseTagLen) return noise_fail("noise: message too short");
  if (ciphertext.size() > kNoiseMaxMessage) return noise_fail("noise: message too large");
  const std::size_t length = ciphertext.size() - kNoiseTagLen;
  if (rest.size() != length - 1) return noise_fail("noise: output buffer too small");
  if (n == std::numeric_limits<std::uint64_t>::max()) return noise_fail("noise: nonce exhausted");
  std::uint8_t nonce[crypto_aead_chacha20poly1305_IETF_NPUBBYTES];
  make_nonce(n, nonce);
  // The tag alone first (no message given: nothing is decrypted), then the stream as the AEAD
  // would apply it: its payload starts at block 1 of ChaCha20 (block 0 makes the Poly1305 key).
  if (crypto_aead_chacha20poly1305_ietf_decrypt_detached(nullptr, nullptr, ciphertext.data(), length,
                                                         ciphertext.data() + length, ad.data(), ad.size(), nonce,
                                                         k_.data()) != 0) {
    return noise_fail("noise: decryption failed");
  }
  if (may_write && !may_write()) return kNotWritten;
  // The first block goes through a buffer to split off the first byte; the blocks after it are
  // whole blocks of the stream and go straight to `rest`, from block 2 on.
  constexpr std::size_t kBlock = 64;
  std::array<std::uint8_t, kBlock> head{};
  const std::size_t in_head = std::min(length, kBlock);
  crypto_stream_chacha20_ietf_xor_ic(head.data(), ciphertext.data(), in_head, nonce, 1, k_.data());
  first = head[0];
  if (in_head > 1) std::memcpy(rest.data(), head.data() + 1, in_head - 1);
  if (length > kBlock) {
    crypto_stream_chacha20_ietf_xor_ic(rest.data() + (kBlock - 1), ciphertext.data() + kBlock, length - kBlock, nonce, 2,
                                       k_.data());
  }
  return length;
}

std::optional<std::uint8_t> CipherState::peek_first_byte(std::span<const std::uint8_t> ciphertext) const {
  return peek_first_byte_at(n_, ciphertext);
}

std::optional<std::uint8_t> CipherState::peek_first_byte_at(std::uint64_t n,
                                                            std::span<const std::uint8_t> ciphertext) const {
  if (!has_key_ || ciphertext.size() <= kNoiseTagLen) return std::nullopt;
  std::uint8_t nonce[crypto_aead_chacha20poly1305_IETF_NPUBBYTES];
  make_nonce(n, nonce);
  // The AEAD encrypts its payload from block 1 of the ChaCha20 stream (block 0 makes the
  // Poly1305 key).
  std::uint8_t plain = 0;
  crypto_stream_chacha20_ietf_xor_ic(&plain, ciphertext.data(), 1, nonce, 1, k_.data());
  return plain;
}

// ---- SymmetricState ----

SymmetricState::SymmetricState(std::string_view protocol_name) {
  if (protocol_name.size() <= h_.size()) {
    std::memcpy(h_.data(), protocol_name.data(), protocol_name.size());
  } else {
    Blake2s hash;
    hash.update(protocol_name);
    h_ = hash.final();
  }
  ck_.bytes() = h_;
}

void SymmetricState::mix_key(std::span<const std::uint8_t> input_key_material) {
  SecretKey temp_k;
  hkdf_blake2s(key_span(ck_.bytes()), input_key_material, ck_.bytes(), temp_k.bytes());
  cipher_.initialize_key(temp_k.bytes());
}

void SymmetricState::mix_hash(std::span<const std::uint8_t> data) {
  Blake2s hash;
  hash.update(h_).update(data);
  h_ = hash.final();
}

void SymmetricState::mix_key_and_hash(std::span<const std::uint8_t> input_key_material) {
  SecretKey temp_h;
  SecretKey temp_k;
  hkdf_blake2s(key_span(ck_.bytes()), input_key_material, ck_.bytes(), temp_h.bytes(), temp_k.bytes());
  mix_hash(key_span(temp_h.bytes()));
  cipher_.initialize_key(temp_k.bytes());
}

Result<std::size_t> SymmetricState::encrypt_and_hash(std::span<const std::uint8_t> plaintext,
                                                     std::span<std::uint8_t> out) {
  std::size_t written = 0;
  if (cipher_.has_key()) {
    auto r = cipher_.encrypt(h_, plaintext, out);
    if (!r) return r;
    written = *r;
  } else {
    if (out.size() < plaintext.size()) return noise_fail("noise: output buffer too small");
    if (!plaintext.empty()) std::memmove(out.data(), plaintext.data(), plaintext.size());
    written = plaintext.size();
  }
  mix_hash(out.first(written));
  return written;
}

Result<std::size_t> SymmetricState::decrypt_and_hash(std::span<const std::uint8_t> ciphertext,
                                                     std::span<std::uint8_t> out) {
  // The hash covers the ciphertext; take it before `out` (which may be the same memory)
  // is written.
  Blake2s next;
  next.update(h_).update(ciphertext);
  Blake2sDigest next_h = next.final();
  std::size_t written = 0;
  if (cipher_.has_key()) {
    auto r = cipher_.decrypt(h_, ciphertext, out);
    if (!r) return r;
    written = *r;
  } else {
    if (out.size() < ciphertext.size()) return noise_fail("noise: output buffer too small");
    if (!ciphertext.empty()) std::memmove(out.data(), ciphertext.data(), ciphertext.size());
    written = ciphertext.size();
  }
  h_ = next_h;
  return written;
}

void SymmetricState::split(CipherState& initiator_to_responder, CipherState& responder_to_initiator) {
  SecretKey k1;
  SecretKey k2;
  hkdf_blake2s(key_span(ck_.bytes()), {}, k1.bytes(), k2.bytes());
  initiator_to_responder.initialize_key(k1.bytes());
  responder_to_initiator.initialize_key(k2.bytes());
}

// ---- HandshakeState ----

Result<HandshakeState> HandshakeState::create(const NoiseConfig& config) {
  ensure_sodium();
  const bool ik = config.pattern == NoisePattern::IK;
  if (ik) {
    if (!config.local_static_private) return noise_fail("noise: missing local static key");
    if (config.psk) return noise_fail("noise: IK takes no pre-shared key");
    if (config.initiator && !config.remote_static_public) {
      return noise_fail("noise: missing remote static key");
    }
    if (!config.initiator && config.remote_static_public) {
      return noise_fail("noise: an IK responder learns the remote static key from the handshake");
    }
  } else {
    if (!config.psk) return noise_fail("noise: missing pre-shared key");
    if (config.local_static_private || config.remote_static_public) {
      return noise_fail("noise: NNpsk0 takes no static keys");
    }
  }

  HandshakeState hs;
  hs.pattern_ = config.pattern;
  hs.initiator_ = config.initiator;
  hs.symmetric_ = SymmetricState(noise_protocol_name(config.pattern));
  hs.symmetric_.mix_hash(config.prologue);
  if (config.local_static_private) {
    auto pub = x25519_public_key(*config.local_static_private);
    if (!pub) return fail(pub.error());
    hs.s_.bytes() = *config.local_static_private;
    hs.s_pub_ = *pub;
    hs.has_s_ = true;
  }
  if (config.remote_static_public) {
    hs.rs_ = *config.remote_static_public;
    hs.has_rs_ = true;
  }
  if (config.psk) {
    hs.psk_.bytes() = *config.psk;
    hs.has_psk_ = true;
  }
  if (config.fixed_ephemeral_private) {
    hs.fixed_e_.bytes() = *config.fixed_ephemeral_private;
    hs.has_fixed_e_ = true;
  }
  // IK's pre-message: the responder's static key, known to the initiator beforehand.
  if (ik) hs.symmetric_.mix_hash(key_span(hs.initiator_ ? hs.rs_ : hs.s_pub_));
  return hs;
}

std::optional<NoiseKey> HandshakeState::remote_static() const {
  if (!has_rs_) return std::nullopt;
  return rs_;
}

Status HandshakeState::check_step(bool writing) const {
  if (spent_) return noise_fail("noise: handshake state already used");
  if (failed_) return noise_fail("noise: handshake already failed");
  if (next_message_ >= 2) return noise_fail("noise: handshake already finished");
  const bool initiators_turn = next_message_ % 2 == 0;
  if (writing && initiators_turn != initiator_) return noise_fail("noise: not this side's turn to write");
  if (!writing && initiators_turn == initiator_) return noise_fail("noise: not this side's turn to read");
  return {};
}

// The bytes the next message adds around its payload: keys, and a tag wherever a key is set.
std::size_t HandshakeState::overhead() const {
  bool keyed = symmetric_.has_key();
  std::size_t n = 0;
  for (Token t : message_tokens(pattern_, next_message_)) {
    switch (t) {
      case Token::E:
        n += kNoiseKeyLen;
        if (uses_psk(pattern_)) keyed = true;
        break;
      case Token::S:
        n += kNoiseKeyLen + (keyed ? kNoiseTagLen : 0);
        break;
      default:
        keyed = true;
        break;
    }
  }
  return n + (keyed ? kNoiseTagLen : 0);
}

Status HandshakeState::mix_dh(const SecretKey& local_private, const NoiseKey& remote_public) {
  SecretKey shared;
  if (crypto_scalarmult(shared.data(), local_private.data(), remote_public.data()) != 0) {
    return noise_fail("noise: invalid public key");
  }
  symmetric_.mix_key(key_span(shared.bytes()));
  return {};
}

Status HandshakeState::write_e(std::span<std::uint8_t> out, std::size_t& pos) {
  if (has_fixed_e_) {
    e_.bytes() = fixed_e_.bytes();
  } else if (auto st = os_random(e_.bytes()); !st) {
    return fail(ErrorKind::InvalidData, "noise: no random numbers: " + st.error().text());
  }
  auto pub = x25519_public_key(e_.bytes());
  if (!pub) return fail(pub.error());
  e_pub_ = *pub;
  has_e_ = true;
  std::memcpy(out.data() + pos, e_pub_.data(), kNoiseKeyLen);
  pos += kNoiseKeyLen;
  symmetric_.mix_hash(key_span(e_pub_));
  if (uses_psk(pattern_)) symmetric_.mix_key(key_span(e_pub_));
  return {};
}

Status HandshakeState::read_e(std::span<const std::uint8_t> message, std::size_t& pos) {
  std::memcpy(re_.data(), message.data() + pos, kNoiseKeyLen);
  pos += kNoiseKeyLen;
  // A key of small order would make every exchange with it all zeros; refuse it here even
  // where this message itself does no exchange with it.
  if (has_small_order(re_)) return noise_fail("noise: invalid public key");
  has_re_ = true;
  symmetric_.mix_hash(key_span(re_));
  if (uses_psk(pattern_)) symmetric_.mix_key(key_span(re_));
  return {};
}

Status HandshakeState::mix_token(NoiseToken t) {
  switch (t) {
    case Token::EE:
      return mix_dh(e_, re_);
    case Token::ES:
      return initiator_ ? mix_dh(e_, rs_) : mix_dh(s_, re_);
    case Token::SE:
      return initiator_ ? mix_dh(s_, re_) : mix_dh(e_, rs_);
    case Token::SS:
      return mix_dh(s_, rs_);
    case Token::Psk:
      symmetric_.mix_key_and_hash(key_span(psk_.bytes()));
      return {};
    case Token::E:
    case Token::S:
      break;
  }
  return noise_fail("noise: token out of place");
}

Result<std::size_t> HandshakeState::write_message(std::span<const std::uint8_t> payload,
                                                  std::span<std::uint8_t> out) {
  if (auto st = check_step(true); !st) return fail(st.error());
  const std::size_t need = overhead() + payload.size();
  if (need > kNoiseMaxMessage) return noise_fail("noise: message too large");
  if (out.size() < need) return noise_fail("noise: output buffer too small");

  std::size_t pos = 0;
  auto run = [&]() -> Status {
    for (Token t : message_tokens(pattern_, next_message_)) {
      Status st;
      switch (t) {
        case Token::E:
          st = write_e(out, pos);
          break;
        case Token::S: {
          auto r = symmetric_.encrypt_and_hash(key_span(s_pub_), out.subspan(pos));
          if (!r) return fail(r.error());
          pos += *r;
          break;
        }
        default:
          st = mix_token(t);
          break;
      }
      if (!st) return st;
    }
    auto r = symmetric_.encrypt_and_hash(payload, out.subspan(pos));
    if (!r) return fail(r.error());
    pos += *r;
    return {};
  };
  if (auto st = run(); !st) {
    failed_ = true;
    return fail(st.error());
  }
  ++next_message_;
  return pos;
}

Result<std::size_t> HandshakeState::read_message(std::span<const std::uint8_t> message,
                                                 std::span<std::uint8_t> payload_out) {
  if (auto st = check_step(false); !st) return fail(st.error());
  if (message.size() > kNoiseMaxMessage) return noise_fail("noise: message too large");
  const std::size_t over = overhead();
  if (message.size() < over) return noise_fail("noise: message too short");
  if (payload_out.size() < message.size() - over) return noise_fail("noise: output buffer too small");

  std::size_t pos = 0;
  std::size_t payload_len = 0;
  auto run = [&]() -> Status {
    for (Token t : message_tokens(pattern_, next_message_)) {
      Status st;
      switch (t) {
        case Token::E:
          st = read_e(message, pos);
          break;
        case Token::S: {
          const std::size_t len = kNoiseKeyLen + (symmetric_.has_key() ? kNoiseTagLen : 0);
          auto r = symmetric_.decrypt_and_hash(message.subspan(pos, len), rs_);
          if (!r) return fail(r.error());
          pos += len;
          has_rs_ = true;
          break;
        }
        default:
          st = mix_token(t);
          break;
      }
      if (!st) return st;
    }
    auto r = symmetric_.decrypt_and_hash(message.subspan(pos), payload_out);
    if (!r) return fail(r.error());
    payload_len = *r;
    return {};
  };
  if (auto st = run(); !st) {
    failed_ = true;
    return fail(st.error());
  }
  ++next_message_;
  return payload_len;
}

Result<TransportState> HandshakeState::into_transport() {
  if (spent_) return noise_fail("noise: handshake state already used");
  if (!is_finished()) return noise_fail("noise: handshake not finished");
  CipherState c1;
  CipherState c2;
  symmetric_.split(c1, c2);
  spent_ = true;
  e_.wipe();
  s_.wipe();
  psk_.wipe();
  fixed_e_.wipe();
  if (initiator_) return TransportState(std::move(c1), std::move(c2));
  return TransportState(std::move(c2), std::move(c1));
}

}  // namespace tndl

#pragma once
// The Noise protocol framework for the two handshakes this program speaks,
// "Noise_NNpsk0_25519_ChaChaPoly_BLAKE2s" (office links) and
// "Noise_IK_25519_ChaChaPoly_BLAKE2s" (relay and remote connections): X25519 and
// ChaCha20-Poly1305 from libsodium, BLAKE2s from blake2s.hpp.
//
// Every operation works on spans the caller provides and allocates nothing per message.
// Failures of the states are invalid-data errors whose texts start with "noise: ". Secret
// keys are wiped when the object holding them goes away or is moved from.

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "tndl/proto/base/error.hpp"
#include "tndl/proto/crypto/blake2s.hpp"

namespace tndl {

inline constexpr std::size_t kNoiseKeyLen = 32;          // X25519 keys, cipher keys, psk
inline constexpr std::size_t kNoiseTagLen = 16;          // Poly1305 tag
inline constexpr std::size_t kNoiseMaxMessage = 65535;   // largest handshake or transport message
inline constexpr std::size_t kNoiseMaxPlaintext = kNoiseMaxMessage - kNoiseTagLen;

using NoiseKey = std::array<std::uint8_t, kNoiseKeyLen>;

enum class NoisePattern : std::uint8_t { NNpsk0, IK };
// One step of a handshake message pattern.
enum class NoiseToken : std::uint8_t;

// "Noise_NNpsk0_25519_ChaChaPoly_BLAKE2s" or "Noise_IK_25519_ChaChaPoly_BLAKE2s".
std::string_view noise_protocol_name(NoisePattern pattern);

// Overwrites memory in a way the compiler may not drop.
void secure_wipe(void* data, std::size_t size);

// 32 bytes of key material that are wiped when they go away; a move wipes the source.
class SecretKey {
 public:
  SecretKey() = default;
  explicit SecretKey(const NoiseKey& key) : bytes_(key) {}
  SecretKey(const SecretKey&) = delete;
  SecretKey& operator=(const SecretKey&) = delete;
  SecretKey(SecretKey&& other) noexcept;
  SecretKey& operator=(SecretKey&& other) noexcept;
  ~SecretKey() { wipe(); }

  void wipe() { secure_wipe(bytes_.data(), bytes_.size()); }
  NoiseKey& bytes() { return bytes_; }
  const NoiseKey& bytes() const { return bytes_; }
  std::uint8_t* data() { return bytes_.data(); }
  const std::uint8_t* data() const { return bytes_.data(); }

 private:
  NoiseKey bytes_{};
};

// An X25519 key pair, as made for a static key. A plain value: its owner keeps it safe.
struct KeyPair {
  NoiseKey private_key{};
  NoiseKey public_key{};
};

// A new X25519 key pair from the operating system's random source.
Result<KeyPair> generate_keypair();
// The X25519 public key of a private key.
Result<NoiseKey> x25519_public_key(const NoiseKey& private_key);

// What a handshake needs to start. The caller keeps the config; `create` copies what it uses.
struct NoiseConfig {
  NoisePattern pattern = NoisePattern::NNpsk0;
  bool initiator = false;
  std::vector<std::uint8_t> prologue;
  // IK: this side's static private key (both sides). NNpsk0: none.
  std::optional<NoiseKey> local_static_private;
  // IK initiator: the responder's static public key, known in advance. Otherwise none.
  std::optional<NoiseKey> remote_static_public;
  // NNpsk0: the pre-shared key (both sides). IK: none.
  std::optional<NoiseKey> psk;
  // Tests only: the ephemeral private key to use instead of a random one.
  std::optional<NoiseKey> fixed_ephemeral_private;
};

// One direction of an encrypted stream: a ChaCha20-Poly1305 key and the 64-bit nonce counter
// (sent as 4 zero bytes and the counter little-endian). The nonce advances only on success;
// the last nonce value, 2^64-1, is never used.
class CipherState {
 public:
  CipherState() = default;
  explicit CipherState(const NoiseKey& key) { initialize_key(key); }
  CipherState(const CipherState&) = delete;
  CipherState& operator=(const CipherState&) = delete;
  CipherState(CipherState&& other) noexcept;
  CipherState& operator=(CipherState&& other) noexcept;
  ~CipherState() = default;

  // Sets the key and restarts the nonce at 0.
  void initialize_key(const NoiseKey& key);
  bool has_key() const { return has_key_; }
  std::uint64_t nonce() const { return n_; }
  void set_nonce(std::uint64_t n) { n_ = n; }

  // Writes plaintext.size() + 16 bytes of ciphertext to `out` and returns that length. `out`
  // may be the plaintext's own memory, but must not overlap it otherwise. Plaintexts above
  // 65519 bytes are refused, so every ciphertext fits a 65535-byte message.
  Result<std::size_t> encrypt(std::span<const std::uint8_t> ad, std::span<const std::uint8_t> plaintext,
                              std::span<std::uint8_t> out);
  // Checks and decrypts: writes ciphertext.size() - 16 bytes to `out` and returns that length.
  // On any failure nothing changes and the nonce stays where it was.
  Result<std::size_t> decrypt(std::span<const std::uint8_t> ad, std::span<const std::uint8_t> ciphertext,
                              std::span<std::uint8_t> out);
  // The first plaintext byte that decrypt would give for `ciphertext`, without checking the
  // tag: a hint for what to prepare while the real decryption runs, never a value to act on
  // otherwise. None when there is no key or no plaintext byte.
  std::optional<std::uint8_t> peek_first_byte(std::span<const std::uint8_t> ciphertext) const;

  // The same three at nonce `n`, leaving the state as it is. Calls on one state may run at
  // once on several threads, each with a nonce of its own: a caller that takes a run of
  // nonces (and moves the counter past them) can seal or open those messages in parallel.
  Result<std::size_t> encrypt_at(std::uint64_t n, std::span<const std::uint8_t> ad,
                                 std::span<const std::uint8_t> plaintext, std::span<std::uint8_t> out) const;
  Result<std::size_t> decrypt_at(std::uint64_t n, std::span<const std::uint8_t> ad,
                                 std::span<const std::uint8_t> ciphertext, std::span<std::uint8_t> out) const;
  std::optional<std::uint8_t> peek_first_byte_at(std::uint64_t n, std::span<const std::uint8_t> ciphertext) const;
  // decrypt_at with the plaintext in two places: its first byte in `first`, the rest (which
  // must be exactly ciphertext.size() - 17 bytes) in `rest`, so that a message led by a byte of
  // its framing is opened straight to where its body belongs. The tag is checked before
  // anything is written; then `may_write` is asked (none: always yes), and when it says no
  // nothing is written and the result is kNotWritten. Gives the plaintext's length.
  static constexpr std::size_t kNotWritten = static_cast<std::size_t>(-1);
  Result<std::size_t> decrypt_split_at(std::uint64_t n, std::span<const std::uint8_t> ad,
                                       std::span<const std::uint8_t> ciphertext, std::uint8_t& first,
                                       std::span<std::uint8_t> rest,
                                       const std::function<bool()>& may_write = nullptr) const;

 private:
  SecretKey k_;
  std::uint64_t n_ = 0;
  bool has_key_ = false;
};

// The hashing and key chaining of a handshake: chaining key, handshake hash and the cipher
// state of the handshake payloads.
class SymmetricState {
 public:
  SymmetricState() = default;
  // Starts from the protocol name (padded or hashed to 32 bytes).
  explicit SymmetricState(std::string_view protocol_name);

  void mix_key(std::span<const std::uint8_t> input_key_material);
  void mix_hash(std::span<const std::uint8_t> data);
  void mix_key_and_hash(std::span<const std::uint8_t> input_key_material);
  bool has_key() const { return cipher_.has_key(); }
  const Blake2sDigest& handshake_hash() const { return h_; }

  // Encrypts (when a key is set, else copies) with the handshake hash as associated data,
  // then mixes the ciphertext into the hash. Returns the bytes written to `out`.
  Result<std::size_t> encrypt_and_hash(std::span<const std::uint8_t> plaintext, std::span<std::uint8_t> out);
  // The reverse; on failure the hash is unchanged.
  Result<std::size_t> decrypt_and_hash(std::span<const std::uint8_t> ciphertext, std::span<std::uint8_t> out);
  // The two transport cipher states: first the initiator's sending one, then the responder's.
  void split(CipherState& initiator_to_responder, CipherState& responder_to_initiator);

 private:
  SecretKey ck_;
  Blake2sDigest h_{};
  CipherState cipher_;
};

// The two cipher states of an established connection.
class TransportState {
 public:
  TransportState(CipherState send, CipherState receive)
      : send_(std::move(send)), receive_(std::move(receive)) {}
  CipherState& send() { return send_; }
  CipherState& receive() { return receive_; }
  const CipherState& send() const { return send_; }
  const CipherState& receive() const { return receive_; }

 private:
  CipherState send_;
  CipherState receive_;
};

// One side of one handshake, from the first message until it is turned into a transport.
// After any failure while writing or reading a message it refuses every further step.
class HandshakeState {
 public:
  // Checks the config (the keys the pattern needs, and no others) and mixes in the prologue
  // and, for IK, the responder's static key.
  static Result<HandshakeState> create(const NoiseConfig& config);

  HandshakeState(HandshakeState&&) noexcept = default;
  HandshakeState& operator=(HandshakeState&&) noexcept = default;

  // Writes the next handshake message with `payload` into `out` and returns its length. The
  // two spans must not overlap.
  Result<std::size_t> write_message(std::span<const std::uint8_t> payload, std::span<std::uint8_t> out);
  // Reads the next handshake message and writes its payload into `payload_out`; returns the
  // payload's length. The two spans must not overlap.
  Result<std::size_t> read_message(std::span<const std::uint8_t> message, std::span<std::uint8_t> payload_out);

  bool is_initiator() const { return initiator_; }
  // Both handshake messages went through.
  bool is_finished() const { return next_message_ >= 2 && !failed_; }
  // The hash of the whole handshake so far; the same on both sides once finished.
  const Blake2sDigest& handshake_hash() const { return symmetric_.handshake_hash(); }
  // The other side's static public key: for IK, given (initiator) or learnt from the first
  // message (responder); none otherwise.
  std::optional<NoiseKey> remote_static() const;

  // The transport cipher states of a finished handshake; this state is spent afterwards.
  Result<TransportState> into_transport();

 private:
  HandshakeState() = default;
  Status write_e(std::span<std::uint8_t> out, std::size_t& pos);
  Status read_e(std::span<const std::uint8_t> message, std::size_t& pos);
  Status mix_dh(const SecretKey& local_private, const NoiseKey& remote_public);
  // The tokens both directions handle alike: the key exchanges and the pre-shared key.
  Status mix_token(NoiseToken token);
  Status check_step(bool writing) const;
  std::size_t overhead() const;

  NoisePattern pattern_ = NoisePattern::NNpsk0;
  bool initiator_ = false;
  SymmetricState symmetric_;
  SecretKey s_;  // local static private key
  NoiseKey s_pub_{};
  bool has_s_ = false;
  SecretKey e_;  // local ephemeral private key
  NoiseKey e_pub_{};
  bool has_e_ = false;
  SecretKey fixed_e_;
  bool has_fixed_e_ = false;
  NoiseKey rs_{};
  bool has_rs_ = false;
  NoiseKey re_{};
  bool has_re_ = false;
  SecretKey psk_;
  bool has_psk_ = false;
  int next_message_ = 0;
  bool failed_ = false;
  bool spent_ = false;
};

}  // namespace tndl

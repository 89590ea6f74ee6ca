#include "tndl/core/remote.hpp"

#include <sodium.h>

#include <fmt/format.h>

#include "tndl/proto/fs.hpp"

namespace tndl {
namespace {

constexpr std::string_view kRelayHost = "relay.tandrel.net";

// The relay's default public key is never kept whole in the program: these pieces, stored
// out of order, are joined in the order of kRelayKeyOrder when the defaults are made.
constexpr std::string_view kRelayKeyPieces[] = {
    "96f04e2a8771f72b",
    "a7ae08628e5e0bfc",
    "92fe09f604b48ab7",
    "ed9a126495aa9fa0",
};
constexpr int kRelayKeyOrder[] = {1, 3, 0, 2};

// Argon2id cost of the stored password hash: 2 passes over 19456 KiB, one lane.
constexpr unsigned long long kPwhashOps = 2;
constexpr std::size_t kPwhashMem = 19456u * 1024u;

bool sodium_ready() {
  static const bool ready = sodium_init() >= 0;
  return ready;
}

// Length of the UTF-8 sequence starting with `lead`, or 0 when it cannot start one.
std::size_t utf8_len(unsigned char lead) {
  if (lead < 0x80) return 1;
  if (lead >= 0xC2 && lead <= 0xDF) return 2;
  if (lead >= 0xE0 && lead <= 0xEF) return 3;
  if (lead >= 0xF0 && lead <= 0xF4) return 4;
  return 0;
}

char32_t decode_at(std::string_view s, std::size_t i, std::size_t len) {
  const auto b = [&](std::size_t k) { return static_cast<char32_t>(static_cast<unsigned char>(s[i + k])); };
  switch (len) {
    case 1: return b(0);
    case 2: return ((b(0) & 0x1F) << 6) | (b(1) & 0x3F);
    case 3: return ((b(0) & 0x0F) << 12) | ((b(1) & 0x3F) << 6) | (b(2) & 0x3F);
    default: return ((b(0) & 0x07) << 18) | ((b(1) & 0x3F) << 12) | ((b(2) & 0x3F) << 6) | (b(3) & 0x3F);
  }
}

// Unicode's White_Space characters.
bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

RemoteOptions remote_options_default() {
  std::string key;
  for (int piece : kRelayKeyOrder) key += kRelayKeyPieces[piece];
  RemoteOptions r;
  r.enabled = false;
  r.ask = true;
  r.full_control = true;
  r.relay = fmt::format("{}:{}", kRelayHost, kRelayPort);
  r.relay_key = std::move(key);
  return r;
}

std::optional<std::array<std::uint8_t, 32>> parse_relay_key(std::string_view text) {
  if (!is_valid_utf8(text)) return std::nullopt;
  // Trim white space, character by character, from both ends.
  std::size_t begin = 0;
  std::size_t end = 0;  // one past the last character that is not white space
  bool seen = false;
  for (std::size_t i = 0; i < text.size();) {
    const std::size_t len = utf8_len(static_cast<unsigned char>(text[i]));
    if (!is_white_space(decode_at(text, i, len))) {
      if (!seen) begin = i;
      seen = true;
      end = i + len;
    }
    i += len;
  }
  if (!seen) return std::nullopt;
  const std::string_view digits = text.substr(begin, end - begin);
  if (digits.size() != 64) return std::nullopt;
  std::array<std::uint8_t, 32> key{};
  for (std::size_t i = 0; i < key.size(); ++i) {
    const int hi = hex_value(digits[2 * i]);
    const int lo = hex_value(digits[2 * i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    key[i] = static_cast<std::uint8_t>(hi << 4 | lo);
  }
  return key;
}

Result<std::string> hash_remote_password(std::string_view password) {
  if (!sodium_ready()) return fail("cannot hash the password: the crypto library did not start");
  char out[crypto_pwhash_STRBYTES];
  if (crypto_pwhash_str_alg(out, password.data(), password.size(), kPwhashOps, kPwhashMem,
                            crypto_pwhash_ALG_ARGON2ID13) != 0) {
    return fail("cannot hash the password: out of memory");
  }
  return std::string(out);
}

}  // namespace tndl

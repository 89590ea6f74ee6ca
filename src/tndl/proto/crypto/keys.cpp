#include "tndl/proto/crypto/keys.hpp"

#include <fmt/format.h>

#include "tndl/proto/crypto/blake2s.hpp"
#include "tndl/proto/os/random.hpp"

namespace tndl {
namespace {

constexpr std::string_view kLabelNoisePsk = "Tandrel v1 noise psk";
constexpr std::string_view kLabelBeaconMac = "Tandrel v1 beacon mac";
constexpr std::string_view kLabelFingerprint = "Tandrel v1 fingerprint";
constexpr std::string_view kLabelPairingPsk = "Tandrel v1 pairing psk";
constexpr std::string_view kLabelPairingBeacon = "Tandrel v1 pairing beacon";
constexpr std::string_view kLabelRemoteKey = "Tandrel remote key";

std::span<const std::uint8_t> text_bytes(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

// Four digest bytes as "XXXX-XXXX", leading zeros kept.
std::string fingerprint_text(const std::array<std::uint8_t, 32>& d) {
  return fmt::format("{:02X}{:02X}-{:02X}{:02X}", d[0], d[1], d[2], d[3]);
}

}  // namespace

std::optional<std::string> parse_office_key(std::string_view text) {
  std::string symbols;
  symbols.reserve(kKeySymbolCount);
  for (char ch : text) {
    auto c = static_cast<unsigned char>(ch);
    // Every byte of a character beyond ASCII (and of broken UTF-8) is at or above 0x80.
    if (c >= 0x80) return std::nullopt;
    if (c == '\t' || c == ' ' || c == '-') continue;
    if (c >= 'a' && c <= 'z') c = static_cast<unsigned char>(c - 'a' + 'A');
    if (c == 'I' || c == 'L') c = '1';
    if (c == 'O') c = '0';
    if (kKeyAlphabet.find(static_cast<char>(c)) == std::string_view::npos) return std::nullopt;
    if (symbols.size() == kKeySymbolCount) return std::nullopt;  // a 17th symbol
    symbols.push_back(static_cast<char>(c));
  }
  if (symbols.size() != kKeySymbolCount) return std::nullopt;
  return group_key_symbols(symbols);
}

std::string group_key_symbols(std::string_view symbols) {
  std::string out;
  out.reserve(symbols.size() + symbols.size() / 4);
  for (std::size_t i = 0; i < symbols.size(); ++i) {
    if (i > 0 && i % 4 == 0) out.push_back('-');
    out.push_back(symbols[i]);
  }
  return out;
}

std::string generate_office_key() {
  // 256 is a multiple of 32, so the low five bits of a random byte are uniform.
  std::array<std::uint8_t, kKeySymbolCount> draws{};
  os_random_or_die(draws);
  std::string symbols(kKeySymbolCount, '0');
  for (std::size_t i = 0; i < kKeySymbolCount; ++i) symbols[i] = kKeyAlphabet[draws[i] & 31];
  secure_wipe(draws.data(), draws.size());
  std::string key = group_key_symbols(symbols);
  secure_wipe(symbols.data(), symbols.size());
  return key;
}

std::array<std::uint8_t, 32> derive_key(std::string_view label, std::span<const std::uint8_t> input) {
  static constexpr std::uint8_t kSeparator[1] = {0};
  Blake2s h;
  h.update(label).update(kSeparator).update(input);
  return h.final();
}

std::optional<KeySet> keyset_from_key_text(std::string_view text) {
  auto canonical = parse_office_key(text);
  if (!canonical) return std::nullopt;
  const auto c = text_bytes(*canonical);
  KeySet ks;
  ks.psk = derive_key(kLabelNoisePsk, c);
  ks.beacon_key = derive_key(kLabelBeaconMac, c);
  ks.label = fingerprint_text(derive_key(kLabelFingerprint, c));
  secure_wipe(canonical->data(), canonical->size());
  return ks;
}

KeySet keyset_from_pairing_secret(std::span<const std::uint8_t> secret) {
  KeySet ks;
  ks.label = "pairing";
  ks.psk = derive_key(kLabelPairingPsk, secret);
  ks.beacon_key = derive_key(kLabelPairingBeacon, secret);
  return ks;
}

std::string key_fingerprint(std::span<const std::uint8_t, 32> public_key) {
  return fingerprint_text(derive_key(kLabelRemoteKey, public_key));
}

std::optional<KeyPair> generate_static_keypair() {
  auto kp = generate_keypair();
  if (!kp) return std::nullopt;
  return *kp;
}

}  // namespace tndl

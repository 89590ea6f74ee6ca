#include "tndl/core/remote/remote.hpp"

#include <sodium.h>

#include <fmt/format.h>

#include <algorithm>

#include "tndl/core/net/net.hpp"
#include "tndl/proto/base/hex.hpp"
#include "tndl/proto/base/utf8.hpp"
#include "tndl/proto/crypto/sodium.hpp"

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

}  // namespace

std::string format_remote_id(std::uint32_t id) {
  const std::string digits = fmt::format("{:09}", id);
  return digits.substr(0, 3) + " " + digits.substr(3, 3) + " " + digits.substr(6);
}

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
  const std::string_view digits = trim_unicode_white_space(text);
  if (digits.size() != 64) return std::nullopt;
  auto bytes = hex_decode(digits);
  if (!bytes) return std::nullopt;
  std::array<std::uint8_t, 32> key{};
  std::copy(bytes->begin(), bytes->end(), key.begin());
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

void put_key_pair(RemoteConfig& config, std::span<const std::uint8_t, 64> pair) {
  std::array<std::uint8_t, 32> secret{};
  std::array<std::uint8_t, 32> pub{};
  std::copy(pair.begin(), pair.begin() + 32, secret.begin());
  std::copy(pair.begin() + 32, pair.end(), pub.begin());
  config.secret_key = secret;
  config.public_key = pub;
}

Result<Channel> connect_remote(const Shared& shared) {
  if (!shared.remote_target.is_set()) return fail("no remote PC");
  const RemoteConfig config = remote_config_snapshot(shared.remote);
  if (!config.secret_key || !config.relay_key) return fail("remote access is not set up on this PC");
  return fail(std::string(kRelayNotAvailable));
}

void set_remote_config(RemoteShared& remote, RemoteConfig config) {
  remote.config.set(std::move(config));
  remote.generation.fetch_add(1);
}

RemoteConfig remote_config_snapshot(const RemoteShared& remote) { return remote.config.get(); }

std::string remote_status_text(const RemoteShared& remote) { return remote.status.get(); }

std::vector<RemoteQuestion> pending_remote_questions(const RemoteShared& remote) {
  return remote.questions.with([](const std::vector<RemoteQuestion>& all) {
    std::vector<RemoteQuestion> pending;
    for (const auto& q : all) {
      if (q.answer == 2) pending.push_back(q);
    }
    return pending;
  });
}

void answer_remote_request(RemoteShared& remote, std::uint64_t question, bool accept) {
  remote.questions.with([&](std::vector<RemoteQuestion>& all) {
    for (auto& q : all) {
      if (q.id == question) q.answer = accept ? 1 : 0;
    }
  });
  remote.questions_changed.notify_all();
}

}  // namespace tndl

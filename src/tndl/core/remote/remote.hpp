#pragma once
// Remote access through a relay: the defaults of its settings, the helpers that read the
// relay key and hash the unattended-access password, and the viewer's way to a PC far away.

#include <array>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "tndl/core/settings/config.hpp"
#include "tndl/proto/base/error.hpp"
#include "tndl/proto/base/guarded.hpp"
#include "tndl/proto/wire/channel.hpp"

namespace tndl {

class Shared;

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

// The working copy of the remote-access settings that the engine hands to remote access.
struct RemoteConfig {
  std::string relay;
  std::optional<std::string> password_hash;
  bool enabled = false;
  bool ask = false;
  bool full_control = false;
  std::optional<std::array<std::uint8_t, 32>> relay_key;
  std::optional<std::array<std::uint8_t, 32>> secret_key;
  std::optional<std::array<std::uint8_t, 32>> public_key;  // present exactly when secret_key is
  friend bool operator==(const RemoteConfig&, const RemoteConfig&) = default;
};

// Puts this PC's 64-byte remote-access key pair into the configuration: the secret key is its
// first 32 bytes, the public key its last 32.
void put_key_pair(RemoteConfig& config, std::span<const std::uint8_t, 64> pair);

// Somebody far away wants to connect: let them in?
struct RemoteQuestion {
  std::string name;
  std::string fingerprint;
  std::uint64_t id = 0;
  std::uint8_t answer = 2;  // 2 pending, 1 accepted, 0 declined
};

// The remote-access part of the state shared with the engine's threads. The engine writes the
// configuration; the relay client follows it through the generation counter.
struct RemoteShared {
  Guarded<std::string> status;
  Guarded<std::vector<RemoteQuestion>> questions;
  RwGuarded<RemoteConfig> config;
  std::atomic<std::uint64_t> generation{0};
  std::atomic<std::uint64_t> next_question_id{0};
  std::atomic<std::uint32_t> remote_id{0};
  std::condition_variable_any questions_changed;
};

// The PC far away that a viewer process shows: its ID at the relay and the password to offer
// (none: the far PC's user is asked). The password is never logged.
struct RemoteTarget {
  std::uint32_t id = 0;
  std::optional<std::string> password;
};

// What a view through the relay answers while this program has no relay client.
inline constexpr std::string_view kRelayNotAvailable =
    "connecting through the relay is not available in this version of Tandrel";

// The viewer's link to the PC named by the remote target of `shared`, in place of a data link
// to an address. Without a relay client it fails: "no remote PC" without a target, "remote
// access is not set up on this PC" without this PC's key pair or the relay's key, and
// otherwise kRelayNotAvailable.
Result<Channel> connect_remote(const Shared& shared);

// Stores the configuration and counts the generation up by one.
void set_remote_config(RemoteShared& remote, RemoteConfig config);
RemoteConfig remote_config_snapshot(const RemoteShared& remote);
std::string remote_status_text(const RemoteShared& remote);
// The questions still waiting for an answer, in the order they were asked.
std::vector<RemoteQuestion> pending_remote_questions(const RemoteShared& remote);
// Answers a question that is still listed, and wakes every session waiting for an answer.
void answer_remote_request(RemoteShared& remote, std::uint64_t question, bool accept);

}  // namespace tndl

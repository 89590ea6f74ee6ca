// The viewer's side of remote access: asking the relay for a far PC by its ID, the end-to-end
// handshake with the key the relay names, and the far PC's decision; and the far PCs' keys
// the viewer remembers, so that a relay cannot name another key for a PC later.

#include <nlohmann/json.hpp>

#include <fmt/format.h>

#include <algorithm>
#include <map>

#include "tndl/core/remote/part.hpp"
#include "tndl/core/remote/relay.hpp"
#include "tndl/proto/base/hex.hpp"
#include "tndl/proto/base/log.hpp"
#include "tndl/proto/crypto/keys.hpp"
#include "tndl/proto/files/door.hpp"
#include "tndl/proto/files/fs.hpp"

namespace tndl {
namespace {

constexpr LogTarget kConnectLog{"tndl_core::remote"};

void wipe_text(std::optional<std::string>& text) {
  if (text) secure_wipe(text->data(), text->size());
  text.reset();
}

// One message of a connection within `wait`, however slowly it comes, and small.
Result<Msg> receive_within(Channel& channel, std::chrono::milliseconds wait) {
  if (auto st = set_socket_timeout(channel, wait); !st) return fail(st.error());
  RecvLimits limits;
  limits.max_bytes = kMaxRelayMessage;
  limits.deadline = std::chrono::steady_clock::now() + wait;
  return recv_msg(channel, limits);
}

// A file of remembered keys holds a line or two per far PC; one far larger is not read.
constexpr std::size_t kMaxKnownKeysBytes = 4u << 20;

// The remembered keys by the ID's decimal text; a missing file remembers none.
Result<std::map<std::string, std::string>> read_known_keys(const std::filesystem::path& file) {
  std::map<std::string, std::string> keys;
  auto text = read_user_file(file, kMaxKnownKeysBytes);
  if (!text) {
    if (text.error().kind() == ErrorKind::NotFound) return keys;
    return fail(fmt::format("cannot read {}: {}", path_display(file), text.error().text()));
  }
  const auto damaged = [&] {
    return fail(fmt::format("{} is damaged: remove it, and this PC trusts each far PC's key again at the next "
                            "connection",
                            path_display(file)));
  };
  const auto json = nlohmann::json::parse(*text, nullptr, false);
  if (json.is_discarded() || !json.is_object()) return damaged();
  for (const auto& [id, key] : json.items()) {
    if (!key.is_string()) return damaged();
    keys.emplace(id, key.get<std::string>());
  }
  return keys;
}

std::optional<NoiseKey> key_from_hex(const std::string& text) {
  auto bytes = hex_decode(text);
  if (!bytes || bytes->size() != 32) return std::nullopt;
  NoiseKey key{};
  std::copy(bytes->begin(), bytes->end(), key.begin());
  return key;
}

}  // namespace

Status check_far_pc_key(const std::filesystem::path& file, std::uint32_t id, const NoiseKey& key) {
  auto known = read_known_keys(file);
  if (!known) return fail(std::move(known).error());
  auto it = known->find(std::to_string(id));
  if (it == known->end()) return {};
  const auto before = key_from_hex(it->second);
  if (before && *before == key) return {};
  // How to take a new key that is right (the far PC was set up again): the entry to remove,
  // written as the file writes it, and the file.
  return fail(fmt::format(
      "the PC with ID {} now has another key ({}; it had {}): it may not be the PC it was, or someone may be listening "
      "in. If that PC was set up again, take its new key: remove the entry \"{}\" from {}, and the next connection "
      "remembers the new key",
      format_remote_id(id), key_fingerprint(key), before ? key_fingerprint(*before) : std::string("an unreadable one"),
      id, path_display(file)));
}

Status remember_far_pc_key(const std::filesystem::path& file, std::uint32_t id, const NoiseKey& key) {
  auto known = read_known_keys(file);
  if (!known) return fail(std::move(known).error());
  if (!known->emplace(std::to_string(id), hex_string(key)).second) return {};
  nlohmann::json json = nlohmann::json::object();
  for (const auto& [k, v] : *known) json[k] = v;
  // In the data folder, written as every file of the user's places is: whole or not at all, and
  // never through a link at its name.
  if (!file.has_filename()) return fail(Error::invalid_input("no file for the far PCs' keys"));
  auto folder = open_user_folder(file.parent_path(), true);
  if (!folder) return fail(std::move(folder).error());
  auto tmp = file.filename();
  tmp += ".tmp";
  return folder->write_replace(file.filename(), tmp, json.dump(2) + "\n");
}

Result<Channel> connect_remote(const RemotePart& shared) {
  const auto target = shared.remote_target.get();
  if (!target) return fail("no remote PC");
  const std::uint32_t id = target->id;
  std::optional<std::string> password = target->password;
  const RemoteConfig config = remote_config_snapshot(shared.remote);
  if (!config.secret_key || !config.relay_key) return fail("remote access is not set up on this PC");
  const RemoteTimes times = shared.remote.times.get();
  struct Wiper {
    std::optional<std::string>& text;
    ~Wiper() { wipe_text(text); }
  } wiper{password};

  auto relay = resolve_relay_address(config.relay);
  if (!relay) return fail(std::move(relay).error());

  // The control connection asks the relay for the ID; it stays open until this returns.
  const std::uint8_t control_opening[] = {kRelayControlByte};
  auto control_socket = open_relay_connection(*relay, control_opening, times.connect);
  if (!control_socket) return fail(std::move(control_socket).error());
  auto control = remote_handshake(std::move(*control_socket), *config.secret_key, NoiseKey(*config.relay_key));
  if (!control) return fail(std::move(control).error());
  if (auto st = send_msg(control->first, Msg::RelayConnect{id, this_pc_name(shared)}); !st) return fail(st.error());
  auto answer = receive_within(control->first, times.relay_answer);
  if (!answer) return fail(std::move(answer).error());
  // The relay's and the far PC's reasons reach the log and the user's error box: cleaned and
  // cut as names from outside are.
  if (auto* refused = answer->get_if<Msg::RelayError>()) return fail(clean_remote_reason(refused->reason));
  auto* peer = answer->get_if<Msg::RelayPeer>();
  if (!peer) return fail(fmt::format("unexpected {}", msg_name(*answer)));
  const NoiseKey far_key = peer->public_key;
  const std::string far_name = clean_remote_name(peer->name, kRelayNameChars);

  // The password goes only to the key this PC met first under this ID.
  if (target->known_keys) {
    if (auto st = check_far_pc_key(*target->known_keys, id, far_key); !st) return fail(st.error());
  }

  // The data connection, joined by the relay with the far PC's, end to end with the far PC.
  std::array<std::uint8_t, 1 + sizeof(RelayToken)> data_opening{};
  data_opening[0] = kRelayDataByte;
  std::copy(peer->token.begin(), peer->token.end(), data_opening.begin() + 1);
  auto data_socket = open_relay_connection(*relay, data_opening, times.connect);
  if (!data_socket) return fail(std::move(data_socket).error());
  auto data = remote_handshake(std::move(*data_socket), *config.secret_key, far_key);
  if (!data) return fail(std::move(data).error());
  Channel link = std::move(data->first);
  Msg hello = Msg::RemoteHello{this_pc_name(shared), password};
  const auto sent = send_msg(link, hello);
  if (auto* h = hello.get_if<Msg::RemoteHello>()) wipe_text(h->password);
  wipe_text(password);
  if (!sent) return fail(sent.error());

  auto decision = receive_within(link, times.far_answer);
  if (!decision) return fail(std::move(decision).error());
  if (auto* bye = decision->get_if<Msg::Bye>()) return fail(clean_remote_reason(bye->reason));
  auto* accept = decision->get_if<Msg::RemoteAccept>();
  if (!accept) return fail(fmt::format("unexpected {}", msg_name(*decision)));
  kConnectLog.info("connected to {} ({}, key {}): {}", far_name, format_remote_id(id), key_fingerprint(far_key),
                   accept->full_control ? "full control" : "view only");
  if (auto st = set_socket_timeout(link, std::nullopt); !st) return fail(st.error());
  if (target->known_keys) {
    if (auto st = remember_far_pc_key(*target->known_keys, id, far_key); !st) {
      kConnectLog.warn("the key of the PC with ID {} cannot be remembered: {}", format_remote_id(id), st.error());
    }
  }
  return link;
}

}  // namespace tndl

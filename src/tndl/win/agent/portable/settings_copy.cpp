#include "tndl/win/agent/portable/settings_copy.hpp"

#include "tndl/proto/base/hex.hpp"
#include "tndl/proto/base/log.hpp"
#include "tndl/proto/base/utf8.hpp"
#include "tndl/proto/crypto/blake2s.hpp"
#include "tndl/proto/crypto/noise.hpp"

namespace tndl::win {
namespace {

constexpr LogTarget kCopyLog{"tndl_win::agent"};

void wipe_text(std::string& text) {
  if (!text.empty()) secure_wipe(text.data(), text.size());
  text.clear();
}

// Hashes values with their lengths, so that no two different sequences hash alike.
class FingerprintHash {
 public:
  FingerprintHash() : hash_(std::move(Blake2s::create(8).value())) {}

  void add_u64(std::uint64_t v) {
    std::uint8_t b[8];
    for (int i = 0; i < 8; ++i) b[i] = static_cast<std::uint8_t>(v >> (8 * i));
    hash_.update(std::span<const std::uint8_t>(b, 8));
  }
  void add_bool(bool v) { add_u64(v ? 1 : 0); }
  void add_bytes(std::span<const std::uint8_t> bytes) {
    add_u64(bytes.size());
    hash_.update(bytes);
  }
  void add_text(std::string_view text) {
    add_u64(text.size());
    hash_.update(text);
  }
  std::uint64_t finish() {
    std::uint8_t out[8] = {};
    (void)hash_.final(std::span<std::uint8_t>(out, 8));
    std::uint64_t v = 0;
    for (int i = 0; i < 8; ++i) v |= std::uint64_t{out[i]} << (8 * i);
    return v;
  }

 private:
  Blake2s hash_;
};

std::optional<std::string> sealed_for_machine(std::span<const std::uint8_t> secret, const AgentKeyCrypt& crypt) {
  auto sealed = crypt.seal_machine(secret);
  if (!sealed) return std::nullopt;
  return hex_string(*sealed);
}

std::span<const std::uint8_t> bytes_of(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

}  // namespace

AgentCopySecrets::~AgentCopySecrets() {
  wipe_text(office_key);
  for (Phone& p : phones) wipe_text(p.key);
  if (remote_key && !remote_key->empty()) secure_wipe(remote_key->data(), remote_key->size());
}

std::optional<std::string> unseal_key_text(const std::string& sealed_hex, const AgentKeyCrypt& crypt) {
  auto sealed = hex_decode(sealed_hex);
  if (!sealed) return std::nullopt;
  auto plain = crypt.unseal(*sealed);
  if (!plain) return std::nullopt;
  std::string text(plain->begin(), plain->end());
  if (!plain->empty()) secure_wipe(plain->data(), plain->size());
  if (!is_valid_utf8(text)) {
    wipe_text(text);
    return std::nullopt;
  }
  return text;
}

std::optional<AgentCopySecrets> unseal_agent_secrets(const Config& settings, const AgentKeyCrypt& crypt) {
  if (!settings.key_sealed) return std::nullopt;
  auto office = unseal_key_text(*settings.key_sealed, crypt);
  if (!office) return std::nullopt;
  AgentCopySecrets secrets;
  secrets.office_key = std::move(*office);
  for (const PhoneConfig& phone : settings.phones) {
    if (auto key = unseal_key_text(phone.key_sealed, crypt)) {
      secrets.phones.push_back({phone.id, phone.name, std::move(*key)});
    }
  }
  if (settings.remote_key_sealed) {
    if (auto sealed = hex_decode(*settings.remote_key_sealed)) secrets.remote_key = crypt.unseal(*sealed);
  }
  return secrets;
}

std::uint64_t agent_copy_fingerprint(const Config& settings, const AgentCopySecrets& secrets) {
  FingerprintHash h;
  h.add_u64(settings.node_id.value);
  h.add_text(settings.name);
  h.add_text(secrets.office_key);
  h.add_u64(secrets.phones.size());
  for (const auto& phone : secrets.phones) {
    h.add_u64(phone.id);
    h.add_text(phone.name);
    h.add_text(phone.key);
  }
  h.add_bool(settings.options.share_screen_preview);
  h.add_bool(secrets.remote_key.has_value());
  if (secrets.remote_key) h.add_bytes(*secrets.remote_key);
  h.add_bool(settings.remote_password.has_value());
  if (settings.remote_password) h.add_text(*settings.remote_password);
  const RemoteOptions& remote = settings.options.remote;
  h.add_bool(remote.enabled);
  h.add_bool(remote.ask);
  h.add_bool(remote.full_control);
  h.add_text(remote.relay);
  h.add_text(remote.relay_key);
  return h.finish();
}

std::optional<Config> build_agent_copy(const Config& settings, const AgentCopySecrets& secrets,
                                       const AgentKeyCrypt& crypt) {
  Config copy;
  copy.key_sealed = sealed_for_machine(bytes_of(secrets.office_key), crypt);
  if (!copy.key_sealed) return std::nullopt;
  copy.node_id = settings.node_id;
  copy.name = settings.name;
  copy.role = Role::Client;
  copy.main_epoch = 0;
  copy.layout.reset();
  copy.options = Options();
  copy.options.share_screen_preview = settings.options.share_screen_preview;
  copy.options.remote = settings.options.remote;
  copy.macs = settings.macs;
  for (const auto& phone : secrets.phones) {
    if (auto sealed = sealed_for_machine(bytes_of(phone.key), crypt)) {
      copy.phones.push_back(PhoneConfig{phone.id, phone.name, std::move(*sealed)});
    }
  }
  if (secrets.remote_key) copy.remote_key_sealed = sealed_for_machine(*secrets.remote_key, crypt);
  copy.remote_password = settings.remote_password;
  copy.off_desk.clear();
  return copy;
}

void AgentCopyKeeper::sync(const Config& settings, const AgentKeyCrypt& crypt, const AgentCopyFiles& files) {
  // The agent never stands in for the main PC, nor for a PC that left its office (its old key
  // would otherwise still reach this PC's sign-in screen).
  const bool main = settings.role == Role::Main;
  if (main || !settings.key_sealed) {
    if (files.exists(files.copy_path) && files.remove(files.copy_path)) {
      if (main) {
        kCopyLog.info("agent: this is the main PC, the agent does not stand in for it");
      } else {
        kCopyLog.info("agent: this PC has no office key, the agent does not stand in for it");
      }
    }
    remember(std::nullopt);
    return;
  }
  auto secrets = unseal_agent_secrets(settings, crypt);
  if (!secrets) return;  // a key this user cannot open: the copy stays as it is
  const std::uint64_t fingerprint = agent_copy_fingerprint(settings, *secrets);
  if (remembered() == fingerprint && files.exists(files.copy_path)) return;
  auto copy = build_agent_copy(settings, *secrets, crypt);
  if (!copy) return;
  Status written = files.ensure_folder();
  if (written) written = files.write(*copy, files.copy_path);
  if (!written) {
    kCopyLog.debug("agent: settings not written ({})", written.error());
    return;
  }
  kCopyLog.info("agent: settings kept up to date (it stands in for this PC at the sign-in screen)");
  remember(fingerprint);
}

std::optional<std::uint64_t> AgentCopyKeeper::remembered() const {
  std::lock_guard lock(mu_);
  return fingerprint_;
}

void AgentCopyKeeper::remember(std::optional<std::uint64_t> fingerprint) {
  std::lock_guard lock(mu_);
  fingerprint_ = fingerprint;
}

}  // namespace tndl::win

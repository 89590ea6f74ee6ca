#pragma once
// The agent's copy of this PC's settings. The agent runs as LocalSystem while nobody is signed
// in, so it cannot open the keys the app sealed for its user: the elevated app writes a copy
// next to the agent with the office key, the phone keys and the remote-access key sealed for
// the machine instead, and removes it where the agent must not stand in (the main PC, a PC
// without an office key). The copy holds only what standing in needs: the PC's identity and
// keys, the preview and remote-access options, the network card list; everything else is at
// its default.
//
// A fingerprint of what goes into the copy keeps an unchanged copy from being sealed and
// written again at every save of the settings. Sealing, unsealing and the file work are
// handed in, so that this runs and is tested without Windows.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "tndl/core/settings/config.hpp"
#include "tndl/proto/base/error.hpp"

namespace tndl::win {

// Sealing for the machine and unsealing (either scope).
struct AgentKeyCrypt {
  std::function<std::optional<Bytes>(std::span<const std::uint8_t>)> seal_machine;
  std::function<std::optional<Bytes>(std::span<const std::uint8_t>)> unseal;
};

// The secrets of the settings, unsealed: what the copy seals again.
struct AgentCopySecrets {
  std::string office_key;
  struct Phone {
    std::uint64_t id = 0;
    std::string name;
    std::string key;
  };
  std::vector<Phone> phones;  // those whose key unsealed, in their order
  std::optional<Bytes> remote_key;

  AgentCopySecrets() = default;
  AgentCopySecrets(const AgentCopySecrets&) = delete;
  AgentCopySecrets& operator=(const AgentCopySecrets&) = delete;
  AgentCopySecrets(AgentCopySecrets&&) = default;
  AgentCopySecrets& operator=(AgentCopySecrets&&) = default;
  ~AgentCopySecrets();  // the key texts and bytes are wiped
};

// A sealed key text as the settings keep it, opened: hexadecimal, unsealed, UTF-8; none when
// any step fails.
std::optional<std::string> unseal_key_text(const std::string& sealed_hex, const AgentKeyCrypt& crypt);

// The secrets of the settings; none when they have no office key or it does not unseal.
std::optional<AgentCopySecrets> unseal_agent_secrets(const Config& settings, const AgentKeyCrypt& crypt);

// The fingerprint of the copy's inputs: node id, name, office key, the phones that unsealed,
// the preview option, the remote-access key, the password and the five remote options. Any
// other change (the desk, the network card list, the other options) leaves it as it is.
std::uint64_t agent_copy_fingerprint(const Config& settings, const AgentCopySecrets& secrets);

// The copy: identity and remote-access settings of `settings`, role Client, main epoch 0, no
// desk, the other options at their defaults, the keys sealed for the machine. None when the
// office key cannot be sealed; a phone or remote-access key that cannot be sealed is left out.
std::optional<Config> build_agent_copy(const Config& settings, const AgentCopySecrets& secrets,
                                       const AgentKeyCrypt& crypt);

// The file work of keeping the copy.
struct AgentCopyFiles {
  std::filesystem::path copy_path;                                   // <agent folder>\config.json
  std::function<bool(const std::filesystem::path&)> exists;          // its file information can be read
  std::function<bool(const std::filesystem::path&)> remove;          // true when it is gone now
  std::function<Status()> ensure_folder;                             // the agent folder and its logs
  std::function<Status(const Config&, const std::filesystem::path&)> write;  // whole, through a rename
};

// Keeps the copy current; one per process, called by the engine thread after every load and
// save of the settings. Failures end a call quietly or with a log line ("agent: …").
class AgentCopyKeeper {
 public:
  void sync(const Config& settings, const AgentKeyCrypt& crypt, const AgentCopyFiles& files);

  // The fingerprint of the last copy written, none after a removal or at start.
  std::optional<std::uint64_t> remembered() const;

 private:
  void remember(std::optional<std::uint64_t> fingerprint);
  mutable std::mutex mu_;
  std::optional<std::uint64_t> fingerprint_;
};

}  // namespace tndl::win

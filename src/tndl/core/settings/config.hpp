#pragma once
// The settings file: the `Config` record that every PC keeps between runs in "config.json",
// its exact JSON text, its strict reader, and loading and saving the file so that a reader
// never sees a half-written file and a damaged file is never lost.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "tndl/proto/base/error.hpp"
#include "tndl/proto/files/file.hpp"
#include "tndl/proto/wire/msg.hpp"
#include "tndl/proto/wire/types.hpp"

namespace tndl {

// Remote access from afar through a relay. A value made with `RemoteOptions{}` has empty
// relay texts; `remote_options_default()` gives the real defaults, and every
// `Options` starts with them.
struct RemoteOptions {
  bool enabled = false;
  bool ask = true;
  bool full_control = true;
  std::string relay;      // "host:port"
  std::string relay_key;  // the relay's static public key, 64 hex digits
  friend bool operator==(const RemoteOptions&, const RemoteOptions&) = default;
};

// The port of the relay when its address names none.
inline constexpr std::uint16_t kRelayPort = 47400;

// Remote access off, ask first, full control, and the relay's default address and key.
RemoteOptions remote_options_default();

// The behaviour switches of this PC, each at its default when made.
struct Options {
  Options();

  bool clipboard_text = true;
  bool clipboard_files = true;
  std::uint64_t clipboard_files_max_mb = 2048;  // units of 1,048,576 bytes
  std::int32_t corner_guard_px = 10;
  std::uint64_t switch_delay_ms = 0;
  bool block_switch_while_button_down = true;
  std::optional<std::filesystem::path> receive_dir;  // none: the default folder
  std::vector<std::string> manual_peers;
  bool share_screen_preview = true;
  RemoteOptions remote;
  // An unsigned program here takes an unsigned program pushed by the main PC. Off: such a
  // program takes no pushed update (a signed one takes only files of its own publisher).
  bool allow_unsigned_updates = false;
  friend bool operator==(const Options&, const Options&) = default;
};

// One phone with a key of its own, as the settings keep it.
struct PhoneConfig {
  std::uint64_t id = 0;
  std::string name;
  std::string key_sealed;  // lower-case hex of the sealed key text
  friend bool operator==(const PhoneConfig&, const PhoneConfig&) = default;
};

// One known PC and the network card addresses its Hello reported.
using MacEntry = std::pair<NodeId, std::vector<MacAddress>>;

// Everything this PC remembers between runs; one settings document.
struct Config {
  NodeId node_id;
  std::string name;
  std::optional<std::string> key_sealed;  // sealed office key, lower-case hex
  Role role = Role::Client;
  std::uint64_t main_epoch = 0;
  std::optional<Layout> layout;
  Options options;
  std::vector<MacEntry> macs;
  std::vector<PhoneConfig> phones;
  std::optional<std::string> remote_key_sealed;  // sealed remote-access key pair, lower-case hex
  std::optional<std::string> remote_password;    // Argon2id PHC string
  std::vector<NodeId> off_desk;

  // Every key at its default, with a newly drawn `node_id`.
  static Config fresh();

  // Reads the settings file at `path`. A missing or damaged file gives fresh settings,
  // already written to `path` when that could be done; a file that exists but stays
  // unreadable through 20 reads (250 ms apart) gives the last read error.
  //
  // A damaged file is set aside as "config.json.bad" first. When that fails, the damaged
  // file is kept where it is and the fresh settings are not saved; `*damaged_kept` (when
  // given) is then set to true, else to false. In that state the fresh settings keep one
  // node id from start to start: the "node_id" still readable in the damaged text, else one
  // derived from the file's bytes. A caller that saves settings must not save while the
  // damaged file is kept: before each save it calls set_damaged_settings_aside and saves only
  // when that answers true.
  static Result<Config> try_load(const std::filesystem::path& path, bool* damaged_kept = nullptr);
  // Like try_load, but never fails: on a read error it logs it and returns fresh settings
  // that are written nowhere (the unreadable file stays as it is).
  static Config load(const std::filesystem::path& path, bool* damaged_kept = nullptr);

  friend bool operator==(const Config&, const Config&) = default;
};

// The settings document as text: two-space pretty JSON, every key in its fixed order, no
// line break after the final brace. Fails only when `receive_dir` is not valid Unicode.
Result<std::string> config_to_json(const Config& config);

// Reads a settings document from the bytes of a file: the document, with only space, tab,
// line feed and carriage return around it. The error names the fault and where the reader
// stopped ("... at line L column C"). A fault inside `layout` only drops the layout.
Result<Config> config_from_json(std::string_view bytes);

// Writes the settings to `path` through "<name>.json.tmp" and a rename over `path`, creating
// missing folders first, as every file of the user's places is written (door.hpp): its folder
// reached without following a link, both names taken relative to it, a link at either of them
// replaced as a link and never written through. On any error the old file at `path` is
// untouched. With a settings file guard (below) that refuses, nothing is written and the error
// (PermissionDenied) is the guard's text; the temporary file is labelled as the guard labels it.
Status write_json_atomic(const Config& config, const std::filesystem::path& path);

// What this process does more than writing the settings file, set at start by a program that
// runs with more rights than code of its user without them (an elevated app): so that such
// code cannot change what the program serves, the file it writes is one that such code cannot
// write, and a copy of the program without those rights leaves that file as it is.
struct SettingsFileGuard {
  // Why the settings may not be saved to `path` now, as a plain text for the user; none when
  // they may.
  std::function<std::optional<std::string>(const std::filesystem::path&)> refusal;
  // Marks the temporary file, written and still open, before it replaces the settings file
  // (the elevated app gives it the label that keeps code without elevation from writing it);
  // none leaves it as it is. The file is always made anew.
  std::function<Status(File&)> label_new;
  // Why the settings that give access from afar (see without_far_access) are not taken from
  // the file at `path` whose bytes are `bytes`, as the line to log; none when they are. Asked
  // by every load of a file that parses.
  std::function<std::optional<std::string>(const std::filesystem::path&, std::string_view)> far_access_refusal;
  // Told of each save that replaced the file at `path` with `bytes`.
  std::function<void(const std::filesystem::path&, std::string_view)> saved;
  // The settings this process saved last, kept where code without its rights cannot change
  // them; none when none are kept. Asked by a load whose file far_access_refusal refused (see
  // untrusted_file_settings).
  std::function<std::optional<Config>()> saved_last{};
};

// The settings with those that give access from afar at their defaults: the phones, remote
// access being on, without a question, with full control and its password, the receive
// folder and taking unsigned updates. Everything else is kept.
Config without_far_access(Config config);

// The settings taken from a file the guard does not trust: without far access (above), and with
// the office key, the remote-access key and the manual PCs of `trusted` (the settings saved last
// where code without the guarded process's rights cannot change them), or with none of them
// when there are none kept: a file put in the settings' place would otherwise make this PC
// join the office of whoever put it there, answer remote access under a key of theirs, or send
// its beacons to addresses of their choice. Everything else is the file's.
Config untrusted_file_settings(Config file, const std::optional<Config>& trusted);

// Sets the guard of every later save (an empty guard: none).
void set_settings_file_guard(SettingsFileGuard guard);

// Why the guard refuses to save the settings to `path` now; none without a guard or refusal.
std::optional<std::string> settings_save_refusal(const std::filesystem::path& path);

// For a caller whose load kept a damaged settings file (see Config::try_load): tries again to
// move the damaged file at `path` to "config.json.bad". True when saving to `path` may now go
// ahead: the file was moved, or no file is there any more; false while it is still kept.
bool set_damaged_settings_aside(const std::filesystem::path& path);

namespace config_detail {

// The file access of loading, replaceable so that tests can make reads fail and retries
// run without waiting.
struct LoadIo {
  std::function<Result<std::string>(const std::filesystem::path&)> read;
  std::function<void(std::chrono::milliseconds)> pause;

  // Reads with read_file and pauses with a real sleep.
  static LoadIo system();
};

Result<Config> try_load(const std::filesystem::path& path, const LoadIo& io, bool* damaged_kept = nullptr);
Config load(const std::filesystem::path& path, const LoadIo& io, bool* damaged_kept = nullptr);

// The node id of fresh settings made while a damaged file is kept: the first "node_id" key
// of the damaged text followed by a nonzero number that fits 64 bits, else a nonzero id
// made from a BLAKE2s digest of the bytes. The same bytes always give the same id.
NodeId node_id_of_damaged(std::string_view bytes);

}  // namespace config_detail

}  // namespace tndl

#pragma once
// The decisions of the agent process. It serves the pipe always; it stands in for this PC
// with an engine of its own only while no app runs in the session and the settings copy
// allows it (role Client, an office key). The mode is chosen once at start; afterwards a
// check every 300 ms ends the process when the choice would now be another (the app started
// while it stands in, or it could stand in now), and the agent service starts a fresh agent
// that chooses again.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "tndl/core/engine/engine.hpp"
#include "tndl/core/settings/config.hpp"

namespace tndl::win {

enum class AgentMode : std::uint8_t { ServeOnly, StandIn };

// Whether settings of the copy let the agent stand in: role Client with an office key.
bool copy_allows_standing_in(const Config& copy);

// The copy as the start decision reads it: its settings, or the defaults (role Client, no
// office key) after logging "cannot read settings: {}" when it cannot be read or parsed.
// Nothing is written.
Config read_agent_copy(const std::filesystem::path& path);

// The copy read without a log line: none when it cannot be read or parsed.
std::optional<Config> read_agent_copy_quietly(const std::filesystem::path& path);

// The mode, tested in this order: no app runs, the copy exists, the copy (read with `read`
// only when the first two hold) allows standing in.
AgentMode choose_agent_mode(bool app_running, bool copy_exists, const std::function<Config()>& read);

// The check every 300 ms after the start.
class AgentWatch {
 public:
  enum class Verdict : std::uint8_t {
    Stay,
    AppTookOver,    // standing in, and the app runs: "agent: the app started; it takes this PC over"
    StandInAgain,   // serving only, and for 10 checks no app and a copy that allows standing in
  };
  static constexpr int kChecks = 10;

  explicit AgentWatch(AgentMode mode) : mode_(mode) {}

  // One check. `copy_allows` is asked only when serving only, with no app and a copy, for 10
  // checks in a row; a copy that does not allow standing in (damaged, role Main, no key) keeps
  // the agent as it is, since a new agent would only serve again.
  Verdict check(bool app_running, bool copy_exists, const std::function<bool()>& copy_allows);

  int count() const { return count_; }

 private:
  AgentMode mode_;
  int count_ = 0;
};

// The log file of the service or the agent: in the "logs" folder of the agent folder, only
// when ensure_agent_folder made or trusted that folder; none otherwise, for the log must not
// make the folder itself (with the program folder's access list) nor write into one that
// SYSTEM cannot trust.
std::optional<std::filesystem::path> agent_log_file(const Result<std::filesystem::path>& agent_folder, bool service);

// The start configuration of the agent's engine: the same ports as the app's instance 0
// (UDP 47321, TCP 47322, beacons to 47321, no loopback beacons), the settings copy in the
// agent folder, the computer name (or "PC"), and the received files and the clipboard cache
// in folders below the agent folder, which only SYSTEM and the administrators may change.
// Links from this PC's own addresses are refused unless `local_links` (tests only).
EngineStart agent_engine_start(const std::filesystem::path& agent_folder,
                               const std::optional<std::string>& computer_name, bool local_links = false);

}  // namespace tndl::win

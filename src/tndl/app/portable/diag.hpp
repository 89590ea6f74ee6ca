#pragma once
// The diagnostics file a user saves from the Settings page to ask for help: the program, this
// PC, its network, the other PCs, the settings, what runs now and the tails of the app's and
// the agent's logs. The office key, a phone key shown once, every text shaped like a key and
// the remote-access ID are masked everywhere in it, the log lines included.

#include <cstddef>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "tndl/core/engine/engine.hpp"
#include "tndl/win/install/portable/firewall_logic.hpp"

namespace tndl::app {

// What the network check found: the Public networks, whether the firewall keeps the other PCs
// out of this program on them, and the firewall's lines about it.
struct PublicNetworks {
  std::vector<std::string> names;  // empty: no Public network
  bool firewall_blocks = false;
  std::vector<std::string> firewall_lines;
};

// The Network part of the diagnostics from what the network check found (its error text, or
// the Public networks with the firewall's verdict) and the firewall's lines (or their error):
// the check's error; no Public network; or the networks, the verdict and the lines (an error
// of the lines, when there are Public networks, is the section's error).
std::variant<std::string, PublicNetworks> network_findings(
    const std::variant<std::string, win::PublicNetworks>& check,
    const std::variant<std::string, std::vector<std::string>>& firewall_lines);

// The facts only the window's side can read.
struct DiagnosticsInfo {
  std::string windows_version;
  std::string program_path;
  std::string installed;
  std::string agent_service;
  bool elevated = false;
  std::variant<std::string, PublicNetworks> network;  // the check's error text, or its finding
};

// A log file's path text and its last lines.
struct LogTail {
  std::string path;
  std::vector<std::string> lines;
};

// The last `n` lines of a file, oldest first: invalid UTF-8 is replaced, lines end at "\n"
// (one "\r" before it removed), a final "\n" gives no empty last line. A file that cannot be
// read gives none.
std::vector<std::string> read_log_tail(const std::filesystem::path& path, std::size_t n);

// The lines of the logs the diagnostics file takes.
inline constexpr std::size_t kAppLogTailLines = 400;
inline constexpr std::size_t kAgentLogTailLines = 120;

// The app log's part: the last lines of the log file under its path; without a log file under
// "this session". When the file gives no line (none, empty or unreadable), the in-memory lines
// of `ring` instead, under the same name.
LogTail app_log_tail(const std::optional<std::filesystem::path>& log_file,
                     const std::function<std::vector<std::string>()>& ring);
// The agent log's part: the last lines of "agent.log" in the "logs" folder of the agent's
// folder, under that file's path.
LogTail agent_log_tail(const std::filesystem::path& agent_folder);

// What a save of the diagnostics file came to: saved (the path as text) or not (the system's
// error). The text replaces a file of that name; both outcomes are logged.
struct DiagnosticsSaved {
  bool saved = false;
  std::string text;
};
DiagnosticsSaved save_diagnostics_file(const std::filesystem::path& path, std::string_view text);

// The whole diagnostics text, with "\n" line ends, masked. `time` is when it was made, in the
// form of the log's time stamps.
std::string build_diagnostics(const EngineStatus& status, const DiagnosticsInfo& info, const LogTail& app_log,
                              const LogTail& agent_log, std::string_view time);

// The masking step alone: every secret text of at least 8 bytes, then every run shaped like
// a key (four groups of four ASCII letters or digits joined by "-", not glued to a letter,
// digit or "-") becomes "[key hidden]".
std::string mask_keys(std::string text, const std::vector<std::string>& secrets);

}  // namespace tndl::app

#pragma once
// The agent folder, "agent" beside the program file: the agent's settings copy
// ("config.json"), its logs ("logs\service.log", "logs\agent.log") and, while it stands in,
// the files it receives and its clipboard cache. SYSTEM trusts what is in it, so only SYSTEM
// and the administrators may change it: it is made with a protected access list granting only
// them, and a folder found there that another account owns, or that holds a link or another
// account's file, is put aside and made anew.

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "tndl/proto/base/error.hpp"
#include "tndl/win/agent/portable/service_logic.hpp"

namespace tndl::win {

// <folder of the running program>\agent; the relative "agent" when the program's path is
// unknown or has no folder.
std::filesystem::path agent_folder();

// Makes sure the agent folder (trusted, see above) and its "logs" folder exist; gives the
// folder. The error carries the system's message.
Result<std::filesystem::path> ensure_agent_folder();

// The line to log when the last ensure_agent_folder put an untrusted folder aside, once.
std::optional<std::string> take_agent_folder_notice();

// The size and last-write time of the file; none when its information cannot be read.
std::optional<FileIdentity> file_identity(const std::filesystem::path& path);

// Whether the app's instance 0 runs in this session (its single-instance lock exists).
bool app_is_running();

namespace agent_folder_detail {
// ensure_agent_folder for a folder, trusting entries owned by these SIDs.
Result<std::filesystem::path> ensure_agent_folder_at(const std::filesystem::path& folder,
                                                     const std::vector<std::string>& trusted_owners);
// SYSTEM, the Administrators group and the account this process runs as.
std::vector<std::string> default_trusted_owners();
}  // namespace agent_folder_detail

}  // namespace tndl::win

#pragma once
// The agent folder, "agent" beside the program file: the agent's settings copy
// ("config.json"), its logs ("logs\service.log", "logs\agent.log") and, while it stands in,
// the files it receives and its clipboard cache. SYSTEM trusts what is in it, and the copy
// holds keys sealed for the machine, which any local account can unseal: so only SYSTEM and
// the administrators may use it. It is made with a protected access list granting only them
// and owned by SYSTEM or the Administrators group, as is everything this program makes in it.
// A folder found there that another account owns, or that holds a link or another account's
// file, is moved out of the program's folder (into the system's temporary folder, or into the
// root of its own volume when that is another) and made anew; a trusted folder whose access list lets others in gets the protected list again.

#include <filesystem>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tndl/proto/base/error.hpp"
#include "tndl/win/agent/portable/folder_trust.hpp"
#include "tndl/win/agent/portable/service_logic.hpp"

namespace tndl::win {

// <folder of the running program>\agent; the relative "agent" when the program's path is
// unknown or has no folder.
std::filesystem::path agent_folder();

// Who makes sure of the agent folder: the agent service or the agent, which run as SYSTEM,
// or the app, which runs as the signed-in user (elevated, when it writes there at all).
enum class AgentFolderUser : std::uint8_t { AgentRole, App };

// Makes sure the agent folder (trusted, see above) and its "logs" folder exist; gives the
// folder. The error carries the system's message; it is of the kind PermissionDenied when the
// folder is there but can neither be trusted nor moved out, or lets others in and cannot be
// narrowed: nothing may then be written into it.
Result<std::filesystem::path> ensure_agent_folder(AgentFolderUser user);

// The line to log when the last ensure_agent_folder moved an untrusted folder out or narrowed
// the access list of a trusted one, once.
std::optional<std::string> take_agent_folder_notice();

// Writes a file of the agent folder whole, through a temporary file beside it and a rename,
// owned by SYSTEM or the Administrators group (which of them this process may name), so that
// the agent trusts it; its access list is the folder's.
Status write_agent_file(const std::filesystem::path& path, std::string_view bytes);

// Picks the pipe name of this agent start at random and publishes it in the agent folder
// (agent_pipe_name_file_name of the session, written as write_agent_file writes), where the
// app reads it; gives the name.
Result<std::wstring> publish_agent_pipe_name(const std::filesystem::path& folder, std::uint32_t session);

// The size and last-write time of the file; none when its information cannot be read.
std::optional<FileIdentity> file_identity(const std::filesystem::path& path);

// Whether the app's instance 0 runs in this session (its single-instance lock exists).
bool app_is_running();

namespace agent_folder_detail {

// The owner and access list of a file or folder itself, never of what a link leads to.
struct EntrySecurity {
  std::optional<std::string> owner;
  std::optional<AccessFacts> access;
};

// What ensure_agent_folder_at trusts and where it moves what it does not, and how it reads
// and narrows the security of an entry (tests replace these where the system enforces none).
struct AgentFolderRules {
  std::vector<std::string> trusted_owners;
  std::filesystem::path quarantine;
  // The root of the volume a path is on (none when it cannot be told). A folder cannot be
  // moved to another volume: one whose volume is not the quarantine's is put aside in the
  // root of its own volume instead.
  std::function<std::optional<std::filesystem::path>(const std::filesystem::path&)> volume_of;
  std::function<EntrySecurity(const std::filesystem::path&)> read_security;
  // Gives the entry the protected SYSTEM/administrators-only access list.
  std::function<Status(const std::filesystem::path&)> narrow;
};

// The system's: SYSTEM and the Administrators group, and for the agent service and the agent
// also the account they run as (SYSTEM on Windows; the one account under Wine), never the
// account of the app, which is the signed-in user's: code of that user without elevation
// could otherwise fill the folder that SYSTEM reads. The volume of a path as the system names
// it; the system's temporary folder (from the Windows folder, never from the environment); the
// entry's own security descriptor.
AgentFolderRules system_agent_folder_rules(AgentFolderUser user);

// ensure_agent_folder for a folder.
Result<std::filesystem::path> ensure_agent_folder_at(const std::filesystem::path& folder,
                                                     const AgentFolderRules& rules);

}  // namespace agent_folder_detail

}  // namespace tndl::win

#pragma once
// Whether the agent folder may be trusted. The agent runs as LocalSystem and reads its
// settings copy from that folder, writes its logs there and keeps received files below it: a
// folder (or anything in it) that another account owns, or a link that leads elsewhere, would
// let that account steer what SYSTEM reads, writes or deletes. Such a folder is put aside and
// made anew with its protected access rules.

#include <optional>
#include <span>
#include <string>

namespace tndl::win {

// One entry of the folder, the folder itself first (relative path "").
struct FolderEntryFacts {
  std::string relative;              // for the log line
  std::optional<std::string> owner;  // the owner's SID as text; none when it cannot be read
  bool link = false;                 // a reparse point (junction, symbolic link, mount point)
};

inline constexpr const char* kSystemSid = "S-1-5-18";
inline constexpr const char* kAdministratorsSid = "S-1-5-32-544";

// Why the folder cannot be trusted, or none when every entry is owned by one of the trusted
// SIDs and none is a link.
std::optional<std::string> untrusted_folder_reason(std::span<const FolderEntryFacts> entries,
                                                   std::span<const std::string> trusted_owners);

// The name the untrusted folder is put aside under: "agent.untrusted", then "agent.untrusted-2"
// and so on for the attempt number (from 1).
std::string untrusted_folder_name(const std::string& folder_name, unsigned attempt);

}  // namespace tndl::win

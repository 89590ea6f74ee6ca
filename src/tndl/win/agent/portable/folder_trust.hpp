#pragma once
// Whether the agent folder may be trusted, and whether it lets other accounts in. The agent
// runs as LocalSystem and reads its settings copy from that folder, writes its logs there and
// keeps received files below it: a folder (or anything in it) that another account owns, or a
// link that leads elsewhere, would let that account steer what SYSTEM reads, writes or
// deletes. Such a folder is moved out of the program's folder and made anew with its
// protected access list. The settings copy holds keys sealed for the machine, which any local
// account can unseal: a trusted folder whose access list lets anyone but SYSTEM and the
// administrators in (a wider list set by hand, or one inherited from the program's folder)
// gets the protected list again, on itself and on every entry that lets others in.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "tndl/win/link/portable/pipe_trust.hpp"

namespace tndl::win {

// The agent folder's security: owned as below, a protected list that gives only SYSTEM and the
// administrators full access, inherited by everything in it.
inline constexpr const char* kAgentFolderDacl = "D:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)";

// One entry of an access list, as the system reports it.
struct AceFacts {
  bool allows = false;  // an entry that grants access (of any kind); entries that deny never let anyone in
  std::string sid;      // the account or group as SID text
  std::uint32_t mask = 0;
};

// The access list of a file or folder.
struct AccessFacts {
  bool null_list = false;     // no list at all: everyone may do everything
  bool is_protected = false;  // it does not take entries from the folder above
  std::vector<AceFacts> entries;
};

// One entry of the folder, the folder itself first (relative path "").
struct FolderEntryFacts {
  std::string relative;              // for the log line
  std::optional<std::string> owner;  // the owner's SID as text; none when it cannot be read
  bool link = false;                 // a reparse point (junction, symbolic link, mount point)
  std::optional<AccessFacts> access = AccessFacts{};  // none when it cannot be read
};

// Whether an entry's access list lets in anyone but SYSTEM and the administrators. The folder
// itself (`is_folder_itself`) must also not take entries from the program's folder above it.
// An access list that cannot be read counts as letting others in.
bool lets_others_in(const std::optional<AccessFacts>& access, bool is_folder_itself);

// The relative paths of the entries that are to get the protected access list again, the
// folder itself ("") first.
std::vector<std::string> entries_to_narrow(std::span<const FolderEntryFacts> entries);

// The owner that what this process makes in the agent folder is given, as SDDL: SYSTEM when
// the process runs as SYSTEM (the service and the agent), else the Administrators group (the
// elevated app, which may name that group as owner but not SYSTEM). Either is one the agent
// trusts; the account of a signed-in user never is.
std::string agent_item_owner_sddl(bool process_is_system);

// The security descriptor of the agent folder as this process makes it, and of what it makes
// in it (the owner alone: the access list is the folder's, inherited).
std::string agent_folder_sddl(bool process_is_system);
std::string agent_item_sddl(bool process_is_system);

// Why the folder cannot be trusted, or none when every entry is owned by one of the trusted
// SIDs and none is a link.
std::optional<std::string> untrusted_folder_reason(std::span<const FolderEntryFacts> entries,
                                                   std::span<const std::string> trusted_owners);

// The name an untrusted folder is moved to in the system's temporary folder (or in the root of
// its own volume when that is another), out of the program's folder (whose setup accepts no
// unknown entry): "Tandrel-agent.untrusted-" and 16 hexadecimal digits of a random number,
// which no other account can guess and take first.
std::string untrusted_folder_name(std::uint64_t random);

}  // namespace tndl::win

#include "tndl/win/agent/portable/folder_trust.hpp"

#include <algorithm>

#include <fmt/format.h>

namespace tndl::win {

std::optional<std::string> untrusted_folder_reason(std::span<const FolderEntryFacts> entries,
                                                   std::span<const std::string> trusted_owners) {
  if (entries.empty()) return "it cannot be read";
  for (const FolderEntryFacts& e : entries) {
    const std::string what = e.relative.empty() ? std::string("the folder") : fmt::format("\"{}\"", e.relative);
    if (e.link) return fmt::format("{} is a link", what);
    if (!e.owner) return fmt::format("the owner of {} cannot be read", what);
    if (std::find(trusted_owners.begin(), trusted_owners.end(), *e.owner) == trusted_owners.end()) {
      return fmt::format("{} belongs to {}", what, *e.owner);
    }
  }
  return std::nullopt;
}

bool lets_others_in(const std::optional<AccessFacts>& access, bool is_folder_itself) {
  if (!access || access->null_list) return true;
  if (is_folder_itself && !access->is_protected) return true;
  return std::any_of(access->entries.begin(), access->entries.end(), [](const AceFacts& ace) {
    return ace.allows && ace.mask != 0 && ace.sid != kSystemSid && ace.sid != kAdministratorsSid;
  });
}

std::vector<std::string> entries_to_narrow(std::span<const FolderEntryFacts> entries) {
  std::vector<std::string> out;
  for (const FolderEntryFacts& e : entries) {
    if (lets_others_in(e.access, e.relative.empty())) out.push_back(e.relative);
  }
  return out;
}

std::string agent_item_owner_sddl(bool process_is_system) { return process_is_system ? "O:SY" : "O:BA"; }

std::string agent_folder_sddl(bool process_is_system) {
  return agent_item_owner_sddl(process_is_system) + kAgentFolderDacl;
}

std::string agent_item_sddl(bool process_is_system) { return agent_item_owner_sddl(process_is_system); }

std::string untrusted_folder_name(std::uint64_t random) {
  return fmt::format("Tandrel-agent.untrusted-{:016x}", random);
}

}  // namespace tndl::win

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

std::string untrusted_folder_name(const std::string& folder_name, unsigned attempt) {
  if (attempt <= 1) return folder_name + ".untrusted";
  return fmt::format("{}.untrusted-{}", folder_name, attempt);
}

}  // namespace tndl::win

#pragma once
// Folder security for setup: reading who owns a folder and who may change it, naming accounts,
// and giving a folder (and the folders made for it) a fixed owner and access list from SDDL.

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "tndl/proto/base/error.hpp"

namespace tndl::win {

struct AllowEntry {
  std::string sid;
  std::uint32_t mask = 0;
  bool inherit_only = false;
};
struct OwnerAndAccess {
  std::string owner;
  std::vector<AllowEntry> entries;  // allowing entries in list order; a missing list: Everyone, all
};
// The owner and the allowing entries of a file or folder.
Result<OwnerAndAccess> read_owner_and_access(const std::filesystem::path& path);
// The SID text of this process's user; empty when it cannot be read.
std::string process_user_sid();
// "DOMAIN\name" of a SID text on this PC, or the SID text itself.
std::string account_name_of(std::string_view sid_text);

// A security descriptor made from SDDL, freed when it goes away.
class SddlDescriptor {
 public:
  static Result<SddlDescriptor> make(std::string_view sddl);
  SddlDescriptor(SddlDescriptor&& o) noexcept;
  SddlDescriptor& operator=(SddlDescriptor&&) = delete;
  SddlDescriptor(const SddlDescriptor&) = delete;
  ~SddlDescriptor();
  void* get() const { return sd_; }

 private:
  explicit SddlDescriptor(void* sd) : sd_(sd) {}
  void* sd_ = nullptr;
};

// Creates one folder with the descriptor, in one step that fails when anything has that name
// already: true when it was made, false (nothing changed) when the name was taken.
Result<bool> create_folder_with(const std::filesystem::path& folder, const SddlDescriptor& sd);
// Sets the descriptor's owner and protected access list on the folder itself.
Status apply_owner_and_access(const std::filesystem::path& folder, const SddlDescriptor& sd);

}  // namespace tndl::win

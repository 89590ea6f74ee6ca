#pragma once
// The rules an install folder must pass before the program goes there, and the path rules
// setup compares folders by. The program runs from its folder with full rights, so a folder
// that anyone but an administrator can change (or any folder above it) is refused with one
// sentence for the user. Every question to the system goes through FolderFacts, so the rules
// run natively over a table of facts and on Windows over the real ones.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tndl/proto/base/error.hpp"

namespace tndl::app::setup {

// Well-known accounts by their SID texts.
inline constexpr std::string_view kSidSystem = "S-1-5-18";
inline constexpr std::string_view kSidAdministrators = "S-1-5-32-544";
inline constexpr std::string_view kSidTrustedInstaller = "S-1-5-80-956008885-3418522649-1831038044-1853292631-2271478464";
inline constexpr std::string_view kSidOwnerRights = "S-1-3-4";
inline constexpr std::string_view kSidEveryone = "S-1-1-0";

inline constexpr std::uint32_t kGenericAll = 0x10000000;
inline constexpr std::uint32_t kWriteOwner = 0x80000;
inline constexpr std::uint32_t kWriteDac = 0x40000;
inline constexpr std::uint32_t kDelete = 0x10000;
inline constexpr std::uint32_t kDeleteChild = 0x40;
inline constexpr std::uint32_t kDriveFixed = 3;
inline constexpr std::uint32_t kPersistentAcls = 0x8;
inline constexpr std::uint64_t kNeededFreeBytes = 64ull * 1024 * 1024;

// One allowing entry of a folder's access list.
struct AccessEntry {
  std::string sid;
  std::uint32_t mask = 0;
  bool inherit_only = false;
};
struct FolderSecurity {
  std::string owner;
  std::vector<AccessEntry> entries;
};

// What the folder rules ask of the system. Paths are UTF-8 texts with backslashes.
class FolderFacts {
 public:
  virtual ~FolderFacts() = default;
  enum class Kind : std::uint8_t { Missing, Folder, File };
  // The system's own value of "SystemRoot", "SystemDrive", "PUBLIC", "ProgramW6432" or
  // "ProgramFiles", never the environment's: an elevated setup runs with the environment of
  // the user who started it, which that user sets. None when the system cannot tell it.
  virtual std::optional<std::string> system_value(std::string_view name) = 0;
  virtual std::uint32_t drive_type(const std::string& drive) = 0;
  virtual std::optional<std::uint32_t> volume_flags(const std::string& drive) = 0;
  // What is at the path, links followed.
  virtual Kind kind(const std::string& path) = 0;
  // The path's own attributes carry the reparse-point flag.
  virtual bool is_reparse_point(const std::string& path) = 0;
  // Whether the listing yields nothing; none when it cannot be listed.
  virtual std::optional<bool> folder_is_empty(const std::string& folder) = 0;
  // The owner and the allowing entries; the system's error text when they cannot be read.
  virtual Result<FolderSecurity> security(const std::string& path) = 0;
  // DOMAIN\name of a SID text, or the SID text itself.
  virtual std::string account_name(const std::string& sid) = 0;
  virtual std::optional<std::uint64_t> free_space(const std::string& path) = 0;
};

// The path's text without trailing backslashes, lower-cased.
std::string normalized_path_text(std::string_view path);
bool same_folder(std::string_view a, std::string_view b);
// The path is the folder or lies below it (never in an empty folder).
bool path_in_folder(std::string_view path, std::string_view folder);
// The folder part of a path (up to its last backslash or slash), or "" when it has none.
std::string parent_of(std::string_view path);
// Joins a folder and a name with one backslash.
std::string join_path(std::string_view folder, std::string_view name);
// Full Unicode lower case of the text (unpaired surrogates already replaced).
std::string lower_text(std::string_view text);

// "C:\Program Files\Tandrel" from ProgramW6432, else ProgramFiles, else the fixed text.
std::string default_install_folder(FolderFacts& facts);
// The folder proposed for a folder chosen with Browse: "Tandrel" appended unless it is the
// last name already.
std::string product_folder_path(std::string_view chosen);
// "D:\" of a path, none without a drive letter.
std::optional<std::string> drive_text(std::string_view path);

// The rules on the written form alone.
std::optional<std::string> check_folder_name(std::string_view path, std::string_view windows_folder,
                                             std::string_view users_folder);
// The SID that may change a folder without being an administrator, or none.
std::optional<std::string> first_unsafe_writer(std::string_view owner, const std::vector<AccessEntry>& entries,
                                               bool drive_root);
std::string permissions_error(std::string_view path, std::string_view error);
// The rules on one existing folder on the way to the program, the install folder included:
// it is no link (a drive root may be one) and only administrators can change it. The refusal
// names the folder.
std::optional<std::string> examine_existing_folder(std::string_view folder, bool drive_root, FolderFacts& facts);
// The folders above a program folder an uninstall found without a record of it (named with
// --dir, or the running copy's own), from its parent to the drive's root: none when each is no
// link and only administrators may change it, else the refusal. Once the uninstall has ended,
// its running file and the emptied folder can only be deleted by their path; whoever may
// rename a folder on the way could make that path name something else by then.
std::optional<std::string> check_folders_above(std::string_view folder, FolderFacts& facts);
// Every rule, in their fixed order: none when the folder is accepted, else the refusal.
std::optional<std::string> check_install_folder(std::string_view path, const std::optional<std::string>& installed,
                                                FolderFacts& facts);

// What making the program folder asks of the system.
class FolderMaker {
 public:
  virtual ~FolderMaker() = default;
  enum class Made : std::uint8_t { Created, Existed };
  // Creates one folder with setup's owner and access list in one step that fails when the name
  // is taken: Existed, and nothing changed, when anything has that name already.
  virtual Result<Made> make(const std::string& folder) = 0;
  // Gives the folder itself setup's owner and protected access list.
  virtual Status secure(const std::string& folder) = 0;
};

// Makes an accepted install folder and every missing folder above it, the outermost first,
// then gives the folder setup's owner and access list. Between the check of the rules and
// this, anyone may have made one of these folders (setup waits for the service and the app
// in between): a folder found made must pass the rules on existing folders, and the folder
// itself passes them once more right before its permissions are set, so that setup never
// takes over a folder that someone else can change. A refusal (its text) or a system error
// ends it.
Status prepare_program_folder(std::string_view path, FolderFacts& facts, FolderMaker& maker);

}  // namespace tndl::app::setup

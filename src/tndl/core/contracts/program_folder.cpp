#include "tndl/core/contracts/program_folder.hpp"

#include <array>
#include <memory>
#include <string_view>

#include "tndl/proto/os/process.hpp"

#ifdef _WIN32
#include <windows.h>

#include <aclapi.h>
#include <sddl.h>
#endif

namespace tndl {

namespace {

// The rights by which a holder could change what the folder holds or who may: add a file or
// a folder, delete one of them, change the access list or the owner.
constexpr std::uint32_t kAddFile = 0x0002;         // FILE_ADD_FILE
constexpr std::uint32_t kAddSubfolder = 0x0004;    // FILE_ADD_SUBDIRECTORY
constexpr std::uint32_t kDeleteChild = 0x0040;     // FILE_DELETE_CHILD
constexpr std::uint32_t kWriteDac = 0x00040000;    // WRITE_DAC
constexpr std::uint32_t kWriteOwner = 0x00080000;  // WRITE_OWNER
constexpr std::uint32_t kChangingRights = kAddFile | kAddSubfolder | kDeleteChild | kWriteDac | kWriteOwner;

constexpr std::array<std::string_view, 3> kAdminOwners = {
    "S-1-5-18",      // SYSTEM
    "S-1-5-32-544",  // the Administrators group
    "S-1-5-80-956008885-3418522649-1831038044-1853292631-2271478464",  // TrustedInstaller
};

#ifdef _WIN32
struct CloseToken {
  void operator()(void* h) const {
    if (h != nullptr) CloseHandle(h);
  }
};
using OwnedHandle = std::unique_ptr<void, CloseToken>;
struct FreeLocal {
  void operator()(void* p) const {
    if (p != nullptr) LocalFree(p);
  }
};
#endif

}  // namespace

bool only_admins_may_change(const FolderRightsFacts& facts) {
  if (!facts.owner) return false;
  bool admin_owner = false;
  for (std::string_view sid : kAdminOwners) admin_owner = admin_owner || *facts.owner == sid;
  return admin_owner && (facts.user_granted & kChangingRights) == 0;
}

Result<bool> own_rights_fit_folder(const HeldFolder& folder) {
  if (!folder.is_open()) return fail(ErrorKind::InvalidInput, "no folder held");
#ifdef _WIN32
  HANDLE raw = nullptr;
  if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &raw)) return fail(Error::last_os());
  OwnedHandle process(raw);
  TOKEN_ELEVATION_TYPE type = TokenElevationTypeDefault;
  DWORD size = 0;
  if (!GetTokenInformation(process.get(), TokenElevationType, &type, sizeof type, &size)) {
    return fail(Error::last_os());
  }
  if (type != TokenElevationTypeFull) return true;
  TOKEN_LINKED_TOKEN linked{};
  if (!GetTokenInformation(process.get(), TokenLinkedToken, &linked, sizeof linked, &size)) {
    return fail(Error::last_os());
  }
  OwnedHandle user(linked.LinkedToken);
  // The folder is held: it cannot be renamed or deleted, so its path names the folder held.
  PSID owner = nullptr;
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  const DWORD got = GetNamedSecurityInfoW(folder.path().c_str(), SE_FILE_OBJECT,
                                          OWNER_SECURITY_INFORMATION | GROUP_SECURITY_INFORMATION |
                                              DACL_SECURITY_INFORMATION | LABEL_SECURITY_INFORMATION,
                                          &owner, nullptr, nullptr, nullptr, &descriptor);
  if (got != ERROR_SUCCESS) return fail(Error::os(static_cast<int>(got)));
  std::unique_ptr<void, FreeLocal> owned_descriptor(descriptor);
  FolderRightsFacts facts;
  LPSTR owner_text = nullptr;
  if (owner != nullptr && ConvertSidToStringSidA(owner, &owner_text)) {
    std::unique_ptr<void, FreeLocal> owned_text(owner_text);
    facts.owner = std::string(owner_text);
  }
  GENERIC_MAPPING mapping{FILE_GENERIC_READ, FILE_GENERIC_WRITE, FILE_GENERIC_EXECUTE, FILE_ALL_ACCESS};
  PRIVILEGE_SET privileges{};
  DWORD privileges_size = sizeof privileges;
  DWORD granted = 0;
  BOOL allowed = FALSE;
  if (!AccessCheck(descriptor, user.get(), MAXIMUM_ALLOWED, &mapping, &privileges, &privileges_size, &granted,
                   &allowed)) {
    return fail(Error::last_os());
  }
  facts.user_granted = allowed ? granted : 0;
  return only_admins_may_change(facts);
#else
  return true;
#endif
}

bool own_rights_fit_program_folder() {
  auto exe = current_executable();
  if (!exe || !exe->has_parent_path()) return false;
  auto folder = HeldFolder::open(exe->parent_path());
  if (!folder) return false;
  auto fit = own_rights_fit_folder(*folder);
  return fit && *fit;
}

}  // namespace tndl

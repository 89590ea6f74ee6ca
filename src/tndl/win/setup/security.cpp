#include "tndl/win/setup/security.hpp"

#include <windows.h>
#include <aclapi.h>
#include <sddl.h>

#include <utility>

#include "tndl/win/base/win_util.hpp"

namespace tndl::win {
namespace {

std::string sid_text(PSID sid) {
  LPWSTR text = nullptr;
  if (!ConvertSidToStringSidW(sid, &text)) return "?";
  const Unique<HLOCAL, local_free> owner(text);
  return from_wide(text).value_or("");
}

}  // namespace

Result<OwnerAndAccess> read_owner_and_access(const std::filesystem::path& path) {
  PSID owner = nullptr;
  PACL dacl = nullptr;
  PSECURITY_DESCRIPTOR sd = nullptr;
  const DWORD st = GetNamedSecurityInfoW(path.c_str(), SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION,
                                         &owner, nullptr, &dacl, nullptr, &sd);
  if (st != ERROR_SUCCESS) return fail(error_of(st));
  const Unique<HLOCAL, local_free> keep(sd);
  OwnerAndAccess out;
  out.owner = sid_text(owner);
  if (dacl == nullptr) {
    out.entries.push_back({"S-1-1-0", GENERIC_ALL, false});
    return out;
  }
  for (DWORD i = 0; i < dacl->AceCount; ++i) {
    void* ace = nullptr;
    if (!GetAce(dacl, i, &ace)) continue;
    const auto* header = static_cast<ACE_HEADER*>(ace);
    if (header->AceType != ACCESS_ALLOWED_ACE_TYPE && header->AceType != ACCESS_ALLOWED_CALLBACK_ACE_TYPE) continue;
    // Both types start with the header, the mask and the SID.
    auto* allowed = static_cast<ACCESS_ALLOWED_ACE*>(ace);
    out.entries.push_back({sid_text(&allowed->SidStart), allowed->Mask, (header->AceFlags & INHERIT_ONLY_ACE) != 0});
  }
  return out;
}

std::string process_user_sid() {
  HANDLE raw = nullptr;
  if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &raw)) return {};
  const UniqueHandle token(raw);
  DWORD size = 0;
  GetTokenInformation(token.get(), TokenUser, nullptr, 0, &size);
  if (size == 0) return {};
  std::vector<std::uint8_t> buffer(size);
  if (!GetTokenInformation(token.get(), TokenUser, buffer.data(), size, &size)) return {};
  const std::string sid = sid_text(reinterpret_cast<TOKEN_USER*>(buffer.data())->User.Sid);
  return sid == "?" ? std::string() : sid;
}

std::string account_name_of(std::string_view sid_text_in) {
  const std::string fallback(sid_text_in);
  PSID sid = nullptr;
  if (!ConvertStringSidToSidW(to_wide(sid_text_in).c_str(), &sid)) return fallback;
  const Unique<HLOCAL, local_free> keep(sid);
  wchar_t name[256];
  wchar_t domain[256];
  DWORD name_len = 256;
  DWORD domain_len = 256;
  SID_NAME_USE use{};
  if (!LookupAccountSidW(nullptr, sid, name, &name_len, domain, &domain_len, &use)) return fallback;
  const std::string n = from_wide_lossy(name);
  const std::string d = from_wide_lossy(domain);
  return d.empty() ? n : d + "\\" + n;
}

Result<SddlDescriptor> SddlDescriptor::make(std::string_view sddl) {
  PSECURITY_DESCRIPTOR sd = nullptr;
  if (!ConvertStringSecurityDescriptorToSecurityDescriptorW(to_wide(sddl).c_str(), SDDL_REVISION_1, &sd, nullptr)) {
    return fail(last_error());
  }
  return SddlDescriptor(sd);
}

SddlDescriptor::SddlDescriptor(SddlDescriptor&& o) noexcept : sd_(std::exchange(o.sd_, nullptr)) {}

SddlDescriptor::~SddlDescriptor() {
  if (sd_ != nullptr) LocalFree(sd_);
}

Result<bool> create_folder_with(const std::filesystem::path& folder, const SddlDescriptor& sd) {
  SECURITY_ATTRIBUTES sa{sizeof sa, sd.get(), FALSE};
  if (CreateDirectoryW(folder.c_str(), &sa)) return true;
  const DWORD code = GetLastError();
  if (code == ERROR_ALREADY_EXISTS) return false;
  return fail(error_of(code));
}

Status apply_owner_and_access(const std::filesystem::path& folder, const SddlDescriptor& sd) {
  BOOL present = FALSE;
  BOOL defaulted = FALSE;
  PACL dacl = nullptr;
  PSID owner = nullptr;
  if (!GetSecurityDescriptorDacl(sd.get(), &present, &dacl, &defaulted)) return fail(last_error());
  if (!GetSecurityDescriptorOwner(sd.get(), &owner, &defaulted)) return fail(last_error());
  std::wstring path = folder.native();
  const DWORD st = SetNamedSecurityInfoW(path.data(), SE_FILE_OBJECT,
                                         OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION |
                                             PROTECTED_DACL_SECURITY_INFORMATION,
                                         owner, nullptr, dacl, nullptr);
  if (st != ERROR_SUCCESS) return fail(error_of(st));
  return {};
}

}  // namespace tndl::win

#include "tndl/win/base/security.hpp"

#include <sddl.h>

#include <cstdint>
#include <vector>

#include "tndl/win/base/win_util.hpp"

namespace tndl::win {

std::optional<std::string> sid_text(PSID sid) {
  LPWSTR text = nullptr;
  if (sid == nullptr || !ConvertSidToStringSidW(sid, &text)) return std::nullopt;
  Unique<HLOCAL, local_free> free_text(text);
  return from_wide_lossy(text);
}

std::optional<std::string> object_owner(HANDLE object, SE_OBJECT_TYPE type) {
  PSID owner = nullptr;
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  if (GetSecurityInfo(object, type, OWNER_SECURITY_INFORMATION, &owner, nullptr, nullptr, nullptr, &descriptor) !=
      ERROR_SUCCESS) {
    return std::nullopt;
  }
  Unique<HLOCAL, local_free> free_descriptor(descriptor);
  return sid_text(owner);
}

std::optional<std::string> process_account_sid() {
  HANDLE raw = nullptr;
  if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &raw)) return std::nullopt;
  UniqueHandle token(raw);
  DWORD size = 0;
  GetTokenInformation(token.get(), TokenUser, nullptr, 0, &size);
  std::vector<std::uint8_t> buffer(size);
  if (size == 0 || !GetTokenInformation(token.get(), TokenUser, buffer.data(), size, &size)) return std::nullopt;
  return sid_text(reinterpret_cast<TOKEN_USER*>(buffer.data())->User.Sid);
}

Result<SddlSecurity> sddl_security(std::wstring_view sddl) {
  const std::wstring text(sddl);
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  if (!ConvertStringSecurityDescriptorToSecurityDescriptorW(text.c_str(), SDDL_REVISION_1, &descriptor, nullptr)) {
    return fail(last_error());
  }
  return SddlSecurity(descriptor);
}

}  // namespace tndl::win

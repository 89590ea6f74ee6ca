#pragma once
// The security of Windows objects as the layer reads and makes it: a SID as text, the owner
// of an object, the account this process runs as, and a security descriptor made from SDDL.

#include <windows.h>
#include <aclapi.h>

#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "tndl/proto/base/error.hpp"

namespace tndl::win {

// The SID as text ("S-1-5-18"); none when there is none or it cannot be converted.
std::optional<std::string> sid_text(PSID sid);

// The owner of the object behind the handle (a file or folder, a pipe, ...) as SID text; none
// when it cannot be read.
std::optional<std::string> object_owner(HANDLE object, SE_OBJECT_TYPE type);

// The SID of the account this process runs as, as text; none when it cannot be read.
std::optional<std::string> process_account_sid();

// A security descriptor made from an SDDL text, freed with LocalFree when it goes away; its
// attributes are not inheritable.
class SddlSecurity {
 public:
  explicit SddlSecurity(PSECURITY_DESCRIPTOR descriptor) : descriptor_(descriptor) {}
  ~SddlSecurity() {
    if (descriptor_ != nullptr) LocalFree(descriptor_);
  }
  SddlSecurity(SddlSecurity&& o) noexcept : descriptor_(std::exchange(o.descriptor_, nullptr)) {}
  SddlSecurity& operator=(SddlSecurity&&) = delete;
  SddlSecurity(const SddlSecurity&) = delete;
  SddlSecurity& operator=(const SddlSecurity&) = delete;

  PSECURITY_DESCRIPTOR descriptor() const { return descriptor_; }
  SECURITY_ATTRIBUTES attributes() const { return SECURITY_ATTRIBUTES{sizeof(SECURITY_ATTRIBUTES), descriptor_, FALSE}; }

 private:
  PSECURITY_DESCRIPTOR descriptor_;
};

// The descriptor of an SDDL text (revision 1); the error carries the system's message.
Result<SddlSecurity> sddl_security(std::wstring_view sddl);

}  // namespace tndl::win

#pragma once
// The security of Windows objects as the layer reads it: a SID as text, the owner of an
// object, and the account this process runs as.

#include <windows.h>
#include <aclapi.h>

#include <optional>
#include <string>

namespace tndl::win {

// The SID as text ("S-1-5-18"); none when there is none or it cannot be converted.
std::optional<std::string> sid_text(PSID sid);

// The owner of the object behind the handle (a file or folder, a pipe, ...) as SID text; none
// when it cannot be read.
std::optional<std::string> object_owner(HANDLE object, SE_OBJECT_TYPE type);

// The SID of the account this process runs as, as text; none when it cannot be read.
std::optional<std::string> process_account_sid();

}  // namespace tndl::win

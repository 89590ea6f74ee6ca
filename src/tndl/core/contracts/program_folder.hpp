#pragma once
// Whether this process may act with its own rights in the folder of the running program and in
// the agent folder below it. On an administrator's PC the app runs elevated; a copy can run so
// from a folder of the user's (a portable copy in Downloads). Code of the same user without
// elevation could then replace what is there, or plant a link or a junction, between a check
// and a use: there the elevated rights are lent to nothing, and the folder is a place of the
// user's like any other.

#include <cstdint>
#include <optional>
#include <string>

#include "tndl/proto/base/error.hpp"
#include "tndl/proto/os/folder.hpp"

namespace tndl {

// What the system tells of a folder: its owner as SID text (none when it cannot be read) and
// the rights that the user's everyday token is granted on it (as the access check grants
// them, an owner's implied ones included).
struct FolderRightsFacts {
  std::optional<std::string> owner;
  std::uint32_t user_granted = 0;
};

// Whether only administrators may change a folder with these facts: it is owned by SYSTEM, the
// Administrators group or TrustedInstaller (the owner may always give itself any right), and the
// user's everyday rights may neither add files or folders to it, nor delete what is in it, nor
// change its access list or owner.
bool only_admins_may_change(const FolderRightsFacts& facts);

// Whether this process may act in `folder` with its own rights: when it runs elevated over the
// signed-in user's everyday rights (a split token), only where only administrators may change
// the folder (above); without elevation always, its rights being the user's own already.
// Natively always.
Result<bool> own_rights_fit_folder(const HeldFolder& folder);

// own_rights_fit_folder of the running program's folder, whose "agent" folder the app reads and
// writes: false when it cannot be told. Where it is false the app leaves the agent folder alone
// (no agent runs for such a copy: only an installed copy has one).
bool own_rights_fit_program_folder();

}  // namespace tndl

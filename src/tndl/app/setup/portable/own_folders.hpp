#pragma once
// The folders setup deletes with everything in them: the settings folders after a removal
// with the purge choice, and the agent's folders in the program folder. Setup runs elevated,
// a silent removal often as SYSTEM, whose temporary folder is the system's own, where every
// user may make folders and links. So nothing here follows a link: a link met at or anywhere
// below a deleted folder goes as a link, and what it names stays whole.

#include <filesystem>
#include <functional>
#include <optional>
#include <string_view>
#include <vector>

#include "tndl/core/transfer/filehooks.hpp"
#include "tndl/proto/base/error.hpp"
#include "tndl/proto/files/folder.hpp"

namespace tndl::app::setup {

// Whether a folder's owner (a SID text) is this process's own user (`self`) or an account
// only administrators control (SYSTEM, Administrators, TrustedInstaller).
bool owned_by_us_or_admins(std::string_view owner, std::string_view self);

// Deletes every folder in `appdata` whose name is one of the program's settings folders (a
// link goes as a link), then the folder "Tandrel" in each of `temps` (the user's own temporary
// folder, where the clipboard's cache is, and the one of the user's local application data
// when that is another). A temporary folder's "Tandrel" is emptied only when `ours` says so of
// the folder held (its owner, read from that handle, is this process's user or an
// administrator): a folder that another user made in a temporary folder shared with them is not
// ours, and they could swap what lies in it while it is being emptied. It is opened once, and
// the very folder judged is the one emptied. Every folder is reached from the one given by its
// handle, without following a link. Every failure is ignored.
void delete_settings_folders_in(const std::optional<std::filesystem::path>& appdata,
                                const std::vector<std::filesystem::path>& temps, const FileHooks& hooks,
                                const std::function<bool(const HeldFolder&)>& ours);

// Deletes the untrusted agent folders that the agent put aside in the program folder (an
// install clears them away); with `with_agent`, the agent's folder "agent" too (a removal).
// Every failure is ignored.
void remove_agent_folders(const std::filesystem::path& program_folder, const FileHooks& hooks, bool with_agent);
// The same in a program folder held already (one that hold_program_folder gave), each relative
// to it; the hooks are asked about the folder's own path, with every link on the way resolved.
void remove_agent_folders(const HeldFolder& program_folder, const FileHooks& hooks, bool with_agent);

// What an uninstall does in the program folder, which it holds from its check to its end: no one
// may then rename the folder away or put a link in its place, and everything is removed relative
// to the held folder, never by a path that a junction on the way could lead elsewhere.

// Opens the program folder `folder` and holds it, with this process's own rights for what is
// later done in it (only administrators may change an installed copy's folder).
Result<HeldFolder> hold_program_folder(const std::filesystem::path& folder);
// Deletes the plain files with the names setup gives its files (is_setup_file) from the held
// program folder, but the file named `keep` (the running program's own file, handed on for
// deletion instead); a link or a folder of such a name stays. Gives the error of the program
// file's deletion when that file could not go.
std::optional<Error> remove_setup_files(const HeldFolder& folder, const std::optional<std::filesystem::path>& keep);
// Deletes the held program folder itself, once its hold ends, only when it is empty and only
// when its name still names that very folder: relative to its parent, which is held meanwhile.
// Every failure is ignored.
void remove_held_folder(HeldFolder folder);

}  // namespace tndl::app::setup

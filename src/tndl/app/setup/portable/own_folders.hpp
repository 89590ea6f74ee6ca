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

namespace tndl::app::setup {

// Whether a folder's owner (a SID text) is this process's own user (`self`) or an account
// only administrators control (SYSTEM, Administrators, TrustedInstaller).
bool owned_by_us_or_admins(std::string_view owner, std::string_view self);

// Deletes every folder in `appdata` whose name is one of the program's settings folders (a
// link goes as a link), then the folder "Tandrel" in each of `temps` (the user's own temporary
// folder, where the clipboard's cache is, and the one of the user's local application data
// when that is another). A temporary folder's "Tandrel" is emptied only when `ours` says so
// (its owner is this process's user or an administrator): a folder that another user made in a
// temporary folder shared with them is not ours, and they could swap what lies in it while it
// is being emptied. Every folder is reached from the one given by its handle, without
// following a link. Every failure is ignored.
void delete_settings_folders_in(const std::optional<std::filesystem::path>& appdata,
                                const std::vector<std::filesystem::path>& temps, const FileHooks& hooks,
                                const std::function<bool(const std::filesystem::path&)>& ours);

// Deletes the untrusted agent folders that the agent put aside in the program folder (an
// install clears them away); with `with_agent`, the agent's folder "agent" too (a removal).
// Every failure is ignored.
void remove_agent_folders(const std::filesystem::path& program_folder, const FileHooks& hooks, bool with_agent);

}  // namespace tndl::app::setup

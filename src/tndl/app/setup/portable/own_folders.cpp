#include "tndl/app/setup/portable/own_folders.hpp"

#include <string>
#include <vector>

#include "tndl/app/setup/portable/folder_check.hpp"
#include "tndl/app/setup/portable/install_rules.hpp"
#include "tndl/app/setup/portable/options.hpp"
#include "tndl/proto/files/door.hpp"
#include "tndl/proto/files/fs.hpp"

namespace tndl::app::setup {
namespace {

std::optional<std::string> name_of(const std::filesystem::path& name) { return path_to_utf8(name); }

// What the hooks stand in for links too (a junction, which no library call here tells from a
// folder in tests), each met at the path the caller knows it by.
HeldFolder::LinkSeam seam_of(const FileHooks& hooks, const std::filesystem::path& path) {
  return removal_seam(hooks, path);
}

void remove_agent_folders_below(const HeldFolder& root, const std::filesystem::path& shown, const FileHooks& hooks,
                                bool with_agent) {
  // The program folder is one only administrators may change, and setup removes from it with
  // its own rights; still each folder goes relative to it, never through a link.
  const OwnRights own("the program folder");
  for (const auto& entry : root.list().value_or(std::vector<HeldFolder::Entry>{})) {
    const auto name = name_of(entry.name);
    if (!name) continue;
    const std::string lower = lower_text(*name);
    if ((with_agent && lower == "agent") || is_put_aside_agent_folder(lower)) {
      (void)root.remove_tree(entry.name, seam_of(hooks, shown / entry.name));
    }
  }
}

}  // namespace

bool owned_by_us_or_admins(std::string_view owner, std::string_view self) {
  if (owner == kSidSystem || owner == kSidAdministrators || owner == kSidTrustedInstaller) return true;
  return !self.empty() && owner == self;
}

void delete_settings_folders_in(const std::optional<std::filesystem::path>& appdata,
                                const std::vector<std::filesystem::path>& temps, const FileHooks& hooks,
                                const std::function<bool(const HeldFolder&)>& ours) {
  // Each folder is reached from the folder the system names, by its handle: what is listed is
  // removed relative to it, never through a link at any level, and with the user's own rights.
  if (appdata) {
    if (auto root = open_user_folder(*appdata, false)) {
      for (const auto& entry : root->list().value_or(std::vector<HeldFolder::Entry>{})) {
        const auto name = name_of(entry.name);
        if (!name || !is_own_settings_folder(*name)) continue;
        // A folder, or a link (which goes as a link); a file of that name is not ours.
        if (!entry.folder && !entry.link) continue;
        (void)root->remove_tree(entry.name, seam_of(hooks, *appdata / entry.name));
      }
    }
  }
  for (const auto& temp : temps) {
    auto root = open_user_folder(temp, false);
    if (!root) continue;
    const std::filesystem::path name = "Tandrel";
    const std::filesystem::path cache = temp / name;
    const auto info = root->info(name);
    if (!info || info->type == std::filesystem::file_type::not_found) continue;
    // A link goes whoever made it, as a link.
    const bool link = info->type == std::filesystem::file_type::symlink || hooks.is_name_surrogate(cache);
    if (link) {
      (void)root->remove_tree(name, seam_of(hooks, cache));
      continue;
    }
    // A folder is emptied only when it is ours. It is opened once, never through a link, and
    // judged and emptied through that one handle: what another user puts at the name meanwhile
    // (a junction to a folder of the administrators' while it is judged, their own folder back
    // for the walk) is neither judged nor walked. Held, the folder cannot be renamed away.
    auto held = root->open_folder(name);
    if (!held || !ours(*held)) continue;
    const auto identity = held->identity();
    for (const auto& entry : held->list().value_or(std::vector<HeldFolder::Entry>{})) {
      (void)held->remove_tree(entry.name, seam_of(hooks, cache / entry.name));
    }
    // Let go before it goes (held, it could not), and only while its name still names it.
    *held = HeldFolder();
    if (identity) (void)root->remove(name, *identity);
  }
}

void remove_agent_folders(const std::filesystem::path& program_folder, const FileHooks& hooks, bool with_agent) {
  auto root = hold_program_folder(program_folder);
  if (!root) return;
  remove_agent_folders_below(*root, program_folder, hooks, with_agent);
}

void remove_agent_folders(const HeldFolder& program_folder, const FileHooks& hooks, bool with_agent) {
  remove_agent_folders_below(program_folder, program_folder.path(), hooks, with_agent);
}

Result<HeldFolder> hold_program_folder(const std::filesystem::path& folder) {
  // Opened under OwnRights: what is done in the folder while one lives takes this process's
  // own rights.
  const OwnRights own("the program folder");
  return HeldFolder::open(folder);
}

std::optional<Error> remove_setup_files(const HeldFolder& folder, const std::optional<std::filesystem::path>& keep) {
  const OwnRights own("the program folder");
  auto entries = folder.list();
  if (!entries) return std::move(entries).error();
  const std::optional<std::string> kept = keep ? name_of(*keep) : std::nullopt;
  std::optional<Error> program_error;
  for (const auto& entry : *entries) {
    if (entry.folder || entry.link) continue;
    const auto name = name_of(entry.name);
    if (!name) continue;
    const std::string lower = lower_text(*name);
    if (!is_setup_file(lower, false)) continue;
    if (kept && lower == lower_text(*kept)) continue;
    // Relative to the held folder: whatever has the name by now goes as itself, a link as a link.
    auto gone = folder.remove(entry.name);
    if (!gone && gone.error().kind() != ErrorKind::NotFound && lower == kProgramFile) program_error = gone.error();
  }
  return program_error;
}

void remove_held_folder(HeldFolder folder) {
  const OwnRights own("the program folder");
  const auto parent_path = parent_folder(folder.path());
  const auto identity = folder.identity();
  if (!parent_path || !identity) return;
  const std::filesystem::path name = folder.path().filename();
  auto parent = HeldFolder::open(*parent_path);
  if (!parent) return;
  // The hold ends only now: its own handle would keep the folder from going.
  folder = HeldFolder();
  (void)parent->remove(name, *identity);
}

}  // namespace tndl::app::setup

#include "tndl/app/setup/portable/own_folders.hpp"

#include <string>
#include <system_error>
#include <vector>

#include "tndl/app/setup/portable/folder_check.hpp"
#include "tndl/app/setup/portable/install_rules.hpp"
#include "tndl/app/setup/portable/options.hpp"
#include "tndl/proto/os/fs.hpp"

namespace tndl::app::setup {
namespace {

// The entries of a folder, listed before anything in it is deleted.
std::vector<std::filesystem::path> entries_of(const std::filesystem::path& folder) {
  std::vector<std::filesystem::path> out;
  std::error_code ec;
  std::filesystem::directory_iterator it(folder, ec);
  for (; !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) out.push_back(it->path());
  return out;
}

std::optional<std::string> name_of(const std::filesystem::path& path) { return path_to_utf8(path.filename()); }

}  // namespace

bool owned_by_us_or_admins(std::string_view owner, std::string_view self) {
  if (owner == kSidSystem || owner == kSidAdministrators || owner == kSidTrustedInstaller) return true;
  return !self.empty() && owner == self;
}

void delete_settings_folders_in(const std::optional<std::filesystem::path>& appdata,
                                const std::optional<std::filesystem::path>& temp,
                                const FileHooks& hooks, const std::function<bool(const std::filesystem::path&)>& ours) {
  if (appdata) {
    for (const std::filesystem::path& entry : entries_of(*appdata)) {
      const auto name = name_of(entry);
      if (!name || !is_own_settings_folder(*name)) continue;
      std::error_code ec;
      // A link counts when it names a folder; the status follows it, the removal does not.
      if (!std::filesystem::is_directory(entry, ec)) continue;
      (void)remove_tree(hooks, entry);
    }
  }
  if (!temp) return;
  const std::filesystem::path cache = *temp / "Tandrel";
  std::error_code ec;
  if (std::filesystem::symlink_status(cache, ec).type() == std::filesystem::file_type::not_found) return;
  // A link goes whoever made it; a folder is emptied only when it is ours.
  if (!hooks.is_name_surrogate(cache) && !ours(cache)) return;
  (void)remove_tree(hooks, cache);
}

void remove_agent_folders(const std::filesystem::path& program_folder, const FileHooks& hooks, bool with_agent) {
  for (const std::filesystem::path& entry : entries_of(program_folder)) {
    const auto name = name_of(entry);
    if (!name) continue;
    const std::string lower = lower_text(*name);
    if ((with_agent && lower == "agent") || is_put_aside_agent_folder(lower)) (void)remove_tree(hooks, entry);
  }
}

}  // namespace tndl::app::setup

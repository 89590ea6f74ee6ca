#include "tndl/win/clipboard/shellwork.hpp"

#include "tndl/proto/base/log.hpp"
#include "tndl/proto/files/folder.hpp"
#include "tndl/win/clipboard/dndhelper.hpp"
#include "tndl/win/clipboard/files.hpp"
#include "tndl/win/clipboard/portable/dnd_logic.hpp"

namespace tndl::win {
namespace {

constexpr LogTarget kShellWorkLog{"tndl_win::files"};

}  // namespace

ShellWorkRoutes system_shell_work_routes() {
  // Elevated over the user's everyday rights (a split token): only then are this process's own
  // rights more than the user's.
  return ShellWorkRoutes{[] {
    static const bool elevated = runs_elevated();
    return elevated;
  }};
}

void recycle_moved_files(std::vector<std::filesystem::path> paths, const ShellWorkRoutes& routes) {
  const bool elevated = routes.elevated();
  // The helper of an elevated app may be starting again: it is given a while to link.
  const bool linked = elevated && wait_dnd_helper_linked(std::chrono::steady_clock::now() + routes.wait_for_helper);
  Status recycled;
  switch (shell_work_place(elevated, linked)) {
    case ShellWorkPlace::here:
      recycled = recycle_here(paths);
      break;
    case ShellWorkPlace::helper:
      recycled = recycle_in_helper(paths);
      break;
    case ShellWorkPlace::nowhere:
      recycled = fail("no file-drag helper with the user's rights is running");
      break;
  }
  if (!recycled) {
    kShellWorkLog.warn("the moved files could not go to the Recycle Bin ({}): they stay here too", recycled.error());
  } else {
    kShellWorkLog.info("{} moved file(s) went to the Recycle Bin here", paths.size());
  }
}

std::optional<FileThumb> file_thumbnail_as_user(const std::filesystem::path& path, std::chrono::milliseconds wait,
                                                const ShellWorkRoutes& routes) {
  const auto deadline = std::chrono::steady_clock::now() + wait;
  const bool elevated = routes.elevated();
  switch (shell_work_place(elevated, elevated && dnd_helper_linked())) {
    case ShellWorkPlace::here:
      return file_thumbnail_within(path, wait);
    case ShellWorkPlace::helper:
      return thumbnail_in_helper(path, deadline);
    case ShellWorkPlace::nowhere:
      break;
  }
  return std::nullopt;
}

}  // namespace tndl::win

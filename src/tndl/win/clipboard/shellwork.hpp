#pragma once
// The shell's work on the user's files: the Recycle Bin after a move, and the picture of a file.
// The shell may do part of that work on threads of its own, which are not known to keep a right
// that the asking thread borrowed: so it runs only in a process whose own rights are the user's
// (shell_work_place). An app without elevation does it itself; an elevated app has its file-drag
// helper do it, which runs with the user's rights, and while no helper is linked it is not done:
// the moved files stay where they are, and the file has no picture.

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <vector>

#include "tndl/core/contracts/platform.hpp"

namespace tndl::win {

// What the routing asks of the system; tests give their own.
struct ShellWorkRoutes {
  // Whether this process runs elevated over the user's everyday rights (runs_elevated).
  std::function<bool()> elevated;
  // How long a Recycle Bin request of an elevated app waits for a helper to be linked.
  std::chrono::milliseconds wait_for_helper{20000};
};
ShellWorkRoutes system_shell_work_routes();

// The body of "tndl-recycle": puts the moved files in the Recycle Bin, all of them or none, and
// logs "{} moved file(s) went to the Recycle Bin here", or "the moved files could not go to the
// Recycle Bin ({}): they stay here too".
void recycle_moved_files(std::vector<std::filesystem::path> paths,
                         const ShellWorkRoutes& routes = system_shell_work_routes());

// The picture of one file, waited for at most `wait`; none when there is none in time.
std::optional<FileThumb> file_thumbnail_as_user(const std::filesystem::path& path, std::chrono::milliseconds wait,
                                                const ShellWorkRoutes& routes = system_shell_work_routes());

}  // namespace tndl::win

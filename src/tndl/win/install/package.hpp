#pragma once
// The Microsoft Store package mode: whether this process runs from a Store package, whether
// the package's startup task started it, and where a per-user path of a packaged process
// really lives.

#include <filesystem>

namespace tndl::win {

// True when the process runs from a package; worked out once per process.
bool is_packaged();

// True when the packaged program was activated by its startup task (activation kind 1020);
// false outside a package and on any failure.
bool started_as_startup_task();

// The path in the package's own storage for a path below %LOCALAPPDATA% or %APPDATA% of a
// packaged process; the path unchanged otherwise.
std::filesystem::path package_folders(const std::filesystem::path& path);

}  // namespace tndl::win

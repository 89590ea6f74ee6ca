#pragma once
// Two small services of the Windows shell: moving the source files of a move to the Recycle Bin
// (never deleting them outright), and the picture of a file (a thumbnail the shell already
// holds, else its icon). The shell's work runs with the rights of the process that asks for it
// (shell_work_place): an elevated app has its file-drag helper do it (shellwork.hpp).

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "tndl/core/contracts/platform.hpp"
#include "tndl/proto/base/error.hpp"

struct IFileOperation;

namespace tndl::win {

// The path as UTF-16 units and a 0 unit, for the shell's functions; unpaired surrogates pass.
std::wstring wide_path(const std::filesystem::path& path);

// Puts every path in the Recycle Bin with this process's rights, or none of them when one cannot
// be queued, on the calling thread (in a single-threaded COM apartment for the span).
Status recycle_here(const std::vector<std::filesystem::path>& paths);

// Queues every path for the Recycle Bin on the file operation (the shell's, or a stand-in
// in tests) and performs it. An item that the shell would delete outright because no Recycle
// Bin takes it (a network share, a drive without one, a file too large) is refused and stays:
// the operation then fails with "the Recycle Bin cannot take {}".
Status recycle_paths(IFileOperation& op, const std::vector<std::filesystem::path>& paths);

// The picture of one file, 1 to 256 pixels each way; none when the shell has none. The calling
// thread must be in a COM apartment.
std::optional<FileThumb> make_file_thumbnail(const std::filesystem::path& path);
// The same on the calling thread, in a single-threaded COM apartment for the span.
std::optional<FileThumb> thumbnail_here(const std::filesystem::path& path);

// Starts "tndl-thumb" for the file and waits up to `wait` for its picture, made in this process;
// a late picture is dropped by the thread.
std::optional<FileThumb> file_thumbnail_within(const std::filesystem::path& path, std::chrono::milliseconds wait);

namespace files_detail {
// Tests: called in this process each time the shell is asked to act on a file of the user's
// (a Recycle Bin operation, a file's picture), on the thread that asks; none: nothing is called.
void set_shell_work_observer(std::function<void()> observer);
}  // namespace files_detail

}  // namespace tndl::win

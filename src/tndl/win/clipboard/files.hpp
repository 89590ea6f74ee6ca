#pragma once
// Two small services of the Windows shell, each on a short-lived thread of its own: moving the
// source files of a move to the Recycle Bin (never deleting them outright), and the picture of
// a file (a thumbnail the shell already holds, else its icon).

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "tndl/core/contracts/platform.hpp"
#include "tndl/proto/base/error.hpp"

struct IFileOperation;

namespace tndl::win {

// The path as UTF-16 units and a 0 unit, for the shell's functions; unpaired surrogates pass.
std::wstring wide_path(const std::filesystem::path& path);

// Puts every path in the Recycle Bin, or none of them when one cannot be queued; logs the
// outcome. The body of "tndl-recycle".
void recycle_moved_files(std::vector<std::filesystem::path> paths);

// Queues every path for the Recycle Bin on the file operation (the shell's, or a stand-in
// in tests) and performs it. An item that the shell would delete outright because no Recycle
// Bin takes it (a network share, a drive without one, a file too large) is refused and stays:
// the operation then fails with "the Recycle Bin cannot take {}".
Status recycle_paths(IFileOperation& op, const std::vector<std::filesystem::path>& paths);

// The picture of one file, 1 to 256 pixels each way; none when the shell has none.
std::optional<FileThumb> make_file_thumbnail(const std::filesystem::path& path);

// Starts "tndl-thumb" for the file and waits up to `wait` for its picture; a late picture is
// dropped by the thread.
std::optional<FileThumb> file_thumbnail_within(const std::filesystem::path& path, std::chrono::milliseconds wait);

}  // namespace tndl::win

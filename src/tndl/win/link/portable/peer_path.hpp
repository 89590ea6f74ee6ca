#pragma once
// Whether the process at the other end of the agent's pipe runs this program: both program
// files lie in one folder and both are named "tandrel….exe" (the copies an update leaves
// behind are such names). The paths are Windows paths as text, already lower-cased by the
// caller; both "\" and "/" separate their parts.

#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace tndl::win {

// The path's parent folder and its last part; none for a part that is not there ("tandrel.exe"
// has no folder, "C:\dir\" no file name).
std::pair<std::optional<std::string>, std::optional<std::string>> split_exe_path(std::string_view path);

// Whether two folders are the same path, part by part (repeated and trailing separators do
// not count).
bool same_folder_path(std::string_view a, std::string_view b);

// The comparison of two lower-cased program paths: the same folder, and both file names begin
// with "tandrel" and end with ".exe".
bool same_program_folder(std::string_view own_path, std::string_view peer_path);

}  // namespace tndl::win

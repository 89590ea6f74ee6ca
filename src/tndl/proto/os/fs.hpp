#pragma once
// File-system helpers that behave the same on Windows and natively: UTF-8 texts to paths
// and back, reading and writing whole files, and the rename that replaces an existing file.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "tndl/proto/base/error.hpp"
#include "tndl/proto/base/utf8.hpp"

namespace tndl {

std::filesystem::path path_from_utf8(std::string_view text);
// The path as UTF-8 text, or none when it is not valid Unicode (an unpaired surrogate on
// Windows, bytes that are not UTF-8 natively).
std::optional<std::string> path_to_utf8(const std::filesystem::path& path);
// For log lines: invalid parts become U+FFFD.
std::string path_display(const std::filesystem::path& path);

// The whole content of a file as bytes. A missing file gives an error of kind NotFound;
// every other failure carries the system's error.
Result<std::string> read_file(const std::filesystem::path& path);
// Writes `bytes` to the file, creating it or truncating an older one. On failure a partly
// written file may remain.
Status write_file(const std::filesystem::path& path, std::string_view bytes);

// Renames `from` to `to`, replacing `to` when it exists (MoveFileExW with
// MOVEFILE_REPLACE_EXISTING on Windows, rename natively).
Status replace_file(const std::filesystem::path& from, const std::filesystem::path& to);

// Renames `from` to `to` only while `to` is free: fails with AlreadyExists, and leaves both
// untouched, when anything has that name (on Windows also when it is another file's short
// name or differs only in letter case).
Status rename_new(const std::filesystem::path& from, const std::filesystem::path& to);

}  // namespace tndl

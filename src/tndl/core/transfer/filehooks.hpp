#pragma once
// The two file-system facts that transfers need from the system, behind one small interface
// so that tests can stand in for what only Windows has: marking a received file as downloaded
// from the Internet, and telling a link that names another place (a symbolic link, a junction)
// from a real file or folder, so that neither a send nor a mark ever follows one.

#include <filesystem>
#include <memory>

#include "tndl/proto/base/error.hpp"

namespace tndl {

class FileHooks {
 public:
  virtual ~FileHooks() = default;
  // Marks one file (never a folder) as downloaded from the Internet.
  virtual Status mark_downloaded_file(const std::filesystem::path& path) const = 0;
  // True when the path itself is a link that names another place; false otherwise.
  virtual bool is_name_surrogate(const std::filesystem::path& path) const = 0;
};

using FileHooksPtr = std::shared_ptr<const FileHooks>;

// The system's own: the ":Zone.Identifier" stream on Windows (elsewhere marking fails with
// Unsupported), and the reparse tag on Windows or a symbolic link elsewhere.
FileHooksPtr system_file_hooks();

}  // namespace tndl

#pragma once
// A file opened for appending only, as the log keeps it: every write goes to the end of the
// file, its size can be asked through the open handle, and the file can be renamed or
// removed while it is open (on Windows too), so that the log can be rotated under it.

#include <cstdint>
#include <filesystem>
#include <string_view>

#include "tndl/proto/base/error.hpp"

namespace tndl {

// Owns one open append-only file handle; moving passes the handle on, copying is not allowed.
class AppendFile {
 public:
  // Opens `path` for appending, creating the file when it is missing (not its folder).
  static Result<AppendFile> open(const std::filesystem::path& path);

  AppendFile(AppendFile&& other) noexcept;
  AppendFile& operator=(AppendFile&& other) noexcept;
  AppendFile(const AppendFile&) = delete;
  AppendFile& operator=(const AppendFile&) = delete;
  ~AppendFile();

  // Appends all of `data` at the end of the file.
  Status write_all(std::string_view data);
  // The size of the open file in bytes (whatever its name is now).
  Result<std::uint64_t> size() const;

 private:
#ifdef _WIN32
  using Handle = void*;
  static constexpr Handle kNone = nullptr;
#else
  using Handle = int;
  static constexpr Handle kNone = -1;
#endif
  explicit AppendFile(Handle h) : handle_(h) {}
  // Files opened relative to a held folder's handle.
  friend class HeldFolder;
  void close() noexcept;

  Handle handle_ = kNone;
};

}  // namespace tndl

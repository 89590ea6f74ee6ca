#pragma once
// One open file for the streaming reads and writes of file transfers: files are read while
// other programs may still write, rename or delete them; new files are only ever created
// when their name is free, so an existing file is never truncated by accident. Also the two
// file-system facts transfers need: the "downloaded from the Internet" mark and whether a
// path is a link that names another place.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <span>

#include "tndl/proto/base/error.hpp"

namespace tndl {

// Owns one open file handle; moving passes it on, copying is not allowed.
class File {
 public:
  // Opens an existing file for reading, letting other programs read, write, rename and
  // delete it meanwhile.
  static Result<File> open_read(const std::filesystem::path& path);
  // Creates a new file for writing; fails with AlreadyExists when the name is taken (by a
  // file, a folder or anything else), and then leaves it untouched.
  static Result<File> create_new(const std::filesystem::path& path);
  // Creates the file for writing, or truncates the file of that name; other programs may read
  // it meanwhile but not write it.
  static Result<File> create_replace(const std::filesystem::path& path);

  File() = default;
  File(File&& other) noexcept;
  File& operator=(File&& other) noexcept;
  File(const File&) = delete;
  File& operator=(const File&) = delete;
  ~File();

  bool is_open() const;
  // Reads until `out` is full or the file ends; gives the number of bytes read.
  Result<std::size_t> read_full(std::span<std::uint8_t> out);
  // Writes all of `data` at the current position.
  Status write_all(std::span<const std::uint8_t> data);
  // Sets the file's length (the position stays where it is).
  Status set_length(std::uint64_t length);
  // Writes what the system still holds of the file to the disk.
  Status sync();
  // Closes the handle; a second close does nothing.
  void close() noexcept;

 private:
#ifdef _WIN32
  using Handle = void*;
  static constexpr Handle kNone = nullptr;
#else
  using Handle = int;
  static constexpr Handle kNone = -1;
#endif
  explicit File(Handle h) : handle_(h) {}
  Handle handle_ = kNone;
};

// The 26 bytes of the Internet-zone mark.
inline constexpr std::string_view kDownloadMark = "[ZoneTransfer]\r\nZoneId=3\r\n";

// Writes the mark into the file's ":Zone.Identifier" stream, creating or replacing it. Where
// the file system has no such streams (every system but Windows) it fails with Unsupported.
Status write_download_mark(const std::filesystem::path& path);

// True when the path itself (not what it points to) is a symbolic link, a junction or any
// other reparse point whose tag is a name surrogate; false for everything else, a missing
// path included.
bool is_name_surrogate(const std::filesystem::path& path);

// Removes the link itself (a symbolic link, a junction, another reparse point), never what
// it names: on Windows by the folder or file removal that acts on the reparse point, natively
// by unlink.
Status remove_link(const std::filesystem::path& path);

}  // namespace tndl

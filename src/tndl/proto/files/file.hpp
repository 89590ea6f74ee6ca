#pragma once
// One open file for the streaming reads and writes of file transfers: files are read while
// other programs may still write, rename or delete them; new files are only ever created
// when their name is free, so an existing file is never truncated by accident. Also the two
// file-system facts transfers need: the "downloaded from the Internet" mark and whether a
// path is a link that names another place.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>

#include "tndl/proto/base/error.hpp"

namespace tndl {

// Which file or folder an item is on its disk, whatever name reaches it: every name of one
// item (a hard link; on Windows also its short name, or the name in another letter case) gives
// the same, two items never do.
struct ItemIdentity {
  std::uint64_t volume = 0;
  std::uint64_t index = 0;
  friend bool operator==(const ItemIdentity&, const ItemIdentity&) = default;
};

// The identity of the item that `path` itself names, opened without following a link: a link
// there (a symbolic link, a junction, any reparse point) is refused with PermissionDenied.
Result<ItemIdentity> item_identity(const std::filesystem::path& path);

// Owns one open file handle; moving passes it on, copying is not allowed.
// A file opened by its path under OwnRights is one of a place only administrators may change:
// what is done with it by path again (leaving the direct writes, on Windows) takes the process's
// own rights while an OwnRights lives on the thread. Every other file is one of a user's place,
// done with the user's rights (see door.hpp). Opened by a path, anything but a file of a disk (a
// pipe, a socket, a device) is refused with InvalidInput ("not a file on a disk"), at once: a
// pipe's server never holds the open nor acts as this process.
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
  // Creates a new file as create_new does, whose writes go past the system's file cache where
  // the file system allows it (direct() tells). Each write to such a file must be a whole
  // number of kDirectBlock bytes, from memory aligned to kDirectBlock, at a multiple of it in
  // the file; BlockWriter keeps to that.
  static Result<File> create_new_direct(const std::filesystem::path& path);
  static constexpr std::size_t kDirectBlock = 4096;
  // Opens for writing, from its start, a file that this program made empty with create_new and
  // closed to reserve its name (and, with `direct`, as create_new_direct would have made it).
  // Only a plain file with that one name is taken: a link put in its place, or a file that
  // has more names (a hard link to a file elsewhere), is refused with PermissionDenied.
  static Result<File> open_reserved(const std::filesystem::path& path, bool direct);

  File() = default;
  File(File&& other) noexcept;
  File& operator=(File&& other) noexcept;
  File(const File&) = delete;
  File& operator=(const File&) = delete;
  ~File();

  bool is_open() const;
  // Whether writes go past the system's file cache.
  bool direct() const { return direct_; }
  // Reads until `out` is full or the file ends; gives the number of bytes read.
  Result<std::size_t> read_full(std::span<std::uint8_t> out);
  // Reads from `offset` of the file until `out` is full or the file ends, leaving the position of
  // read_full as it was; gives the number of bytes read.
  Result<std::size_t> read_at(std::uint64_t offset, std::span<std::uint8_t> out) const;
  // Writes all of `data` at the current position. A direct file whose write is refused goes
  // through the cache from there on: the same bytes are written again at the same place.
  Status write_all(std::span<const std::uint8_t> data);
  // Sets the file's length (the position stays where it is).
  Status set_length(std::uint64_t length);
  // Writes what the system still holds of the file to the disk.
  Status sync();
  // Closes the handle; a second close does nothing.
  void close() noexcept;
  // The identity of the file the handle is open on, whatever has become of its name.
  Result<ItemIdentity> identity() const;
#ifdef _WIN32
  // The system's handle, for the Windows layer's calls on the open file that the file layer does
  // not make (its security, its label); it stays owned here.
  void* os_handle() const { return handle_; }
#endif
  // Writes the Internet-zone mark (kDownloadMark) into the ":Zone.Identifier" stream of the very
  // file the handle is open on, creating or replacing the stream, whatever has become of the
  // file's name meanwhile. Where the file system has no such streams (every system but Windows)
  // it fails with Unsupported.
  Status write_download_mark() const;

 private:
#ifdef _WIN32
  using Handle = void*;
  static constexpr Handle kNone = nullptr;
#else
  using Handle = int;
  static constexpr Handle kNone = -1;
#endif
  explicit File(Handle h) : handle_(h) {}
  // Files made relative to a held folder's handle.
  friend class HeldFolder;
  // Its handle closes with a File.
  friend Result<ItemIdentity> item_identity(const std::filesystem::path& path);
  // Writes past the system's file cache from now on where the file system allows it; `path`
  // names the file for leave_direct.
  void go_direct(std::filesystem::path path);
  // The file `h` opened as open_reserved opens it, checked (with `reserved`, against the
  // identity of the file that was made) and emptied; `own` as own_.
  static Result<File> take_reserved(Handle h, bool direct, std::filesystem::path path,
                                    std::optional<ItemIdentity> reserved, bool own);
  // Leaves writing past the cache: the rest of the file goes through it, from `offset_` on.
  Status leave_direct();

  Handle handle_ = kNone;
  bool direct_ = false;
  // Where the next write lands: files for writing are written from their start, by write_all
  // alone.
  std::uint64_t offset_ = 0;
  // A direct file's own name: on Windows leaving the direct writes means opening it again.
  std::filesystem::path path_;
  // Opened by a path under OwnRights, or from a folder that was: only then may what is done with
  // it take the process's own rights.
  bool own_ = false;
};

namespace file_detail {
// The refusal of an item that is not a file or folder of a disk (a pipe, a socket, a device),
// named where one is wanted: InvalidInput, "not a file on a disk".
Error not_on_a_disk();
#ifdef _WIN32
// What every CreateFileW of the file layer adds to its flags (SECURITY_SQOS_PRESENT |
// SECURITY_IDENTIFICATION): a path a user names may be a pipe of the user's ("\\.\pipe\x"),
// whose server may then learn who opened it but never act as this process. A file of a disk
// is opened as without it.
inline constexpr unsigned long kIdentifyOnly = 0x00100000ul | 0x00010000ul;
// Whether the open handle `h` is one of a disk (GetFileType), not of a pipe, a console or another
// device.
bool on_a_disk(void* h);
// The handle `h` that a CreateFileW of the file layer gave, passed straight in: kept when it is
// one of a disk; no handle (INVALID_HANDLE_VALUE) gives the system's error of that call, and a
// pipe, a console or another device is closed again and refused (not_on_a_disk()).
Result<void*> disk_handle(void* h);
// A handle of the file layer's own, closed when it goes.
struct CloseHandleOf {
  void operator()(void* h) const;
};
using OwnedHandle = std::unique_ptr<void, CloseHandleOf>;
#else
// Opens `path` with the open(2) `flags` (and `mode`) without ever waiting on a FIFO, and keeps it
// only when it is a regular file (a folder is EISDIR, anything else not_on_a_disk()); the
// descriptor is blocking, and closes on exec.
Result<int> open_file_by_path(const std::filesystem::path& path, int flags, unsigned mode = 0);
#endif
// Stands in for a file system that refuses writes past its cache only when they come: while
// set, every write to a direct file at an offset for which it gives true fails as such a file
// system fails it, before anything is written. None sets the system's own behaviour again.
void set_direct_write_refusal(std::function<bool(std::uint64_t offset)> refuse);
// What is told of an item's own entry: whether it is a reparse point, and its reparse tag (0 where
// the system gave none).
struct ReparseReport {
  bool reparse_point = false;
  std::uint32_t tag = 0;
};
// Whether an item counts as a link that names another place (is_name_surrogate), from what its
// path reports before anything is opened (its entry as its folder lists it) and, only when that
// could not be read, from what a handle opened on the item itself tells. The path decides where it
// reports anything: a handle may tell only what a link leads to (Wine shows a link to a folder as
// that folder through an open handle). A reparse point counts when its tag is a name surrogate's,
// or when no tag is given; with neither report (nothing there) nothing counts.
bool taken_for_link(const std::optional<ReparseReport>& listed, const std::optional<ReparseReport>& opened);
}  // namespace file_detail

// Memory aligned for the writes of a direct file (File::kDirectBlock), of a fixed capacity,
// filled from its start.
class BlockBuffer {
 public:
  BlockBuffer() = default;
  explicit BlockBuffer(std::size_t capacity);

  std::size_t capacity() const { return capacity_; }
  std::size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  std::span<const std::uint8_t> bytes() const { return {memory_.get(), size_}; }
  // Appends as much of `data` as fits; gives how much did.
  std::size_t append(std::span<const std::uint8_t> data);
  // Pads with zeros up to the next multiple of `unit`, which must fit.
  void pad_to(std::size_t unit);
  void clear() { size_ = 0; }
  // The memory past the bytes held, for bytes put there in place; added() counts them in.
  std::span<std::uint8_t> spare() { return {memory_.get() + size_, capacity_ - size_}; }
  void added(std::size_t n) { size_ += std::min(n, capacity_ - size_); }

 private:
  struct FreeAligned {
    void operator()(std::uint8_t* p) const;
  };
  std::unique_ptr<std::uint8_t[], FreeAligned> memory_;
  std::size_t capacity_ = 0;
  std::size_t size_ = 0;
};

// Writes files made by File::create_new_direct in whole aligned blocks: bytes from aligned
// memory (a BlockBuffer's) go out as they are, in whole blocks; anything else is gathered into
// a buffer of kBytes (kept from file to file), written when full. finish() writes the last,
// partial block padded with zeros and cuts the file back to the bytes given. A file written
// through the cache gets every write as it is. A large file received is written once and not
// read again soon: past the cache it costs no copy into memory that the system must first
// find, and it does not push out what other programs keep cached.
class BlockWriter {
 public:
  static constexpr std::size_t kBytes = std::size_t{4} << 20;

  // Starts on `file`, open for writing at its start.
  void start(File file);
  Status write_all(std::span<const std::uint8_t> data);
  // Writes what is left and gives the file the length of the bytes given; the file stays open.
  Status finish();
  File& file() { return file_; }

 private:
  File file_;
  BlockBuffer gathered_;
  bool gathering_ = false;
  std::uint64_t given_ = 0;
};

// The 26 bytes of the Internet-zone mark.
inline constexpr std::string_view kDownloadMark = "[ZoneTransfer]\r\nZoneId=3\r\n";

// Whether the error says that another program holds the file in a way this use cannot share
// (on Windows a sharing or lock violation), which is over when that program lets it go; never
// elsewhere.
bool in_use_by_another(const Error& error);

// True when the path itself (not what it points to) is a symbolic link, a junction or any
// other reparse point whose tag is a name surrogate; false for everything else, a missing
// path included. Decided by what the path reports before anything is opened (see
// file_detail::taken_for_link).
bool is_name_surrogate(const std::filesystem::path& path);

}  // namespace tndl

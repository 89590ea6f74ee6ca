#pragma once
// A folder held open while something is written below it. On Windows the hold lets no one
// rename or delete the folder (nor, as the file system keeps it, any folder above it) until it
// ends, and it gives the folder's own path, with every link on the way resolved, so that what
// is written below that path lands in the very folder that was opened and checked, even when a
// link on the way is pointed elsewhere meanwhile.

#include <cstdint>
#include <filesystem>
#include <vector>

#include "tndl/proto/base/error.hpp"
#include "tndl/proto/os/file.hpp"

namespace tndl {

class HeldFolder {
 public:
  // Opens the existing folder `path` (a link to a folder is followed: what counts is the
  // folder it ends at).
  static Result<HeldFolder> open(const std::filesystem::path& path);

  HeldFolder() = default;
  HeldFolder(HeldFolder&& other) noexcept;
  HeldFolder& operator=(HeldFolder&& other) noexcept;
  HeldFolder(const HeldFolder&) = delete;
  HeldFolder& operator=(const HeldFolder&) = delete;
  ~HeldFolder();

  bool is_open() const;
  // The folder's own path, in the extended-length form on Windows.
  const std::filesystem::path& path() const { return path_; }

  // Whether the signed-in user's everyday rights may create files and folders in it. They are
  // this process's own unless the process runs elevated, when they are those of the token that
  // Windows linked to the elevated one (the user's filtered token); natively they are always the
  // process's own.
  Result<bool> user_may_create_in() const;

  // Opens the folder `name` (one component) of this folder, relative to this folder's handle
  // and without following a link: a link of any kind there fails with PermissionDenied, a file
  // with InvalidInput, nothing with NotFound.
  Result<HeldFolder> open_folder(const std::filesystem::path& name) const;
  // One entry of the folder as its handle lists it: a link (any reparse point) is never taken
  // for the folder or file it names.
  struct Entry {
    std::filesystem::path name;
    bool folder = false;
    bool link = false;
  };
  Result<std::vector<Entry>> list() const;
  // Removes the entry `name` of this folder, relative to this folder's handle and without
  // following a link: a link goes as a link, a folder only when it is empty. Nothing there is
  // NotFound.
  Status remove(const std::filesystem::path& name) const;

  // Makes the folder `name` (one component) in this folder, relative to this folder's handle,
  // and holds it: AlreadyExists when anything has that name.
  Result<HeldFolder> make_folder(const std::filesystem::path& name) const;
  // Creates the new file `name` for writing as File::create_new (with `direct`,
  // File::create_new_direct) does, relative to this folder's handle: AlreadyExists when
  // anything has that name, a link included.
  Result<File> create_file(const std::filesystem::path& name, bool direct) const;
  // Opens the file `name` as File::open_reserved does, relative to this folder's handle.
  Result<File> open_reserved(const std::filesystem::path& name, bool direct) const;
  // Whether anything has the name `name` in this folder (a link counts as itself).
  bool has(const std::filesystem::path& name) const;
  // Renames the entry `from` of this folder to `to` in the same folder, relative to this
  // folder's handle, only while `to` is free: AlreadyExists, and both left as they were, when
  // anything has that name (on Windows also another file's short name, or the name in
  // another letter case).
  Status rename_new(const std::filesystem::path& from, const std::filesystem::path& to) const;

  // Which folder it is on its disk: two holds of one folder give the same.
  using Identity = ItemIdentity;
  Result<Identity> identity() const;

 private:
#ifdef _WIN32
  using Handle = void*;
  static constexpr Handle kNone = nullptr;
#else
  using Handle = int;
  static constexpr Handle kNone = -1;
#endif
  void close() noexcept;

  Handle handle_ = kNone;
  std::filesystem::path path_;
};

// True when this process runs elevated over a signed-in user's everyday rights (Windows' split
// token); natively never.
bool runs_elevated();

#ifdef _WIN32
namespace folder_detail {
// Whether the holder of `token` (an impersonation or primary token) may create files and
// folders in a folder guarded by the security descriptor `descriptor` (in self-relative or
// absolute form), as the system's access check decides.
Result<bool> token_may_create_in(void* token, void* descriptor);
}  // namespace folder_detail
#endif

}  // namespace tndl

#pragma once
// A folder held open while something is written below it, and everything done in it: each
// operation runs with the signed-in user's own rights (see door.hpp; the process's own only for a
// folder opened by its path under OwnRights, while an OwnRights lives) and acts on an entry of
// the folder relative to the folder's handle, never following a link. On Windows the hold lets no one
// rename or delete the folder (nor, as the file system keeps it, any folder above it) until it
// ends, and it gives the folder's own path, with every link on the way resolved, so that what
// is written below that path lands in the very folder that was opened and checked, even when a
// link on the way is pointed elsewhere meanwhile.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tndl/proto/base/error.hpp"
#include "tndl/proto/files/appendfile.hpp"
#include "tndl/proto/files/file.hpp"
#include "tndl/proto/files/fs.hpp"

namespace tndl {

class HeldFolder {
 public:
  // Opens the existing folder `path` (a link to a folder is followed: what counts is the
  // folder it ends at). Opened under OwnRights, it is a folder only administrators may change:
  // what is done in it (and in every folder and file opened from it) takes the process's own
  // rights while an OwnRights lives on the thread that does it. Anything but a folder of a disk
  // (a pipe, a device) is refused with InvalidInput.
  static Result<HeldFolder> open(const std::filesystem::path& path);
  // The same for a path the layer took already: opened as it is, converted no more.
  static Result<HeldFolder> open(const FullPath& path);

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

  // Whether this process may act in the folder with its own rights: own_rights_fit_for (below)
  // of this folder's facts, gathered from its handle and this process's token (process_rights).
  // Natively the process's rights are the user's: always.
  Result<bool> own_rights_fit() const;

  // The folder's owner, read from its handle: a SID text on Windows, the owner's user number
  // elsewhere.
  Result<std::string> owner() const;

  // Whether the path the folder was opened by is its own path (letter case and separators at the
  // end aside): no link, junction or short name on the way, so that what is later done by that
  // path reaches this very folder while it is held. A folder opened relative to one takes its
  // answer.
  bool reached_without_link() const { return reached_without_link_; }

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
    std::filesystem::file_time_type written{};  // when it was last written
  };
  Result<std::vector<Entry>> list() const;
  // What the entry `name` itself is (a link is a symlink, never what it names); not_found when
  // nothing has the name.
  Result<ItemInfo> info(const std::filesystem::path& name) const;
  // Removes the entry `name` of this folder, relative to this folder's handle and without
  // following a link: a link goes as a link, a folder only when it is empty. Nothing there is
  // NotFound. With `only`, the entry goes only when it is that very item (anything else there is
  // left, PermissionDenied).
  Status remove(const std::filesystem::path& name, std::optional<ItemIdentity> only = std::nullopt) const;

  // Makes the folder `name` (one component) in this folder, relative to this folder's handle,
  // and holds it: AlreadyExists when anything has that name.
  Result<HeldFolder> make_folder(const std::filesystem::path& name) const;
  // Creates the new file `name` for writing as File::create_new (with `direct`,
  // File::create_new_direct) does, relative to this folder's handle: AlreadyExists when
  // anything has that name, a link included. With `labelled`, its handle may also change the
  // file's owner and label (on Windows). With `descriptor` (on Windows a security descriptor;
  // ignored elsewhere), the file is made with that security rather than what the folder gives.
  Result<File> create_file(const std::filesystem::path& name, bool direct, bool labelled = false,
                           const void* descriptor = nullptr) const;
  // Opens the file `name` as File::open_reserved does, relative to this folder's handle; with
  // `reserved`, only the very file that was made then (any other file that has the name by now,
  // a completed file of another receive included, is refused with PermissionDenied and left as
  // it is).
  Result<File> open_reserved(const std::filesystem::path& name, bool direct,
                             std::optional<ItemIdentity> reserved = std::nullopt) const;
  // Opens the file `name` for reading; a link there is refused with PermissionDenied.
  Result<File> open_read(const std::filesystem::path& name) const;
  // The whole content of the file `name` (as open_read opens it), at most `limit` bytes: a
  // longer file fails with InvalidData.
  Result<std::string> read(const std::filesystem::path& name, std::size_t limit) const;
  // Opens the file `name` for appending, making it when it is missing; a link, or a file with
  // more names than one (a hard link to a file elsewhere), is refused with PermissionDenied.
  Result<AppendFile> open_append(const std::filesystem::path& name) const;
  // Writes `bytes` as the file `name`: a new file `fresh` (whatever had that name goes first, a
  // link as a link) that then replaces `name` (a link there goes as a link), so that `name` is
  // whole or untouched. `before_placing` gets the new file, written and still open, before it
  // takes the name (and may change its label); `descriptor` is the security it is made with, as
  // create_file takes it. When the writing fails the new file goes again; when only the rename
  // fails, it stays beside `name`, which is as it was.
  Status write_replace(const std::filesystem::path& name, const std::filesystem::path& fresh, std::string_view bytes,
                       const std::function<Status(File&)>& before_placing = {},
                       const void* descriptor = nullptr) const;
  // Renames the entry `from` to `to` in this folder, relative to its handle, replacing what has
  // the name `to` (a file, or a link as a link; never a folder).
  Status rename_over(const std::filesystem::path& from, const std::filesystem::path& to) const;
  // Removes the link `name` of this folder (a symbolic link, a junction, any reparse point),
  // never what it names: the item is opened relative to this folder's handle as itself and
  // deleted through that handle only when the handle shows it a link. Anything else there (a
  // plain file or folder put in its place, or what the link leads to where the system shows only
  // that, as Wine does with a link to a folder) is left as it is, PermissionDenied; nothing there
  // is NotFound.
  Status remove_link(const std::filesystem::path& name) const;
  // Removes the entry `name` with everything inside it, each folder opened relative to its
  // parent without following a link, listed by its handle and emptied relative to it, so that a
  // folder renamed away and replaced by a link meanwhile is never walked into. What is a link
  // is told by the held parent alone (its own listing of its entries; on Windows also the handle
  // opened on the entry itself), never by a path, which a link above the entry could lead
  // elsewhere; a link anywhere goes as a link, through its parent's handle, and an emptied
  // folder goes only while its name still holds that very folder. Failures are skipped; gives
  // false when anything could not go. Nothing there is no failure.
  //
  // `limits` narrow what goes. With `only`, the entry goes only when it is that very folder, as
  // the handle the removal opens on it tells before anything in it is listed: a link there, a
  // file or another folder is left whole (false). With `folders_made`, only folders go, and only
  // those it gives true for (by the identity of the handle opened on each), each once it is
  // empty: a file, a link and every other folder stay, and so does every folder above them.
  //
  // `seam` is for tests: `stands_for_link` has a folder, by the identity of the handle opened on
  // it, taken for a link (as Windows takes a junction, which natively nothing tells from a
  // folder), which is then not looked into and goes by `remove_stand_in`, given its path; and
  // `before_listing` is called with each folder's path once it is held, before it is listed, to
  // swap folders while the removal runs. The paths are below `seam.path`, the entry's path as
  // the caller knows it (by default this folder's path and the name); they only name the entries
  // for the test.
  struct LinkSeam {
    std::filesystem::path path;
    std::function<bool(const ItemIdentity&)> stands_for_link;
    std::function<Status(const std::filesystem::path&)> remove_stand_in;
    std::function<void(const std::filesystem::path&)> before_listing;
  };
  struct TreeLimits {
    std::optional<ItemIdentity> only;
    std::function<bool(const ItemIdentity&)> folders_made;
  };
  bool remove_tree(const std::filesystem::path& name, const LinkSeam& seam = {}, const TreeLimits& limits = {}) const;
  // The bytes the user may still write on the folder's disk; none when that cannot be learnt.
  std::optional<std::uint64_t> free_space() const;
  // Whether anything has the name `name` in this folder (a link counts as itself).
  bool has(const std::filesystem::path& name) const;
  // The same, but a name the system refuses (too long, a character no name may hold) is an
  // error with the system's reason rather than something that is there.
  Result<bool> holds(const std::filesystem::path& name) const;
  // Renames the entry `from` of this folder to `to` in the same folder, relative to this
  // folder's handle, only while `to` is free: AlreadyExists, and both left as they were, when
  // anything has that name (on Windows also another file's short name, or the name in
  // another letter case). With `only`, `from` is renamed only when it is that very item
  // (anything else there is left, PermissionDenied).
  Status rename_new(const std::filesystem::path& from, const std::filesystem::path& to,
                    std::optional<ItemIdentity> only = std::nullopt) const;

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
  // Opened by a path under OwnRights, or from a folder that was: only then may its operations
  // take the process's own rights. Every other folder is one of a user's place.
  bool own_ = false;
  bool reached_without_link_ = false;
};

// How this process's own rights stand to the signed-in user's everyday ones.
enum class ProcessRights : std::uint8_t {
  // They are the user's: no elevation, and no Administrators group enabled (natively always).
  user,
  // Elevated over the user's everyday token, which Windows linked to this process's (a split
  // token).
  elevated,
  // More than a user's, with no everyday token linked: SYSTEM (a deployment tool's silent
  // uninstall runs so), or an administrator whose token Windows never filters (UAC off).
  unfiltered,
};
// This process's, from its token.
Result<ProcessRights> process_rights();

// True when this process runs elevated over a signed-in user's everyday rights (Windows' split
// token); natively never.
bool runs_elevated();

// Whether the error is the refusal of a link where no link is followed (PermissionDenied with
// "a link: not followed"), not another refusal of the same kind (no right, a sharing violation,
// an item being deleted).
bool is_link_refusal(const Error& error);

namespace folder_detail {
// Tests: called by HeldFolder::remove with the entry's name once it has checked the item and
// before it deletes it (none: nothing is called).
void set_before_removal(std::function<void(const std::filesystem::path&)> hook);
void before_removal(const std::filesystem::path& name);
// Tests: while set, a held folder's path cannot be had in the form with a drive letter, as on a
// volume that has no drive letter (on Windows; nothing elsewhere).
void refuse_dos_paths(bool refuse);
// Tests: while set, this layer takes this process's rights for `rights` whatever its token says
// (process_rights, runs_elevated, and what a held folder decides by them); taken as elevated
// where Windows linked no everyday token, its own token stands for the user's everyday one.
// The door's impersonation goes by the token alone (token_runs_elevated).
void take_process_rights(std::optional<ProcessRights> rights);
// Whether the token itself runs elevated over the user's everyday rights, whatever a test set.
bool token_runs_elevated();
// What a look at a name of a folder that failed with the system's error `code` (a Windows error
// code on Windows, errno elsewhere) tells of the name: false when nothing has it, true when
// something has it that may not be looked at (no right to it, one open without sharing, one
// being deleted), none when the look itself failed and tells nothing of the name (a name the
// system refuses, a drive or share gone, a disk that fails).
std::optional<bool> there_by_error(int code);
// Tests: called by HeldFolder::holds and HeldFolder::rename_new with the folder's path and the
// name they look at (a rename's new name) before they ask the system; a code other than 0 is
// then the system's answer, as from a drive that went away while the folder was held (none:
// nothing is called).
void set_look_failure(std::function<int(const std::filesystem::path& folder, const std::filesystem::path& name)> hook);
}  // namespace folder_detail

#ifdef _WIN32
namespace folder_detail {
// Whether the holder of `token` (an impersonation or primary token) may create files and
// folders in a folder guarded by the security descriptor `descriptor` (in self-relative or
// absolute form), as the system's access check decides.
Result<bool> token_may_create_in(void* token, void* descriptor);
}  // namespace folder_detail
#endif

// What the system tells of a folder: its owner as SID text (none when it cannot be read) and
// the rights that the user's everyday token is granted on it (as the access check grants them,
// an owner's implied ones included). Where Windows linked no everyday token to this process's
// (ProcessRights::unfiltered), every user stands for it: the rights are those that the folder's
// access list grants anyone but the administrators (granted_beyond_admins).
struct FolderRightsFacts {
  std::optional<std::string> owner;
  std::uint32_t user_granted = 0;
};

// One allowing entry of a folder's access list: whom it names (SID text), the rights it gives
// (generic rights mapped to the file's own), and whether it is only passed on to what is made
// inside, granting nothing on the folder itself.
struct FolderAccessEntry {
  std::string sid;
  std::uint32_t rights = 0;
  bool inherit_only = false;
};
// The rights that the entries grant on the folder itself to any account but SYSTEM, the
// Administrators group, TrustedInstaller and the owner's own (OWNER RIGHTS: the owner is judged
// apart).
std::uint32_t granted_beyond_admins(const std::vector<FolderAccessEntry>& entries);

// Whether only administrators may change a folder with these facts: it is owned by SYSTEM, the
// Administrators group or TrustedInstaller (an owner may always give itself any right), and the
// user's everyday rights may neither add files or folders to it, nor delete what is in it, nor
// change its access list or owner.
bool only_admins_may_change(const FolderRightsFacts& facts);

// Whether a process may act in a folder with its own rights, from plain facts: whether the folder
// was reached without a link on the way (its path as named is its own path, reached_without_link),
// how the process's rights stand to the signed-in user's everyday ones, and what the system
// tells of the folder (read only where the process's rights are more than the user's). Where
// they are the user's, always: nothing is done with more. Where they are more (elevated over a
// split token, or SYSTEM or an administrator never filtered), only where only administrators
// may change the folder and it was reached by its own path: a folder the user owns (one made
// at C:\Tandrel) is the user's whoever acts in it, and a folder reached through a link (a
// junction of the user's, which the user may point elsewhere once it was checked) is refused
// whoever may change the folder it leads to, since what is later done by that path may land
// somewhere else.
bool own_rights_fit_for(bool reached_without_link, ProcessRights process, const FolderRightsFacts& folder);

// own_rights_fit of the running program's folder, in which an installed copy keeps its "agent"
// folder: false when it cannot be told. A copy run elevated from a folder the user may change
// (a portable copy in Downloads) has no agent, and the user could put a junction or another file
// in place of anything there between a check and a use: that folder is a place of the user's.
bool own_rights_fit_program_folder();

}  // namespace tndl

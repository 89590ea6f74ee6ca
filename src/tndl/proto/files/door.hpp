#pragma once
// The door: the one way this program acts on the file system in a place that code of the
// signed-in user without elevation can change. On an administrator's PC the app runs elevated;
// such code (another process of the same user) could plant a link, a junction or a hard link
// in any of these places, or name a path there, and let the app act on it with its rights.
//
// The places it serves:
//   - the data folder ("%APPDATA%\Tandrel", a test instance's, the folder of --config-dir, or
//     the Store package's): the settings file with its temporary and ".bad" files, the logs
//     folder with the log, its rotated copy and the tools' logs, the hidden-window list, the
//     record of viewers let in;
//   - the user's temporary folder and the clipboard cache below it ("<TEMP>\Tandrel\clipboard");
//   - the receive folder ("%USERPROFILE%\Downloads\Tandrel" or the one chosen in Settings), with
//     the download mark of what arrives there;
//   - files and folders the user named: a file list on the clipboard, a drag, the file-drag
//     helper, Send files, a program file pushed as an update, the diagnostics file and the
//     pictures of the preview tools;
//   - the folders that --purge removes.
// (The Recycle Bin after a move and the picture of a dragged file are the shell's work, done
// only in a process whose own rights are the user's, the file-drag helper for an elevated app:
// they do not pass the door.)
//
// How it holds, for every operation behind it:
//   1. Rights. Every file-system call of the file layer (this folder's file, folder, append
//      and fs parts) runs inside UserRights. While this process runs elevated, the calling
//      thread then impersonates, for the span of that one call, a token made from the process's
//      own: the groups that Windows filters out of the user's everyday token (the
//      Administrators group first) for deny only, every privilege removed but traversing
//      folders, medium integrity, and the user as the owner of what it makes. Whatever a link,
//      a junction or a hard link planted anywhere leads to is then opened with the rights the
//      user has alone: nothing it names gets more. (The everyday token that Windows links to
//      the elevated one cannot be impersonated without the TCB privilege; a token made from
//      the process's own can be.) Without elevation the process's rights are the user's
//      already, and nothing changes hands.
//   2. Handles. The folders of a place are reached from its root: the known folder the system
//      names (registered at start with set_user_place_roots), or the folder the user chose. The
//      root is opened by its path, with the user's rights; every level below it is opened
//      relative to the handle of the level above, without following a link (a link there is
//      refused with PermissionDenied, "a link: not followed"), and what is made, renamed or
//      removed is made so relative to its folder's handle. A file that is written in place
//      (the log) is refused when it has more names than one.
//
// The places only administrators may change (the program's folder, the agent folder, the
// machine's record of the settings) are not the user's: code there takes OwnRights, and every
// such use is named in the build's check of file-system calls, which also fails when code of
// core, win or app outside this layer calls the file system directly.
//
// OwnRights reaches only what names such a place: a call of this layer that names its place by
// a path, and a handle (HeldFolder, File) opened so while an OwnRights lived on its thread.
// Everything of the user's places runs with the user's rights whatever OwnRights lives on the
// thread meanwhile (a log line written while the program folder is changed goes to the user's
// log with the user's rights): the functions of the user's places below suspend OwnRights for
// their span (UserPlace), every handle they give is one of a user's place, and so is every
// handle opened from one. A handle knows where it came from: it keeps the process's rights only
// when it was opened by a path under OwnRights (or from such a handle), and only while an
// OwnRights lives on the thread that uses it; every other handle, and every call of the layer
// that does not say it names its place, takes the user's rights.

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
#include "tndl/proto/files/folder.hpp"

namespace tndl {

// What a file-system call acts on, for the rights it takes.
enum class RightsPlace {
  // A place of the user's: the user's rights, whatever OwnRights lives on the thread. What a
  // call takes unless it says otherwise.
  user,
  // A place its caller names, by its path or through a handle opened by a path under OwnRights:
  // the process's own rights while an OwnRights lives on the thread (and is not suspended by a
  // UserPlace), the user's otherwise.
  named,
};

// The signed-in user's own rights for the file-system calls of the calling thread while it
// lives (see 1. above). Scopes nest; the outermost one takes the rights and gives them back.
// When the rights cannot be taken, status() says why and the call must not be made: it would
// run with more.
class UserRights {
 public:
  explicit UserRights(RightsPlace place = RightsPlace::user) noexcept;
  ~UserRights();
  UserRights(const UserRights&) = delete;
  UserRights& operator=(const UserRights&) = delete;

  const Status& status() const { return status_; }

 private:
  Status status_;
  bool counted_ = false;
};

// This process's own rights for the file-system calls of the calling thread while it lives, for
// a place that only administrators may change; `place` names it. It reaches only the calls that
// name their place (RightsPlace::named): a path given to this layer, a handle opened by a path
// while it lived. A place of the user's keeps the user's rights inside it.
class OwnRights {
 public:
  explicit OwnRights(std::string_view place) noexcept;
  ~OwnRights();
  OwnRights(const OwnRights&) = delete;
  OwnRights& operator=(const OwnRights&) = delete;
};

// Work in a place of the user's: while it lives, every OwnRights of the calling thread is
// suspended, so that every file-system call runs with the user's rights and every handle opened
// is one of a user's place. Scopes nest; the OwnRights scopes count again after it.
class UserPlace {
 public:
  UserPlace() noexcept;
  ~UserPlace();
  UserPlace(const UserPlace&) = delete;
  UserPlace& operator=(const UserPlace&) = delete;

 private:
  int suspended_ = 0;
};

// The rights for the program's folder and the agent folder beside it, which the app, the agent
// and the agent service share: this process's own (an OwnRights) where only administrators may
// change the program's folder (an installed copy; a process that is not elevated, whose rights
// are the user's already), and the user's own (a UserPlace and a UserRights, taken at once so
// that the Windows calls made in its span take them too) where the user may change it: a copy
// run elevated from Downloads or a USB stick keeps its agent folder in a place of the user's,
// where a junction or a folder put in place of "agent" between a check and a use would
// otherwise let it write, delete or read anywhere. When the user's rights cannot be taken,
// status() says why and nothing may be done there.
class ProgramFolderRights {
 public:
  explicit ProgramFolderRights(std::string_view place) noexcept;
  ProgramFolderRights(const ProgramFolderRights&) = delete;
  ProgramFolderRights& operator=(const ProgramFolderRights&) = delete;

  const Status& status() const;

 private:
  // Ended in the reverse order: the user's rights first, then the suspended OwnRights count again.
  std::optional<OwnRights> own_;
  std::optional<UserPlace> place_;
  std::optional<UserRights> users_;
  Status fine_;
};

// Whether an OwnRights lives on the calling thread, not suspended: a handle opened by a path
// now is one of a place only administrators may change.
bool own_rights_live();

// Whether the file-system calls of the calling thread would now run with the user's rights
// taken from an elevated token (or a test's stand-in for them).
bool acting_as_user();

// The mandatory level (Windows' integrity level) that the user's rights act at, while this
// process takes them (it runs elevated); none when it takes none, or elsewhere than on Windows.
std::optional<std::uint32_t> user_rights_level();

// The roots of the user's places, as the system names them (the roaming and local application
// data folders, the temporary folder, the Store package's storage): a path below one of them is
// reached from it without following any link. Set at start, before any file operation; each
// call replaces the list.
void set_user_place_roots(std::vector<std::filesystem::path> roots);

// The functions of the user's places: each runs with the user's rights whatever OwnRights lives
// on the thread, and what it gives is a handle of a user's place.

// Opens the folder `path` of a user's place and holds it. The part of `path` that is a
// registered root, or else the longest part of it that is there, is opened by its path; every
// level below that is opened relative to the one above without following a link and, with
// `make`, made when it is missing. NotFound when a level is missing and `make` is false.
Result<HeldFolder> open_user_folder(const std::filesystem::path& path, bool make);

// The whole content of the file `path` of a user's place, its folder reached as
// open_user_folder reaches it and the file itself opened without following a link. At most
// `limit` bytes: a longer file fails with InvalidData. A missing file gives NotFound.
Result<std::string> read_user_file(const std::filesystem::path& path, std::size_t limit);

// Writes `bytes` as the whole content of the file `path` of a user's place: a new file under the
// name with ".new" appended, which then replaces the file (a link in its place goes as a link),
// so that the file is whole or untouched, and nothing of a failed write stays. With
// `make_folder` its folder is made when it is missing; otherwise a missing folder fails with
// NotFound.
Status write_user_file(const std::filesystem::path& path, std::string_view bytes, bool make_folder = true);

// Removes the item `path` of a user's place, everything inside a folder too, without following
// a link anywhere (a link goes as a link). Gives false when anything could not go; a missing
// item is no failure.
bool remove_user_item(const std::filesystem::path& path);

// Opens the file `path` of a user's place for appending, making it when it is missing (its folder
// too); a link, or a file with more names than one, is refused with PermissionDenied.
Result<AppendFile> open_user_append(const std::filesystem::path& path);

namespace door_detail {

// Tests: from now on the calling process takes the user's rights as an elevated one does, also
// without elevation: on Windows it impersonates the token it makes from its own; natively the
// file-system identity of the calling thread becomes `uid` and `gid` (the process must be
// root), which stands in for the user's everyday rights. None: the system's way again.
struct TestUser {
  std::uint32_t uid = 0;
  std::uint32_t gid = 0;
};
void set_test_user(std::optional<TestUser> user);

// Tests: called on the thread of each file-system call that runs with the user's rights taken,
// while they are taken (none: nothing is called).
void set_rights_observer(std::function<void()> observer);

// The facts of the token the calling thread acts with now, for tests that check what the door
// takes on Windows: whether it is an impersonation, its mandatory level, whether the
// Administrators group is in it for deny only (or not at all), and how many privileges it has.
struct TokenFacts {
  bool impersonating = false;
  std::uint32_t integrity = 0;
  bool administrators_deny_only = false;
  std::size_t privileges = 0;
  std::vector<std::string> privilege_names;
};
std::optional<TokenFacts> current_token_facts();
// The same of the token the door impersonates (on Windows; none elsewhere or when none could be
// made).
std::optional<TokenFacts> user_token_facts();

}  // namespace door_detail

}  // namespace tndl

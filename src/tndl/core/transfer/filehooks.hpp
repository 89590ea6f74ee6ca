#pragma once
// The file-system facts that transfers need from the system, behind one small interface so
// that tests can stand in for what only Windows has: marking a received file as downloaded
// from the Internet, and telling a link that names another place (a symbolic link, a junction)
// from a real file or folder, so that no send, mark or write ever follows one (a removal tells
// links by the folder it holds and removes them through it; tests may have it take folders for
// links); and how much room a folder's disk has left, so that tests can fill it; and which item
// a path names, so that tests can have one name stand for another item, as a file's short name
// does on Windows.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string_view>

#include "tndl/proto/base/error.hpp"
#include "tndl/proto/files/file.hpp"
#include "tndl/proto/files/folder.hpp"

namespace tndl {

// What a receive writes into: its folder, held open for as long as the receive runs, and the
// path that the receive writes below, names in its texts and shows: while this program runs
// elevated the held folder's own path (its links resolved), else the folder as it was named.
struct ReceiveFolder {
  HeldFolder held;
  std::filesystem::path root;
};

// Why a receive folder is refused while this program runs elevated.
inline constexpr std::string_view kReceiveFolderNotTheUsers =
    "the receive folder is not one the signed-in user may write to (Tandrel runs as administrator on this PC)";
// Why a receive folder is refused whose drive or share is gone (a USB stick, an SD card or an
// external disk unplugged, a share not connected): "{folder}: {reason}".
inline constexpr std::string_view kDriveNotThere = "its drive or share is not there";

class FileHooks {
 public:
  virtual ~FileHooks() = default;
  // Marks one file (never a folder) as downloaded from the Internet: the very file `file` is open
  // on, whatever has its name by now; `path` names it for the log and for tests.
  virtual Status mark_downloaded_file(const File& file, const std::filesystem::path& path) const = 0;
  // True when the path itself is a link that names another place; false otherwise.
  virtual bool is_name_surrogate(const std::filesystem::path& path) const = 0;
  // The bytes this program may still write on the disk of the folder; none when that cannot
  // be learnt.
  virtual std::optional<std::uint64_t> free_space(const std::filesystem::path& folder) const = 0;
  // True when nothing has the path; false when something has it; the system's error when it
  // cannot tell, a drive or share that is not there among them (drive_not_there).
  virtual Result<bool> is_missing(const std::filesystem::path& path) const;
  // Whether the signed-in user's everyday rights may create files and folders in the held
  // folder (HeldFolder::user_may_create_in).
  virtual Result<bool> user_may_create_in(const HeldFolder& folder) const;
  // Opens the folder a receive writes into, making it (and its missing parents, relative to the
  // nearest folder that is there and never through a link) when it is missing, and holds it
  // open; the levels of a folder of the user's places below a known root are reached from it
  // without following a link (see open_user_folder). A folder with nothing above it that is
  // there, or a look on the way that says its drive or share is not there (no medium, a device
  // unplugged, a share out of reach), fails at once (NotFound, "{folder}: kDriveNotThere").
  // A link on the way to the folder, or the folder itself being one (a Downloads moved to
  // another drive with a junction), leads to the folder it names, which is judged and used as
  // any folder is. While this program runs elevated the receive writes below the held folder's
  // own path, with the links on the way resolved, so that no link pointed elsewhere meanwhile
  // moves what arrives; and a folder that the signed-in user's everyday rights could not write
  // in is refused (PermissionDenied, kReceiveFolderNotTheUsers) before anything is made in it:
  // elevated, this program must not lend its rights to whoever chose or swapped the folder.
  virtual Result<ReceiveFolder> open_receive_folder(const std::filesystem::path& folder) const;
  // The identity of the item that the path itself names, never following a link (a link is
  // refused with PermissionDenied).
  virtual Result<ItemIdentity> item_identity(const std::filesystem::path& path) const;
  // Tests: whether a folder that a removal holds (by the identity its handle gives) stands for a
  // link that names another place, as Windows takes a junction that natively nothing tells from
  // a folder. A removal does not look into such a folder: remove_stand_in is told its path, as
  // the removal's caller knows it, in place of removing it. The system's hooks take no folder for
  // a link: a removal tells links by what the folder it holds lists, never by a path.
  virtual bool stands_for_link(const ItemIdentity& folder) const;
  virtual Status remove_stand_in(const std::filesystem::path& path) const;
};

using FileHooksPtr = std::shared_ptr<const FileHooks>;

// The system's own: the ":Zone.Identifier" stream on Windows (elsewhere marking fails with
// Unsupported), the reparse tag on Windows or a symbolic link elsewhere, and the space free
// to this user.
FileHooksPtr system_file_hooks();

// Removes the item with everything inside it without following links: a link met anywhere
// (the item itself included) is removed as a link and what it names stays. Its folder is
// reached as open_user_folder reaches it; then HeldFolder::remove_tree, with the seam of
// removal_seam. Failures are skipped; gives false when anything could not go.
bool remove_tree(const FileHooks& hooks, const std::filesystem::path& path);

// The seam of HeldFolder::remove_tree for the item `path` (its path as the caller knows it) with
// these hooks: their stand-ins for links, and the test hook called before each folder is listed.
HeldFolder::LinkSeam removal_seam(const FileHooks& hooks, const std::filesystem::path& path);

namespace transfer_detail {
// Called by remove_tree with each folder's path once it holds the folder and before it lists
// it (none: nothing is called); tests swap folders there.
void set_before_listing(std::function<void(const std::filesystem::path&)> hook);
}  // namespace transfer_detail

}  // namespace tndl

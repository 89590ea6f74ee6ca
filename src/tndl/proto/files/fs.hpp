#pragma once
// File-system helpers that behave the same on Windows and natively: UTF-8 texts to paths
// and back, the extended-length form of Windows paths, what an item is, reading and writing
// whole files, and the rename that replaces an existing file.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "tndl/proto/base/error.hpp"
#include "tndl/proto/base/utf8.hpp"

namespace tndl {

std::filesystem::path path_from_utf8(std::string_view text);
// The path as UTF-8 text, or none when it is not valid Unicode (an unpaired surrogate on
// Windows, bytes that are not UTF-8 natively).
std::optional<std::string> path_to_utf8(const std::filesystem::path& path);
// For log lines and everything the user reads: invalid parts become U+FFFD, and a path in
// the extended-length form shows in its usual form.
std::string path_display(const std::filesystem::path& path);

// ----- The extended-length form -------------------------------------------------------------
// Windows limits a usual path to 259 characters (a folder to 247); a path in the
// extended-length form ("\\?\C:\…", "\\?\UNC\server\share\…") may be 32 767 long, but
// the system then takes it as it is: backslashes only, no "." or ".." component, an absolute
// path. So a folder that files arrive in is put in that form once, where the program takes it,
// and every path made below it keeps the form.

// The extended form of a Windows path text: a drive path and a UNC path get their prefix with
// every "/" turned into "\", repeated separators folded, "." dropped and ".." taken back; a
// text that has the form already stays as it is. A relative path (no drive, a drive without
// its root "C:x", a root without a drive "\x") has none: it is refused.
std::optional<std::wstring> extended_path_text(std::wstring_view path);
// The usual form of a Windows path text: the prefix of the extended form taken off ("\\?\UNC\"
// becomes "\\"); any other text stays as it is.
std::wstring normal_path_text(std::wstring_view path);
// The form to hand to the shell and to other programs (a file list on the clipboard, a drop):
// the usual form while it fits in 259 characters, which every program takes, else the
// extended form.
std::wstring shell_path_text(std::wstring_view path);
// The longest usual path Windows takes, in UTF-16 units.
inline constexpr std::size_t kMaxUsualPath = 259;

// The same for paths of this system: on Windows as above (InvalidInput for a relative path);
// elsewhere a path has one form, and only an absolute one is taken.
Result<std::filesystem::path> extended_path(const std::filesystem::path& path);
std::filesystem::path normal_path(const std::filesystem::path& path);
std::filesystem::path shell_path(const std::filesystem::path& path);
// A path the program takes (a folder where files arrive, the clipboard's cache, a file to send),
// made absolute and put in the extended form; as given when that cannot be. A drive's or a
// share's path ("\\server\share\in", "//server/share/in") takes the extended form directly; only a
// relative form is resolved, from the current folder.
std::filesystem::path extended_absolute(const std::filesystem::path& folder);

// The folder that holds `path`, in the form of `path`; none for a root (a drive's root folder
// "D:\" or "\\?\D:\", a share's "\\server\share\" or "\\?\UNC\server\share\", a volume's
// "\\?\Volume{…}\", "/") and for a relative path. The parent of a folder right below a drive's root is that root folder with
// its separator: "\\?\D:" without it names the volume itself.
std::optional<std::filesystem::path> parent_folder(const std::filesystem::path& path);

// A path as the file layer takes it: made absolute and put in the extended form
// (extended_absolute) once, where a path enters the layer, and taken as it is by everything
// below: no function that takes one converts a path again.
class FullPath {
 public:
  // The one conversion of a path given to the layer.
  static FullPath of(const std::filesystem::path& given);

  const std::filesystem::path& path() const { return path_; }
  // The folder that holds it (parent_folder, in the same form); none for a root.
  std::optional<FullPath> parent() const;
  // Its last component.
  std::filesystem::path name() const { return path_.filename(); }
  // The entry `name` (one component) of the folder it names.
  FullPath operator/(const std::filesystem::path& name) const { return FullPath(path_ / name); }

 private:
  explicit FullPath(std::filesystem::path path) : path_(std::move(path)) {}
  std::filesystem::path path_;
};

// `path` relative to `root`, which it was made from (empty when it is not below it): a path in
// the extended form is taken apart as text, since the library's own relative paths refuse
// one ("C:" reads there as a root in the middle of the path).
std::filesystem::path relative_below(const std::filesystem::path& root, const std::filesystem::path& path);

// What an item is, asked of the item itself and by the system's own calls, which take the
// extended form as every other form (the library's status functions do not on Windows). A
// link is told apart natively only (on Windows the file hooks tell one).
struct ItemInfo {
  std::filesystem::file_type type = std::filesystem::file_type::not_found;
  std::uint64_t size = 0;  // of a file
};
// not_found when nothing has the path; other failures carry the system's error.
Result<ItemInfo> item_info(const std::filesystem::path& path);
// Whether a failed look at a path says that its drive or share is not there, rather than
// anything of the path itself: a drive without its medium (a card reader without its card), a
// device unplugged, a share or its server out of reach, a volume gone from under a handle.
bool drive_not_there(const Error& error);
// The names in a folder ("." and ".." left out), in the order the system lists them.
Result<std::vector<std::filesystem::path>> folder_names(const std::filesystem::path& folder);
// Makes the folder (its parent must be there): true when it was made, false when anything has
// the name already.
Result<bool> make_folder(const std::filesystem::path& path);
// Makes the folder and its missing parents.
Status make_folders(const std::filesystem::path& path);
// The bytes this user may still write on the folder's disk; none when that cannot be learnt.
std::optional<std::uint64_t> free_disk_space(const std::filesystem::path& folder);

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

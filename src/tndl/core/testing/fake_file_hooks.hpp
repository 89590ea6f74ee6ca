#pragma once
// Test helper: file-system hooks that record every download mark instead of writing it (only
// Windows has the stream it goes into) and take symbolic links, as the system's hooks do
// natively, for the links that name another place. A test can also have a real folder taken
// for a link, as Windows takes a junction that no library call here tells from a folder: by its
// path where a path is asked about, and by which folder it is where a removal holds it. Paths
// are recorded and compared in their usual form, whichever form the transfers hand them in.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <vector>

#include "tndl/core/transfer/filehooks.hpp"

namespace tndl::testing {

class RecordingFileHooks final : public FileHooks {
 public:
  Status mark_downloaded_file(const File& file, const std::filesystem::path& path) const override;
  bool is_name_surrogate(const std::filesystem::path& path) const override;
  // A folder taken for a link, met by a removal: it stays where it is, with everything in it (as
  // the folder that a junction names does), and its path is recorded.
  bool stands_for_link(const ItemIdentity& folder) const override;
  Status remove_stand_in(const std::filesystem::path& path) const override;
  // The system's answer, unless a test set its own.
  std::optional<std::uint64_t> free_space(const std::filesystem::path& folder) const override;
  // The system's answer, but a path on a drive given to take_drive_for_gone is missing, or
  // cannot be looked at as that says.
  Result<bool> is_missing(const std::filesystem::path& path) const override;
  // The system's answer, but a folder refused by refuse_receiving_in is one the signed-in user
  // may not write in, as the system tells one while this program runs elevated.
  Result<bool> user_may_create_in(const HeldFolder& folder) const override;
  // The system's answer, but a name given to take_as_alias gives the identity of its item.
  Result<ItemIdentity> item_identity(const std::filesystem::path& path) const override;

  // From now on the path, and the folder it names now, count as a link that names another place.
  void take_for_link(const std::filesystem::path& path);
  // From now on the path `name` names `item`, as on Windows a file's short name names it.
  void take_as_alias(const std::filesystem::path& name, const std::filesystem::path& item);
  // From now on the folder `root` (a drive's root, "/" natively) and every path below it count
  // as missing, as on a drive whose letter is gone with it; with a `code` other than 0 a look at
  // them fails with that system error instead, as on a drive without its medium or a share out
  // of reach. None: as the system tells again.
  void take_drive_for_gone(std::optional<std::filesystem::path> root, int code = 0);
  // From now on every disk has `bytes` free (none: the system's answer again).
  void set_free_space(std::optional<std::uint64_t> bytes);
  // From now on no disk can tell its free space (until set_free_space).
  void set_free_space_unknown();
  // The next question of free space waits, as on a slow share, until release_free_space.
  void hold_next_free_space();
  // Waits up to `most` for a question held so to be waiting; true when one is.
  bool free_space_held(std::chrono::milliseconds most) const;
  void release_free_space();
  // From now on the folder (the one it names, when it is reached through a link) counts as one
  // that the signed-in user may not write in.
  void refuse_receiving_in(const std::filesystem::path& folder);
  // From now on marks fail as on a file system that keeps none (and are not recorded).
  void refuse_marks();
  // The files marked so far, in order, as they were named, and which files the marks went on.
  std::vector<std::filesystem::path> marked() const;
  std::vector<ItemIdentity> marked_items() const;
  // The folders taken for links that removals removed as links so far, in order.
  std::vector<std::filesystem::path> removed_links() const;
  // The folders whose free space was asked so far, in order, as they were given.
  std::vector<std::filesystem::path> free_space_asked() const;

 private:
  mutable std::mutex mu_;
  mutable std::condition_variable changed_;
  mutable bool hold_next_ = false;
  mutable bool holding_ = false;
  mutable std::vector<std::filesystem::path> marked_;
  mutable std::vector<ItemIdentity> marked_items_;
  mutable std::vector<std::filesystem::path> removed_links_;
  mutable std::vector<std::filesystem::path> free_space_asked_;
  std::set<std::filesystem::path> links_;
  std::set<std::pair<std::uint64_t, std::uint64_t>> link_folders_;  // the same folders, by identity
  std::map<std::filesystem::path, std::filesystem::path> aliases_;
  std::optional<std::uint64_t> free_;
  std::optional<std::filesystem::path> gone_;
  int gone_code_ = 0;
  bool free_unknown_ = false;
  std::set<std::filesystem::path> refused_;
  bool refuse_marks_ = false;
};

}  // namespace tndl::testing

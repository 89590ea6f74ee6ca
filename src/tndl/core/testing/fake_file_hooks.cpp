#include "tndl/core/testing/fake_file_hooks.hpp"

#include <algorithm>
#include <utility>

#include "tndl/proto/files/fs.hpp"

namespace tndl::testing {

Status RecordingFileHooks::mark_downloaded_file(const File& file, const std::filesystem::path& path) const {
  auto identity = file.identity();
  std::lock_guard lock(mu_);
  if (refuse_marks_) return fail(ErrorKind::Unsupported, "this file system keeps no download mark");
  marked_.push_back(normal_path(path));
  if (identity) marked_items_.push_back(*identity);
  return {};
}

bool RecordingFileHooks::is_name_surrogate(const std::filesystem::path& path) const {
  {
    std::lock_guard lock(mu_);
    if (links_.contains(normal_path(path))) return true;
  }
  return system_file_hooks()->is_name_surrogate(path);
}

bool RecordingFileHooks::stands_for_link(const ItemIdentity& folder) const {
  std::lock_guard lock(mu_);
  return link_folders_.contains({folder.volume, folder.index});
}

Status RecordingFileHooks::remove_stand_in(const std::filesystem::path& path) const {
  std::lock_guard lock(mu_);
  removed_links_.push_back(normal_path(path));
  return {};
}

std::optional<std::uint64_t> RecordingFileHooks::free_space(const std::filesystem::path& folder) const {
  {
    std::unique_lock lock(mu_);
    free_space_asked_.push_back(folder);
    if (std::exchange(hold_next_, false)) {
      holding_ = true;
      changed_.notify_all();
      changed_.wait(lock, [this] { return !holding_; });
    }
    if (free_unknown_) return std::nullopt;
    if (free_) return free_;
  }
  return system_file_hooks()->free_space(folder);
}

Result<bool> RecordingFileHooks::is_missing(const std::filesystem::path& path) const {
  {
    std::lock_guard lock(mu_);
    if (gone_) {
      const auto named = normal_path(path);
      const auto [at, _] = std::mismatch(gone_->begin(), gone_->end(), named.begin(), named.end());
      if (at == gone_->end()) {
        if (gone_code_ != 0) return fail(Error::os(gone_code_));
        return true;
      }
    }
  }
  return FileHooks::is_missing(path);
}

void RecordingFileHooks::take_drive_for_gone(std::optional<std::filesystem::path> root, int code) {
  std::lock_guard lock(mu_);
  gone_ = root ? std::optional(normal_path(*root)) : std::nullopt;
  gone_code_ = code;
}

Result<bool> RecordingFileHooks::user_may_create_in(const HeldFolder& folder) const {
  {
    std::lock_guard lock(mu_);
    if (refused_.contains(folder.path())) return false;
  }
  return FileHooks::user_may_create_in(folder);
}

void RecordingFileHooks::refuse_receiving_in(const std::filesystem::path& folder) {
  auto held = HeldFolder::open(folder);
  std::lock_guard lock(mu_);
  refused_.insert(held ? held->path() : folder);
}

void RecordingFileHooks::set_free_space(std::optional<std::uint64_t> bytes) {
  std::lock_guard lock(mu_);
  free_ = bytes;
  free_unknown_ = false;
}

void RecordingFileHooks::set_free_space_unknown() {
  std::lock_guard lock(mu_);
  free_unknown_ = true;
}

void RecordingFileHooks::hold_next_free_space() {
  std::lock_guard lock(mu_);
  hold_next_ = true;
}

bool RecordingFileHooks::free_space_held(std::chrono::milliseconds most) const {
  std::unique_lock lock(mu_);
  return changed_.wait_for(lock, most, [this] { return holding_; });
}

void RecordingFileHooks::release_free_space() {
  std::lock_guard lock(mu_);
  hold_next_ = false;
  holding_ = false;
  changed_.notify_all();
}

void RecordingFileHooks::refuse_marks() {
  std::lock_guard lock(mu_);
  refuse_marks_ = true;
}

Result<ItemIdentity> RecordingFileHooks::item_identity(const std::filesystem::path& path) const {
  std::filesystem::path named = path;
  {
    std::lock_guard lock(mu_);
    if (links_.contains(path)) return fail(ErrorKind::PermissionDenied, "a link: not followed");
    if (auto it = aliases_.find(path); it != aliases_.end()) named = it->second;
  }
  return system_file_hooks()->item_identity(named);
}

void RecordingFileHooks::take_as_alias(const std::filesystem::path& name, const std::filesystem::path& item) {
  std::lock_guard lock(mu_);
  aliases_[name] = item;
}

void RecordingFileHooks::take_for_link(const std::filesystem::path& path) {
  const auto folder = tndl::item_identity(path);
  std::lock_guard lock(mu_);
  links_.insert(normal_path(path));
  if (folder) link_folders_.emplace(folder->volume, folder->index);
}

std::vector<std::filesystem::path> RecordingFileHooks::marked() const {
  std::lock_guard lock(mu_);
  return marked_;
}

std::vector<ItemIdentity> RecordingFileHooks::marked_items() const {
  std::lock_guard lock(mu_);
  return marked_items_;
}

std::vector<std::filesystem::path> RecordingFileHooks::removed_links() const {
  std::lock_guard lock(mu_);
  return removed_links_;
}

std::vector<std::filesystem::path> RecordingFileHooks::free_space_asked() const {
  std::lock_guard lock(mu_);
  return free_space_asked_;
}

}  // namespace tndl::testing

#include "tndl/core/testing/fake_file_hooks.hpp"

namespace tndl::testing {

Status RecordingFileHooks::mark_downloaded_file(const std::filesystem::path& path) const {
  std::lock_guard lock(mu_);
  marked_.push_back(path);
  return {};
}

bool RecordingFileHooks::is_name_surrogate(const std::filesystem::path& path) const {
  return system_file_hooks()->is_name_surrogate(path);
}

std::vector<std::filesystem::path> RecordingFileHooks::marked() const {
  std::lock_guard lock(mu_);
  return marked_;
}

}  // namespace tndl::testing

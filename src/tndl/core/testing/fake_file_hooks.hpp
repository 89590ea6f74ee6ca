#pragma once
// Test helper: file-system hooks that record every download mark instead of writing it (only
// Windows has the stream it goes into) and take symbolic links, as the system's hooks do
// natively, for the links that name another place.

#include <filesystem>
#include <mutex>
#include <vector>

#include "tndl/core/transfer/filehooks.hpp"

namespace tndl::testing {

class RecordingFileHooks final : public FileHooks {
 public:
  Status mark_downloaded_file(const std::filesystem::path& path) const override;
  bool is_name_surrogate(const std::filesystem::path& path) const override;
  // The files marked so far, in order.
  std::vector<std::filesystem::path> marked() const;

 private:
  mutable std::mutex mu_;
  mutable std::vector<std::filesystem::path> marked_;
};

}  // namespace tndl::testing

#pragma once
// Test helper: a fresh empty folder under the system's temporary folder, removed with
// everything in it when the object goes away (what is still open on Windows stays).

#include <filesystem>

namespace tndl::testing {

class ScratchDir {
 public:
  ScratchDir();
  ~ScratchDir();
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;

  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(const std::filesystem::path& name) const { return path_ / name; }

 private:
  std::filesystem::path path_;
};

}  // namespace tndl::testing

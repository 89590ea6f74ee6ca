#include "tndl/core/transfer/filehooks.hpp"

#include "tndl/proto/os/file.hpp"

namespace tndl {
namespace {

class SystemFileHooks final : public FileHooks {
 public:
  Status mark_downloaded_file(const std::filesystem::path& path) const override { return write_download_mark(path); }
  bool is_name_surrogate(const std::filesystem::path& path) const override { return tndl::is_name_surrogate(path); }
};

}  // namespace

FileHooksPtr system_file_hooks() {
  static const FileHooksPtr hooks = std::make_shared<SystemFileHooks>();
  return hooks;
}

}  // namespace tndl

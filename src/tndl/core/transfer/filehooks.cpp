#include "tndl/core/transfer/filehooks.hpp"

#include <system_error>
#include <vector>

#include <fmt/format.h>

#include "tndl/core/transfer/records.hpp"
#include "tndl/proto/os/file.hpp"
#include "tndl/proto/os/fs.hpp"

namespace tndl {
namespace {

class SystemFileHooks final : public FileHooks {
 public:
  Status mark_downloaded_file(const std::filesystem::path& path) const override { return write_download_mark(path); }
  bool is_name_surrogate(const std::filesystem::path& path) const override { return tndl::is_name_surrogate(path); }
  Status remove_link(const std::filesystem::path& path) const override { return tndl::remove_link(path); }
  std::optional<std::uint64_t> free_space(const std::filesystem::path& folder) const override {
    std::error_code ec;
    const auto space = std::filesystem::space(folder, ec);
    if (ec || space.available == static_cast<std::uintmax_t>(-1)) return std::nullopt;
    return static_cast<std::uint64_t>(space.available);
  }
};

}  // namespace

FileHooksPtr system_file_hooks() {
  static const FileHooksPtr hooks = std::make_shared<SystemFileHooks>();
  return hooks;
}

bool remove_tree(const FileHooks& hooks, const std::filesystem::path& path) {
  // The library's own recursive removal cannot be used: on Windows it takes a junction for
  // the folder it names and empties that.
  if (hooks.is_name_surrogate(path)) return hooks.remove_link(path).has_value();
  std::error_code ec;
  const auto status = std::filesystem::symlink_status(path, ec);
  if (ec || status.type() == std::filesystem::file_type::not_found) return !ec;
  bool all = true;
  if (status.type() == std::filesystem::file_type::directory) {
    std::vector<std::filesystem::path> entries;
    std::filesystem::directory_iterator it(path, ec);
    for (; !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) entries.push_back(it->path());
    if (ec) all = false;
    for (const auto& entry : entries) all = remove_tree(hooks, entry) && all;
  }
  std::filesystem::remove(path, ec);
  return all && !ec;
}

Status create_folders_below(const FileHooks& hooks, const std::filesystem::path& root,
                            const std::filesystem::path& path) {
  const auto relative = path.lexically_relative(root);
  if (relative.empty() || *relative.begin() == "..") {
    return fail(Error::invalid_input(fmt::format("{} is not below {}", path_display(path), path_display(root))));
  }
  std::filesystem::path at = root;
  for (const auto& part : relative) {
    if (part == ".") continue;
    at /= part;
    if (hooks.is_name_surrogate(at)) {
      return fail(Error(ErrorKind::PermissionDenied, fmt::format("{} is a link: not followed", path_display(at))));
    }
    std::error_code ec;
    if (std::filesystem::create_directory(at, ec)) continue;
    if (ec) return fail(fs_error(ec));
    // It was there already: only a real folder is gone into.
    if (!std::filesystem::is_directory(std::filesystem::symlink_status(at, ec)) || ec) {
      return fail(Error(ErrorKind::AlreadyExists, fmt::format("{} is not a folder", path_display(at))));
    }
  }
  return {};
}

}  // namespace tndl

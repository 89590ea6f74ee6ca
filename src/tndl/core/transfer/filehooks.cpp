#include "tndl/core/transfer/filehooks.hpp"

#include <functional>
#include <mutex>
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
    return free_disk_space(folder);
  }
};

}  // namespace

FileHooksPtr system_file_hooks() {
  static const FileHooksPtr hooks = std::make_shared<SystemFileHooks>();
  return hooks;
}

namespace {

bool is_missing(const std::filesystem::path& path) {
  const auto info = item_info(path);
  return info && info->type == std::filesystem::file_type::not_found;
}

}  // namespace

Result<ReceiveFolder> FileHooks::open_receive_folder(const std::filesystem::path& given) const {
  // In the extended form, so that no path below it is too long for the system.
  const std::filesystem::path folder = extended_absolute(given);
  if (is_missing(folder)) {
    // The missing levels are made below the nearest folder that is there, once that one has
    // passed the same check, and never through a link.
    std::filesystem::path above = folder.parent_path();
    while (above.has_relative_path() && is_missing(above)) above = above.parent_path();
    auto parent = open_receive_folder(above);
    if (!parent) return fail(std::move(parent).error());
    if (auto st = create_folders_below(*this, parent->root, parent->root / relative_below(above, folder)); !st) {
      return fail(std::move(st).error());
    }
  }
  auto held = HeldFolder::open(folder);
  if (!held) return fail(std::move(held).error().context(path_display(folder)));
  auto may = held->user_may_create_in();
  if (!may) return fail(std::move(may).error().context(path_display(folder)));
  if (!*may) return fail(Error(ErrorKind::PermissionDenied, std::string(kReceiveFolderNotTheUsers)));
  ReceiveFolder out;
  out.root = runs_elevated() ? held->path() : folder;
  out.held = std::move(*held);
  return out;
}

Result<ItemIdentity> FileHooks::item_identity(const std::filesystem::path& path) const {
  return tndl::item_identity(path);
}

namespace {

std::mutex g_before_listing_mu;
std::function<void(const std::filesystem::path&)> g_before_listing;

void before_listing(const std::filesystem::path& folder) {
  std::function<void(const std::filesystem::path&)> hook;
  {
    std::lock_guard lock(g_before_listing_mu);
    hook = g_before_listing;
  }
  if (hook) hook(folder);
}

// Removes the entry `name` of `parent` (whose path is `path`) with everything in it, by handle.
bool remove_entry(const FileHooks& hooks, const HeldFolder& parent, const std::filesystem::path& path,
                  const std::filesystem::path& name) {
  bool all = true;
  auto folder = parent.open_folder(name);
  if (folder) {
    before_listing(path);
    auto entries = folder->list();
    if (!entries) all = false;
    for (const auto& entry : entries ? *entries : std::vector<HeldFolder::Entry>{}) {
      const auto inside = path / entry.name;
      if (hooks.is_name_surrogate(inside)) {
        all = hooks.remove_link(inside).has_value() && all;
      } else {
        all = remove_entry(hooks, *folder, inside, entry.name) && all;
      }
    }
    // The folder is let go before it is removed: held, it could not be. Whatever has its name
    // by then is removed as itself, a link as a link, and a folder only when it is empty.
    *folder = HeldFolder();
  } else if (folder.error().kind() == ErrorKind::NotFound) {
    return true;
  }
  if (auto st = parent.remove(name); !st) return st.error().kind() == ErrorKind::NotFound && all;
  return all;
}

}  // namespace

void transfer_detail::set_before_listing(std::function<void(const std::filesystem::path&)> hook) {
  std::lock_guard lock(g_before_listing_mu);
  g_before_listing = std::move(hook);
}

bool remove_tree(const FileHooks& hooks, const std::filesystem::path& path) {
  // The library's own recursive removal cannot be used: on Windows it takes a junction for
  // the folder it names and empties that. Nor can a path be checked and then walked by the
  // same path again: between the two, someone who may write the tree could rename a folder
  // away and put a link in its place. So each folder is opened without following a link and
  // walked by its handle.
  if (hooks.is_name_surrogate(path)) return hooks.remove_link(path).has_value();
  if (!path.has_filename()) return false;
  auto parent = HeldFolder::open(path.parent_path());
  if (!parent) return parent.error().kind() == ErrorKind::NotFound;
  return remove_entry(hooks, *parent, path, path.filename());
}

Status create_folders_below(const FileHooks& hooks, const std::filesystem::path& root,
                            const std::filesystem::path& path) {
  const auto relative = relative_below(root, path);
  if (relative.empty() || *relative.begin() == "..") {
    return fail(Error::invalid_input(fmt::format("{} is not below {}", path_display(path), path_display(root))));
  }
  std::filesystem::path at = root;
  for (const auto& part : relative) {
    if (part == ".") continue;
    if (part == "..") {
      return fail(Error::invalid_input(fmt::format("{} is not below {}", path_display(path), path_display(root))));
    }
    at /= part;
    if (hooks.is_name_surrogate(at)) {
      return fail(Error(ErrorKind::PermissionDenied, fmt::format("{} is a link: not followed", path_display(at))));
    }
    auto made = make_folder(at);
    if (!made) return fail(std::move(made).error());
    if (*made) continue;
    // It was there already: only a real folder is gone into.
    const auto info = item_info(at);
    if (!info || info->type != std::filesystem::file_type::directory) {
      return fail(Error(ErrorKind::AlreadyExists, fmt::format("{} is not a folder", path_display(at))));
    }
  }
  return {};
}

}  // namespace tndl

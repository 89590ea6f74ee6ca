#include "tndl/core/transfer/filehooks.hpp"

#include <functional>
#include <mutex>
#include <system_error>
#include <vector>

#include <fmt/format.h>

#include "tndl/proto/files/door.hpp"

#include "tndl/core/transfer/records.hpp"
#include "tndl/proto/files/file.hpp"
#include "tndl/proto/files/fs.hpp"

namespace tndl {
namespace {

class SystemFileHooks final : public FileHooks {
 public:
  Status mark_downloaded_file(const File& file, const std::filesystem::path&) const override {
    return file.write_download_mark();
  }
  bool is_name_surrogate(const std::filesystem::path& path) const override { return tndl::is_name_surrogate(path); }
  std::optional<std::uint64_t> free_space(const std::filesystem::path& folder) const override {
    return free_disk_space(folder);
  }
};

}  // namespace

FileHooksPtr system_file_hooks() {
  static const FileHooksPtr hooks = std::make_shared<SystemFileHooks>();
  return hooks;
}

Result<bool> FileHooks::is_missing(const std::filesystem::path& path) const {
  auto info = item_info(path);
  if (!info) return fail(std::move(info).error());
  return info->type == std::filesystem::file_type::not_found;
}

Result<bool> FileHooks::user_may_create_in(const HeldFolder& folder) const { return folder.user_may_create_in(); }

Result<ReceiveFolder> FileHooks::open_receive_folder(const std::filesystem::path& given) const {
  // In the extended form, so that no path below it is too long for the system.
  const std::filesystem::path folder = extended_absolute(given);
  // The walk goes up from a missing folder to the nearest one that is there, never back to a
  // path it was given: a path with nothing above it (a drive's or a share's root, a volume's or
  // a device's path kept as given) that is not there ends it, and the receive with it. So does a
  // look that says the drive or share is not there, at once: going up would ask a share that
  // does not answer again for every level, and a volume mounted in a folder has a parent that
  // is there, in which the folders would be looked for in vain.
  const auto drive_gone = [&folder] {
    return fail(Error(ErrorKind::NotFound, fmt::format("{}: {}", path_display(folder), kDriveNotThere)));
  };
  std::vector<std::filesystem::path> missing;
  std::filesystem::path above = folder;
  for (;;) {
    auto gone = is_missing(above);
    if (!gone && drive_not_there(gone.error())) return drive_gone();
    // Any other failure to tell: the folder is opened as it is, and that says why not.
    if (!gone || !*gone) break;
    auto parent = parent_folder(above);
    if (!parent) return drive_gone();
    missing.insert(missing.begin(), above.filename());
    above = std::move(*parent);
  }
  // A folder the signed-in user's everyday rights could not write in is refused before anything
  // is made in it: the nearest folder that is there, and the folder made below it.
  const auto refused = [this](const HeldFolder& held, const std::filesystem::path& shown) -> Status {
    auto may = user_may_create_in(held);
    if (!may) return fail(std::move(may).error().context(path_display(shown)));
    if (!*may) return fail(Error(ErrorKind::PermissionDenied, std::string(kReceiveFolderNotTheUsers)));
    return {};
  };
  auto held = open_user_folder(above, false);
  if (!held) return fail(std::move(held).error());
  if (auto st = refused(*held, above); !st) return fail(std::move(st).error());
  // The missing levels are made below it, each relative to the one above and never through a
  // link.
  std::filesystem::path shown = above;
  for (const auto& name : missing) {
    shown /= name;
    auto next = held->make_folder(name);
    if (!next && next.error().kind() == ErrorKind::AlreadyExists) next = held->open_folder(name);
    if (!next) {
      if (is_link_refusal(next.error())) {
        return fail(Error(ErrorKind::PermissionDenied, fmt::format("{} is a link: not followed", path_display(shown))));
      }
      return fail(std::move(next).error().context(path_display(shown)));
    }
    *held = std::move(*next);
  }
  if (!missing.empty()) {
    if (auto st = refused(*held, folder); !st) return fail(std::move(st).error());
  }
  ReceiveFolder out;
  out.root = runs_elevated() ? held->path() : folder;
  out.held = std::move(*held);
  return out;
}

Result<ItemIdentity> FileHooks::item_identity(const std::filesystem::path& path) const {
  return tndl::item_identity(path);
}

bool FileHooks::stands_for_link(const ItemIdentity&) const { return false; }

Status FileHooks::remove_stand_in(const std::filesystem::path&) const {
  return fail(ErrorKind::Unsupported, "no folder stands for a link");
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

}  // namespace

void transfer_detail::set_before_listing(std::function<void(const std::filesystem::path&)> hook) {
  std::lock_guard lock(g_before_listing_mu);
  g_before_listing = std::move(hook);
}

HeldFolder::LinkSeam removal_seam(const FileHooks& hooks, const std::filesystem::path& path) {
  HeldFolder::LinkSeam seam;
  seam.path = path;
  seam.stands_for_link = [&hooks](const ItemIdentity& folder) { return hooks.stands_for_link(folder); };
  seam.remove_stand_in = [&hooks](const std::filesystem::path& p) { return hooks.remove_stand_in(p); };
  seam.before_listing = before_listing;
  return seam;
}

bool remove_tree(const FileHooks& hooks, const std::filesystem::path& path) {
  // The library's own recursive removal cannot be used: on Windows it takes a junction for
  // the folder it names and empties that. Nor can a path be checked and then walked by the
  // same path again: between the two, someone who may write the tree could rename a folder
  // away and put a link in its place, or lead a folder above it elsewhere. So the item's folder
  // is held, and the item (a link among them) is told and removed relative to it, each folder
  // below opened without following a link and walked by its handle.
  auto above = parent_folder(path);
  if (!above || !path.has_filename()) return false;
  auto parent = open_user_folder(*above, false);
  if (!parent) return parent.error().kind() == ErrorKind::NotFound;
  return parent->remove_tree(path.filename(), removal_seam(hooks, path));
}

}  // namespace tndl

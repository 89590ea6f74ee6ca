#pragma once
// Copied and dragged files fetched from the PC that has them: a copy is fetched as soon as its
// offer reaches the PC with the cursor, so that a paste finds the files; a drag is fetched
// while the drop waits on its ready signal. Both land in a folder of their own in the
// clipboard cache folder, reserved so that two fetches never write into one folder and a
// second fetch of the same files finds them there. Also the notice that tells the source PC
// that its dragged files were moved, this PC's offer lookup and the cache clean-up.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "tndl/core/contracts/platform.hpp"
#include "tndl/core/transfer/filehooks.hpp"
#include "tndl/proto/base/error.hpp"
#include "tndl/proto/os/socket.hpp"

namespace tndl {

class TransferPart;

inline constexpr std::size_t kMaxRecentOffers = 30;
// How many fetched folders the record of what fetches left keeps, the ones used last.
inline constexpr std::size_t kFetchedFoldersKept = kMaxRecentOffers;
inline constexpr std::chrono::seconds kStaleCacheAge{86400};

// "0000000000002a3f": the folder of an offer's copied files.
std::string offer_folder_name(std::uint64_t offer);
// "drag-0000000000002a3f": the folder of a drag's files.
std::string drag_folder_name(std::uint64_t drag);

// Fetches the files of a copy offer into the clipboard cache folder on "tndl-fetch"; the
// engine hears CopiedFilesReady when they are there.
void spawn_fetch(const std::shared_ptr<TransferPart>& shared, const SocketAddr& source, std::string source_name,
                 std::uint64_t offer);
// Fetches dragged files into `destination` on "tndl-fetch-drag" and settles `ready`; when the
// thread cannot start, `ready` fails at once so that no drop waits for it. The top-level items
// take exactly `names` (the drop was given `destination` / each), and `ready` is Ready only
// when each of those paths names, through no link, the very item fetched for it.
void spawn_fetch_drag(const std::shared_ptr<TransferPart>& shared, const SocketAddr& source, std::string source_name,
                      std::uint64_t drag, std::filesystem::path destination, std::vector<std::filesystem::path> names,
                      DragReadyPtr ready);
// After a drop that moved the dragged files here: on "tndl-moved", off the engine's thread,
// looks how many of the items the drag's fetch made in `folder` under `names` are there still
// (drag_items_left), and tells the source PC that its dragged files were moved here only when
// none is. A drop reports a move also when it took only some of the files (a name conflict
// skipped, an operation cancelled, a path too long for it): what it took is gone from the
// drag's folder, and the originals are the only copy of the rest. Otherwise the log says why
// the originals stay on the source PC, named `source_name`.
void spawn_moved(const std::shared_ptr<TransferPart>& shared, const SocketAddr& source, std::uint64_t drag,
                 std::filesystem::path folder, std::vector<std::filesystem::path> names, std::string source_name);
// How many of the items a drag's fetch made in `folder` under `names` are there still, each
// looked at itself (a link as a link) from the folder's handle: a drop that moved them took
// them away. A folder that cannot be opened (a folder that is gone included: a drop moves the
// items, never their folder) tells nothing, and fails; an item that cannot be looked at counts
// as there.
Result<std::size_t> drag_items_left(const std::filesystem::path& folder, const std::vector<std::filesystem::path>& names);

// The paths of this PC's offer with that id: the current copy, the current drag, then the
// recent copies from the oldest.
std::optional<std::vector<std::filesystem::path>> find_offer(const TransferPart& shared, std::uint64_t id);

// A destination folder one fetch writes into; it is released when the reservation ends.
class DestinationReservation {
 public:
  DestinationReservation(std::filesystem::path path, std::optional<std::vector<std::filesystem::path>> items)
      : path_(std::move(path)), items_(std::move(items)) {}
  DestinationReservation(DestinationReservation&& o) noexcept
      : path_(std::move(o.path_)), items_(std::move(o.items_)), held_(std::exchange(o.held_, false)) {}
  DestinationReservation(const DestinationReservation&) = delete;
  DestinationReservation& operator=(const DestinationReservation&) = delete;
  DestinationReservation& operator=(DestinationReservation&&) = delete;
  ~DestinationReservation();

  const std::filesystem::path& path() const { return path_; }
  // The items an earlier fetch into this folder created, when all of them are still there.
  const std::optional<std::vector<std::filesystem::path>>& items() const { return items_; }
  // Lets other fetches of the folder go on; the destructor does it otherwise.
  void release();

 private:
  std::filesystem::path path_;
  std::optional<std::vector<std::filesystem::path>> items_;
  bool held_ = true;
};

// Waits while another fetch writes into `path`, then holds it.
DestinationReservation reserve_destination(const std::filesystem::path& path);
// Remembers what a successful fetch into the reserved folder created. Only the
// kFetchedFoldersKept folders filled or found there again last are kept: one used longer ago
// is fetched anew.
void remember_fetched(const DestinationReservation& reservation, std::vector<std::filesystem::path> items);

// Removes the entries of the cache folder last written more than a day ago, without
// following any link inside them. A folder in use stays: one a fetch writes into, or one the
// record of fetched folders keeps (its files may be on the clipboard or the shelf still); a
// fetch that wants a folder while it is removed waits for it.
Status remove_stale_entries(const FileHooks& hooks, const std::filesystem::path& folder);
// How often the cache folder is swept so while the program runs: a program that runs for weeks
// would otherwise keep every fetched offer's folder.
inline constexpr std::chrono::hours kCacheSweepEvery{1};
// Sweeps the cache folder (remove_stale_entries) on "tndl-cache-sweep", off the engine's
// thread; while one sweep runs, another is not started.
void spawn_cache_sweep(const std::shared_ptr<TransferPart>& shared);

namespace transfer_detail {
// The waits of fetches; the spawn functions use these values, tests shorter ones.
struct FetchTimes {
  std::chrono::milliseconds answer{30000};  // for the source's answer and every message after
  std::chrono::milliseconds moved{5000};    // for the answer to the moved-files notice
};
// The thread bodies, run on the caller's thread.
void fetch_copied(const std::shared_ptr<TransferPart>& shared, const SocketAddr& source, const std::string& source_name,
                  std::uint64_t offer, const FetchTimes& times);
void fetch_dragged(const std::shared_ptr<TransferPart>& shared, const SocketAddr& source, const std::string& source_name,
                   std::uint64_t drag, const std::filesystem::path& destination,
                   const std::vector<std::filesystem::path>& names, const DragReadyPtr& ready,
                   const FetchTimes& times);
void tell_moved(const std::shared_ptr<TransferPart>& shared, const SocketAddr& source, std::uint64_t drag,
                const FetchTimes& times);
void tell_moved_if_taken(const std::shared_ptr<TransferPart>& shared, const SocketAddr& source, std::uint64_t drag,
                         const std::filesystem::path& folder, const std::vector<std::filesystem::path>& names,
                         const std::string& source_name, const FetchTimes& times);
// Called on the thread that looks what a drop took, before it looks (none: nothing is called);
// tests learn there which thread it is.
void set_before_drag_check(std::function<void()> hook);

// Starts a named detached thread; tests give one that fails.
using ThreadStarter = std::function<Status(std::string name, std::function<void()> body)>;
void spawn_fetch_drag(const ThreadStarter& start, const std::shared_ptr<TransferPart>& shared, const SocketAddr& source,
                      std::string source_name, std::uint64_t drag, std::filesystem::path destination,
                      std::vector<std::filesystem::path> names, DragReadyPtr ready);

Status remove_stale_entries(const FileHooks& hooks, const std::filesystem::path& folder,
                            std::filesystem::file_time_type now);

// How many fetched folders the process-wide record holds now.
std::size_t fetched_folders_remembered();
}  // namespace transfer_detail

}  // namespace tndl

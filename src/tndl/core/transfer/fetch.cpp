#include "tndl/core/transfer/fetch.hpp"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <set>
#include <utility>

#include "tndl/core/settings/names.hpp"
#include "tndl/core/transfer/part.hpp"
#include "tndl/core/transfer/receive.hpp"
#include "tndl/core/transfer/records.hpp"
#include "tndl/proto/base/log.hpp"
#include "tndl/proto/files/door.hpp"
#include "tndl/proto/files/fs.hpp"
#include "tndl/proto/os/thread.hpp"

namespace tndl {
namespace {

constexpr LogTarget kFetchLog{"tndl_core::transfer"};

// A folder a fetch filled, with the items it created there.
struct FetchedFolder {
  std::filesystem::path folder;
  std::vector<std::filesystem::path> items;
};

// The process-wide record of the folders fetches write into and what they left there. Every
// offer and drag is fetched into a folder of its own, so a record of every folder ever filled
// would grow with each copy for as long as the program runs; it keeps the folders used last,
// as many as there are offers that can still be asked for again: the shelf gives the office's
// newest 30 offers to paste or drag again, and a PC answers fetches only for its own newest 30
// copies. A folder used longer ago is fetched anew should it ever be asked for, which costs a
// transfer and loses nothing.
struct Reservations {
  std::mutex mu;
  std::condition_variable cv;
  std::set<std::filesystem::path> busy;
  std::deque<FetchedFolder> fetched;  // the one used longest ago first, at most kFetchedFoldersKept

  std::deque<FetchedFolder>::iterator find(const std::filesystem::path& folder) {
    return std::find_if(fetched.begin(), fetched.end(), [&](const FetchedFolder& f) { return f.folder == folder; });
  }
};

Reservations& reservations() {
  static Reservations r;
  return r;
}

// Holds the folder for a removal, unless a fetch holds it or the record keeps it.
std::optional<DestinationReservation> hold_unused(const std::filesystem::path& path) {
  auto& r = reservations();
  std::lock_guard lock(r.mu);
  if (r.busy.contains(path) || r.find(path) != r.fetched.end()) return std::nullopt;
  r.busy.insert(path);
  return std::optional<DestinationReservation>(std::in_place, path, std::nullopt);
}

bool all_exist(const std::vector<std::filesystem::path>& items) {
  for (const auto& item : items) {
    const auto info = item_info(item);
    if (!info || info->type == std::filesystem::file_type::not_found) return false;
  }
  return true;
}

// The fetched items as the clipboard hands them to other programs.
std::vector<std::filesystem::path> shell_paths(std::vector<std::filesystem::path> items) {
  for (auto& item : items) item = shell_path(item);
  return items;
}

// Asks the source for one offer's files and receives them into the reserved folder; with
// `names`, the top-level items take exactly those.
Result<std::vector<ReceivedItem>> fetch_into(const std::shared_ptr<TransferPart>& shared, const SocketAddr& source,
                                             std::uint64_t id, std::uint64_t limit,
                                             const std::filesystem::path& destination, TransferRecord& record,
                                             const transfer_detail::FetchTimes& times,
                                             const std::vector<std::filesystem::path>* names) {
  auto link = open_data_link(*shared, source, LinkKind::Data);
  if (!link) return fail(std::move(link).error());
  ChannelTransferLink port(link->channel);
  if (auto st = port.set_timeout(times.answer); !st) return fail(std::move(st).error());
  if (auto st = port.send(Msg::FetchClipboardFiles{id}); !st) return fail(std::move(st).error());
  auto answer = port.recv();
  if (!answer) return fail(std::move(answer).error());
  if (const auto* abort = answer->get_if<Msg::TransferAbort>()) return fail(clean_outside_text(abort->reason));
  const auto* start = answer->get_if<Msg::TransferStart>();
  if (start == nullptr) return fail(fmt::format("unexpected {}", msg_name(*answer)));
  record.set_label(names_summary(start->entries));
  auto paths = check_transfer_header(*start, limit);
  if (!paths) {
    (void)port.send(Msg::TransferAbort{paths.error().text()});
    return fail(std::move(paths).error());
  }
  // What an earlier, failed attempt left here goes first, links as links; the receive makes the
  // folder anew, and the cache folder when it is missing, through no link that someone put there.
  (void)remove_tree(*shared->file_hooks, destination);
  const ReceiveOptions options{shared->file_hooks, false};
  if (names != nullptr) return receive_files_named(port, *start, *paths, destination, record, *names, options);
  auto items = receive_files(port, *start, *paths, destination, record, options);
  if (!items) return fail(std::move(items).error());
  std::vector<ReceivedItem> out;
  for (auto& item : *items) out.push_back(ReceivedItem{std::move(item), {}});
  return out;
}

std::vector<std::filesystem::path> paths_of(std::vector<ReceivedItem> items) {
  std::vector<std::filesystem::path> out;
  out.reserve(items.size());
  for (auto& item : items) out.push_back(std::move(item.path));
  return out;
}

// Each name the drop was given names, itself and through no link, the very item the fetch
// made for it: on Windows a name can also be another file's short name, and a drop handed that
// path would take the other file (and a move would recycle an original that never arrived).
Status arrived_under_their_names(const FileHooks& hooks, const std::filesystem::path& destination,
                                 const std::vector<std::filesystem::path>& names,
                                 const std::vector<ReceivedItem>& items) {
  if (items.size() != names.size()) {
    return fail(fmt::format("{} item(s) came where {} were dragged", items.size(), names.size()));
  }
  for (std::size_t i = 0; i < names.size(); ++i) {
    const auto path = destination / names[i];
    auto found = hooks.item_identity(path);
    if (items[i].path != path || !found || *found != items[i].identity) return fail(not_under_its_name(names[i]));
  }
  return {};
}

Status start_detached(std::string name, std::function<void()> body) {
  return spawn_detached_thread(std::move(name), std::move(body));
}

}  // namespace

std::string offer_folder_name(std::uint64_t offer) { return fmt::format("{:016x}", offer); }
std::string drag_folder_name(std::uint64_t drag) { return "drag-" + offer_folder_name(drag); }

std::optional<std::vector<std::filesystem::path>> find_offer(const TransferPart& shared, std::uint64_t id) {
  const auto match = [id](const std::optional<FileOffer>& offer) -> std::optional<std::vector<std::filesystem::path>> {
    if (offer && offer->id == id) return offer->paths;
    return std::nullopt;
  };
  if (auto paths = shared.current_copy.with(match)) return paths;
  if (auto paths = shared.current_drag.with(match)) return paths;
  return shared.recent_offers.with([id](const std::deque<FileOffer>& offers) -> std::optional<std::vector<std::filesystem::path>> {
    for (const auto& offer : offers) {
      if (offer.id == id) return offer.paths;
    }
    return std::nullopt;
  });
}

// ----- Reservations -----------------------------------------------------------------------

DestinationReservation reserve_destination(const std::filesystem::path& path) {
  auto& r = reservations();
  std::unique_lock lock(r.mu);
  r.cv.wait(lock, [&] { return !r.busy.contains(path); });
  r.busy.insert(path);
  std::optional<std::vector<std::filesystem::path>> items;
  if (auto it = r.find(path); it != r.fetched.end()) {
    FetchedFolder found = std::move(*it);
    r.fetched.erase(it);
    if (all_exist(found.items)) {
      // Found again, it counts as used last.
      items = found.items;
      r.fetched.push_back(std::move(found));
    }
  }
  return DestinationReservation(path, std::move(items));
}

void remember_fetched(const DestinationReservation& reservation, std::vector<std::filesystem::path> items) {
  auto& r = reservations();
  std::lock_guard lock(r.mu);
  if (auto it = r.find(reservation.path()); it != r.fetched.end()) r.fetched.erase(it);
  r.fetched.push_back(FetchedFolder{reservation.path(), std::move(items)});
  while (r.fetched.size() > kFetchedFoldersKept) r.fetched.pop_front();
}

std::size_t transfer_detail::fetched_folders_remembered() {
  auto& r = reservations();
  std::lock_guard lock(r.mu);
  return r.fetched.size();
}

void DestinationReservation::release() {
  if (!std::exchange(held_, false)) return;
  auto& r = reservations();
  {
    std::lock_guard lock(r.mu);
    r.busy.erase(path_);
  }
  r.cv.notify_all();
}

DestinationReservation::~DestinationReservation() { release(); }

// ----- Fetches ----------------------------------------------------------------------------

namespace transfer_detail {

void fetch_copied(const std::shared_ptr<TransferPart>& shared, const SocketAddr& source, const std::string& source_name,
                  std::uint64_t offer, const FetchTimes& times) {
  const auto destination = shared->clipboard_folder / offer_folder_name(offer);
  auto reservation = reserve_destination(destination);
  if (reservation.items()) {
    kFetchLog.info("copied files from {} are here already", source_name);
    (void)shared->transfer_events.send(engine_event::CopiedFilesReady{shell_paths(*reservation.items()), offer});
    reservation.release();
    return;
  }
  const std::uint64_t id = shared->next_id.fetch_add(1);
  auto record = new_transfer_status(shared->transfer_events, id, source_name, 0, "copied files");
  const std::uint64_t limit = shared->clipboard_files_limit.load();
  auto fetched = fetch_into(shared, source, offer, limit, destination, record, times, nullptr);
  if (!fetched) {
    reservation.release();
    kFetchLog.warn("copied files from {} could not follow: {}", source_name, fetched.error());
    record.finish(fail(fetched.error()), std::nullopt);
    return;
  }
  auto items = paths_of(std::move(*fetched));
  remember_fetched(reservation, items);
  reservation.release();
  kFetchLog.info("copied files from {} are ready to paste", source_name);
  record.finish({}, destination);
  (void)shared->transfer_events.send(engine_event::CopiedFilesReady{shell_paths(std::move(items)), offer});
}

void fetch_dragged(const std::shared_ptr<TransferPart>& shared, const SocketAddr& source, const std::string& source_name,
                   std::uint64_t drag, const std::filesystem::path& destination,
                   const std::vector<std::filesystem::path>& names, const DragReadyPtr& ready,
                   const FetchTimes& times) {
  const FileHooks& hooks = *shared->file_hooks;
  auto reservation = reserve_destination(destination);
  std::vector<std::filesystem::path> predicted;
  for (const auto& name : names) predicted.push_back(destination / name);
  if (reservation.items() && *reservation.items() == predicted) {
    kFetchLog.info("dragged files from {} are here already", source_name);
    ready->set(DragReady::State::Ready);
    return;
  }
  const std::uint64_t id = shared->next_id.fetch_add(1);
  auto record = new_transfer_status(shared->transfer_events, id, source_name, 0, "dragged files");
  auto items = fetch_into(shared, source, drag, kNoSizeLimit, destination, record, times, &names);
  if (items) {
    if (auto st = arrived_under_their_names(hooks, destination, names, *items); !st) items = fail(std::move(st).error());
  }
  if (!items) {
    kFetchLog.warn("dragged files from {} could not follow: {}", source_name, items.error());
    // Nothing of a drag that failed stays to be found by a later fetch or offered by its name.
    (void)remove_tree(hooks, destination);
    reservation.release();
    record.finish(fail(items.error()), std::nullopt);
    ready->set(DragReady::State::Failed);
    return;
  }
  remember_fetched(reservation, paths_of(std::move(*items)));
  kFetchLog.info("dragged files from {} are here", source_name);
  reservation.release();
  record.finish({}, destination);
  ready->set(DragReady::State::Ready);
}

void tell_moved(const std::shared_ptr<TransferPart>& shared, const SocketAddr& source, std::uint64_t drag,
                const FetchTimes& times) {
  const auto told = [&]() -> Status {
    auto link = open_data_link(*shared, source, LinkKind::Data);
    if (!link) return fail(std::move(link).error());
    if (auto st = send_msg(link->channel, Msg::FilesMoved{drag}); !st) return st;
    if (auto st = set_socket_timeout(link->channel, times.moved); !st) return st;
    auto answer = recv_msg(link->channel);
    if (!answer) return fail(std::move(answer).error());
    return {};
  }();
  if (!told) {
    kFetchLog.warn("cannot tell {} that its files were moved here ({}): they stay there too", source.to_string(),
              told.error());
  }
}

void spawn_fetch_drag(const ThreadStarter& start, const std::shared_ptr<TransferPart>& shared, const SocketAddr& source,
                      std::string source_name, std::uint64_t drag, std::filesystem::path destination,
                      std::vector<std::filesystem::path> names, DragReadyPtr ready) {
  auto started = start("tndl-fetch-drag", [shared, source, source_name = std::move(source_name), drag,
                                           destination = std::move(destination), names = std::move(names), ready] {
    fetch_dragged(shared, source, source_name, drag, destination, names, ready, FetchTimes{});
  });
  // Without its fetch nothing would ever settle the drag, and the drop would wait forever.
  if (!started) ready->set(DragReady::State::Failed);
}

Status remove_stale_entries(const FileHooks& hooks, const std::filesystem::path& folder,
                            std::filesystem::file_time_type now) {
  // The cache folder is reached from the user's temporary folder without following a link,
  // and each stale entry is removed relative to it: a link put at the cache folder (or above
  // it, below the temporary folder) leads the sweep nowhere.
  auto cache = open_user_folder(folder, false);
  if (!cache) return fail(std::move(cache).error());
  auto entries = cache->list();
  if (!entries) return fail(std::move(entries).error());
  for (const auto& entry : *entries) {
    // An entry written in the future stays.
    if (!(entry.written < now && now - entry.written > kStaleCacheAge)) continue;
    const std::filesystem::path path = folder / entry.name;
    // A folder in use stays; a fetch that wants it while it goes waits for it.
    const auto held = hold_unused(path);
    if (!held) continue;
    (void)cache->remove_tree(entry.name, removal_seam(hooks, path));
  }
  return {};
}

namespace {
std::mutex g_before_drag_check_mu;
std::function<void()> g_before_drag_check;
}  // namespace

void set_before_drag_check(std::function<void()> hook) {
  std::lock_guard lock(g_before_drag_check_mu);
  g_before_drag_check = std::move(hook);
}

void tell_moved_if_taken(const std::shared_ptr<TransferPart>& shared, const SocketAddr& source, std::uint64_t drag,
                         const std::filesystem::path& folder, const std::vector<std::filesystem::path>& names,
                         const std::string& source_name, const FetchTimes& times) {
  {
    std::function<void()> hook;
    {
      std::lock_guard lock(g_before_drag_check_mu);
      hook = g_before_drag_check;
    }
    if (hook) hook();
  }
  auto left = drag_items_left(folder, names);
  if (!left) {
    kFetchLog.warn("cannot tell what the drop took ({}): the originals stay on {}", left.error(), source_name);
    return;
  }
  if (*left > 0) {
    kFetchLog.info("{} of the dragged file(s) were not taken by the drop: the originals stay on {}", *left,
                   source_name);
    return;
  }
  tell_moved(shared, source, drag, times);
}

}  // namespace transfer_detail

void spawn_fetch(const std::shared_ptr<TransferPart>& shared, const SocketAddr& source, std::string source_name,
                 std::uint64_t offer) {
  (void)spawn_detached_thread("tndl-fetch", [shared, source, source_name = std::move(source_name), offer] {
    transfer_detail::fetch_copied(shared, source, source_name, offer, transfer_detail::FetchTimes{});
  });
}

void spawn_fetch_drag(const std::shared_ptr<TransferPart>& shared, const SocketAddr& source, std::string source_name,
                      std::uint64_t drag, std::filesystem::path destination, std::vector<std::filesystem::path> names,
                      DragReadyPtr ready) {
  transfer_detail::spawn_fetch_drag(start_detached, shared, source, std::move(source_name), drag,
                                    std::move(destination), std::move(names), std::move(ready));
}

void spawn_moved(const std::shared_ptr<TransferPart>& shared, const SocketAddr& source, std::uint64_t drag,
                 std::filesystem::path folder, std::vector<std::filesystem::path> names, std::string source_name) {
  auto started = spawn_detached_thread(
      "tndl-moved", [shared, source, drag, folder = std::move(folder), names = std::move(names), source_name] {
        transfer_detail::tell_moved_if_taken(shared, source, drag, folder, names, source_name,
                                             transfer_detail::FetchTimes{});
      });
  if (!started) {
    kFetchLog.warn("cannot tell what the drop took ({}): the originals stay on {}", started.error(), source_name);
  }
}

void spawn_cache_sweep(const std::shared_ptr<TransferPart>& shared) {
  // One sweep at a time: a sweep still under way after an hour (a cache on a slow disk) is not
  // joined by another.
  static std::atomic<bool> sweeping{false};
  if (sweeping.exchange(true)) return;
  auto started = spawn_detached_thread("tndl-cache-sweep", [shared] {
    (void)remove_stale_entries(*shared->file_hooks, shared->clipboard_folder);
    sweeping = false;
  });
  if (!started) sweeping = false;
}

Result<std::size_t> drag_items_left(const std::filesystem::path& folder, const std::vector<std::filesystem::path>& names) {
  // A drop moves the items out of the drag's folder, never the folder itself: a folder that is
  // gone tells nothing of what the drop took.
  auto held = open_user_folder(folder, false);
  if (!held) return fail(std::move(held).error());
  std::size_t left = 0;
  for (const auto& name : names) {
    const auto info = held->info(name);
    if (!info || info->type != std::filesystem::file_type::not_found) ++left;
  }
  return left;
}

Status remove_stale_entries(const FileHooks& hooks, const std::filesystem::path& folder) {
  return transfer_detail::remove_stale_entries(hooks, folder, std::filesystem::file_time_type::clock::now());
}

}  // namespace tndl

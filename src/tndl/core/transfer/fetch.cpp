#include "tndl/core/transfer/fetch.hpp"

#include <condition_variable>
#include <map>
#include <mutex>
#include <set>
#include <utility>

#include "tndl/core/settings/names.hpp"
#include "tndl/core/transfer/part.hpp"
#include "tndl/core/transfer/receive.hpp"
#include "tndl/core/transfer/records.hpp"
#include "tndl/proto/base/log.hpp"
#include "tndl/proto/os/fs.hpp"
#include "tndl/proto/os/thread.hpp"

namespace tndl {
namespace {

constexpr LogTarget kFetchLog{"tndl_core::transfer"};

// The process-wide record of the folders fetches write into and what they left there.
struct Reservations {
  std::mutex mu;
  std::condition_variable cv;
  std::set<std::filesystem::path> busy;
  std::map<std::filesystem::path, std::vector<std::filesystem::path>> fetched;
};

Reservations& reservations() {
  static Reservations r;
  return r;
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

// Asks the source for one offer's files and receives them into the reserved folder.
Result<std::vector<std::filesystem::path>> fetch_into(const std::shared_ptr<TransferPart>& shared, const SocketAddr& source,
                                                     std::uint64_t id, std::uint64_t limit,
                                                     const std::filesystem::path& destination,
                                                     TransferRecord& record,
                                                     const transfer_detail::FetchTimes& times) {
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
  // What an earlier, failed attempt left here goes first, links as links; the folder is made
  // anew below the cache folder, through no link that someone put there.
  (void)remove_tree(*shared->file_hooks, destination);
  const auto& cache = shared->clipboard_folder;
  const auto below = relative_below(cache, destination);
  if (!below.empty() && *below.begin() != "..") {
    if (auto st = make_folders(cache); !st) return fail(std::move(st).error());
    if (auto st = create_folders_below(*shared->file_hooks, cache, destination); !st) return fail(std::move(st).error());
  }
  return receive_files(port, *start, *paths, destination, record, ReceiveOptions{shared->file_hooks, false});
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
  if (auto it = r.fetched.find(path); it != r.fetched.end()) {
    if (all_exist(it->second)) {
      items = it->second;
    } else {
      r.fetched.erase(it);
    }
  }
  return DestinationReservation(path, std::move(items));
}

void remember_fetched(const DestinationReservation& reservation, std::vector<std::filesystem::path> items) {
  auto& r = reservations();
  std::lock_guard lock(r.mu);
  r.fetched[reservation.path()] = std::move(items);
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
  auto items = fetch_into(shared, source, offer, limit, destination, record, times);
  if (!items) {
    reservation.release();
    kFetchLog.warn("copied files from {} could not follow: {}", source_name, items.error());
    record.finish(fail(items.error()), std::nullopt);
    return;
  }
  remember_fetched(reservation, *items);
  reservation.release();
  kFetchLog.info("copied files from {} are ready to paste", source_name);
  record.finish({}, destination);
  (void)shared->transfer_events.send(engine_event::CopiedFilesReady{shell_paths(std::move(*items)), offer});
}

void fetch_dragged(const std::shared_ptr<TransferPart>& shared, const SocketAddr& source, const std::string& source_name,
                   std::uint64_t drag, const std::filesystem::path& destination, const DragReadyPtr& ready,
                   const FetchTimes& times) {
  auto reservation = reserve_destination(destination);
  if (reservation.items()) {
    kFetchLog.info("dragged files from {} are here already", source_name);
    ready->set(DragReady::State::Ready);
    return;
  }
  const std::uint64_t id = shared->next_id.fetch_add(1);
  auto record = new_transfer_status(shared->transfer_events, id, source_name, 0, "dragged files");
  auto items = fetch_into(shared, source, drag, kNoSizeLimit, destination, record, times);
  if (!items) {
    kFetchLog.warn("dragged files from {} could not follow: {}", source_name, items.error());
    reservation.release();
    record.finish(fail(items.error()), std::nullopt);
    ready->set(DragReady::State::Failed);
    return;
  }
  remember_fetched(reservation, std::move(*items));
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
                      DragReadyPtr ready) {
  auto started = start("tndl-fetch-drag", [shared, source, source_name = std::move(source_name), drag,
                                           destination = std::move(destination), ready] {
    fetch_dragged(shared, source, source_name, drag, destination, ready, FetchTimes{});
  });
  // Without its fetch nothing would ever settle the drag, and the drop would wait forever.
  if (!started) ready->set(DragReady::State::Failed);
}

Status remove_stale_entries(const FileHooks& hooks, const std::filesystem::path& folder,
                            std::filesystem::file_time_type now) {
  // The cache folder's own entries are listed with their times in the usual form, which the
  // library's listing takes on Windows (the cache folder is the system's short temporary
  // one); each goes in the form it was given, as everything below it was made.
  std::error_code ec;
  std::filesystem::directory_iterator it(normal_path(folder), ec);
  if (ec) return fail(fs_error(ec));
  std::vector<std::filesystem::path> stale;
  for (; it != std::filesystem::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    std::error_code entry_ec;
    const auto written = it->last_write_time(entry_ec);
    if (entry_ec) continue;
    // An entry written in the future stays.
    if (written < now && now - written > kStaleCacheAge) stale.push_back(folder / it->path().filename());
  }
  for (const auto& path : stale) (void)remove_tree(hooks, path);
  return {};
}

}  // namespace transfer_detail

void spawn_fetch(const std::shared_ptr<TransferPart>& shared, const SocketAddr& source, std::string source_name,
                 std::uint64_t offer) {
  (void)spawn_detached_thread("tndl-fetch", [shared, source, source_name = std::move(source_name), offer] {
    transfer_detail::fetch_copied(shared, source, source_name, offer, transfer_detail::FetchTimes{});
  });
}

void spawn_fetch_drag(const std::shared_ptr<TransferPart>& shared, const SocketAddr& source, std::string source_name,
                      std::uint64_t drag, std::filesystem::path destination, DragReadyPtr ready) {
  transfer_detail::spawn_fetch_drag(start_detached, shared, source, std::move(source_name), drag,
                                    std::move(destination), std::move(ready));
}

void spawn_moved(const std::shared_ptr<TransferPart>& shared, const SocketAddr& source, std::uint64_t drag) {
  (void)spawn_detached_thread("tndl-moved", [shared, source, drag] {
    transfer_detail::tell_moved(shared, source, drag, transfer_detail::FetchTimes{});
  });
}

Status remove_stale_entries(const FileHooks& hooks, const std::filesystem::path& folder) {
  return transfer_detail::remove_stale_entries(hooks, folder, std::filesystem::file_time_type::clock::now());
}

}  // namespace tndl

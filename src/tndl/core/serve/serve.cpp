#include "tndl/core/serve/serve.hpp"

#include <condition_variable>
#include <mutex>
#include <utility>

#include "tndl/core/settings/names.hpp"
#include "tndl/core/stream/display.hpp"
#include "tndl/core/stream/window_requests.hpp"
#include "tndl/core/transfer/fetch.hpp"
#include "tndl/core/transfer/receive.hpp"
#include "tndl/core/transfer/records.hpp"
#include "tndl/core/transfer/send.hpp"
#include "tndl/proto/base/log.hpp"
#include "tndl/proto/files/fs.hpp"

namespace tndl {
namespace {

constexpr LogTarget kTransferLog{"tndl_core::transfer"};
constexpr std::string_view kNotMain = "this PC is not the main PC";
// A phone's inputs waiting in the engine's channel: past this many, its link is read only as
// the engine takes them.
constexpr std::size_t kMaxQueuedInputs = 256;

// What the gate makes of a link's first message.
enum class Gate { Pass, Refuse, Unexpected };

template <class... Kinds>
bool is_any(const Msg& msg) {
  return (msg.is<Kinds>() || ...);
}

// Which party may ask for what: office PCs for everything, phones for the office, input,
// pushed files and monitor views, far viewers only for pushed files (with full control) and
// screen views. A message that is never a request is unexpected from an office PC and
// refused from anyone else.
Gate gate(const Msg& first, LinkAccess access) {
  const bool office = access == LinkAccess::OfficePc;
  const bool phone = access == LinkAccess::Phone;
  const auto allow = [](bool yes) { return yes ? Gate::Pass : Gate::Refuse; };
  if (is_any<Msg::OfficeQuery, Msg::OfficeCommand, Msg::RemoteInput>(first)) return allow(office || phone);
  if (const auto* start = first.get_if<Msg::TransferStart>()) {
    // Only an office PC may push files that answer one of its own fetches.
    const bool pusher = phone || access == LinkAccess::RemoteFullControl;
    return allow(office || (pusher && start->kind == TransferKind::Sent));
  }
  if (is_any<Msg::ScreenRequest, Msg::MonitorRequest>(first)) return Gate::Pass;
  if (is_any<Msg::BecomeMain, Msg::FetchClipboardFiles, Msg::ListWindows, Msg::OpenViewer, Msg::StreamRequest,
             Msg::DisplayModesQuery, Msg::SetDisplayMode, Msg::KeepDisplayMode, Msg::SpanShow, Msg::SpanRequest,
             Msg::FilesMoved>(first)) {
    return allow(office);
  }
  return office ? Gate::Unexpected : Gate::Refuse;
}

bool is_main_pc(const ServePart& shared) { return shared.office_snapshot.get().has_value(); }

RemoteInput engine_input(const RemoteInputEvent& event) {
  return std::visit([](const auto& v) { return RemoteInput(v); }, static_cast<const RemoteInputEvent::variant&>(event));
}

// The per-request state every handler needs.
struct Request {
  const std::shared_ptr<ServePart>& shared;
  Channel& link;
  const Msg::Hello& peer;
  const std::string& name;  // the peer's name, cleaned for logs, errors and the engine
  const SocketAddr& peer_address;
  LinkAccess access;
  const serve_detail::ServeTimes& times;
  Holder holder;  // who the peer is, for what it holds here
};

Status serve_office_query(Request& r) {
  auto snapshot = r.shared->office_snapshot.get();
  if (!snapshot) return send_msg(r.link, Msg::Bye{std::string(kNotMain)});
  return send_msg(r.link, Msg::OfficeState{std::move(snapshot->pcs), std::move(snapshot->layout)});
}

Status serve_office_command(Request& r, const Msg::OfficeCommand& command) {
  if (!is_main_pc(*r.shared)) return send_msg(r.link, Msg::Bye{std::string(kNotMain)});
  (void)r.shared->serve_events.send(engine_event::OfficeCommand{r.name, command.command});
  return send_msg(r.link, Msg::Bye{"ok"});
}

// The inputs of one touchpad session that wait in the engine's channel. Each carries a ticket;
// the engine drops it with the event once the input is handled (or the event is dropped).
class InputQueue : public std::enable_shared_from_this<InputQueue> {
 public:
  // Waits until fewer than kMaxQueuedInputs wait, at most until `deadline`; then takes a place.
  std::optional<EventTicket> ticket(std::chrono::steady_clock::time_point deadline) {
    std::unique_lock lock(mu_);
    if (!room_.wait_until(lock, deadline, [&] { return queued_ < kMaxQueuedInputs; })) return std::nullopt;
    ++queued_;
    return EventTicket(static_cast<void*>(this), [self = shared_from_this()](void*) { self->taken(); });
  }

 private:
  void taken() {
    {
      std::lock_guard lock(mu_);
      --queued_;
    }
    room_.notify_all();
  }
  std::mutex mu_;
  std::condition_variable room_;
  std::size_t queued_ = 0;
};

// A phone's touchpad and keyboard: every input goes to the engine until the phone says
// goodbye or stays silent too long; the engine always hears that the session ended, so no
// key or button stays down. A phone that sends faster than the engine takes its input waits:
// its link is not read meanwhile, so what waits stays bounded.
Status serve_remote_input(Request& r, const Msg::RemoteInput& first) {
  if (!is_main_pc(*r.shared)) return send_msg(r.link, Msg::Bye{std::string(kNotMain)});
  kTransferLog.info("{} drives the office (touchpad and keyboard)", r.name);
  if (auto st = set_socket_timeout(r.link, r.times.touchpad); !st) return st;
  auto queue = std::make_shared<InputQueue>();
  const auto report = [&](RemoteInput input) -> Status {
    auto ticket = queue->ticket(std::chrono::steady_clock::now() + r.times.touchpad);
    if (!ticket) return fail(ErrorKind::TimedOut, "the office took none of the phone's input for too long");
    (void)r.shared->serve_events.send(engine_event::RemoteInput{std::move(input), std::move(*ticket)});
    return {};
  };
  Status result = report(engine_input(first.event));
  while (result) {
    auto msg = recv_msg(r.link);
    if (!msg) {
      result = fail(std::move(msg).error());
      break;
    }
    if (const auto* input = msg->get_if<Msg::RemoteInput>()) {
      result = report(engine_input(input->event));
    } else if (msg->is<Msg::Ping>()) {
      continue;
    } else if (is_any<Msg::Bye, Msg::StreamEnd>(*msg)) {
      break;
    } else {
      result = fail(fmt::format("unexpected {}", msg_name(*msg)));
      break;
    }
  }
  // The end is always told, waiting or not.
  (void)r.shared->serve_events.send(engine_event::RemoteInput{RemoteInput::ReleaseAll{}, {}});
  kTransferLog.info("{} stopped driving the office", r.name);
  return result;
}

Status serve_become_main(Request& r, const Msg& request) {
  if (!r.shared->may_be_main.load()) {
    kTransferLog.warn("{} asked this PC to become the main PC: {}", r.name, kOnlyWindowsMain);
    return send_msg(r.link, Msg::Bye{std::string(kOnlyWindowsMain)});
  }
  (void)r.shared->serve_events.send(engine_event::BecomeMainAsked{r.name, request, r.peer.node});
  (void)send_msg(r.link, Msg::Bye{"ok"});
  return {};
}

Status serve_files_moved(Request& r, const Msg::FilesMoved& moved) {
  auto drag = r.shared->current_drag.with([&](std::optional<FileOffer>& current) -> std::optional<FileOffer> {
    if (!current || current->id != moved.drag) return std::nullopt;
    return std::exchange(current, std::nullopt);
  });
  if (drag) {
    (void)r.shared->serve_events.send(engine_event::FilesMoved{r.name, std::move(drag->paths)});
  } else {
    kTransferLog.warn("{} says it got files this PC is not dragging (ignored)", r.name);
  }
  (void)send_msg(r.link, Msg::Bye{"ok"});
  return {};
}

// Files pushed to this PC. Office PCs push without a limit; what phones and far viewers push
// is limited, over all the pushes each runs at once, and marked as downloaded from the
// Internet.
Status serve_push(Request& r, const Msg::TransferStart& start) {
  const bool from_office = r.access == LinkAccess::OfficePc;
  const bool mark = !from_office;
  const auto folder = r.shared->receive_folder.get();
  const std::string label = names_summary(start.entries);
  const std::uint64_t id = r.shared->next_id.fetch_add(1);
  auto record = new_transfer_status(r.shared->transfer_events, id, r.name, 0, label);
  // The bytes are held while they come; the push is checked against what the sender has
  // left, so that its refusal names that.
  std::optional<Hold> bytes;
  std::uint64_t limit = kNoSizeLimit;
  if (!from_office) {
    auto held = r.shared->holdings.take(r.holder, HoldKind::PushBytes, start.total);
    if (held) {
      bytes = std::move(*held);
    } else {
      limit = held.error();
    }
  }
  auto paths = check_transfer_header(start, limit);
  if (!paths) {
    (void)send_msg(r.link, Msg::TransferAbort{paths.error().text()});
    Status refused = fail(std::move(paths).error());
    finish_transfer_status(record, refused, std::nullopt);
    return refused;
  }
  kTransferLog.info("receiving {} ({} bytes) from {}", label, start.total, r.name);
  ChannelTransferLink port(r.link);
  // Each file is marked as it completes, so a push that fails later leaves none unmarked.
  auto items = receive_files(port, start, *paths, folder, record, ReceiveOptions{r.shared->file_hooks, mark});
  Status result;
  if (!items) {
    result = fail(std::move(items).error());
    kTransferLog.warn("receiving {} from {} failed: {}", label, r.name, result.error());
  } else {
    kTransferLog.info("received {} from {} into {}", label, r.name, path_display(folder));
  }
  finish_transfer_status(record, result, folder);
  return result;
}

// Another PC fetches the files of one of this PC's offers.
Status serve_fetch(Request& r, const Msg::FetchClipboardFiles& fetch) {
  auto paths = find_offer(*r.shared, fetch.offer);
  if (!paths) {
    (void)send_msg(r.link, Msg::TransferAbort{"those copied files are no longer on the clipboard"});
    return fail(std::string("fetch for an expired offer"));
  }
  auto entries = collect_send_entries(*r.shared->file_hooks, *paths);
  if (!entries) return fail(std::move(entries).error());
  const std::uint64_t id = r.shared->next_id.fetch_add(1);
  const auto start = transfer_file_list(id, TransferKind::Fetched, *entries);
  const std::string label = names_summary(start.entries);
  auto record = new_transfer_status(r.shared->transfer_events, id, r.name, 1, label);
  ChannelTransferLink port(r.link);
  Status result = send_transfer(port, start, *entries, record);
  if (!result) {
    kTransferLog.warn("sending copied files to {} failed: {}", r.name, result.error());
  } else {
    kTransferLog.info("copied files ({}) sent to {}", label, r.name);
  }
  finish_transfer_status(record, result, std::nullopt);
  return result;
}

// A request that passed the gate but whose service this PC does not have: a clear refusal.
Status refuse_unavailable(Request& r, const Msg& request) {
  (void)send_msg(r.link, Msg::Bye{"not available on this PC"});
  return fail(fmt::format("{} asked for {} (not available on this PC)", r.name, msg_name(request)));
}

Status serve_passed(Request& r, const Msg& first) {
  if (first.is<Msg::OfficeQuery>()) return serve_office_query(r);
  if (const auto* command = first.get_if<Msg::OfficeCommand>()) return serve_office_command(r, *command);
  if (const auto* input = first.get_if<Msg::RemoteInput>()) return serve_remote_input(r, *input);
  if (first.is<Msg::BecomeMain>()) return serve_become_main(r, first);
  if (const auto* moved = first.get_if<Msg::FilesMoved>()) return serve_files_moved(r, *moved);
  if (const auto* start = first.get_if<Msg::TransferStart>()) return serve_push(r, *start);
  if (const auto* fetch = first.get_if<Msg::FetchClipboardFiles>()) return serve_fetch(r, *fetch);
  if (is_any<Msg::DisplayModesQuery, Msg::SetDisplayMode, Msg::KeepDisplayMode>(first)) {
    return display_detail::serve_display_request(r.shared, std::move(r.link), r.name, first, r.times.keep_second);
  }
  if (is_window_request(first)) {
    return serve_window_request(r.shared, std::move(r.link), r.peer, r.name, r.peer_address, r.access, first);
  }
  return refuse_unavailable(r, first);
}

}  // namespace

Status serve_link_request(const std::shared_ptr<ServePart>& shared, Channel link, Msg::Hello peer,
                          const SocketAddr& peer_address, LinkAccess access) {
  return serve_detail::serve_link_request(shared, std::move(link), std::move(peer), peer_address, access,
                                             serve_detail::ServeTimes{});
}

namespace serve_detail {

Status serve_link_request(const std::shared_ptr<ServePart>& shared, Channel link, Msg::Hello peer,
                          const SocketAddr& peer_address, LinkAccess access,
                          const ServeTimes& times) {
  // Each served link holds a thread: one party may keep only so many open here.
  const Holder holder{access, peer.node.value};
  auto link_hold = shared->holdings.take(holder, HoldKind::Link);
  if (!link_hold) {
    (void)send_msg(link, Msg::Bye{"too many links open at once"});
    return fail(fmt::format("{} has too many links open here", clean_peer_name(peer.name)));
  }
  if (auto st = set_socket_timeout(link, times.request); !st) return st;
  auto first = recv_msg(link);
  if (!first) return fail(std::move(first).error());
  const std::string name = clean_peer_name(peer.name);
  switch (gate(*first, access)) {
    case Gate::Unexpected:
      return fail(fmt::format("unexpected {} on a data link", msg_name(*first)));
    case Gate::Refuse:
      (void)send_msg(link, Msg::Bye{"not allowed from there"});
      return fail(fmt::format("{} asked for {} (not allowed)", name, msg_name(*first)));
    case Gate::Pass:
      break;
  }
  Request r{shared, link, peer, name, peer_address, access, times, holder};
  return serve_passed(r, *first);
}

}  // namespace serve_detail

}  // namespace tndl

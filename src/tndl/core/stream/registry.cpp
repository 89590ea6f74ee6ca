// The stream registry's tables and operations, and the short requests around spans and moved
// windows.

#include <algorithm>
#include <thread>

#include "tndl/core/stream/part.hpp"
#include "tndl/core/stream/stream.hpp"
#include "tndl/proto/base/log.hpp"
#include "tndl/proto/os/thread.hpp"

namespace tndl {
namespace {

using namespace std::chrono_literals;

constexpr LogTarget kRegistryLog{"tndl_core::stream"};

constexpr auto kSpanAnswer = 5000ms;
constexpr auto kShowAnswer = 5000ms;
constexpr auto kListAnswer = 10000ms;
constexpr auto kUnhideDelay = 1500ms;

// Opens a data link, sends the request and gives the first message that comes back within
// `wait`; the link is closed when it returns.
Result<Msg> one_exchange(const StreamPart& shared, const SocketAddr& address, const Msg& request,
                         std::chrono::milliseconds wait) {
  auto link = open_data_link(shared, address, LinkKind::Data);
  if (!link) return fail(std::move(link).error());
  if (auto st = send_msg(link->channel, request); !st) return fail(std::move(st).error());
  if (auto st = set_socket_timeout(link->channel, wait); !st) return fail(std::move(st).error());
  return recv_msg(link->channel);
}

}  // namespace

void report_stream_status(const StreamPart& shared, const StreamStatus& status) {
  (void)shared.stream_events.send(engine_event::StreamsChanged{status});
}

std::uint32_t kbit_per_s(std::uint64_t bytes, double seconds) {
  const double kbits = static_cast<double>(bytes) * 8.0 / 1000.0 / std::max(seconds, 0.001);
  if (!(kbits > 0)) return 0;
  if (kbits >= 4294967295.0) return 4294967295u;
  return static_cast<std::uint32_t>(kbits);
}

Status send_on_stream_link(StreamLinkWriter& link, const Msg& msg) {
  std::lock_guard lock(link.mu);
  return send_msg(link.writer, msg);
}

bool StreamRegistry::set_platform(std::shared_ptr<StreamPlatform> platform) {
  std::lock_guard lock(platform_mu_);
  if (platform_ || !platform) return false;
  platform_ = std::move(platform);
  return true;
}

std::shared_ptr<StreamPlatform> StreamRegistry::platform() const {
  std::lock_guard lock(platform_mu_);
  return platform_;
}

void StreamRegistry::register_stream_closer(std::uint64_t stream_id, StreamCloser closer) {
  StreamCloser replaced = stream_closers_.with([&](auto& closers) {
    StreamCloser old;
    auto [it, added] = closers.try_emplace(stream_id);
    if (!added) old = std::move(it->second);
    it->second = std::move(closer);
    return old;
  });
  // The replaced closer is dropped here, unrun and outside the lock.
}

void StreamRegistry::unregister_stream_closer(std::uint64_t stream_id) {
  StreamCloser dropped = stream_closers_.with([&](auto& closers) {
    StreamCloser old;
    if (auto it = closers.find(stream_id); it != closers.end()) {
      old = std::move(it->second);
      closers.erase(it);
    }
    return old;
  });
}

void StreamRegistry::close_stream(std::uint64_t stream_id) {
  StreamCloser closer = stream_closers_.with([&](auto& closers) {
    StreamCloser taken;
    if (auto it = closers.find(stream_id); it != closers.end()) {
      taken = std::move(it->second);
      closers.erase(it);
    }
    return taken;
  });
  if (closer) closer();
}

bool StreamRegistry::has_stream_closer(std::uint64_t stream_id) const {
  return stream_closers_.with([&](const auto& closers) { return closers.contains(stream_id); });
}

void StreamRegistry::add_running_stream(std::uint64_t stream_id, RunningStream stream) {
  const SpanKey key{stream.window, stream.node};
  running_streams_.with([&](auto& streams) { streams.insert_or_assign(stream_id, std::move(stream)); });
  // Taken after the stream is in its table: a request that finds no stream records itself
  // first and then looks again, so one of the two always sees the other.
  std::optional<PendingSpan> pending = pending_spans_.with([&](auto& spans) -> std::optional<PendingSpan> {
    auto it = spans.find(key);
    if (it == spans.end()) return std::nullopt;
    PendingSpan taken = it->second;
    spans.erase(it);
    return taken;
  });
  if (!pending || std::chrono::steady_clock::now() - pending->when > kSpanCatchUp) return;
  if (pending->goes_on) {
    if (mark_span_moved(key.first, key.second)) window_goes_on(key.first);
    return;
  }
  if (!pending->place) return;
  const Placement place = *pending->place;
  running_streams_.with([&](auto& streams) {
    auto it = streams.find(stream_id);
    if (it == streams.end() || it->second.moved->load() || it->second.last) return;
    it->second.last = place;
    it->second.places->post(place);
  });
}

void StreamRegistry::remove_running_stream(std::uint64_t stream_id) {
  running_streams_.with([&](auto& streams) { streams.erase(stream_id); });
}

void PlacementOutbox::post(Placement place) {
  {
    std::lock_guard lock(mu_);
    if (closed_) return;
    next_ = place;
  }
  posted_.notify_one();
}

std::optional<Placement> PlacementOutbox::take() {
  std::unique_lock lock(mu_);
  posted_.wait(lock, [&] { return closed_ || next_.has_value(); });
  if (closed_) return std::nullopt;
  return std::exchange(next_, std::nullopt);
}

void PlacementOutbox::close() {
  {
    std::lock_guard lock(mu_);
    closed_ = true;
  }
  posted_.notify_all();
}

Result<std::thread> spawn_span_sender(StreamLink link, std::shared_ptr<PlacementOutbox> outbox) {
  return spawn_thread("tndl-span-send", [link = std::move(link), outbox = std::move(outbox)] {
    while (auto place = outbox->take()) {
      (void)send_on_stream_link(*link, Msg::StreamPlace{place->x, place->y, place->visible});
    }
  });
}

void StreamRegistry::send_stream_place(std::uint64_t window, NodeId node, std::int32_t x, std::int32_t y,
                                       bool visible) {
  const Placement place{x, y, visible};
  bool any = false;
  // Posting only takes the outbox's own short lock, never a link's.
  running_streams_.with([&](auto& streams) {
    for (auto& [id, s] : streams) {
      if (s.window != window || s.node != node) continue;
      any = true;
      if (s.moved->load() || s.last == place) continue;
      s.last = place;
      s.places->post(place);
    }
  });
  if (!any) {
    // The stream is not there yet: it gets the last placement when it registers.
    pending_spans_.with([&](auto& spans) {
      PendingSpan& p = spans[SpanKey{window, node}];
      p.when = std::chrono::steady_clock::now();
      p.place = place;
    });
  }
}

void StreamRegistry::end_span(std::uint64_t window) {
  // Placements waiting for streams of this window are moot now; a window that goes on
  // elsewhere keeps waiting to be hidden.
  pending_spans_.with([&](auto& spans) {
    std::erase_if(spans, [&](const auto& entry) { return entry.first.first == window && !entry.second.goes_on; });
  });
  std::vector<std::uint64_t> ids = running_streams_.with([&](const auto& streams) {
    std::vector<std::uint64_t> out;
    for (const auto& [id, s] : streams) {
      if (s.window == window && !s.moved->load()) out.push_back(id);
    }
    return out;
  });
  for (std::uint64_t id : ids) close_stream(id);
}

bool StreamRegistry::mark_span_moved(std::uint64_t window, NodeId node) {
  return running_streams_.with([&](auto& streams) {
    for (auto& [id, s] : streams) {
      if (s.window == window && s.node == node) {
        s.moved->exchange(true);
        return true;
      }
    }
    return false;
  });
}

void StreamRegistry::window_goes_on(std::uint64_t window) {
  forget_moved_window(window);
  if (auto p = platform()) p->set_window_hidden(window, true);
}

bool StreamRegistry::hide_window_for_span(std::uint64_t window, NodeId node) {
  bool found = mark_span_moved(window, node);
  if (!found) {
    // The window crossed before the neighbour's stream registered: the stream does it when it
    // comes. Should it have registered meanwhile, it did not see the note: look again.
    const SpanKey key{window, node};
    pending_spans_.with([&](auto& spans) {
      PendingSpan& p = spans[key];
      p.when = std::chrono::steady_clock::now();
      p.goes_on = true;
    });
    found = mark_span_moved(window, node);
    if (!found) return false;
    pending_spans_.with([&](auto& spans) { spans.erase(key); });
  }
  window_goes_on(window);
  return true;
}

void StreamRegistry::unflag_moved_window(std::uint64_t window) {
  pending_spans_.with([&](auto& spans) {
    std::erase_if(spans, [&](const auto& entry) { return entry.first.first == window; });
  });
  running_streams_.with([&](auto& streams) {
    for (auto& [id, s] : streams) {
      if (s.window == window) s.moved->exchange(false);
    }
  });
}

void StreamRegistry::forget_moved_window(std::uint64_t window) {
  pending_unhides_.with([&](auto& pending) { pending.erase(window); });
}

std::uint64_t StreamRegistry::stamp_pending_unhide(std::uint64_t window) {
  const std::uint64_t stamp = next_stamp_.fetch_add(1);
  pending_unhides_.with([&](auto& pending) {
    pending.insert_or_assign(window, PendingUnhide{std::chrono::steady_clock::now(), stamp});
  });
  return stamp;
}

bool StreamRegistry::take_pending_unhide(std::uint64_t window, std::uint64_t stamp) {
  return pending_unhides_.with([&](auto& pending) {
    auto it = pending.find(window);
    if (it == pending.end() || it->second.stamp != stamp) return false;
    pending.erase(it);
    return true;
  });
}

void StreamRegistry::record_span_part(NodeId node, std::uint64_t window, ShownSpanPart part) {
  std::optional<ShownSpanPart> replaced = span_parts_.with([&](auto& parts) {
    std::optional<ShownSpanPart> old;
    auto key = std::pair{node, window};
    if (auto it = parts.find(key); it != parts.end()) old = std::move(it->second);
    parts.insert_or_assign(key, std::move(part));
    return old;
  });
}

void StreamRegistry::forget_span_part(NodeId node, std::uint64_t window, std::uint64_t stream_id) {
  std::optional<ShownSpanPart> removed = span_parts_.with([&](auto& parts) {
    std::optional<ShownSpanPart> old;
    auto it = parts.find(std::pair{node, window});
    if (it != parts.end() && it->second.stream_id == stream_id) {
      old = std::move(it->second);
      parts.erase(it);
    }
    return old;
  });
}

bool StreamRegistry::part_becomes_window(NodeId node, std::uint64_t window, std::int32_t x, std::int32_t y) {
  std::optional<ShownSpanPart> part = span_parts_.with([&](const auto& parts) -> std::optional<ShownSpanPart> {
    auto it = parts.find(std::pair{node, window});
    if (it == parts.end()) return std::nullopt;
    return it->second;
  });
  if (!part) return false;
  part->became_window->exchange(true);
  std::optional<ArrivedWindow> replaced = arrived_windows_.with([&](auto& arrived) {
    std::optional<ArrivedWindow> old;
    const std::uint64_t handle = part->viewer->window_handle();
    if (auto it = arrived.find(handle); it != arrived.end()) old = std::move(it->second);
    arrived.insert_or_assign(handle,
                             ArrivedWindow{part->peer_name, part->title, part->address, part->stream_id, node, window});
    return old;
  });
  part->viewer->become_window(x, y);
  return true;
}

void StreamRegistry::close_span_part(NodeId node, std::uint64_t window) {
  std::optional<std::uint64_t> id = span_parts_.with([&](const auto& parts) -> std::optional<std::uint64_t> {
    auto it = parts.find(std::pair{node, window});
    if (it == parts.end() || it->second.became_window->load()) return std::nullopt;
    return it->second.stream_id;
  });
  if (id) close_stream(*id);
}

void StreamRegistry::record_arrived_window(std::uint64_t handle, ArrivedWindow window) {
  std::optional<ArrivedWindow> replaced = arrived_windows_.with([&](auto& arrived) {
    std::optional<ArrivedWindow> old;
    if (auto it = arrived.find(handle); it != arrived.end()) old = std::move(it->second);
    arrived.insert_or_assign(handle, std::move(window));
    return old;
  });
}

void StreamRegistry::forget_arrived_window(std::uint64_t handle) {
  arrived_windows_.with([&](auto& arrived) { arrived.erase(handle); });
}

std::optional<ArrivedWindow> StreamRegistry::find_span(std::uint64_t handle) const {
  return arrived_windows_.with([&](const auto& arrived) -> std::optional<ArrivedWindow> {
    auto it = arrived.find(handle);
    if (it == arrived.end()) return std::nullopt;
    return it->second;
  });
}

void spawn_unhide(const std::shared_ptr<StreamPart>& shared, std::uint64_t window) {
  stream_detail::spawn_unhide(shared, window, kUnhideDelay);
}

namespace stream_detail {

void spawn_unhide(const std::shared_ptr<StreamPart>& shared, std::uint64_t window, std::chrono::milliseconds delay) {
  const std::uint64_t stamp = shared->streams.stamp_pending_unhide(window);
  (void)spawn_detached_thread("tndl-unhide", [shared, window, stamp, delay] {
    std::this_thread::sleep_for(delay);
    // Only the show-again this thread was started for: a newer stream that hid the window, a
    // later end or the window going on at the other PC took the stamp away.
    if (!shared->streams.take_pending_unhide(window, stamp)) return;
    if (auto platform = shared->streams.platform()) platform->set_window_hidden(window, false);
  });
}

}  // namespace stream_detail

Status spawn_span_show(const std::shared_ptr<StreamPart>& shared, const SocketAddr& address, Msg::SpanShow request) {
  return spawn_detached_thread("tndl-span-show", [shared, address, request = std::move(request)] {
    span_show_thread(shared, address, request);
  });
}

void span_show_thread(const std::shared_ptr<StreamPart>& shared, const SocketAddr& address,
                      const Msg::SpanShow& request) {
  // Any answer counts as delivered.
  auto answer = one_exchange(*shared, address, request, kSpanAnswer);
  if (!answer) kRegistryLog.debug("span: {} cannot show its part ({})", address, answer.error());
}

Status request_show_window(const StreamPart& shared, const SocketAddr& address, const Msg& request) {
  auto answer = one_exchange(shared, address, request, kShowAnswer);
  if (!answer) return fail(std::move(answer).error());
  return {};
}

Result<std::vector<WindowEntry>> fetch_window_list(const StreamPart& shared, const SocketAddr& address) {
  auto answer = one_exchange(shared, address, Msg::ListWindows{}, kListAnswer);
  if (!answer) return fail(std::move(answer).error());
  if (auto* list = answer->get_if<Msg::WindowList>()) return std::move(list->windows);
  if (auto* end = answer->get_if<Msg::StreamEnd>()) return fail(std::move(end->reason));
  return fail(fmt::format("unexpected {}", msg_name(*answer)));
}

}  // namespace tndl

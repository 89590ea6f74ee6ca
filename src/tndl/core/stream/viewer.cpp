#include "tndl/core/stream/viewer.hpp"

#include <algorithm>
#include <thread>

#include "tndl/core/net/net.hpp"
#include "tndl/core/remote/remote.hpp"
#include "tndl/core/settings/names.hpp"
#include "tndl/core/stream/decoder.hpp"
#include "tndl/core/stream/part.hpp"
#include "tndl/core/stream/spans.hpp"
#include "tndl/core/transfer/send.hpp"
#include "tndl/proto/base/log.hpp"
#include "tndl/proto/os/thread.hpp"

namespace tndl {

using Clock = std::chrono::steady_clock;

namespace {

constexpr LogTarget kViewerLog{"tndl_core::stream"};
constexpr std::uint8_t kAskedFps = 60;
constexpr auto kViewerReportEvery = std::chrono::seconds(1);

// What "tndl-viewer-in" works with.
struct InputContext {
  ViewerEventReceiver events;
  ChannelWriter link;
  std::string peer_name;
  SocketAddr address;
  std::shared_ptr<StreamPart> shared;
  std::shared_ptr<std::atomic<bool>> became_window;
  std::shared_ptr<Viewer> viewer;
  std::shared_ptr<std::atomic<bool>> stopped;
  Socket socket;  // shut down when the thread ends
  NodeId node;
  bool span_part = false;
  std::chrono::milliseconds idle{1000};
  std::function<void()> closed_sent;
};

void viewer_input_thread(InputContext c) {
  std::optional<Placement> last;
  // Whether the view ends because it was closed here (the window, or the stream stopped),
  // rather than because its link broke: only then does it end as "closed".
  bool closed_here = true;
  for (;;) {
    std::optional<ViewerEvent> event;
    const RecvStatus got = c.events.recv_until(Clock::now() + c.idle, event);
    if (got == RecvStatus::Timeout) {
      if (c.stopped->load()) break;
      // Keeps the serving PC's receive timeout from firing while the user does nothing.
      if (!send_msg(c.link, Msg::Ping{0})) {
        closed_here = false;
        break;
      }
      continue;
    }
    if (got == RecvStatus::Closed) break;
    const bool acts_as_window = !c.span_part || c.became_window->load();
    if (auto* input = std::get_if<ViewerEvent::Input>(&*event)) {
      if (!acts_as_window) continue;
      if (!send_msg(c.link, Msg::StreamInput{input->input})) {
        closed_here = false;
        break;
      }
    } else if (std::holds_alternative<ViewerEvent::Closed>(*event)) {
      // Marked before the serving PC hears of it: its answer ("stopped") can reach the view
      // before the link is ended here, and the view must still end as closed by the user.
      c.stopped->store(true);
      (void)send_msg(c.link, Msg::StreamEnd{"the viewer was closed"});
      if (c.closed_sent) c.closed_sent();
      break;
    } else if (auto* moved = std::get_if<ViewerEvent::Moved>(&*event)) {
      if (!c.span_part || !c.became_window->load()) continue;
      if (!read_viewer_place(*c.shared, c.node, last, c.link, moved->rect)) {
        closed_here = false;
        break;
      }
    } else if (auto* ended = std::get_if<ViewerEvent::MoveEnded>(&*event)) {
      if (!c.span_part || !c.became_window->load()) continue;
      Rect rect = ended->rect;
      // A window let go partly off the screens comes back onto the one it overlaps most.
      if (auto point = keep_rect_on_screen(c.shared->identity.get().screens, rect)) {
        c.viewer->set_position(point->x, point->y, true);
        rect.x = point->x;
        rect.y = point->y;
      }
      if (!read_viewer_place(*c.shared, c.node, last, c.link, rect)) {
        closed_here = false;
        break;
      }
    } else if (auto* dropped = std::get_if<ViewerEvent::FilesDropped>(&*event)) {
      kViewerLog.info("{} file(s) dropped on the screen of {}: sending them there", dropped->paths.size(), c.peer_name);
      spawn_push(c.shared, c.address, c.peer_name, std::move(dropped->paths));
    }
  }
  if (closed_here) c.stopped->store(true);
  c.socket.shutdown_both();  // ends the view's receive, and with it the view
}

// The link a view asks on: through the relay to the PC far away when this process shows one,
// else a data link to the PC at the address.
Result<Channel> open_view_link(const StreamPart& shared, const SocketAddr& address) {
  if (shared.remote_target.is_set()) return connect_remote(shared);
  auto opened = open_data_link(shared, address, LinkKind::Data);
  if (!opened) return fail(std::move(opened).error());
  return std::move(opened->channel);
}

// One view from its connection to its end.
class View {
 public:
  View(const std::shared_ptr<StreamPart>& shared, const ViewerSpec& spec, StreamStatus& status,
       const stream_detail::ViewerTimes& times)
      : shared_(shared), spec_(spec), status_(status), times_(times) {}

  Result<std::string> run();

 private:
  Result<std::shared_ptr<Viewer>> open_window(const std::string& title, std::uint32_t w, std::uint32_t h);
  void register_arrived_window(const std::string& title);
  // Undoes what a view that failed before its loop had set up.
  Error undo(Error e);
  Result<std::string> loop(ChannelReader& reader);
  void report_period(Clock::time_point now);

  std::shared_ptr<StreamPart> shared_;
  const ViewerSpec& spec_;
  StreamStatus& status_;
  const stream_detail::ViewerTimes& times_;
  std::shared_ptr<StreamPlatform> platform_;
  std::optional<ViewerEventSender> events_tx_;
  std::shared_ptr<std::atomic<bool>> became_window_ = std::make_shared<std::atomic<bool>>(false);
  std::shared_ptr<std::atomic<bool>> stopped_ = std::make_shared<std::atomic<bool>>(false);
  std::shared_ptr<Viewer> viewer_;
  std::uint64_t handle_ = 0;
  ViewerPicture picture_;
  std::optional<StreamDecoder> decoder_;

  Clock::time_point start_;
  Clock::time_point period_start_;
  Clock::duration period_unpack_{0};
  Clock::duration total_unpack_{0};
  std::uint64_t period_bytes_ = 0;
  std::uint32_t period_pictures_ = 0;
  std::uint64_t total_pictures_ = 0;
  std::uint32_t period_exact_ = 0;
};

Result<std::shared_ptr<Viewer>> View::open_window(const std::string& title, std::uint32_t w, std::uint32_t h) {
  ViewerEventSender tx = std::move(*events_tx_);
  events_tx_.reset();  // the window holds the only sender: its end closes the channel
  auto viewer = platform_->open_viewer(viewer_window_title(title, spec_.peer_name), w, h, std::move(tx), spec_.drag,
                                       viewer_options(spec_));
  if (!viewer) return fail(std::move(viewer).error());
  viewer_ = *viewer;
  handle_ = viewer_->window_handle();
  return viewer_;
}

void View::register_arrived_window(const std::string& title) {
  if (spec_.full_screen || spec_.span_part) return;
  shared_->streams.record_arrived_window(
      handle_, ArrivedWindow{spec_.peer_name, title, spec_.address, status_.stream_id, spec_.node, spec_.window});
}

Error View::undo(Error e) {
  if (viewer_) {
    shared_->streams.forget_arrived_window(handle_);
    viewer_->close();
  }
  if (spec_.span_part) shared_->streams.forget_span_part(spec_.node, spec_.window, status_.stream_id);
  return e;
}

void View::report_period(Clock::time_point now) {
  const double elapsed = std::max(in_seconds(now - period_start_), 0.001);
  status_.pictures_per_s = static_cast<float>(period_pictures_ / elapsed);
  status_.kbit_per_s = kbit_per_s(period_bytes_, elapsed);
  status_.picture_ms =
      period_pictures_ == 0
          ? 0.0f
          : static_cast<float>(std::chrono::duration<double, std::milli>(period_unpack_).count() / period_pictures_);
  status_.send_ms = 0;
  report_stream_status(*shared_, status_);
  total_unpack_ += period_unpack_;
  total_pictures_ += period_pictures_;
  period_unpack_ = Clock::duration::zero();
  period_bytes_ = 0;
  period_pictures_ = 0;
  period_exact_ = 0;
  period_start_ = now;
}

Result<std::string> View::run() {
  platform_ = shared_->streams.platform();
  if (!platform_) return fail("window streaming is not available");
  auto [tx, rx] = unbounded_channel<ViewerEvent>();
  events_tx_ = std::move(tx);

  // Early window: a window that arrives during a drag, or a part, opens before connecting so
  // that it is there as soon as the first picture is.
  if (spec_.size && spec_.size->first != 0 && spec_.size->second != 0 && (spec_.drag || spec_.span_part)) {
    if (auto v = open_window(spec_.title, spec_.size->first, spec_.size->second); !v) return fail(v.error());
    if (spec_.drag) {
      register_arrived_window(spec_.title);
      viewer_->dragged_in(spec_.drag->x, spec_.drag->y);
    } else {
      shared_->streams.record_span_part(spec_.node, spec_.window,
                                        ShownSpanPart{spec_.peer_name, spec_.title, spec_.address, viewer_,
                                                      became_window_, status_.stream_id});
    }
  }

  auto opened = open_view_link(*shared_, spec_.address);
  if (!opened) return fail(undo(opened.error()));
  Channel link = std::move(*opened);
  const Msg request = spec_.full_screen ? Msg(Msg::MonitorRequest{spec_.monitor, kAskedFps})
                      : spec_.span_part ? Msg(Msg::SpanRequest{spec_.window, kAskedFps})
                                        : Msg(Msg::StreamRequest{spec_.window, kAskedFps, spec_.hide_window != 0});
  if (auto st = send_msg(link, request); !st) return fail(undo(st.error()));
  if (auto st = set_socket_timeout(link, times_.first_answer); !st) return fail(undo(st.error()));
  auto answer = recv_msg(link);
  if (!answer) return fail(undo(answer.error()));
  if (auto* end = answer->get_if<Msg::StreamEnd>()) return fail(undo(Error(clean_remote_reason(end->reason))));
  auto* start = answer->get_if<Msg::StreamStart>();
  if (start == nullptr) return fail(undo(Error(fmt::format("unexpected {}", msg_name(*answer)))));
  status_.title = strip_control_chars(start->title);
  status_.width = start->width;
  status_.height = start->height;
  status_.state = StreamState::Live{};
  report_stream_status(*shared_, status_);
  kViewerLog.info("showing \"{}\" from {}", status_.title, spec_.peer_name);

  auto decoder = open_h264_decoder();
  if (!decoder) return fail(undo(decoder.error()));
  decoder_.emplace(std::move(*decoder));

  if (viewer_) {
    viewer_->set_title(viewer_window_title(status_.title, spec_.peer_name));
  } else {
    const auto deadline = Clock::now() + times_.first_picture;
    if (auto st = set_socket_timeout(link, times_.first_picture); !st) return fail(undo(st.error()));
    bool have = false;
    while (!have && Clock::now() < deadline) {
      auto msg = recv_msg(link);
      if (!msg) return fail(undo(msg.error()));
      if (auto* frame = msg->get_if<Msg::StreamFrame>()) {
        auto got = decode_h264_rgba(*decoder_, frame->data, picture_, frame->width, frame->height, frame->tile_mask);
        if (!got) return fail(undo(got.error()));
        have = got->has_value();
      } else if (auto* end = msg->get_if<Msg::StreamEnd>()) {
        return fail(undo(Error(clean_remote_reason(end->reason))));
      }
    }
    if (auto v = open_window(status_.title, start->width, start->height); !v) return fail(undo(v.error()));
    register_arrived_window(status_.title);
    if (spec_.drag) viewer_->dragged_in(spec_.drag->x, spec_.drag->y);
    if (have) hand_over_picture(picture_, *viewer_);
  }

  if (auto st = set_socket_timeout(link, times_.silence); !st) return fail(undo(st.error()));
  auto closer_socket = link.socket()->try_clone();
  if (!closer_socket) return fail(undo(closer_socket.error()));
  shared_->streams.register_stream_closer(
      status_.stream_id, [stopped = stopped_, viewer = viewer_,
                          socket = std::make_shared<Socket>(std::move(*closer_socket))] {
        stopped->store(true);
        viewer->close();
        socket->shutdown_both();
      });
  auto input_socket = link.socket()->try_clone();
  if (!input_socket) return fail(undo(input_socket.error()));
  InputContext ctx{std::move(rx),
                   std::move(link.writer),
                   spec_.peer_name,
                   spec_.address,
                   shared_,
                   became_window_,
                   viewer_,
                   stopped_,
                   std::move(*input_socket),
                   spec_.node,
                   spec_.span_part,
                   times_.input_idle,
                   times_.closed_sent};
  auto input = spawn_thread("tndl-viewer-in", [ctx = std::move(ctx)]() mutable { viewer_input_thread(std::move(ctx)); });
  if (!input) return fail(undo(input.error()));

  start_ = Clock::now();
  period_start_ = start_;
  auto result = loop(link.reader);

  stopped_->store(true);
  shared_->streams.forget_arrived_window(handle_);
  if (spec_.span_part) shared_->streams.forget_span_part(spec_.node, spec_.window, status_.stream_id);
  viewer_->close();
  link.reader.socket()->shutdown_both();
  input->join();
  total_unpack_ += period_unpack_;
  total_pictures_ += period_pictures_;
  if (result) {
    const double secs = in_seconds(Clock::now() - start_);
    const double unpack_ms =
        total_pictures_ == 0
            ? 0.0
            : std::chrono::duration<double, std::milli>(total_unpack_).count() / static_cast<double>(total_pictures_);
    kViewerLog.info("stopped showing \"{}\" from {}: {} ({} pictures in {:.0} s, {:.1}/s, {:.1} ms to unpack)", status_.title,
              spec_.peer_name, *result, total_pictures_, secs,
              static_cast<double>(total_pictures_) / std::max(secs, 0.001), unpack_ms);
  }
  return result;
}

Result<std::string> View::loop(ChannelReader& reader) {
  for (;;) {
    auto msg = recv_msg(reader);
    if (!msg) {
      if (stopped_->load()) return std::string(kViewClosed);
      return fail(std::move(msg).error());
    }
    if (auto* frame = msg->get_if<Msg::StreamFrame>()) {
      period_bytes_ += frame->data.size();
      const auto noted = Clock::now();
      auto got = decode_h264_rgba(*decoder_, frame->data, picture_, frame->width, frame->height, frame->tile_mask);
      if (!got) return fail(std::move(got).error());
      if (*got) {
        ++period_pictures_;
        status_.width = (*got)->width;
        status_.height = (*got)->height;
        hand_over_picture(picture_, *viewer_);
        period_unpack_ += Clock::now() - noted;
      }
    } else if (auto* exact = msg->get_if<Msg::StreamExact>()) {
      for (const auto& t : exact->tiles) period_bytes_ += t.data.size();
      period_exact_ += static_cast<std::uint32_t>(exact->tiles.size());
      if (apply_exact_tiles(picture_, exact->width, exact->height, exact->tiles)) hand_over_picture(picture_, *viewer_);
    } else if (auto* title = msg->get_if<Msg::StreamTitle>()) {
      status_.title = strip_control_chars(title->title);
      viewer_->set_title(viewer_window_title(status_.title, spec_.peer_name));
    } else if (auto* end = msg->get_if<Msg::StreamEnd>()) {
      // A view closed here ends as closed, whatever the serving PC answered to that.
      if (stopped_->load()) return std::string(kViewClosed);
      // The other end may be a PC far away: its reason is logged and shown, so it is cleaned
      // and cut as every reason from outside is.
      return clean_remote_reason(end->reason);
    } else if (auto* action = msg->get_if<Msg::StreamAction>()) {
      viewer_->title_bar_command(static_cast<std::uint8_t>(action->action));
    } else if (auto* place = msg->get_if<Msg::StreamPlace>()) {
      if (spec_.span_part && !became_window_->load()) viewer_->set_position(place->x, place->y, place->visible);
    }
    if (const auto now = Clock::now(); now - period_start_ >= kViewerReportEvery) report_period(now);
  }
}

}  // namespace

ViewerOptions viewer_options(const ViewerSpec& spec) {
  ViewerOptions o;
  o.part = spec.span_part && !spec.full_screen;
  o.part_position = spec.part_position;
  o.full_screen = spec.full_screen;
  o.windowed = !spec.full_screen;
  o.accept_drops = spec.full_screen && !(spec.address.ip() == IpAddr::any_v4() || spec.address.ip() == IpAddr::v6({}));
  return o;
}

std::string viewer_window_title(const std::string& title, const std::string& peer_name) {
  return fmt::format("{} \u2014 {}", title, peer_name);
}

Status spawn_viewer(const std::shared_ptr<StreamPart>& shared, ViewerSpec spec) {
  return stream_detail::spawn_viewer(shared, std::move(spec), stream_detail::ViewerTimes{});
}

namespace {

void run_view(ViewerSpec spec, std::shared_ptr<StreamPart> shared, const stream_detail::ViewerTimes& times) {
  StreamStatus status;
  status.title = spec.title;
  status.peer_name = spec.peer_name;
  status.state = StreamState::Starting{};
  status.stream_id = shared->next_id.fetch_add(1);
  status.sending = false;
  report_stream_status(*shared, status);
  auto result = View(shared, spec, status, times).run();
  shared->streams.unregister_stream_closer(status.stream_id);
  if (!result) {
    if (spec.span_part) {
      kViewerLog.debug("span: the part of \"{}\" from {} ended ({})", status.title, status.peer_name, result.error());
    } else {
      kViewerLog.warn("cannot show \"{}\" from {}: {}", status.title, status.peer_name, result.error());
    }
  }
  status.state = StreamState::Ended{result ? *result : result.error().text()};
  status.pictures_per_s = 0;
  status.kbit_per_s = 0;
  report_stream_status(*shared, status);
}

}  // namespace

void viewer_thread(ViewerSpec spec, std::shared_ptr<StreamPart> shared) {
  run_view(std::move(spec), std::move(shared), stream_detail::ViewerTimes{});
}

Result<std::string> run_stream_viewer(const std::shared_ptr<StreamPart>& shared, const ViewerSpec& spec,
                                      StreamStatus& status) {
  const stream_detail::ViewerTimes times;
  return View(shared, spec, status, times).run();
}

Status read_viewer_place(const StreamPart& shared, NodeId serving, std::optional<Placement>& last, ChannelWriter& link,
                         const Rect& rect) {
  std::optional<Point> point = shared.layout.read([&](const std::optional<Layout>& layout) -> std::optional<Point> {
    if (!layout) return std::nullopt;
    auto part = find_span_part(layout->cells, shared.node_id, rect, serving);
    if (!part) return std::nullopt;
    return part->window;
  });
  const Placement place = point ? Placement{point->x, point->y, true} : Placement{0, 0, false};
  if (last == place) return {};
  last = place;
  return send_msg(link, Msg::StreamPlace{place.x, place.y, place.visible});
}

namespace stream_detail {

Status spawn_viewer(const std::shared_ptr<StreamPart>& shared, ViewerSpec spec, ViewerTimes times) {
  return spawn_detached_thread("tndl-viewer", [shared, spec = std::move(spec), times]() mutable {
    run_view(std::move(spec), shared, times);
  });
}

}  // namespace stream_detail

}  // namespace tndl

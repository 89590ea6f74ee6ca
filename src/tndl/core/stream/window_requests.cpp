#include "tndl/core/stream/window_requests.hpp"

#include "tndl/core/settings/names.hpp"
#include "tndl/core/stream/part.hpp"
#include "tndl/core/stream/server.hpp"
#include "tndl/core/stream/thumbs.hpp"
#include "tndl/core/stream/viewer.hpp"
#include "tndl/proto/base/log.hpp"

namespace tndl {
namespace {

constexpr LogTarget kWindowRequestsLog{"tndl_core::transfer"};

}  // namespace

bool is_window_request(const Msg& request) {
  return request.is<Msg::ListWindows>() || request.is<Msg::OpenViewer>() || request.is<Msg::StreamRequest>() ||
         request.is<Msg::ScreenRequest>() || request.is<Msg::MonitorRequest>() || request.is<Msg::SpanShow>() ||
         request.is<Msg::SpanRequest>();
}

Status serve_window_request(const std::shared_ptr<StreamPart>& shared, Channel link, const Msg::Hello& peer,
                            const std::string& peer_name, const SocketAddr& peer_address, LinkAccess access,
                            const Msg& request) {
  // Every stream and preview holds pictures of the screen while it runs: one party may watch
  // only so many at once.
  std::optional<Hold> watching;
  if (request.is<Msg::StreamRequest>() || request.is<Msg::ScreenRequest>() || request.is<Msg::MonitorRequest>() ||
      request.is<Msg::SpanRequest>()) {
    auto held = shared->holdings.take(Holder{access, peer.node.value}, HoldKind::Stream);
    if (!held) {
      (void)send_msg(link, Msg::StreamEnd{"too many streams of this PC are shown there already"});
      return fail(fmt::format("{} asked for more streams at once than it may have", peer_name));
    }
    watching = std::move(*held);
  }
  auto platform = shared->streams.platform();
  if (request.is<Msg::ListWindows>()) {
    return send_msg(link, Msg::WindowList{platform ? platform->list_windows() : std::vector<WindowEntry>{}});
  }
  if (const auto* open = request.get_if<Msg::OpenViewer>()) {
    // The PC that has the window is the asking PC itself unless the request names another
    // one by a real IP address.
    std::optional<IpAddr> ip;
    if (open->address) ip = IpAddr::parse(*open->address);
    const std::string name = open->node == peer.node ? peer_name : clean_peer_name(open->name);
    const std::string title = strip_control_chars(open->title);
    kWindowRequestsLog.info("{} asked this PC to show \"{}\"", peer_name, title);
    ViewerSpec spec;
    spec.peer_name = name;
    spec.title = title;
    spec.address = SocketAddr(ip.value_or(peer_address.ip()), open->port);
    spec.node = open->node;
    spec.window = open->window;
    spec.hide_window = open->move_window ? 1 : 0;
    if (auto st = spawn_viewer(shared, std::move(spec)); !st) kWindowRequestsLog.warn("cannot show \"{}\": {}", title, st.error());
    (void)send_msg(link, Msg::Bye{"ok"});
    return {};
  }
  if (const auto* stream = request.get_if<Msg::StreamRequest>()) {
    return serve_stream_request(shared, std::move(link), peer, StreamTarget::Window{stream->window}, stream->fps,
                                stream->move_window, false, false);
  }
  if (const auto* screen = request.get_if<Msg::ScreenRequest>()) {
    return serve_screen_request(shared, std::move(link), peer_name, screen->max_width, screen->max_height,
                                screen->fps);
  }
  if (const auto* monitor = request.get_if<Msg::MonitorRequest>()) {
    if (access == LinkAccess::Phone && !shared->share_screen_preview.load()) {
      return send_msg(link, Msg::Bye{"this PC does not share its screen"});
    }
    const bool view_only = access == LinkAccess::RemoteViewOnly;
    return serve_stream_request(shared, std::move(link), peer, StreamTarget::Monitor{monitor->monitor}, monitor->fps,
                                false, view_only, false);
  }
  if (const auto* show = request.get_if<Msg::SpanShow>()) {
    // Answered first, so that the asking PC does not wait for the part window.
    (void)send_msg(link, Msg::Bye{"ok"});
    ViewerSpec spec;
    spec.peer_name = peer_name;
    spec.title = strip_control_chars(show->title);
    spec.address = SocketAddr(peer_address.ip(), show->port);
    spec.node = peer.node;
    spec.window = show->window;
    spec.size = std::pair{show->width, show->height};
    spec.span_part = true;
    spec.part_position = Point{show->x, show->y};
    if (auto st = spawn_viewer(shared, std::move(spec)); !st) kWindowRequestsLog.warn("span: cannot show the part: {}", st.error());
    return {};
  }
  if (const auto* span = request.get_if<Msg::SpanRequest>()) {
    return serve_stream_request(shared, std::move(link), peer, StreamTarget::Window{span->window}, span->fps, false,
                                false, true);
  }
  return fail(fmt::format("unexpected {}", msg_name(request)));
}

}  // namespace tndl

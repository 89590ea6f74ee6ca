#include "tndl/core/testing/stream_rig.hpp"

#include <gtest/gtest.h>

#include <future>

#include "tndl/core/engine/shared.hpp"
#include "tndl/proto/crypto/keys.hpp"
#include "tndl/proto/testing/loopback.hpp"

namespace tndl::testing {

using Clock = std::chrono::steady_clock;

StreamPc::StreamPc(const std::string& name, bool with_platform) {
  TestPc pc = make_test_pc(name, kRigKey);
  shared = pc.shared;
  events = std::move(pc.events);
  if (with_platform) shared->streams.set_platform(platform);
}

TestLinkServer::Serve stream_server(std::shared_ptr<Shared> shared, stream_detail::ServerSetup setup) {
  return [shared = std::move(shared), setup = std::move(setup)](Channel link, Msg::Hello peer, SocketAddr,
                                                                LinkAccess access) -> Status {
    if (auto st = set_socket_timeout(link, std::chrono::seconds(10)); !st) return st;
    auto first = recv_msg(link);
    if (!first) return fail(first.error());
    if (auto* r = first->get_if<Msg::StreamRequest>()) {
      return stream_detail::serve_stream_request(shared, std::move(link), peer, StreamTarget::Window{r->window}, r->fps,
                                                 r->move_window, false, false, setup);
    }
    if (auto* m = first->get_if<Msg::MonitorRequest>()) {
      return stream_detail::serve_stream_request(shared, std::move(link), peer, StreamTarget::Monitor{m->monitor},
                                                 m->fps, false, access == LinkAccess::RemoteViewOnly, false, setup);
    }
    if (auto* s = first->get_if<Msg::SpanRequest>()) {
      return stream_detail::serve_stream_request(shared, std::move(link), peer, StreamTarget::Window{s->window}, s->fps,
                                                 false, false, true, setup);
    }
    return fail(fmt::format("unexpected {}", msg_name(*first)));
  };
}

ViewerSpec view_of(const StreamPc& server, const SocketAddr& address, std::uint64_t window,
                   const std::string& peer_name) {
  ViewerSpec spec;
  spec.peer_name = peer_name;
  spec.title = "a window";
  spec.address = address;
  spec.node = server.shared->node_id;
  spec.window = window;
  return spec;
}

std::optional<StreamStatus> wait_status(EventReceiver& events, const std::function<bool(const StreamStatus&)>& match,
                                        std::chrono::milliseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  for (;;) {
    auto ev = wait_event<EngineEvent::StreamsChanged>(
        events, std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()));
    if (!ev) return std::nullopt;
    if (match(ev->status)) return ev->status;
    if (Clock::now() >= deadline) return std::nullopt;
  }
}

bool is_live(const StreamStatus& s) { return std::holds_alternative<StreamState::Live>(s.state); }
bool is_ended(const StreamStatus& s) { return std::holds_alternative<StreamState::Ended>(s.state); }
std::string ended_text(const StreamStatus& s) {
  const auto* e = std::get_if<StreamState::Ended>(&s.state);
  return e == nullptr ? std::string("(not ended)") : e->text;
}

BareViewer::BareViewer(const Shared& from, const SocketAddr& address, const Msg& request)
    : ended_(std::make_shared<std::optional<Clock::time_point>>()) {
  auto opened = open_data_link(from, address, LinkKind::Data);
  if (!opened) return;
  link_ = std::move(opened->channel);
  if (!send_msg(link_, request)) return;
  auto [tx, rx] = unbounded_channel<Received>();
  received_ = std::move(rx);
  reader_ = std::thread([reader = std::move(link_.reader), tx = std::move(tx), ended = ended_,
                         mu = ended_mu_]() mutable {
    for (;;) {
      auto msg = recv_msg(reader);
      if (!msg) break;
      tx.send(Received{std::move(*msg), Clock::now()});
    }
    std::lock_guard lock(*mu);
    *ended = Clock::now();
  });
  ok_ = true;
}

BareViewer::~BareViewer() {
  close();
  if (reader_.joinable()) reader_.join();
}

std::optional<BareViewer::Received> BareViewer::next(std::chrono::milliseconds timeout) {
  if (!received_.valid()) return std::nullopt;
  std::optional<Received> out;
  received_.recv_until(Clock::now() + timeout, out);
  return out;
}

std::vector<BareViewer::Received> BareViewer::collect(std::chrono::milliseconds duration) {
  std::vector<Received> out;
  const auto deadline = Clock::now() + duration;
  for (;;) {
    std::optional<Received> r;
    if (received_.recv_until(deadline, r) != RecvStatus::Value) return out;
    out.push_back(std::move(*r));
  }
}

Status BareViewer::send(const Msg& msg) { return send_msg(link_.writer, msg); }

void BareViewer::close() {
  if (link_.writer.valid()) link_.writer.socket()->shutdown_both();
}

std::optional<Clock::time_point> BareViewer::ended_at() const {
  std::lock_guard lock(*ended_mu_);
  return *ended_;
}

std::pair<Channel, Channel> channel_pair() {
  const KeySet keys = *keyset_from_key_text(kRigKey);
  SocketPair p = tcp_pair();
  auto server = std::async(std::launch::async, [&keys, s = std::move(p.server)]() mutable {
    return accept_link(std::move(s), std::vector<KeySet>{keys});
  });
  auto client = link_handshake(std::move(p.client), keys, true);
  auto accepted = server.get();
  return {std::move(*client), std::move(accepted->first)};
}

ServedSpan::ServedSpan(StreamLink link) {
  auto sender = spawn_span_sender(std::move(link), places_);
  if (!sender) {
    ADD_FAILURE() << "the span's sender did not start: " << sender.error().text();
    return;
  }
  sender_ = std::move(*sender);
}

ServedSpan::~ServedSpan() {
  places_->close();
  if (sender_.joinable()) sender_.join();
}

RunningStream ServedSpan::entry(std::shared_ptr<std::atomic<bool>> moved, std::uint64_t window, NodeId node) const {
  return RunningStream{places_, std::move(moved), window, node, std::nullopt};
}

bool same_bgr(const TestPicture& shown, const TestPicture& source) {
  if (shown.width != source.width || shown.height != source.height || shown.bgra.size() != source.bgra.size()) {
    return false;
  }
  for (std::size_t i = 0; i < shown.bgra.size(); i += 4) {
    if (shown.bgra[i] != source.bgra[i] || shown.bgra[i + 1] != source.bgra[i + 1] ||
        shown.bgra[i + 2] != source.bgra[i + 2] || shown.bgra[i + 3] != 255) {
      return false;
    }
  }
  return true;
}

}  // namespace tndl::testing

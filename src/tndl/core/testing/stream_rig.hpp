#pragma once
// Test helpers for streams between PCs in one process: a PC with a fake stream platform, a
// server that hands stream requests to the stream server with shorter waits, a bare viewer
// that records every message the server sends with its time, waiting for stream statuses,
// and a connected pair of channels.

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "tndl/core/stream/server.hpp"
#include "tndl/core/stream/viewer.hpp"
#include "tndl/core/testing/eventually.hpp"
#include "tndl/core/testing/fake_stream_platform.hpp"
#include "tndl/core/testing/link_server.hpp"
#include "tndl/core/testing/test_office.hpp"

namespace tndl::testing {

inline constexpr const char* kRigKey = "ABCD-EFGH-JKMN-PQRS";

// One PC of the office with its fake stream platform (set on it unless asked not to).
struct StreamPc {
  explicit StreamPc(const std::string& name, bool with_platform = true);
  std::shared_ptr<Shared> shared;
  EventReceiver events;
  std::shared_ptr<FakeStreamPlatform> platform = std::make_shared<FakeStreamPlatform>();
};

// Serves StreamRequest, MonitorRequest and SpanRequest as the dispatcher hands them on, with
// the given set-up; view only for far viewers with view-only access.
TestLinkServer::Serve stream_server(std::shared_ptr<Shared> shared, stream_detail::ServerSetup setup = {});

// A viewer spec for a window (or, with full_screen, a monitor) of `server` at `address`.
ViewerSpec view_of(const StreamPc& server, const SocketAddr& address, std::uint64_t window,
                   const std::string& peer_name = "Desk");

// The next StreamsChanged status that matches, skipping other events.
std::optional<StreamStatus> wait_status(EventReceiver& events, const std::function<bool(const StreamStatus&)>& match,
                                        std::chrono::milliseconds timeout = std::chrono::seconds(15));
bool is_live(const StreamStatus& s);
bool is_ended(const StreamStatus& s);
// The text of an ended status.
std::string ended_text(const StreamStatus& s);

// A viewer without decoding: it sends one request and records what comes back.
class BareViewer {
 public:
  struct Received {
    Msg msg;
    std::chrono::steady_clock::time_point at;
  };
  // Opens a data link from `from` to `address` and sends the request.
  BareViewer(const Shared& from, const SocketAddr& address, const Msg& request);
  ~BareViewer();
  BareViewer(const BareViewer&) = delete;
  BareViewer& operator=(const BareViewer&) = delete;

  bool ok() const { return ok_; }
  // The next message within `timeout`; none when none came or the link ended.
  std::optional<Received> next(std::chrono::milliseconds timeout = std::chrono::seconds(10));
  // Every message until `duration` has passed (or the link ended).
  std::vector<Received> collect(std::chrono::milliseconds duration);
  // The next message of kind T, skipping others.
  template <class T>
  std::optional<T> next_of(std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
      auto r = next(std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()));
      if (!r) return std::nullopt;
      if (auto* hit = r->msg.get_if<T>()) return *hit;
    }
    return std::nullopt;
  }
  Status send(const Msg& msg);
  // Shuts the link down.
  void close();
  // When the link ended (the server closed it), if it did.
  std::optional<std::chrono::steady_clock::time_point> ended_at() const;

 private:
  bool ok_ = false;
  Channel link_;
  std::shared_ptr<std::optional<std::chrono::steady_clock::time_point>> ended_;
  std::shared_ptr<std::mutex> ended_mu_ = std::make_shared<std::mutex>();
  Receiver<Received> received_;
  std::thread reader_;
};

// Two channels connected to each other over loopback.
std::pair<Channel, Channel> channel_pair();

// A span stream's entry in the registry as the stream server makes it, with the stream's
// sender of placements running on the link until the object goes.
class ServedSpan {
 public:
  explicit ServedSpan(StreamLink link);
  ~ServedSpan();
  ServedSpan(const ServedSpan&) = delete;
  ServedSpan& operator=(const ServedSpan&) = delete;
  RunningStream entry(std::shared_ptr<std::atomic<bool>> moved, std::uint64_t window, NodeId node) const;

 private:
  std::shared_ptr<PlacementOutbox> places_ = std::make_shared<PlacementOutbox>();
  std::thread sender_;
};

// Polls the condition every 5 ms until it holds or the time is up.


// Whether two pictures are equal in blue, green and red, and the first has alpha 255.
bool same_bgr(const TestPicture& shown, const TestPicture& source);

}  // namespace tndl::testing

#pragma once
// Serving data links: every request another PC, a phone or a far viewer opens a data link for
// arrives here, is checked against who opened the link, and is answered or handed on.

#include <chrono>
#include <memory>
#include <utility>

#include "tndl/core/net/holds.hpp"
#include "tndl/core/serve/reports.hpp"
#include "tndl/core/stream/part.hpp"
#include "tndl/proto/base/error.hpp"
#include "tndl/proto/os/socket.hpp"
#include "tndl/proto/wire/channel.hpp"
#include "tndl/proto/wire/msg.hpp"

namespace tndl {

// What serving data links needs of the state the engine shares with its threads: the streams'
// part, and with it the transfers', remote access's and the network's, and a reporter of its
// own.
class ServePart : public virtual StreamPart {
 public:
  const ServeReporter serve_events;

 protected:
  // The parts below are made by the state that composes the parts.
  explicit ServePart(ServeReporter events) : serve_events(std::move(events)) {}
};

// Serves the one request of a data link until it is finished. The link is the call's; the
// caller logs a returned error and closes the link.
Status serve_link_request(const std::shared_ptr<ServePart>& shared, Channel link, Msg::Hello peer,
                          const SocketAddr& peer_address, LinkAccess access);

namespace serve_detail {
// The waits of serving a data link; serve_link_request uses these values, tests shorter ones.
struct ServeTimes {
  std::chrono::milliseconds request{30000};     // for the first message and the request's exchange
  std::chrono::milliseconds touchpad{15000};    // silence that ends a touchpad and keyboard session
  std::chrono::milliseconds keep_second{1000};  // one second of a display mode's keep time
};
Status serve_link_request(const std::shared_ptr<ServePart>& shared, Channel link, Msg::Hello peer,
                          const SocketAddr& peer_address, LinkAccess access, const ServeTimes& times);
}  // namespace serve_detail

}  // namespace tndl

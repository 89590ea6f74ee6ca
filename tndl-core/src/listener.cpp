#include "tndl/core/listener.hpp"

#include <chrono>
#include <thread>

#include "tndl/core/discovery.hpp"
#include "tndl/core/pairing.hpp"
#include "tndl/proto/log.hpp"
#include "tndl/proto/thread.hpp"

namespace tndl {
namespace {
constexpr LogTarget kLog{"tndl_core::net"};
}

Status start_listener_and_discovery(const SharedPtr& shared) {
  auto listener = Socket::tcp_listen(SocketAddr(shared->net.bind_address, shared->net.link_port));
  if (!listener) return fail(listener.error());
  shared->network_stop.thread_started();
  if (auto st = spawn_detached_thread("tndl-listen", [shared, l = std::move(*listener)]() mutable {
        listen_thread(shared, std::move(l));
        shared->network_stop.thread_ended();
      });
      !st) {
    shared->network_stop.thread_ended();
    return st;
  }
  shared->network_stop.thread_started();
  auto st = spawn_detached_thread("tndl-discovery", [shared] {
    discovery_thread(shared);
    shared->network_stop.thread_ended();
  });
  if (!st) shared->network_stop.thread_ended();
  return st;
}

void stop_listener_and_discovery(Shared& shared) {
  shared.network_stop.request();
  // A connection of our own wakes the listener from its accept; discovery looks at the stop
  // between its short receives.
  const IpAddr ip = shared.net.bind_address == IpAddr::any_v4() ? IpAddr::loopback_v4() : shared.net.bind_address;
  (void)Socket::tcp_connect(SocketAddr(ip, shared.net.link_port), std::chrono::milliseconds(500));
  if (!shared.network_stop.wait_ended(std::chrono::seconds(3))) {
    kLog.warn("the listener and discovery did not end in time");
  }
}

void listen_thread(SharedPtr shared, Socket listener) {
  while (!shared->network_stop.requested()) {
    auto accepted = listener.accept();
    if (shared->network_stop.requested()) break;
    if (!accepted) {
      kLog.warn("accept failed: {}", accepted.error());
      shared->network_stop.sleep_for(std::chrono::milliseconds(200));
      continue;
    }
    // The address accept reported is not used; the thread reads the peer's address itself.
    // A thread that cannot start drops the connection, which closes it.
    (void)spawn_detached_thread("tndl-inbound", [shared, s = std::move(accepted->first)]() mutable {
      inbound_link_thread(std::move(s), shared);
    });
  }
}

void inbound_link_thread(Socket socket, SharedPtr shared) {
  auto peer = socket.peer_addr();
  auto result = handle_incoming_link(shared, std::move(socket));
  if (!result) {
    const std::string who = peer ? "Some(" + peer->to_string() + ")" : std::string("None");
    kLog.debug("inbound link from {} closed: {}", who, result.error());
  }
}

}  // namespace tndl

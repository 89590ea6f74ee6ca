#include "tndl/core/net/listener.hpp"

#include <array>
#include <chrono>
#include <thread>

#include "tndl/core/net/discovery.hpp"
#include "tndl/core/net/pairing.hpp"
#include "tndl/proto/base/log.hpp"
#include "tndl/proto/os/thread.hpp"
#include "tndl/proto/wire/pair.hpp"

namespace tndl {
namespace {
constexpr LogTarget kListenerLog{"tndl_core::net"};

// Tells a connection turned away because too many connections wait to prove themselves that
// this PC is busy: the pairing status byte "busy", which a joiner takes as such and a PC that
// opens a link as a listener that turned it away (kListenerBusy), not as another office's key
// or a firewall. Without room to send it at once it is left out.
void say_busy(const Socket& socket) {
  const std::array<std::uint8_t, 1> busy{static_cast<std::uint8_t>(PairStatus::Busy)};
  if (auto room = socket.writable_now(); room && *room) (void)socket.send(busy);
}

// Says busy and ends the connection: the byte and the end go out, then what the other side sent
// already is read, without waiting for more, since closing with bytes unread would reset the
// connection, and a reset can overtake the byte.
void turn_away(Socket socket) {
  say_busy(socket);
  socket.shutdown_send();
  std::array<std::uint8_t, 1024> sent{};
  for (int i = 0; i < 4; ++i) {
    auto ready = socket.wait_readable(std::chrono::milliseconds(0));
    if (!ready || !*ready) break;
    auto got = socket.recv(sent);
    if (!got || *got == 0) break;
  }
}

}  // namespace

Status start_listener_and_discovery(const NetPartPtr& shared) {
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

void stop_listener_and_discovery(NetPart& shared) {
  shared.network_stop.request();
  // A connection of our own wakes the listener from its accept, and an empty datagram of our
  // own wakes discovery from its wait (it looks at the stop at least every 1.5 s anyway).
  const IpAddr ip = shared.net.bind_address == IpAddr::any_v4() ? IpAddr::loopback_v4() : shared.net.bind_address;
  (void)Socket::tcp_connect(SocketAddr(ip, shared.net.link_port), std::chrono::milliseconds(500));
  if (auto wake = Socket::udp_bind(SocketAddr(ip, 0))) {
    (void)wake->send_to(std::span<const std::uint8_t>(), SocketAddr(ip, shared.net.discovery_port));
  }
  if (!shared.network_stop.wait_ended(std::chrono::seconds(3))) {
    kListenerLog.warn("the listener and discovery did not end in time");
  }
}

void listen_thread(NetPartPtr shared, Socket listener) {
  PreAuthGate gate;
  while (!shared->network_stop.requested()) {
    auto accepted = listener.accept();
    if (shared->network_stop.requested()) break;
    if (!accepted) {
      kListenerLog.warn("accept failed: {}", accepted.error());
      shared->network_stop.sleep_for(std::chrono::milliseconds(200));
      continue;
    }
    // The address accept reported counts the connection against its address's share; the
    // thread reads the peer's address itself for everything else.
    admit_connection(shared, gate, std::move(accepted->first), accepted->second.ip());
  }
}

void admit_connection(const NetPartPtr& shared, PreAuthGate& gate, Socket socket, const IpAddr& from) {
  // A second handle ends the connection should a newcomer need its place before it proved
  // anything. Without one (no handle left in the process) the connection is not served.
  auto second = socket.try_clone();
  if (!second) {
    kListenerLog.debug("connection from {} closed at once: {}", from, second.error());
    return;
  }
  auto evict = [handle = std::make_shared<const Socket>(std::move(*second))] {
    say_busy(*handle);
    handle->shutdown_both();
  };
  auto entry = gate.try_enter(PreAuthGate::Clock::now(), from, std::move(evict));
  if (entry.burst_starts && entry.address_full) {
    kListenerLog.warn("{} connections from {} are waiting to prove the office key or a code: new ones from there are "
                      "closed at once",
                      gate.per_address(), from);
  } else if (entry.burst_starts) {
    kListenerLog.warn("{} connections are waiting to prove the office key or a code: each new one takes the place of "
                      "the oldest of the address that holds the most, or is closed at once",
                      gate.limit());
  }
  // Strangers holding every place they may, or one address holding its share, must not cost
  // this PC more threads and sockets (until none are left for real links): the new
  // connection is turned away at once.
  if (!entry.slot) {
    turn_away(std::move(socket));
    return;
  }
  // A thread that cannot start drops the connection, which closes it, and its place.
  (void)spawn_detached_thread("tndl-inbound",
                              [shared, s = std::move(socket), slot = std::move(*entry.slot)]() mutable {
                                inbound_link_thread(std::move(s), shared, std::move(slot));
                              });
}

void inbound_link_thread(Socket socket, NetPartPtr shared, PreAuthSlot slot) {
  auto peer = socket.peer_addr();
  auto result = handle_incoming_link(shared, std::move(socket), PairingTimes{}, std::move(slot));
  if (!result) {
    const std::string who = peer ? "Some(" + peer->to_string() + ")" : std::string("None");
    kListenerLog.debug("inbound link from {} closed: {}", who, result.error());
  }
}

void inbound_link_thread(Socket socket, NetPartPtr shared) {
  inbound_link_thread(std::move(socket), std::move(shared), PreAuthSlot());
}

}  // namespace tndl

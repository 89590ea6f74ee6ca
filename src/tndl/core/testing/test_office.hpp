#pragma once
// Test helpers for several PCs in one process: a Shared set-up per PC with its own event
// channel, waiting for a given kind of engine event, and a listener that serves every
// accepted connection on a thread of its own.

#include <atomic>
#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "tndl/core/engine/events.hpp"
#include "tndl/core/engine/shared.hpp"

namespace tndl::testing {

using namespace std::chrono_literals;

struct TestPc {
  SharedPtr shared;
  EventReceiver events;
};

// A PC named `name` whose listener would bind 127.0.0.1 (link port 0 unless given), with the
// office key `key` when one is given. Without a bind address given it is a test instance, which
// takes links from this PC's own addresses.
TestPc make_test_pc(const std::string& name, std::optional<std::string> key, NetStart net = {});

// The next event of kind T within `timeout`, skipping events of other kinds.
template <class T>
std::optional<T> wait_event(EventReceiver& rx, std::chrono::milliseconds timeout = 10000ms) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    std::optional<EngineEvent> ev;
    if (rx.recv_until(deadline, ev) != RecvStatus::Value) return std::nullopt;
    if (auto* hit = std::get_if<T>(static_cast<EngineEvent::variant*>(&*ev))) return std::move(*hit);
  }
}

// Accepts connections on 127.0.0.1 (or the address given; port 0) and runs `serve` on each on a
// thread of its own.
class TestListener {
 public:
  explicit TestListener(std::function<void(Socket, SocketAddr)> serve, IpAddr at = IpAddr::loopback_v4());
  ~TestListener();
  TestListener(const TestListener&) = delete;
  TestListener& operator=(const TestListener&) = delete;
  SocketAddr address() const { return address_; }

 private:
  Socket listener_;
  SocketAddr address_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
  std::vector<std::thread> served_;
};

// Whether the fixed ports of test instances `first` to `last` (UDP 47321 + 10 N for
// discovery, TCP 47322 + 10 N for links, on 127.0.0.1) can be taken now. Tests that bind those
// ports check this first, so that a port another program holds fails them with a text that
// names it rather than with a bind error of their own threads.
Status instance_ports_free(unsigned first = 1, unsigned last = 3);

// An address of this PC other than loopback: the one the system would send from to reach a
// far address (a socket is only pointed there; nothing is sent). None where this PC has no
// route but loopback (a network namespace of its own). A connection from this PC to that
// address never leaves it.
std::optional<IpAddr> own_routable_address();

// Serves a connection the way an office PC answers a link: the office handshake with the PC's
// key set, then Hello both ways. Gives the channel and the caller's Hello.
Result<DataLink> accept_office_link(const Shared& shared, Socket socket);

}  // namespace tndl::testing

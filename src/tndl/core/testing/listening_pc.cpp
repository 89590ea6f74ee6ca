#include "tndl/core/testing/listening_pc.hpp"

#include <gtest/gtest.h>

namespace tndl::testing {

ListeningPc::ListeningPc(std::string name, std::optional<std::string> key, PairingTimes times, NetStart net)
    : pc(make_test_pc(name, std::move(key), std::move(net))), times_(std::move(times)) {
  listener_ = std::make_unique<TestListener>(
      [this](Socket s, SocketAddr) { (void)done_.first.send(handle_incoming_link(pc.shared, std::move(s), times_)); },
      pc.shared->net.bind_address);
}

// The listener goes first: its threads use everything else here.
ListeningPc::~ListeningPc() { listener_.reset(); }

Status ListeningPc::served() {
  std::optional<Status> st;
  if (done_.second.recv_until(std::chrono::steady_clock::now() + std::chrono::seconds(20), st) !=
      RecvStatus::Value) {
    ADD_FAILURE() << "no connection was served to its end";
    return fail("not served");
  }
  return *st;
}

}  // namespace tndl::testing

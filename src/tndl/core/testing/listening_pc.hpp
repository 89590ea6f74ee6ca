#pragma once
// Test helper: a PC whose listener (on the bind address of its start, 127.0.0.1 unless the test
// chose another) serves every accepted connection with
// handle_incoming_link on a thread of its own, as the program's listener does, and tells the
// test how each connection ended.

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "tndl/core/net/pairing.hpp"
#include "tndl/core/testing/test_office.hpp"

namespace tndl::testing {

class ListeningPc {
 public:
  explicit ListeningPc(std::string name = "Main PC", std::optional<std::string> key = "ABCD-EFGH-JKMN-PQRS",
                       PairingTimes times = {}, NetStart net = {});
  ~ListeningPc();
  ListeningPc(const ListeningPc&) = delete;
  ListeningPc& operator=(const ListeningPc&) = delete;

  Shared& shared() { return *pc.shared; }
  SocketAddr address() const { return listener_->address(); }

  // How the next served connection ended; a test failure when none ends within 20 s.
  Status served();

  TestPc pc;

 private:
  PairingTimes times_;
  std::pair<Sender<Status>, Receiver<Status>> done_ = unbounded_channel<Status>();
  std::unique_ptr<TestListener> listener_;
};

}  // namespace tndl::testing

#pragma once
// Test helper: the accepting side of data links for one Shared, as another PC or a phone
// reaches it. It listens on 127.0.0.1 with a port of the system's choice, runs the link
// handshake with the office key set and the phones' key sets, exchanges Hello and hands each
// link to a serve function on a thread of its own. Also the phone's side of such a link.

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "tndl/core/engine/shared.hpp"
#include "tndl/core/serve/serve.hpp"
#include "tndl/proto/base/chan.hpp"
#include "tndl/proto/wire/channel.hpp"

namespace tndl::testing {

class TestLinkServer {
 public:
  using Serve = std::function<Status(Channel link, Msg::Hello peer, SocketAddr address, LinkAccess access)>;

  TestLinkServer(std::shared_ptr<Shared> shared, Serve serve);
  ~TestLinkServer();
  TestLinkServer(const TestLinkServer&) = delete;
  TestLinkServer& operator=(const TestLinkServer&) = delete;

  // Where clients connect.
  SocketAddr address() const { return address_; }
  // The access given to links that used the office key (OfficePc until changed), so that a
  // test can stand in for the relay's far viewers.
  void set_office_access(LinkAccess access) { office_access_ = access; }
  // The result of the next link that finished (handshake failures included), in the order
  // they finished; none when none finished in time.
  std::optional<Status> next_result(std::chrono::milliseconds timeout = std::chrono::seconds(10));
  // The same for a link that must finish: a test failure, and an error, when none did in time.
  Status next_served(std::chrono::milliseconds timeout);

 private:
  void accept_loop();
  void serve_one(Socket socket, SocketAddr from);

  std::shared_ptr<Shared> shared_;
  Serve serve_;
  Socket listener_;
  SocketAddr address_;
  std::atomic<LinkAccess> office_access_{LinkAccess::OfficePc};
  std::atomic<bool> stopping_{false};
  Sender<Status> results_in_;
  Receiver<Status> results_;
  std::thread acceptor_;
  std::mutex workers_mu_;
  std::vector<std::thread> workers_;
};

// A serve function that runs the dispatcher with the given waits.
TestLinkServer::Serve dispatcher(std::shared_ptr<Shared> shared, serve_detail::ServeTimes times = {});

// A phone's Hello.
Msg::Hello phone_hello(std::string name);

// The phone's side: connects, runs the handshake with the phone's own key set and exchanges
// Hello; gives the channel and the PC's Hello.
Result<DataLink> connect_phone(const SocketAddr& address, const KeySet& keys, const Msg::Hello& hello);

}  // namespace tndl::testing

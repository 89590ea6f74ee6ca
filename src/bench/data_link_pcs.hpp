#pragma once
// The two PCs of a benchmark that sends files over loopback data links, both of one office:
// a receiver that takes data links on 127.0.0.1 and serves them as the app does, and a sender
// that opens them.

#include <atomic>
#include <deque>
#include <filesystem>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "tndl/core/engine/shared.hpp"
#include "tndl/core/serve/serve.hpp"
#include "tndl/proto/wire/channel.hpp"

namespace tndl::bench {

inline KeySet office_keys() { return *keyset_from_key_text("ABCD-EFGH-JKMN-PQRS"); }

// The receiving PC, with its receive folder in `dir` / "received". Each link is served on a
// thread of its own, as the app serves them, so that links may stall side by side; the events
// its serving sends the engine are taken after each link, so that none pile up.
class DataLinkReceiver {
 public:
  explicit DataLinkReceiver(const std::filesystem::path& dir) {
    auto [tx, rx] = unbounded_channel<EngineEvent>();
    events_ = std::move(rx);
    shared = Shared::create(NodeId{1}, NetStart{}, Identity{"Main", {}, 0, Role::Main}, dir / "received",
                            dir / "clipboard", std::move(tx));
    shared->office_keys.set(office_keys());
    listener_ = std::move(*Socket::tcp_listen(SocketAddr(IpAddr::loopback_v4(), 0)));
    address = *listener_.local_addr();
    thread_ = std::thread([this] {
      for (;;) {
        auto conn = listener_.accept();
        if (!conn || stopping_) return;
        std::lock_guard lock(mu_);
        serving_.emplace_back([this, conn = std::move(*conn)]() mutable {
          serve(std::move(conn.first), conn.second);
          std::lock_guard reading(events_mu_);
          while (events_.try_recv()) {
          }
        });
      }
    });
  }
  ~DataLinkReceiver() {
    stopping_ = true;
    (void)Socket::tcp_connect(address, std::chrono::milliseconds(2000));
    thread_.join();
    std::lock_guard lock(mu_);
    for (auto& t : serving_) t.join();
  }
  DataLinkReceiver(const DataLinkReceiver&) = delete;
  DataLinkReceiver& operator=(const DataLinkReceiver&) = delete;

  std::shared_ptr<Shared> shared;
  SocketAddr address;

 private:
  void serve(Socket conn, SocketAddr from) {
    auto link = accept_link(std::move(conn), std::vector<KeySet>{office_keys()});
    if (!link) return;
    auto hello = recv_msg(link->first);
    if (!hello || !send_msg(link->first, identity_hello(*shared, LinkKind::Data))) return;
    (void)serve_link_request(shared, std::move(link->first), *hello->get_if<Msg::Hello>(), from,
                             LinkAccess::OfficePc);
  }

  std::mutex events_mu_;  // the events have one reader at a time
  EventReceiver events_;
  Socket listener_;
  std::atomic<bool> stopping_{false};
  std::mutex mu_;
  std::deque<std::thread> serving_;
  std::thread thread_;
};

// The sending PC, whose own folders (in `dir`, unused) are not the receiver's; it tells `events`
// what its sends do.
inline std::shared_ptr<Shared> data_link_sender(const std::filesystem::path& dir, EventSender events) {
  auto sender = Shared::create(NodeId{2}, NetStart{}, Identity{"Desk", {}, 0, Role::Client}, dir / "unused",
                               dir / "unused-clipboard", std::move(events));
  sender->office_keys.set(office_keys());
  return sender;
}

}  // namespace tndl::bench

#include "tndl/core/testing/link_server.hpp"

#include <stdexcept>
#include <string>
#include <utility>

#include <gtest/gtest.h>

namespace tndl::testing {

using namespace std::chrono_literals;

TestLinkServer::TestLinkServer(std::shared_ptr<Shared> shared, Serve serve)
    : shared_(std::move(shared)), serve_(std::move(serve)) {
  auto [in, out] = unbounded_channel<Status>();
  results_in_ = std::move(in);
  results_ = std::move(out);
  auto listener = Socket::tcp_listen(SocketAddr(IpAddr::loopback_v4(), 0));
  if (!listener) throw std::runtime_error("cannot listen: " + listener.error().text());
  listener_ = std::move(*listener);
  auto local = listener_.local_addr();
  if (!local) throw std::runtime_error("no local address: " + local.error().text());
  address_ = *local;
  acceptor_ = std::thread([this] { accept_loop(); });
}

TestLinkServer::~TestLinkServer() {
  stopping_ = true;
  // A connection of its own wakes the accept; it is closed at once.
  (void)Socket::tcp_connect(address_, 2000ms);
  acceptor_.join();
  std::vector<std::thread> workers;
  {
    std::lock_guard lock(workers_mu_);
    workers.swap(workers_);
  }
  for (auto& t : workers) t.join();
}

std::optional<Status> TestLinkServer::next_result(std::chrono::milliseconds timeout) {
  std::optional<Status> out;
  results_.recv_until(std::chrono::steady_clock::now() + timeout, out);
  return out;
}

Status TestLinkServer::next_served(std::chrono::milliseconds timeout) {
  auto r = next_result(timeout);
  EXPECT_TRUE(r.has_value()) << "the served link did not finish";
  return r ? *r : Status(fail(std::string("no result")));
}

void TestLinkServer::accept_loop() {
  while (!stopping_) {
    auto conn = listener_.accept();
    if (stopping_) return;
    if (!conn) continue;
    std::lock_guard lock(workers_mu_);
    workers_.emplace_back([this, socket = std::move(conn->first), from = conn->second]() mutable {
      serve_one(std::move(socket), from);
    });
  }
}

void TestLinkServer::serve_one(Socket socket, SocketAddr from) {
  std::vector<KeySet> keys;
  const auto office = current_office_keyset(*shared_);
  if (office) keys.push_back(*office);
  for (const auto& phone : phone_keysets(*shared_)) keys.push_back(phone.keys);
  auto accepted = accept_link(std::move(socket), keys);
  if (!accepted) {
    results_in_.send(fail(accepted.error()));
    return;
  }
  auto& [link, index] = *accepted;
  const LinkAccess access = office && index == 0 ? office_access_.load() : LinkAccess::Phone;
  if (auto st = set_socket_timeout(link, 5000ms); !st) {
    results_in_.send(st);
    return;
  }
  auto hello = recv_msg(link);
  if (!hello || !hello->is<Msg::Hello>()) {
    results_in_.send(fail(hello ? "expected Hello" : hello.error().text()));
    return;
  }
  if (auto st = send_msg(link, identity_hello(*shared_, LinkKind::Data)); !st) {
    results_in_.send(st);
    return;
  }
  (void)set_socket_timeout(link, std::nullopt);
  results_in_.send(serve_(std::move(link), std::move(*hello->get_if<Msg::Hello>()), from, access));
}

TestLinkServer::Serve dispatcher(std::shared_ptr<Shared> shared, serve_detail::ServeTimes times) {
  return [shared = std::move(shared), times](Channel link, Msg::Hello peer, SocketAddr from, LinkAccess access) {
    return serve_detail::serve_link_request(shared, std::move(link), std::move(peer), from, access, times);
  };
}

Msg::Hello phone_hello(std::string name) {
  Msg::Hello h;
  h.protocol = kProtocolVersion;
  h.node = NodeId{0x5048};
  h.name = std::move(name);
  h.role = Role::Client;
  h.version = "phone 1.0";
  h.link_kind = LinkKind::Data;
  return h;
}

Result<DataLink> connect_phone(const SocketAddr& address, const KeySet& keys, const Msg::Hello& hello) {
  auto socket = Socket::tcp_connect(address, 2000ms);
  if (!socket) return fail(socket.error());
  auto link = link_handshake(std::move(*socket), keys, true);
  if (!link) return fail(link.error());
  if (auto st = set_socket_timeout(*link, 5000ms); !st) return fail(st.error());
  if (auto st = send_msg(*link, hello); !st) return fail(st.error());
  auto answer = recv_msg(*link);
  if (!answer) return fail(answer.error());
  auto* pc = answer->get_if<Msg::Hello>();
  if (pc == nullptr) return fail(std::string("expected Hello"));
  if (auto st = set_socket_timeout(*link, std::nullopt); !st) return fail(st.error());
  return DataLink{std::move(*link), std::move(*pc)};
}

}  // namespace tndl::testing

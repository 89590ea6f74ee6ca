#include "tndl/core/testing/test_relay.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <functional>

#include "tndl/core/remote/relay.hpp"
#include "tndl/proto/base/hex.hpp"
#include "tndl/proto/os/random.hpp"

namespace tndl::testing {
namespace {

using namespace std::chrono_literals;

// How long a data connection waits for the other one of its token.
constexpr auto kUnpairedWait = 20s;

NoiseKey key_nobody_holds() {
  auto pair = generate_keypair();
  return pair ? pair->public_key : NoiseKey{};
}

// Copies bytes one way until either side ends, then ends both.
void copy_bytes(const SharedSocket& from, const SharedSocket& to) {
  std::vector<std::uint8_t> buf(65536);
  for (;;) {
    auto n = from->recv(buf);
    if (!n || *n == 0) break;
    if (!to->send_all(std::span(buf).first(*n))) break;
  }
  from->shutdown_both();
  to->shutdown_both();
}

}  // namespace

struct TestRelay::Control {
  NoiseKey key{};
  std::string name;
  std::uint32_t id = 0;
  std::mutex send_mu;
  ChannelWriter writer;

  Status send(const Msg& msg) {
    std::lock_guard lock(send_mu);
    return send_msg(writer, msg);
  }
};

struct TestRelay::Waiting {
  SharedSocket socket;
  bool taken = false;
};

TestRelay::TestRelay() {
  if (auto pair = generate_keypair()) keys_ = *pair;
  auto listener = Socket::tcp_listen(SocketAddr(IpAddr::loopback_v4(), 0));
  if (!listener) return;
  listener_ = std::move(*listener);
  if (auto local = listener_.local_addr()) address_ = *local;
  accept_thread_ = std::thread([this] { accept_loop(); });
}

TestRelay::~TestRelay() {
  stop_.store(true);
  if (accept_thread_.joinable()) {
    // A connection of its own wakes the accept.
    (void)Socket::tcp_connect(address_, 1000ms);
    accept_thread_.join();
  }
  for (;;) {
    std::vector<std::thread> threads;
    {
      std::lock_guard lock(mu_);
      for (const auto& weak : sockets_) {
        if (auto s = weak.lock()) s->shutdown_both();
      }
      cv_.notify_all();
      threads = std::move(threads_);
      threads_.clear();
    }
    if (threads.empty()) break;
    for (auto& t : threads) t.join();
  }
}

std::string TestRelay::key_text() const { return hex_string(keys_.public_key); }

void TestRelay::set_faults(Faults faults) {
  std::lock_guard lock(mu_);
  faults_ = std::move(faults);
}

TestRelay::Faults TestRelay::faults() const {
  std::lock_guard lock(mu_);
  return faults_;
}

std::vector<std::uint32_t> TestRelay::registered() const {
  std::lock_guard lock(mu_);
  return order_;
}

std::optional<std::string> TestRelay::name_of(std::uint32_t id) const {
  std::lock_guard lock(mu_);
  auto it = registered_.find(id);
  if (it == registered_.end()) return std::nullopt;
  return it->second->name;
}

bool TestRelay::send_registered(std::uint32_t id, std::uint32_t new_id) {
  std::shared_ptr<Control> pc;
  {
    std::lock_guard lock(mu_);
    auto it = registered_.find(id);
    if (it == registered_.end()) return false;
    pc = it->second;
    registered_.erase(it);
    registered_[new_id] = pc;
    pc->id = new_id;
    ids_[pc->key] = new_id;
    std::replace(order_.begin(), order_.end(), id, new_id);
  }
  return pc->send(Msg::RelayRegistered{new_id}).has_value();
}

bool TestRelay::send_error(std::uint32_t id, const std::string& text) {
  std::shared_ptr<Control> pc;
  {
    std::lock_guard lock(mu_);
    auto it = registered_.find(id);
    if (it == registered_.end()) return false;
    pc = it->second;
  }
  return pc->send(Msg::RelayError{text}).has_value();
}

void TestRelay::drop_control_connections() {
  std::lock_guard lock(mu_);
  for (const auto& [id, pc] : registered_) {
    if (pc->writer.valid()) pc->writer.socket()->shutdown_both();
  }
}

bool TestRelay::start_thread(std::function<void()> body) {
  std::lock_guard lock(mu_);
  if (stop_.load()) return false;
  threads_.emplace_back(std::move(body));
  return true;
}

void TestRelay::track(const SharedSocket& socket) {
  std::lock_guard lock(mu_);
  std::erase_if(sockets_, [](const auto& weak) { return weak.expired(); });
  sockets_.push_back(socket);
  if (stop_.load()) socket->shutdown_both();
}

void TestRelay::accept_loop() {
  while (!stop_.load()) {
    auto accepted = listener_.accept();
    if (stop_.load()) break;
    if (!accepted) {
      std::this_thread::sleep_for(10ms);
      continue;
    }
    auto socket = std::make_shared<Socket>(std::move(accepted->first));
    start_thread([this, socket] { serve(std::move(*socket)); });
  }
}

void TestRelay::serve(Socket socket) {
  // The opening bytes come at once, or the connection goes.
  if (!socket.set_recv_timeout(5000ms)) return;
  std::array<std::uint8_t, 1> kind{};
  if (!socket.recv_exact(kind)) return;
  if (kind[0] == kRelayControlByte) {
    serve_control(std::move(socket));
  } else if (kind[0] == kRelayDataByte) {
    std::array<std::uint8_t, 16> token{};
    if (!socket.recv_exact(token)) return;
    serve_data(std::move(socket), token);
  }
}

void TestRelay::serve_control(Socket socket) {
  auto handshake = remote_handshake(std::move(socket), keys_.private_key, std::nullopt);
  if (!handshake) return;
  auto me = std::make_shared<Control>();
  me->key = handshake->second;
  me->writer = std::move(handshake->first.writer);
  track(me->writer.socket());
  ChannelReader reader = std::move(handshake->first.reader);
  for (;;) {
    auto msg = recv_msg(reader);
    if (!msg) break;
    if (auto* reg = msg->get_if<Msg::RelayRegister>()) {
      std::uint32_t id = 0;
      {
        std::lock_guard lock(mu_);
        // A PC keeps its ID for as long as the relay runs, as it registers again.
        auto known = ids_.find(me->key);
        id = known != ids_.end() ? known->second : next_id_++;
        ids_[me->key] = id;
        me->id = id;
        me->name = reg->name;
        registered_[id] = me;
        order_.push_back(id);
      }
      registrations_.fetch_add(1);
      (void)me->send(Msg::RelayRegistered{id});
    } else if (auto* connect = msg->get_if<Msg::RelayConnect>()) {
      connects_.fetch_add(1);
      on_connect(me, connect->remote_id, connect->name);
    } else if (auto* ping = msg->get_if<Msg::Ping>()) {
      pings_.fetch_add(1);
      if (!faults().silent) (void)me->send(Msg::Pong{ping->value});
    }
  }
  std::lock_guard lock(mu_);
  for (auto it = registered_.begin(); it != registered_.end();) {
    if (it->second == me) {
      std::erase(order_, it->first);
      it = registered_.erase(it);
    } else {
      ++it;
    }
  }
}

void TestRelay::on_connect(const std::shared_ptr<Control>& viewer, std::uint32_t id, const std::string& name) {
  const Faults f = faults();
  if (f.ignore_connect) return;
  if (f.connect_error) {
    (void)viewer->send(Msg::RelayError{*f.connect_error});
    return;
  }
  std::shared_ptr<Control> pc;
  {
    std::lock_guard lock(mu_);
    if (auto it = registered_.find(id); it != registered_.end()) pc = it->second;
  }
  if (!pc) {
    (void)viewer->send(Msg::RelayError{fmt::format("no PC with the ID {} is connected", format_remote_id(id))});
    return;
  }
  std::array<std::uint8_t, 16> token{};
  os_random_or_die(token);
  std::string pc_name;
  {
    std::lock_guard lock(mu_);
    pc_name = pc->name;
  }
  (void)viewer->send(Msg::RelayPeer{f.wrong_pc_key ? key_nobody_holds() : pc->key, token, pc_name});
  (void)pc->send(Msg::RelayIncoming{token, f.wrong_viewer_key ? key_nobody_holds() : viewer->key,
                                    f.viewer_name.value_or(name)});
}

void TestRelay::serve_data(Socket socket, const std::array<std::uint8_t, 16>& token) {
  SharedSocket me = std::make_shared<const Socket>(std::move(socket));
  track(me);
  std::shared_ptr<Waiting> partner;
  {
    std::unique_lock lock(mu_);
    auto it = waiting_.find(token);
    if (it != waiting_.end()) {
      partner = it->second;
      partner->taken = true;
      waiting_.erase(it);
      cv_.notify_all();
    } else {
      // The first of the two waits; the second one copies both ways.
      auto w = std::make_shared<Waiting>();
      w->socket = me;
      waiting_[token] = w;
      cv_.wait_for(lock, kUnpairedWait, [&] { return w->taken || stop_.load(); });
      if (!w->taken) {
        if (auto again = waiting_.find(token); again != waiting_.end() && again->second == w) waiting_.erase(again);
      }
      return;
    }
  }
  joined_.fetch_add(1);
  const SharedSocket other = partner->socket;
  (void)me->set_recv_timeout(std::nullopt);
  (void)other->set_recv_timeout(std::nullopt);
  if (!start_thread([me, other] { copy_bytes(other, me); })) return;
  copy_bytes(me, other);
}

}  // namespace tndl::testing

#include "tndl/core/testing/test_office.hpp"

#include <fmt/format.h>

namespace tndl::testing {

TestPc make_test_pc(const std::string& name, std::optional<std::string> key, NetStart net) {
  // Test PCs are copies of the program on one PC, as test instances are, unless the test
  // chose its own start.
  if (net.bind_address == IpAddr()) {
    net.bind_address = IpAddr::loopback_v4();
    net.local_test = true;
  }
  auto [tx, rx] = unbounded_channel<EngineEvent>();
  Identity id;
  id.name = name;
  id.screens = {Rect{0, 0, 1920, 1080}};
  auto shared = Shared::create(NodeId::random(), net, id, "received", "clipboard", tx);
  if (key) shared->office_keys.set(keyset_from_key_text(*key));
  return TestPc{shared, std::move(rx)};
}

TestListener::TestListener(std::function<void(Socket, SocketAddr)> serve, IpAddr at) {
  listener_ = std::move(*Socket::tcp_listen(SocketAddr(at, 0)));
  address_ = *listener_.local_addr();
  thread_ = std::thread([this, serve = std::move(serve)] {
    for (;;) {
      auto accepted = listener_.accept();
      if (stop_) return;
      if (!accepted) continue;
      served_.emplace_back([serve, s = std::move(accepted->first), a = accepted->second]() mutable {
        serve(std::move(s), a);
      });
    }
  });
}

TestListener::~TestListener() {
  stop_ = true;
  // Wakes the blocked accept with a connection of our own.
  (void)Socket::tcp_connect(address_, 2000ms);
  thread_.join();
  for (auto& t : served_) t.join();
}

std::optional<IpAddr> own_routable_address() {
  auto probe = Socket::udp_bind(SocketAddr(IpAddr::any_v4(), 0));
  if (!probe || !probe->udp_connect(SocketAddr(IpAddr::v4(198, 51, 100, 1), 9))) return std::nullopt;
  auto local = probe->local_addr();
  if (!local || local->ip().is_loopback() || local->ip() == IpAddr::any_v4()) return std::nullopt;
  return local->ip();
}

namespace {

Status ports_free_now(unsigned first, unsigned last) {
  for (unsigned n = first; n <= last; ++n) {
    const NetStart net = net_start_for_instance(n);
    const SocketAddr udp(IpAddr::loopback_v4(), net.discovery_port);
    const SocketAddr tcp(IpAddr::loopback_v4(), net.link_port);
    const auto busy = [n](const char* what, std::uint16_t port, const Error& error) {
      return fail(Error(error.kind(), fmt::format("{} port {} of test instance {} is in use by another program on this "
                                                  "machine ({}); free it, or run the test in a network namespace of its "
                                                  "own (scripts/netns-run.sh)",
                                                  what, port, n, error.text())));
    };
    if (auto s = Socket::udp_bind(udp); !s) return busy("UDP", udp.port(), s.error());
    if (auto s = Socket::tcp_listen(tcp); !s) return busy("TCP", tcp.port(), s.error());
  }
  return {};
}

}  // namespace

Status instance_ports_free(unsigned first, unsigned last) {
  init_sockets();
  // The test that used the ports just before may still be letting them go (under Wine its
  // sockets close only once the server has cleaned up after its process): a port counts as
  // held only when it stays busy.
  const auto deadline = std::chrono::steady_clock::now() + 5s;
  for (;;) {
    auto free = ports_free_now(first, last);
    if (free || std::chrono::steady_clock::now() >= deadline) return free;
    std::this_thread::sleep_for(50ms);
  }
}

Result<DataLink> accept_office_link(const Shared& shared, Socket socket) {
  auto keys = current_office_keyset(shared);
  if (!keys) return fail("no office key set yet");
  auto accepted = accept_link(std::move(socket), std::vector<KeySet>{*keys});
  if (!accepted) return fail(accepted.error());
  Channel ch = std::move(accepted->first);
  auto hello = recv_msg(ch);
  if (!hello) return fail(hello.error());
  auto* h = hello->get_if<Msg::Hello>();
  if (h == nullptr) return fail("expected Hello");
  if (auto st = send_msg(ch, identity_hello(shared, h->link_kind)); !st) return fail(st.error());
  return DataLink{std::move(ch), std::move(*h)};
}

}  // namespace tndl::testing

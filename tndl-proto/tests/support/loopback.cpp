#include "loopback.hpp"

#include <cstdlib>
#include <cstdio>

namespace tndl::testing {

SocketPair tcp_pair() {
  using namespace std::chrono_literals;
  auto listener = Socket::tcp_listen(SocketAddr(IpAddr::loopback_v4(), 0));
  if (!listener) {
    std::fprintf(stderr, "tcp_pair: %s\n", listener.error().text().c_str());
    std::abort();
  }
  auto client = Socket::tcp_connect(*listener->local_addr(), 5000ms);
  auto accepted = listener->accept();
  if (!client || !accepted) {
    std::fprintf(stderr, "tcp_pair: cannot connect\n");
    std::abort();
  }
  return SocketPair{std::move(*client), std::move(accepted->first)};
}

}  // namespace tndl::testing

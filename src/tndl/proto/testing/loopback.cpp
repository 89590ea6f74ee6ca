#include "tndl/proto/testing/loopback.hpp"

#include <cstdlib>
#include <cstdio>

#ifdef _WIN32
#include <winsock2.h>
#else
#include <poll.h>
#include <sys/socket.h>
#endif

namespace tndl::testing {

namespace {

void set_buffers(const Socket& socket, int bytes) {
  const auto* value = reinterpret_cast<const char*>(&bytes);
#ifdef _WIN32
  const auto s = static_cast<SOCKET>(socket.native());
#else
  const int s = socket.native();
#endif
  ::setsockopt(s, SOL_SOCKET, SO_SNDBUF, value, sizeof bytes);
  ::setsockopt(s, SOL_SOCKET, SO_RCVBUF, value, sizeof bytes);
}

}  // namespace

SocketPair tcp_pair(int buffer_bytes) {
  using namespace std::chrono_literals;
  auto listener = Socket::tcp_listen(SocketAddr(IpAddr::loopback_v4(), 0));
  if (!listener) {
    std::fprintf(stderr, "tcp_pair: %s\n", listener.error().text().c_str());
    std::abort();
  }
  // An accepted socket takes the listener's buffers, and with them the receive window it
  // offers from its first segment on.
  if (buffer_bytes > 0) set_buffers(*listener, buffer_bytes);
  auto client = Socket::tcp_connect(*listener->local_addr(), 5000ms);
  auto accepted = listener->accept();
  if (!client || !accepted) {
    std::fprintf(stderr, "tcp_pair: cannot connect\n");
    std::abort();
  }
  if (buffer_bytes > 0) set_buffers(*client, buffer_bytes);
  return SocketPair{std::move(*client), std::move(accepted->first)};
}

bool send_buffer_full(const Socket& socket) {
#ifdef _WIN32
  WSAPOLLFD p{};
  p.fd = static_cast<SOCKET>(socket.native());
  p.events = POLLWRNORM;
  return WSAPoll(&p, 1, 0) == 0;
#else
  pollfd p{};
  p.fd = socket.native();
  p.events = POLLOUT;
  return ::poll(&p, 1, 0) == 0;
#endif
}

}  // namespace tndl::testing

#include "tndl/proto/os/socket.hpp"

#include <algorithm>
#include <cstring>
#include <mutex>

#ifdef _WIN32
#include <winsock2.h>
#include <ws2tcpip.h>
#include <mswsock.h>
#else
#include <arpa/inet.h>
#include <cerrno>
#include <fcntl.h>
#include <netinet/in.h>
#include <netdb.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#endif

namespace tndl {

namespace {

#ifdef _WIN32
using socklen = int;
constexpr Socket::Native kInvalid = static_cast<Socket::Native>(INVALID_SOCKET);
int close_native(Socket::Native s) { return closesocket(static_cast<SOCKET>(s)); }
SOCKET raw(Socket::Native s) { return static_cast<SOCKET>(s); }
constexpr int kSendFlags = 0;
#else
using socklen = socklen_t;
constexpr Socket::Native kInvalid = -1;
int close_native(Socket::Native s) { return ::close(s); }
int raw(Socket::Native s) { return s; }
// A peer that closed must give an error, not a SIGPIPE that ends the process.
constexpr int kSendFlags = MSG_NOSIGNAL;
#endif

struct RawAddr {
  sockaddr_storage storage{};
  socklen len = 0;
  const sockaddr* ptr() const { return reinterpret_cast<const sockaddr*>(&storage); }
  sockaddr* ptr() { return reinterpret_cast<sockaddr*>(&storage); }
};

RawAddr to_raw(const SocketAddr& a) {
  RawAddr r;
  if (a.ip().is_v4()) {
    auto* in = reinterpret_cast<sockaddr_in*>(&r.storage);
    in->sin_family = AF_INET;
    in->sin_port = htons(a.port());
    std::memcpy(&in->sin_addr, a.ip().bytes().data(), 4);
    r.len = sizeof(sockaddr_in);
  } else {
    auto* in6 = reinterpret_cast<sockaddr_in6*>(&r.storage);
    in6->sin6_family = AF_INET6;
    in6->sin6_port = htons(a.port());
    std::memcpy(&in6->sin6_addr, a.ip().bytes().data(), 16);
    r.len = sizeof(sockaddr_in6);
  }
  return r;
}

std::optional<SocketAddr> from_raw(const sockaddr_storage& s) {
  if (s.ss_family == AF_INET) {
    const auto* in = reinterpret_cast<const sockaddr_in*>(&s);
    std::array<std::uint8_t, 4> b{};
    std::memcpy(b.data(), &in->sin_addr, 4);
    return SocketAddr(IpAddr::v4(b[0], b[1], b[2], b[3]), ntohs(in->sin_port));
  }
  if (s.ss_family == AF_INET6) {
    const auto* in6 = reinterpret_cast<const sockaddr_in6*>(&s);
    std::array<std::uint8_t, 16> b{};
    std::memcpy(b.data(), &in6->sin6_addr, 16);
    return SocketAddr(IpAddr::v6(b), ntohs(in6->sin6_port));
  }
  return std::nullopt;
}

Result<Socket::Native> new_socket(int family, int type, int protocol) {
  init_sockets();
#ifdef _WIN32
  SOCKET s = WSASocketW(family, type, protocol, nullptr, 0, WSA_FLAG_OVERLAPPED | WSA_FLAG_NO_HANDLE_INHERIT);
  if (s == INVALID_SOCKET) return fail(Error::last_socket());
  return static_cast<Socket::Native>(s);
#else
  int s = ::socket(family, type | SOCK_CLOEXEC, protocol);
  if (s < 0) return fail(Error::last_socket());
  return s;
#endif
}

int last_socket_code() {
#ifdef _WIN32
  return WSAGetLastError();
#else
  return errno;
#endif
}

bool interrupted(int code) {
#ifdef _WIN32
  return code == WSAEINTR;
#else
  return code == EINTR;
#endif
}

Status set_blocking(Socket::Native s, bool blocking) {
#ifdef _WIN32
  u_long mode = blocking ? 0 : 1;
  if (ioctlsocket(raw(s), FIONBIO, &mode) != 0) return fail(Error::last_socket());
#else
  int flags = fcntl(s, F_GETFL, 0);
  if (flags < 0) return fail(Error::last_socket());
  flags = blocking ? (flags & ~O_NONBLOCK) : (flags | O_NONBLOCK);
  if (fcntl(s, F_SETFL, flags) < 0) return fail(Error::last_socket());
#endif
  return {};
}

Status set_timeout(Socket::Native s, int option, std::optional<Millis> timeout) {
  const long long ms = timeout ? std::max<long long>(0, timeout->count()) : 0;
#ifdef _WIN32
  DWORD v = static_cast<DWORD>(std::min<long long>(ms, 0xFFFFFFFFLL));
  if (setsockopt(raw(s), SOL_SOCKET, option, reinterpret_cast<const char*>(&v), sizeof v) != 0) {
    return fail(Error::last_socket());
  }
#else
  timeval tv{};
  tv.tv_sec = static_cast<time_t>(ms / 1000);
  tv.tv_usec = static_cast<suseconds_t>((ms % 1000) * 1000);
  if (setsockopt(s, SOL_SOCKET, option, &tv, sizeof tv) != 0) return fail(Error::last_socket());
#endif
  return {};
}

Status set_int_option(Socket::Native s, int level, int option, int value) {
  if (setsockopt(raw(s), level, option, reinterpret_cast<const char*>(&value), sizeof value) != 0) {
    return fail(Error::last_socket());
  }
  return {};
}

}  // namespace

// ---- IpAddr ----

IpAddr IpAddr::v4(std::uint32_t host_order) {
  return v4(static_cast<std::uint8_t>(host_order >> 24), static_cast<std::uint8_t>(host_order >> 16),
            static_cast<std::uint8_t>(host_order >> 8), static_cast<std::uint8_t>(host_order));
}

IpAddr IpAddr::v4(std::uint8_t a, std::uint8_t b, std::uint8_t c, std::uint8_t d) {
  IpAddr ip;
  ip.bytes_[0] = a;
  ip.bytes_[1] = b;
  ip.bytes_[2] = c;
  ip.bytes_[3] = d;
  return ip;
}

IpAddr IpAddr::v6(const std::array<std::uint8_t, 16>& bytes) {
  IpAddr ip;
  ip.v6_ = true;
  ip.bytes_ = bytes;
  return ip;
}

std::optional<IpAddr> IpAddr::parse(std::string_view text) {
  init_sockets();
  std::string s(text);
  if (s.find(':') == std::string::npos) {
    in_addr a{};
    // inet_pton accepts only the plain dotted form with four parts.
    if (inet_pton(AF_INET, s.c_str(), &a) != 1) return std::nullopt;
    std::array<std::uint8_t, 4> b{};
    std::memcpy(b.data(), &a, 4);
    return v4(b[0], b[1], b[2], b[3]);
  }
  in6_addr a6{};
  if (inet_pton(AF_INET6, s.c_str(), &a6) != 1) return std::nullopt;
  std::array<std::uint8_t, 16> b{};
  std::memcpy(b.data(), &a6, 16);
  return v6(b);
}

std::uint32_t IpAddr::v4_value() const {
  if (v6_) return 0;
  return (std::uint32_t{bytes_[0]} << 24) | (std::uint32_t{bytes_[1]} << 16) |
         (std::uint32_t{bytes_[2]} << 8) | bytes_[3];
}

bool IpAddr::is_loopback() const {
  if (!v6_) return bytes_[0] == 127;
  for (int i = 0; i < 15; ++i) {
    if (bytes_[static_cast<std::size_t>(i)] != 0) return false;
  }
  return bytes_[15] == 1;
}

std::string IpAddr::to_string() const {
  if (!v6_) return fmt::format("{}.{}.{}.{}", bytes_[0], bytes_[1], bytes_[2], bytes_[3]);
  init_sockets();
  char buf[INET6_ADDRSTRLEN] = {};
  in6_addr a6{};
  std::memcpy(&a6, bytes_.data(), 16);
  if (inet_ntop(AF_INET6, &a6, buf, sizeof buf) == nullptr) return "::";
  return buf;
}

std::strong_ordering operator<=>(const IpAddr& a, const IpAddr& b) {
  if (a.v6_ != b.v6_) return a.v6_ ? std::strong_ordering::greater : std::strong_ordering::less;
  const std::size_t n = a.v6_ ? 16 : 4;
  for (std::size_t i = 0; i < n; ++i) {
    if (a.bytes_[i] != b.bytes_[i]) return a.bytes_[i] <=> b.bytes_[i];
  }
  return std::strong_ordering::equal;
}

// ---- SocketAddr ----

std::optional<SocketAddr> SocketAddr::parse(std::string_view text) {
  std::string_view host;
  std::string_view port;
  if (!text.empty() && text.front() == '[') {
    auto close = text.find(']');
    if (close == std::string_view::npos || close + 1 >= text.size() || text[close + 1] != ':') {
      return std::nullopt;
    }
    host = text.substr(1, close - 1);
    port = text.substr(close + 2);
    if (host.find(':') == std::string_view::npos) return std::nullopt;
  } else {
    auto colon = text.rfind(':');
    if (colon == std::string_view::npos) return std::nullopt;
    host = text.substr(0, colon);
    port = text.substr(colon + 1);
    if (host.find(':') != std::string_view::npos) return std::nullopt;
  }
  if (port.empty() || port.size() > 5) return std::nullopt;
  unsigned value = 0;
  for (char c : port) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<unsigned>(c - '0');
  }
  if (value > 65535) return std::nullopt;
  auto ip = IpAddr::parse(host);
  if (!ip) return std::nullopt;
  return SocketAddr(*ip, static_cast<std::uint16_t>(value));
}

std::string SocketAddr::to_string() const {
  if (ip_.is_v6()) return fmt::format("[{}]:{}", ip_.to_string(), port_);
  return fmt::format("{}:{}", ip_.to_string(), port_);
}

// ---- Socket ----

void init_sockets() {
#ifdef _WIN32
  static std::once_flag once;
  std::call_once(once, [] {
    WSADATA data;
    WSAStartup(MAKEWORD(2, 2), &data);
  });
#endif
}

Socket::~Socket() { close(); }

Socket::Socket(Socket&& other) noexcept : fd_(std::exchange(other.fd_, kInvalid)) {}

Socket& Socket::operator=(Socket&& other) noexcept {
  if (this != &other) {
    close();
    fd_ = std::exchange(other.fd_, kInvalid);
  }
  return *this;
}

bool Socket::valid() const { return fd_ != kInvalid; }

void Socket::close() {
  if (fd_ != kInvalid) {
    close_native(fd_);
    fd_ = kInvalid;
  }
}

Result<Socket> Socket::tcp_connect(const SocketAddr& addr, Millis timeout, const std::optional<IpAddr>& from) {
  RawAddr ra = to_raw(addr);
  auto fd = new_socket(ra.storage.ss_family, SOCK_STREAM, IPPROTO_TCP);
  if (!fd) return fail(fd.error());
  Socket sock(*fd);
  if (from) {
    RawAddr local = to_raw(SocketAddr(*from, 0));
    if (::bind(raw(sock.fd_), local.ptr(), local.len) != 0) return fail(Error::last_socket());
  }
  if (auto st = set_blocking(sock.fd_, false); !st) return fail(st.error());
  if (::connect(raw(sock.fd_), ra.ptr(), ra.len) != 0) {
    int code = last_socket_code();
#ifdef _WIN32
    const bool pending = code == WSAEWOULDBLOCK;
#else
    const bool pending = code == EINPROGRESS;
#endif
    if (!pending) return fail(Error::os(code));
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
      auto left = std::chrono::duration_cast<Millis>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return fail(ErrorKind::TimedOut, "connection timed out");
#ifdef _WIN32
      fd_set wr, ex;
      FD_ZERO(&wr);
      FD_ZERO(&ex);
      FD_SET(raw(sock.fd_), &wr);
      FD_SET(raw(sock.fd_), &ex);
      timeval tv{};
      tv.tv_sec = static_cast<long>(left.count() / 1000);
      tv.tv_usec = static_cast<long>((left.count() % 1000) * 1000);
      int n = ::select(0, nullptr, &wr, &ex, &tv);
      if (n == SOCKET_ERROR) return fail(Error::last_socket());
      if (n == 0) continue;
#else
      pollfd p{sock.fd_, POLLOUT, 0};
      int n = ::poll(&p, 1, static_cast<int>(left.count()));
      if (n < 0) {
        if (errno == EINTR) continue;
        return fail(Error::last_socket());
      }
      if (n == 0) continue;
#endif
      int err = 0;
      socklen len = sizeof err;
      if (getsockopt(raw(sock.fd_), SOL_SOCKET, SO_ERROR, reinterpret_cast<char*>(&err), &len) != 0) {
        return fail(Error::last_socket());
      }
      if (err != 0) return fail(Error::os(err));
      break;
    }
  }
  if (auto st = set_blocking(sock.fd_, true); !st) return fail(st.error());
  return sock;
}

Result<Socket> Socket::tcp_listen(const SocketAddr& addr, int backlog) {
  RawAddr ra = to_raw(addr);
  auto fd = new_socket(ra.storage.ss_family, SOCK_STREAM, IPPROTO_TCP);
  if (!fd) return fail(fd.error());
  Socket sock(*fd);
#ifdef _WIN32
  // Nobody else may bind the same port while this program listens on it.
  (void)set_int_option(sock.fd_, SOL_SOCKET, SO_EXCLUSIVEADDRUSE, 1);
#else
  // Lets a restarted program listen again while old connections linger in TIME_WAIT; two
  // listeners on one port are still refused.
  (void)set_int_option(sock.fd_, SOL_SOCKET, SO_REUSEADDR, 1);
#endif
  if (::bind(raw(sock.fd_), ra.ptr(), ra.len) != 0) return fail(Error::last_socket());
  if (::listen(raw(sock.fd_), backlog) != 0) return fail(Error::last_socket());
  return sock;
}

Result<Socket> Socket::udp_bind(const SocketAddr& addr) {
  RawAddr ra = to_raw(addr);
  auto fd = new_socket(ra.storage.ss_family, SOCK_DGRAM, IPPROTO_UDP);
  if (!fd) return fail(fd.error());
  Socket sock(*fd);
#ifdef _WIN32
  (void)set_int_option(sock.fd_, SOL_SOCKET, SO_EXCLUSIVEADDRUSE, 1);
  // Windows would report a "port unreachable" answer to an earlier datagram as an error of
  // the next receive; datagrams to ports nobody listens on are normal here (beacons).
  BOOL report = FALSE;
  DWORD returned = 0;
  (void)WSAIoctl(raw(sock.fd_), SIO_UDP_CONNRESET, &report, sizeof report, nullptr, 0, &returned, nullptr, nullptr);
#endif
  if (::bind(raw(sock.fd_), ra.ptr(), ra.len) != 0) return fail(Error::last_socket());
  return sock;
}

Status Socket::udp_connect(const SocketAddr& to) const {
  RawAddr ra = to_raw(to);
  if (::connect(raw(fd_), ra.ptr(), ra.len) != 0) return fail(Error::last_socket());
  return {};
}

Result<std::pair<Socket, SocketAddr>> Socket::accept() const {
  RawAddr ra;
  ra.len = sizeof ra.storage;
  for (;;) {
#ifdef _WIN32
    SOCKET s = ::accept(raw(fd_), ra.ptr(), &ra.len);
    if (s == INVALID_SOCKET) {
      if (interrupted(last_socket_code())) continue;
      return fail(Error::last_socket());
    }
    Socket sock(static_cast<Native>(s));
    SetHandleInformation(reinterpret_cast<HANDLE>(s), HANDLE_FLAG_INHERIT, 0);
#else
    int s = ::accept4(fd_, ra.ptr(), &ra.len, SOCK_CLOEXEC);
    if (s < 0) {
      if (interrupted(errno)) continue;
      return fail(Error::last_socket());
    }
    Socket sock(s);
#endif
    auto addr = from_raw(ra.storage);
    return std::pair<Socket, SocketAddr>(std::move(sock), addr.value_or(SocketAddr()));
  }
}

Status Socket::set_nodelay(bool on) const { return set_int_option(fd_, IPPROTO_TCP, TCP_NODELAY, on ? 1 : 0); }

Status Socket::set_recv_timeout(std::optional<Millis> timeout) const {
  return set_timeout(fd_, SO_RCVTIMEO, timeout);
}

Status Socket::set_send_timeout(std::optional<Millis> timeout) const {
  return set_timeout(fd_, SO_SNDTIMEO, timeout);
}

Status Socket::set_broadcast(bool on) const { return set_int_option(fd_, SOL_SOCKET, SO_BROADCAST, on ? 1 : 0); }

namespace {
Result<std::size_t> recv_flags(Socket::Native fd, std::span<std::uint8_t> buf, int flags) {
  const int len = static_cast<int>(std::min<std::size_t>(buf.size(), 0x7FFFFFFF));
  for (;;) {
#ifdef _WIN32
    int n = ::recv(raw(fd), reinterpret_cast<char*>(buf.data()), len, flags);
    if (n == SOCKET_ERROR) {
      int code = WSAGetLastError();
      if (interrupted(code)) continue;
      // A connection shut down on this side reads as its end, as it does natively; so does
      // a receive that shutdown_both cancelled.
      if (code == WSAESHUTDOWN || code == WSA_OPERATION_ABORTED) return std::size_t{0};
      return fail(Error::os(code));
    }
#else
    ssize_t n = ::recv(fd, buf.data(), static_cast<std::size_t>(len), flags);
    if (n < 0) {
      if (interrupted(errno)) continue;
      return fail(Error::last_socket());
    }
#endif
    return static_cast<std::size_t>(n);
  }
}
}  // namespace

Result<std::size_t> Socket::recv(std::span<std::uint8_t> buf) const { return recv_flags(fd_, buf, 0); }

Result<std::size_t> Socket::peek(std::span<std::uint8_t> buf) const { return recv_flags(fd_, buf, MSG_PEEK); }

Result<std::size_t> Socket::send(std::span<const std::uint8_t> buf) const {
  const int len = static_cast<int>(std::min<std::size_t>(buf.size(), 0x7FFFFFFF));
  for (;;) {
#ifdef _WIN32
    int n = ::send(raw(fd_), reinterpret_cast<const char*>(buf.data()), len, kSendFlags);
    if (n == SOCKET_ERROR) {
      if (interrupted(last_socket_code())) continue;
      return fail(Error::last_socket());
    }
#else
    ssize_t n = ::send(fd_, buf.data(), static_cast<std::size_t>(len), kSendFlags);
    if (n < 0) {
      if (interrupted(errno)) continue;
      return fail(Error::last_socket());
    }
#endif
    return static_cast<std::size_t>(n);
  }
}

Status Socket::send_all(std::span<const std::uint8_t> buf) const {
  while (!buf.empty()) {
    auto n = send(buf);
    if (!n) return fail(n.error());
    if (*n == 0) return fail(ErrorKind::BrokenPipe, "failed to write whole buffer");
    buf = buf.subspan(*n);
  }
  return {};
}

Result<bool> Socket::writable_now() const {
#ifdef _WIN32
  WSAPOLLFD p{};
  p.fd = raw(fd_);
  p.events = POLLWRNORM;
  const int n = WSAPoll(&p, 1, 0);
  if (n == SOCKET_ERROR) return fail(Error::last_socket());
  // An error or hang-up is left to the send, which reports it as it would anyway.
  if (n > 0 && (p.revents & (POLLERR | POLLHUP | POLLNVAL)) != 0) return true;
  return n > 0 && (p.revents & POLLWRNORM) != 0;
#else
  for (;;) {
    pollfd p{fd_, POLLOUT, 0};
    const int n = ::poll(&p, 1, 0);
    if (n < 0) {
      if (interrupted(errno)) continue;
      return fail(Error::last_socket());
    }
    // An error or hang-up is left to the send, which reports it as it would anyway.
    if (n > 0 && (p.revents & (POLLERR | POLLHUP | POLLNVAL)) != 0) return true;
    return n > 0 && (p.revents & POLLOUT) != 0;
  }
#endif
}

Status Socket::recv_exact(std::span<std::uint8_t> buf) const {
  while (!buf.empty()) {
    auto n = recv(buf);
    if (!n) return fail(n.error());
    if (*n == 0) return fail(ErrorKind::UnexpectedEof, "failed to fill whole buffer");
    buf = buf.subspan(*n);
  }
  return {};
}

namespace {
const char* const kDeadlinePassed = "timed out";
}

Status Socket::set_recv_timeout_until(Deadline deadline) const {
  const auto left = deadline - std::chrono::steady_clock::now();
  if (left <= Deadline::duration::zero()) return fail(ErrorKind::TimedOut, kDeadlinePassed);
  // Rounded up: a timeout of 0 would mean none.
  return set_recv_timeout(std::max(Millis(1), std::chrono::ceil<Millis>(left)));
}

Result<std::size_t> Socket::recv_by(std::span<std::uint8_t> buf, Deadline deadline) const {
  if (auto st = set_recv_timeout_until(deadline); !st) return fail(st.error());
  auto n = recv(buf);
  // The receive timeout was the time left: the deadline passed, whichever clock saw it.
  if (!n && n.error().kind() == ErrorKind::TimedOut) return fail(ErrorKind::TimedOut, kDeadlinePassed);
  if (!n) return n;
  if (*n == 0 && !buf.empty()) return fail(ErrorKind::UnexpectedEof, "failed to fill whole buffer");
  return n;
}

Status Socket::recv_exact_by(std::span<std::uint8_t> buf, Deadline deadline) const {
  while (!buf.empty()) {
    auto n = recv_by(buf, deadline);
    if (!n) return fail(n.error());
    buf = buf.subspan(*n);
  }
  return {};
}

Result<std::size_t> Socket::send_to(std::span<const std::uint8_t> buf, const SocketAddr& to) const {
  RawAddr ra = to_raw(to);
#ifdef _WIN32
  int n = ::sendto(raw(fd_), reinterpret_cast<const char*>(buf.data()), static_cast<int>(buf.size()), 0,
                   ra.ptr(), ra.len);
  if (n == SOCKET_ERROR) return fail(Error::last_socket());
#else
  ssize_t n = ::sendto(fd_, buf.data(), buf.size(), kSendFlags, ra.ptr(), ra.len);
  if (n < 0) return fail(Error::last_socket());
#endif
  return static_cast<std::size_t>(n);
}

Result<bool> Socket::wait_readable(Millis timeout) const {
  const long long ms = std::clamp<long long>(timeout.count(), 0, 0x7FFFFFFF);
#ifdef _WIN32
  fd_set rd;
  FD_ZERO(&rd);
  FD_SET(raw(fd_), &rd);
  timeval tv{};
  tv.tv_sec = static_cast<long>(ms / 1000);
  tv.tv_usec = static_cast<long>((ms % 1000) * 1000);
  const int n = ::select(0, &rd, nullptr, nullptr, &tv);
  if (n == SOCKET_ERROR) return fail(Error::last_socket());
  return n > 0;
#else
  pollfd p{fd_, POLLIN, 0};
  const int n = ::poll(&p, 1, static_cast<int>(ms));
  if (n < 0) {
    // A signal cut the wait short: the caller looks again, as after a time-out.
    if (errno == EINTR) return false;
    return fail(Error::last_socket());
  }
  return n > 0;
#endif
}

Result<std::pair<std::size_t, SocketAddr>> Socket::recv_from(std::span<std::uint8_t> buf) const {
  RawAddr ra;
  ra.len = sizeof ra.storage;
#ifdef _WIN32
  int n = ::recvfrom(raw(fd_), reinterpret_cast<char*>(buf.data()), static_cast<int>(buf.size()), 0, ra.ptr(),
                     &ra.len);
  if (n == SOCKET_ERROR) {
    int code = WSAGetLastError();
    // A datagram larger than the buffer: the part that fit is kept, like natively.
    if (code == WSAEMSGSIZE) n = static_cast<int>(buf.size());
    else return fail(Error::os(code));
  }
#else
  ssize_t n = ::recvfrom(fd_, buf.data(), buf.size(), 0, ra.ptr(), &ra.len);
  if (n < 0) return fail(Error::last_socket());
#endif
  auto addr = from_raw(ra.storage);
  return std::pair<std::size_t, SocketAddr>(static_cast<std::size_t>(n), addr.value_or(SocketAddr()));
}

Result<Socket> Socket::try_clone() const {
#ifdef _WIN32
  WSAPROTOCOL_INFOW info{};
  if (WSADuplicateSocketW(raw(fd_), GetCurrentProcessId(), &info) != 0) return fail(Error::last_socket());
  SOCKET s = WSASocketW(FROM_PROTOCOL_INFO, FROM_PROTOCOL_INFO, FROM_PROTOCOL_INFO, &info, 0,
                        WSA_FLAG_OVERLAPPED | WSA_FLAG_NO_HANDLE_INHERIT);
  if (s == INVALID_SOCKET) return fail(Error::last_socket());
  return Socket(static_cast<Native>(s));
#else
  int s = ::fcntl(fd_, F_DUPFD_CLOEXEC, 0);
  if (s < 0) return fail(Error::last_socket());
  return Socket(s);
#endif
}

void Socket::shutdown_both() const {
#ifdef _WIN32
  ::shutdown(raw(fd_), SD_BOTH);
  // Unlike natively, a shut-down socket does not wake a receive or send that another thread
  // is blocked in; cancelling the socket's pending operations does.
  CancelIoEx(reinterpret_cast<HANDLE>(fd_), nullptr);
#else
  ::shutdown(fd_, SHUT_RDWR);
#endif
}

void Socket::shutdown_send() const {
#ifdef _WIN32
  ::shutdown(raw(fd_), SD_SEND);
#else
  ::shutdown(fd_, SHUT_WR);
#endif
}

Result<SocketAddr> Socket::peer_addr() const {
  RawAddr ra;
  ra.len = sizeof ra.storage;
  if (::getpeername(raw(fd_), ra.ptr(), &ra.len) != 0) return fail(Error::last_socket());
  auto a = from_raw(ra.storage);
  if (!a) return fail(ErrorKind::Unsupported, "unsupported address family");
  return *a;
}

Result<SocketAddr> Socket::local_addr() const {
  RawAddr ra;
  ra.len = sizeof ra.storage;
  if (::getsockname(raw(fd_), ra.ptr(), &ra.len) != 0) return fail(Error::last_socket());
  auto a = from_raw(ra.storage);
  if (!a) return fail(ErrorKind::Unsupported, "unsupported address family");
  return *a;
}

Result<std::vector<SocketAddr>> resolve_host(std::string_view host, std::uint16_t port) {
  init_sockets();
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  // A NUL would end the name early and resolve another one than the one given.
  if (host.find('\0') != std::string_view::npos) return fail(Error::invalid_input("a host name holds a NUL character"));
  const std::string port_text = std::to_string(port);
  std::vector<SocketAddr> out;
#ifdef _WIN32
  const int wlen = host.empty() ? 0
                                : MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, host.data(),
                                                      static_cast<int>(host.size()), nullptr, 0);
  if (!host.empty() && wlen <= 0) return fail(Error::invalid_input("a host name is not valid UTF-8"));
  std::wstring whost(static_cast<std::size_t>(wlen), L'\0');
  if (wlen > 0) {
    MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, host.data(), static_cast<int>(host.size()), whost.data(), wlen);
  }
  const std::wstring wport(port_text.begin(), port_text.end());
  ADDRINFOW hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_protocol = IPPROTO_TCP;
  ADDRINFOW* list = nullptr;
  if (const int rc = GetAddrInfoW(whost.c_str(), wport.c_str(), &hints, &list); rc != 0) {
    if (rc == WSAHOST_NOT_FOUND || rc == WSANO_DATA) return out;
    return fail(Error::os(rc));
  }
  for (const ADDRINFOW* a = list; a != nullptr; a = a->ai_next) {
#else
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_protocol = IPPROTO_TCP;
  addrinfo* list = nullptr;
  const std::string name(host);
  if (const int rc = ::getaddrinfo(name.c_str(), port_text.c_str(), &hints, &list); rc != 0) {
    if (rc == EAI_NONAME || rc == EAI_NODATA) return out;
    if (rc == EAI_SYSTEM) return fail(Error::last_os());
    return fail(Error(ErrorKind::NotFound, ::gai_strerror(rc)));
  }
  for (const addrinfo* a = list; a != nullptr; a = a->ai_next) {
#endif
    if (a->ai_addr == nullptr || a->ai_addrlen > sizeof(sockaddr_storage)) continue;
    sockaddr_storage storage{};
    std::memcpy(&storage, a->ai_addr, a->ai_addrlen);
    if (auto addr = from_raw(storage); addr && std::find(out.begin(), out.end(), *addr) == out.end()) {
      out.push_back(*addr);
    }
  }
#ifdef _WIN32
  FreeAddrInfoW(list);
#else
  ::freeaddrinfo(list);
#endif
  return out;
}

}  // namespace tndl

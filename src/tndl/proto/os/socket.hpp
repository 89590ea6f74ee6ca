#pragma once
// TCP and UDP sockets behind one small RAII type, with Winsock and POSIX underneath, and the
// IP addresses and socket addresses that name the other end.

#include <array>
#include <chrono>
#include <compare>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "tndl/proto/base/error.hpp"

namespace tndl {

// An IPv4 or IPv6 address. Orders IPv4 before IPv6, then by address bytes.
class IpAddr {
 public:
  IpAddr() = default;
  static IpAddr v4(std::uint32_t host_order);
  static IpAddr v4(std::uint8_t a, std::uint8_t b, std::uint8_t c, std::uint8_t d);
  static IpAddr v6(const std::array<std::uint8_t, 16>& bytes);
  static IpAddr loopback_v4() { return v4(127, 0, 0, 1); }
  static IpAddr any_v4() { return v4(0, 0, 0, 0); }
  // Dotted IPv4 or textual IPv6; none when the text is neither.
  static std::optional<IpAddr> parse(std::string_view text);

  bool is_v4() const { return !v6_; }
  bool is_v6() const { return v6_; }
  // The IPv4 address in host byte order (0 for IPv6).
  std::uint32_t v4_value() const;
  const std::array<std::uint8_t, 16>& bytes() const { return bytes_; }
  // 127.x.x.x or ::1.
  bool is_loopback() const;
  std::string to_string() const;

  friend std::strong_ordering operator<=>(const IpAddr& a, const IpAddr& b);
  friend bool operator==(const IpAddr& a, const IpAddr& b) = default;

 private:
  bool v6_ = false;
  std::array<std::uint8_t, 16> bytes_{};  // IPv4 in the first four bytes
};

// An IP address with a port. Written as "1.2.3.4:5" or "[::1]:5".
class SocketAddr {
 public:
  SocketAddr() = default;
  SocketAddr(IpAddr ip, std::uint16_t port) : ip_(ip), port_(port) {}
  // "1.2.3.4:5" or "[::1]:5"; none otherwise.
  static std::optional<SocketAddr> parse(std::string_view text);

  const IpAddr& ip() const { return ip_; }
  std::uint16_t port() const { return port_; }
  std::string to_string() const;

  friend auto operator<=>(const SocketAddr&, const SocketAddr&) = default;
  friend bool operator==(const SocketAddr&, const SocketAddr&) = default;

 private:
  IpAddr ip_;
  std::uint16_t port_ = 0;
};

using Millis = std::chrono::milliseconds;
using Deadline = std::chrono::steady_clock::time_point;

// One OS socket. The owner closes it when it goes away; shared use across threads goes
// through SharedSocket (one thread may block in a read while another writes or shuts down).
class Socket {
 public:
  Socket() = default;
  ~Socket();
  Socket(Socket&& other) noexcept;
  Socket& operator=(Socket&& other) noexcept;
  Socket(const Socket&) = delete;
  Socket& operator=(const Socket&) = delete;

  // Connects by TCP, failing with "connection timed out" after `timeout`. With `from`, the
  // connection leaves from that local address (port of the system's choice).
  static Result<Socket> tcp_connect(const SocketAddr& addr, Millis timeout,
                                    const std::optional<IpAddr>& from = std::nullopt);
  // A listening TCP socket; the port must not be in use by anyone else.
  static Result<Socket> tcp_listen(const SocketAddr& addr, int backlog = 128);
  static Result<Socket> udp_bind(const SocketAddr& addr);

  bool valid() const;
  // The next connection of a listening socket, with the address accept reported.
  Result<std::pair<Socket, SocketAddr>> accept() const;

  Status set_nodelay(bool on) const;
  // Receive and send timeouts; none (or zero) means no timeout.
  Status set_recv_timeout(std::optional<Millis> timeout) const;
  Status set_send_timeout(std::optional<Millis> timeout) const;
  Status set_broadcast(bool on) const;
  // Fixes where a datagram socket sends; nothing goes out, but the system picks the local
  // address that reaches `to`, which local_addr then gives.
  Status udp_connect(const SocketAddr& to) const;

  // Waits at most `timeout` for something to read (or the end of the stream): true when there
  // is, false when the time ran out. Unlike a receive timeout, running out makes no error.
  Result<bool> wait_readable(Millis timeout) const;
  // Bytes received, 0 at the end of the stream.
  Result<std::size_t> recv(std::span<std::uint8_t> buf) const;
  // Like recv, without consuming the bytes.
  Result<std::size_t> peek(std::span<std::uint8_t> buf) const;
  Result<std::size_t> send(std::span<const std::uint8_t> buf) const;
  // Sends every byte; a send interrupted by the system is retried, one that takes no byte fails.
  Status send_all(std::span<const std::uint8_t> buf) const;
  // Whether a send would take bytes now without waiting (the send buffer has room). With no
  // other thread sending meanwhile, a send of a few hundred bytes then returns at once.
  Result<bool> writable_now() const;
  // Fills the whole buffer; the end of the stream before that is an UnexpectedEof error.
  Status recv_exact(std::span<std::uint8_t> buf) const;
  // Like recv_exact, with the whole buffer filled by `deadline`, however the bytes trickle
  // in: each receive waits at most the time left, and a deadline that has passed is a
  // TimedOut error. The receive timeout stays at the time that was left; the caller sets the
  // one it needs next.
  Status recv_exact_by(std::span<std::uint8_t> buf, Deadline deadline) const;
  // One receive that waits at most until `deadline`: the bytes that came (at least one), or
  // TimedOut, or UnexpectedEof at the end of the stream. The receive timeout is left as
  // recv_exact_by leaves it.
  Result<std::size_t> recv_by(std::span<std::uint8_t> buf, Deadline deadline) const;
  // Sets the receive timeout to the time left until `deadline`, at least 1 ms; a deadline
  // that has passed is a TimedOut error and leaves the timeout as it was.
  Status set_recv_timeout_until(Deadline deadline) const;

  Result<std::size_t> send_to(std::span<const std::uint8_t> buf, const SocketAddr& to) const;
  Result<std::pair<std::size_t, SocketAddr>> recv_from(std::span<std::uint8_t> buf) const;

  // A second handle of the same connection, closed on its own: closing one handle leaves the
  // other usable, and shutting either down ends the connection for both.
  Result<Socket> try_clone() const;

  // Shuts the connection down in both directions; a failure is ignored. Safe from any thread
  // while another thread is blocked on this socket: its read or write then fails or ends.
  void shutdown_both() const;

  // Ends this side's sending (the peer reads what was sent, then the end); reading goes on.
  // A failure is ignored.
  void shutdown_send() const;

  Result<SocketAddr> peer_addr() const;
  Result<SocketAddr> local_addr() const;

  // Closes the socket now.
  void close();

#ifdef _WIN32
  using Native = std::uintptr_t;
#else
  using Native = int;
#endif
  Native native() const { return fd_; }

 private:
  explicit Socket(Native fd) : fd_(fd) {}
#ifdef _WIN32
  Native fd_ = ~Native{0};
#else
  Native fd_ = -1;
#endif
};

using SharedSocket = std::shared_ptr<const Socket>;

// Makes sure the socket library is started (Winsock); cheap after the first call.
void init_sockets();

// The addresses the system's name resolution gives for `host` (a name, an IPv4 address, or an
// IPv6 address with or without its square brackets) with `port`, IPv4 and IPv6 in the
// resolver's order, for TCP. An empty list when the name has no address; a failed resolution
// is the resolver's own error.
Result<std::vector<SocketAddr>> resolve_host(std::string_view host, std::uint16_t port);

}  // namespace tndl

template <>
struct fmt::formatter<tndl::IpAddr> : fmt::formatter<std::string_view> {
  auto format(const tndl::IpAddr& a, fmt::format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(a.to_string(), ctx);
  }
};
template <>
struct fmt::formatter<tndl::SocketAddr> : fmt::formatter<std::string_view> {
  auto format(const tndl::SocketAddr& a, fmt::format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(a.to_string(), ctx);
  }
};

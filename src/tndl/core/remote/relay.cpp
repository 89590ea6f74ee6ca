// The relay's address and the opening of a connection to it.

#include "tndl/core/remote/relay.hpp"

#include <fmt/format.h>

namespace tndl {
namespace {

// A decimal port: 1 to 5 digits, at most 65535.
std::optional<std::uint16_t> port_text(std::string_view text) {
  if (text.empty() || text.size() > 5) return std::nullopt;
  std::uint32_t v = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + static_cast<std::uint32_t>(c - '0');
  }
  if (v > 65535) return std::nullopt;
  return static_cast<std::uint16_t>(v);
}

}  // namespace

std::string relay_address_text(std::string_view relay) {
  const std::size_t colon = relay.rfind(':');
  if (colon != std::string_view::npos && port_text(relay.substr(colon + 1))) return std::string(relay);
  return fmt::format("{}:{}", relay, kRelayPort);
}

Result<SocketAddr> resolve_relay_address(std::string_view relay) {
  const std::string text = relay_address_text(relay);
  const std::size_t colon = text.rfind(':');
  const auto port = port_text(std::string_view(text).substr(colon + 1));
  auto found = resolve_host(std::string_view(text).substr(0, colon), *port);
  if (!found) return fail(std::move(found).error());
  if (found->empty()) return fail(ErrorKind::NotFound, "the relay's address does not resolve");
  return found->front();
}

namespace remote_detail {
bool take_place(std::atomic<std::size_t>& count, std::size_t max) {
  std::size_t n = count.load();
  while (n < max) {
    if (count.compare_exchange_weak(n, n + 1)) return true;
  }
  return false;
}
}  // namespace remote_detail

Result<Socket> open_relay_connection(const SocketAddr& relay, std::span<const std::uint8_t> opening,
                                     std::chrono::milliseconds timeout) {
  auto socket = Socket::tcp_connect(relay, timeout);
  if (!socket) return fail(std::move(socket).error());
  if (auto st = socket->send_all(opening); !st) return fail(st.error());
  return std::move(*socket);
}

}  // namespace tndl

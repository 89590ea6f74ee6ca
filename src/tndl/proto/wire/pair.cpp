#include "tndl/proto/wire/pair.hpp"

#include <algorithm>
#include <chrono>
#include <thread>

#include "tndl/proto/base/utf8.hpp"
#include "tndl/proto/crypto/keys.hpp"
#include "tndl/proto/crypto/spake2.hpp"

namespace tndl {

using namespace std::chrono_literals;

Result<PeekResult> peek_pairing_hello(const Socket& socket) {
  if (auto st = socket.set_recv_timeout(5000ms); !st) return fail(st.error());
  // The whole opening must be in by then, however slowly its bytes come.
  const auto deadline = std::chrono::steady_clock::now() + 5s;
  std::array<std::uint8_t, 2> first{};
  for (;;) {
    // Only the first peek can wait: a byte once seen stays until it is read.
    auto n = socket.peek(first);
    if (!n) return fail(n.error());
    if (*n == 0) return fail(ErrorKind::UnexpectedEof, "closed before the first frame");
    if (*n == 1 && first[0] == 0) {
      // Half of a possible zero length: wait for the second byte.
      if (std::chrono::steady_clock::now() >= deadline) return fail(ErrorKind::InvalidData, "no first frame");
      std::this_thread::sleep_for(10ms);
      continue;
    }
    if (first[0] != 0 || (*n == 2 && first[1] != 0)) return PeekResult::Link;
    break;
  }
  std::array<std::uint8_t, kPairingHello.size()> hello{};
  if (auto st = socket.recv_exact_by(hello, deadline); !st) return fail(st.error());
  if (!std::equal(hello.begin(), hello.begin() + 10, kPairingHello.begin())) {
    return fail(ErrorKind::InvalidData, "an empty first frame");
  }
  if (hello[10] != 1) return fail(ErrorKind::InvalidData, "another pairing version");
  return PeekResult::Pairing;
}

namespace {
Result<std::vector<std::uint8_t>> read_pairing_message(const Socket& socket, const std::optional<Deadline>& deadline) {
  const auto recv_all = [&](std::span<std::uint8_t> buf) {
    return deadline ? socket.recv_exact_by(buf, *deadline) : socket.recv_exact(buf);
  };
  std::array<std::uint8_t, 2> len_bytes{};
  if (auto st = recv_all(len_bytes); !st) return fail(st.error());
  const std::size_t len = (std::size_t{len_bytes[0]} << 8) | len_bytes[1];
  if (len == 0 || len > 64) return fail(ErrorKind::InvalidData, "not a pairing message");
  std::vector<std::uint8_t> msg(len);
  if (auto st = recv_all(msg); !st) return fail(st.error());
  return msg;
}
}  // namespace

Result<std::vector<std::uint8_t>> read_pairing_message(const Socket& socket) {
  return read_pairing_message(socket, std::nullopt);
}

Result<std::vector<std::uint8_t>> read_pairing_message(const Socket& socket, Deadline deadline) {
  return read_pairing_message(socket, std::optional<Deadline>(deadline));
}

Status write_pairing_message(const Socket& socket, std::span<const std::uint8_t> message) {
  if (message.size() > 65535) return fail(ErrorKind::InvalidData, "frame too large");
  std::vector<std::uint8_t> frame;
  frame.reserve(message.size() + 2);
  frame.push_back(static_cast<std::uint8_t>(message.size() >> 8));
  frame.push_back(static_cast<std::uint8_t>(message.size()));
  frame.insert(frame.end(), message.begin(), message.end());
  return socket.send_all(frame);
}

expected<Channel, PairError> pair_as_joiner(Socket socket, std::span<const std::uint8_t> password) {
  using Kind = PairError::Kind;
  if (auto st = socket.set_nodelay(true); !st) return unexpected(PairError::failed(st.error()));
  if (auto st = socket.set_recv_timeout(5000ms); !st) return unexpected(PairError::failed(st.error()));
  if (auto st = socket.set_send_timeout(5000ms); !st) return unexpected(PairError::failed(st.error()));
  if (auto st = socket.send_all(kPairingHello); !st) return unexpected(PairError::failed(st.error()));

  std::array<std::uint8_t, 1> status{};
  auto n = socket.recv(status);
  if (!n) {
    switch (n.error().kind()) {
      case ErrorKind::ConnectionReset:
      case ErrorKind::ConnectionAborted:
      case ErrorKind::UnexpectedEof:
        // A listener that hangs up instead of answering does not know pairing.
        return unexpected(PairError{Kind::OlderProgram, {}});
      default:
        return unexpected(PairError::failed(n.error()));
    }
  }
  if (*n == 0) return unexpected(PairError{Kind::OlderProgram, {}});
  switch (status[0]) {
    case static_cast<std::uint8_t>(PairStatus::Go): break;
    case static_cast<std::uint8_t>(PairStatus::NoCode): return unexpected(PairError{Kind::NoCode, {}});
    case static_cast<std::uint8_t>(PairStatus::Busy): return unexpected(PairError{Kind::Busy, {}});
    default: return unexpected(PairError{Kind::OlderProgram, {}});
  }

  auto spake = spake2_start(password);
  if (!spake) return unexpected(PairError::failed(spake.error()));
  if (auto st = write_pairing_message(socket, spake->message()); !st) {
    return unexpected(PairError::failed(st.error()));
  }
  auto theirs = read_pairing_message(socket);
  if (!theirs) {
    // The code was not answered: a connection closed (or timed out) before the listener's
    // message says nothing of the code, only that the PC could not be reached to the end.
    if (theirs.error().kind() == ErrorKind::InvalidData) return unexpected(PairError{Kind::WrongCode, {}});
    return unexpected(PairError::failed(theirs.error()));
  }
  auto secret = spake->finish(*theirs);
  if (!secret) return unexpected(PairError{Kind::WrongCode, {}});
  const KeySet keys = keyset_from_pairing_secret(*secret);
  std::fill(secret->begin(), secret->end(), std::uint8_t{0});
  auto channel = link_handshake(std::move(socket), keys, true);
  if (!channel) return unexpected(PairError{Kind::WrongCode, {}});
  return std::move(*channel);
}

std::optional<std::string> normalize_code(std::string_view typed) {
  std::string kept;
  for (std::size_t i = 0; i < typed.size();) {
    const std::size_t start = i;
    const char32_t c = next_utf8_char(typed, i);
    if (is_unicode_white_space(c) || c == '-') continue;
    kept.append(typed.substr(start, i - start));
    if (kept.size() > 6) return std::nullopt;
  }
  if (kept.size() != 6) return std::nullopt;
  for (char ch : kept) {
    if (ch < '0' || ch > '9') return std::nullopt;
  }
  return kept;
}

std::string format_code(std::string_view code) {
  bool ascii = code.size() == 6;
  for (char ch : code) ascii = ascii && static_cast<unsigned char>(ch) < 0x80;
  if (!ascii) return std::string(code);
  return std::string(code.substr(0, 3)) + " " + std::string(code.substr(3));
}

}  // namespace tndl

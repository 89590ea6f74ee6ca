#include "tndl/proto/pair.hpp"

#include <algorithm>
#include <chrono>
#include <thread>

namespace tndl {

using namespace std::chrono_literals;

Result<PeekResult> peek_pairing_hello(const Socket& socket) {
  if (auto st = socket.set_recv_timeout(5000ms); !st) return fail(st.error());
  const auto deadline = std::chrono::steady_clock::now() + 5s;
  std::array<std::uint8_t, 2> first{};
  for (;;) {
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
  if (auto st = socket.recv_exact(hello); !st) return fail(st.error());
  if (!std::equal(hello.begin(), hello.begin() + 10, kPairingHello.begin())) {
    return fail(ErrorKind::InvalidData, "an empty first frame");
  }
  if (hello[10] != 1) return fail(ErrorKind::InvalidData, "another pairing version");
  return PeekResult::Pairing;
}

Result<std::vector<std::uint8_t>> read_pairing_message(const Socket& socket) {
  std::array<std::uint8_t, 2> len_bytes{};
  if (auto st = socket.recv_exact(len_bytes); !st) return fail(st.error());
  const std::size_t len = (std::size_t{len_bytes[0]} << 8) | len_bytes[1];
  if (len == 0 || len > 64) return fail(ErrorKind::InvalidData, "not a pairing message");
  std::vector<std::uint8_t> msg(len);
  if (auto st = socket.recv_exact(msg); !st) return fail(st.error());
  return msg;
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

namespace {

// Decodes one UTF-8 character at i (advancing i); invalid bytes count as one character each.
std::uint32_t next_char(std::string_view s, std::size_t& i) {
  auto c = static_cast<unsigned char>(s[i]);
  std::size_t len = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xE ? 3 : (c >> 3) == 0x1E ? 4 : 1;
  if (i + len > s.size()) len = 1;
  std::uint32_t cp = len == 1 ? c : len == 2 ? (c & 0x1Fu) : len == 3 ? (c & 0x0Fu) : (c & 0x07u);
  for (std::size_t k = 1; k < len; ++k) cp = (cp << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3Fu);
  i += len;
  return cp;
}

bool is_white_space(std::uint32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

}  // namespace

std::optional<std::string> normalize_code(std::string_view typed) {
  std::string kept;
  for (std::size_t i = 0; i < typed.size();) {
    const std::size_t start = i;
    const std::uint32_t c = next_char(typed, i);
    if (is_white_space(c) || c == '-') continue;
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

#pragma once
// The pairing connection on the wire: a PC or phone that types the 6-digit code shown on the
// main PC proves it with SPAKE2 and then runs the ordinary link handshake with a key set
// derived from the SPAKE2 result. Pairing shares the link port; its connection opens with
// two zero bytes, which no link ever sends first.

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "tndl/proto/base/error.hpp"
#include "tndl/proto/os/socket.hpp"
#include "tndl/proto/wire/channel.hpp"

namespace tndl {

// 0x00 0x00 "TNDLPAIR" and the version byte 1.
inline constexpr std::array<std::uint8_t, 11> kPairingHello = {0, 0, 'T', 'N', 'D', 'L', 'P', 'A', 'I', 'R', 1};

enum class PairStatus : std::uint8_t { Go = 1, NoCode = 2, Busy = 3 };

inline constexpr std::string_view kPairIdentity = "Tandrel pairing v1";

// Why a joiner's pairing produced no channel.
struct PairError {
  enum class Kind { NoCode, Busy, WrongCode, OlderProgram, Failed };
  Kind kind = Kind::Failed;
  std::string text;  // for Failed: the error's text

  static PairError failed(const Error& e) { return {Kind::Failed, e.text()}; }
  friend bool operator==(const PairError&, const PairError&) = default;
};

enum class PeekResult { Pairing, Link };

// The joiner's side of a pairing connection on a connected socket: opening bytes, status
// byte, SPAKE2 with the code's 6 bytes as the password, then the link handshake as initiator
// with the key set derived from the SPAKE2 result. The socket is owned from here and closed
// on every failure; nothing is retried.
expected<Channel, PairError> pair_as_joiner(Socket socket, std::span<const std::uint8_t> password);

// Tells a pairing connection from a link by its first two bytes; on a pairing connection the
// 11 opening bytes are consumed. Sets the socket's receive timeout to 5000 ms; the whole
// opening must arrive within those 5 s (the receive timeout is then left at what remained).
Result<PeekResult> peek_pairing_hello(const Socket& socket);

// One framed SPAKE2 message: a 2-byte big-endian length of 1 to 64, then the bytes.
Result<std::vector<std::uint8_t>> read_pairing_message(const Socket& socket);
// The same with the whole message in by `deadline`, however slowly its bytes come.
Result<std::vector<std::uint8_t>> read_pairing_message(const Socket& socket, Deadline deadline);

// Sends one SPAKE2 message as a frame.
Status write_pairing_message(const Socket& socket, std::span<const std::uint8_t> message);

// The 6-digit code in a typed text: white space and hyphens dropped, exactly 6 ASCII digits.
std::optional<std::string> normalize_code(std::string_view typed);

// "123 456" for a 6-byte ASCII text; any other text unchanged.
std::string format_code(std::string_view code);

}  // namespace tndl

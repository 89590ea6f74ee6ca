#pragma once
// The 6-digit pairing code this PC shows, and the serving of every connection the listener
// accepts: a PC or phone proving the shown code, a control link of another office PC, a data
// link of an office PC or of a phone with its own key, or an update push.
//
// Codes and keys are secrets: nothing here ever logs one.

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "tndl/core/net/net.hpp"
#include "tndl/core/net/preauth.hpp"
#include "tndl/proto/base/chan.hpp"
#include "tndl/proto/base/error.hpp"
#include "tndl/proto/os/socket.hpp"

namespace tndl {

inline constexpr std::chrono::seconds kCodeLifetime{600};
inline constexpr std::uint8_t kCodeTries = 3;
inline constexpr std::chrono::milliseconds kPairDeadline{15000};
// After the status byte, the joiner's SPAKE2 message must be in within this time.
inline constexpr std::chrono::milliseconds kFirstPairingMessageWait{3000};
// An address whose opening ended without a SPAKE2 message is not offered the shown code for
// this long, or until a new code is shown: a joiner sends its message right after the status
// byte, so only a peer that opens exchanges without trying a code waits (it never holds the one
// exchange's turn, which is taken when the message comes). Meanwhile it is answered what holds
// for it: another exchange running, or no code (none is shown, or the one shown is not offered
// to it; the joiner then asks for a new code, which is offered to it at once).
inline constexpr std::chrono::seconds kPairingRetryWait{30};

using PairingTime = std::chrono::steady_clock::time_point;

// What the main window shows of the code.
struct PairingSnapshot {
  std::string code;
  std::optional<std::string> phone_name;  // absent for a PC code
  std::chrono::steady_clock::duration time_left{};
  std::uint8_t tries = 0;
};

// Whether a code of one generation is still shown, and its tries left (0 when it is not).
struct TriesLeft {
  bool current = false;
  std::uint8_t tries = 0;
  friend bool operator==(const TriesLeft&, const TriesLeft&) = default;
};

// Makes a new code for `kind` (replacing any shown one) with 3 tries and 10 minutes, offered
// to every address; gives its 6 digits.
std::string show_pairing_code(NetPart& shared, PairingKind kind, std::string main_name);
// A code for a new phone: a new phone id, the cleaned name (may be empty) and a new key.
std::string show_phone_code(NetPart& shared, std::string_view name, std::string main_name);
// Removes the shown code, if any.
void stop_pairing_code(NetPart& shared);
// The shown code, or none: a code whose time is up is removed; one without tries is kept
// but not shown.
std::optional<PairingSnapshot> pairing_session_snapshot(NetPart& shared);
// True when the code of `generation` is shown and its time is not up.
bool code_still_valid(const NetPart& shared, std::uint64_t generation);
TriesLeft code_tries_left(const NetPart& shared, std::uint64_t generation);
// Removes the shown code only when it is of `generation`.
void clear_pairing_code_if(NetPart& shared, std::uint64_t generation);

// A running pairing deadline. Dropping the handle ends the deadline early without touching
// the connection.
class PairDeadline {
 public:
  explicit PairDeadline(Sender<std::monostate> stop) : stop_(std::move(stop)) {}
  PairDeadline(PairDeadline&&) noexcept = default;
  PairDeadline& operator=(PairDeadline&&) noexcept = default;
  PairDeadline(const PairDeadline&) = delete;
  PairDeadline& operator=(const PairDeadline&) = delete;

 private:
  Sender<std::monostate> stop_;  // nothing is ever sent; its drop wakes the deadline thread
};

// Shuts the connection down in both directions 15 s from now unless the handle is dropped
// first. None when the socket cannot be duplicated or the thread cannot be started; the
// exchange then runs without a deadline.
std::optional<PairDeadline> spawn_pair_deadline(const Socket& socket);

// Serves one accepted connection to its end; the socket is closed in every case. Errors of
// links are returned for the caller to log; failures of a pairing exchange are logged here.
Status handle_incoming_link(const NetPartPtr& shared, Socket socket);

// The name a paired phone gets: the name given with the code, else the one the phone asked
// for, both cleaned; empty when both are (the caller then uses "Phone").
std::string choose_phone_name(std::string_view session_name, std::string_view requested);

// The same operations with the clock and the deadline given, so that tests need not wait
// 10 minutes or 15 seconds; the forms above use the steady clock and 15 s.
struct PairingTimes {
  std::function<PairingTime()> now = [] { return std::chrono::steady_clock::now(); };
  std::chrono::milliseconds deadline = kPairDeadline;
  std::chrono::milliseconds first_message = kFirstPairingMessageWait;
  std::chrono::milliseconds retry_wait = kPairingRetryWait;
};
std::string show_pairing_code(NetPart& shared, PairingKind kind, std::string main_name, PairingTime now);
std::optional<PairingSnapshot> pairing_session_snapshot(NetPart& shared, PairingTime now);
bool code_still_valid(const NetPart& shared, std::uint64_t generation, PairingTime now);
std::optional<PairDeadline> spawn_pair_deadline(const Socket& socket, std::chrono::milliseconds after);
Status handle_incoming_link(const NetPartPtr& shared, Socket socket, const PairingTimes& times);
// The listener's form: `slot` is the connection's place among those not proven yet; it is
// given back as soon as the peer has proved the office key, a phone's key or the code.
Status handle_incoming_link(const NetPartPtr& shared, Socket socket, const PairingTimes& times, PreAuthSlot slot);

}  // namespace tndl

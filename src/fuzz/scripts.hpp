#pragma once
// The scripts of the two network targets, shared with the program that writes their seeds.
//
// incoming: a header byte, then steps of the peer that connects to the listener.
//   header bits 0-1: who the peer is (IncomingRole); bit 2: a code is shown (always for a
//   joiner); bit 3: the code is for a phone; bits 4-5: the code's tries (1 + value % 3);
//   bit 6: this PC is the main PC; bit 7: this PC has no office key.
//
// outgoing: a header byte, then steps of the listener the code under test connects to.
//   header bits 0-2: what connects (OutgoingCall); bit 3: the listener knows the office key
//   and the code; bits 4-5: the link kind of open_data_link.

#include <cstdint>

namespace tndl::fuzzing {

enum class IncomingRole : std::uint8_t { Stranger = 0, Joiner = 1, OfficePc = 2, Phone = 3 };

inline constexpr std::uint8_t kCodeShown = 1 << 2;
inline constexpr std::uint8_t kPhoneCode = 1 << 3;
inline constexpr std::uint8_t kTriesShift = 4;
inline constexpr std::uint8_t kMainPc = 1 << 6;
inline constexpr std::uint8_t kNoOfficeKey = 1 << 7;

enum class OutgoingCall : std::uint8_t {
  PairAsJoiner = 0,
  LinkHandshake = 1,
  OpenDataLink = 2,
  JoinWithCode = 3,
  RelayInitiator = 4,
  RelayResponder = 5,
};

inline constexpr std::uint8_t kListenerKnows = 1 << 3;
inline constexpr std::uint8_t kLinkKindShift = 4;

// The steps, one byte each, followed by their arguments.
enum class Step : std::uint8_t {
  Raw = 0,           // length byte, bytes: sent as they are
  Read = 1,          // reads what has come
  Opening = 2,       // the pairing opening (incoming only)
  Spake = 3,         // argument byte: even for the right code; sends a SPAKE2 message
  SpakeFinish = 4,   // reads the other SPAKE2 message and takes the key set it gives
  Initiate = 5,      // the office handshake as initiator with the key set held
  Respond = 6,       // the office handshake as responder with the key set held
  Message = 7,       // a message built from the input (see scripted_msg), sealed
  Plain = 8,         // length byte, bytes: one transport message with that plaintext
  RelayInitiate = 9  // the relay handshake as initiator towards the side under test
};
inline constexpr std::uint8_t kStepCount = 10;

}  // namespace tndl::fuzzing

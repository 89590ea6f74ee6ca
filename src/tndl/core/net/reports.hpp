#pragma once
// What the network threads tell the engine: beacons heard, control links up, their messages
// and their end, dials that failed, and what pairing and joining an office came to.

#include <cstdint>
#include <string>
#include <variant>

#include "tndl/core/contracts/report.hpp"
#include "tndl/core/net/peer_link.hpp"
#include "tndl/proto/os/socket.hpp"
#include "tndl/proto/wire/beacon.hpp"
#include "tndl/proto/wire/msg.hpp"

namespace tndl {

// A joined office: the key text as the main PC sent it, and the main PC's cleaned name.
struct JoinSuccess {
  std::string key;
  std::string main_name;
  friend bool operator==(const JoinSuccess&, const JoinSuccess&) = default;
};

// What a failed dial says of the PC dialed: only one that could not be reached counts towards
// the warning that its firewall may keep links out.
enum class DialFault : std::uint8_t {
  Unreached,  // no link came about: nothing answered, the handshake failed, another PC answered
  Busy,       // its listener turned the link away: too many connections wait there to prove themselves
  ThisPc,     // the address is one of this PC's own, where no link is dialed
};

namespace engine_event {
struct BeaconHeard { Beacon beacon; SocketAddr from; bool key_matched = false; };
struct LinkUp { PeerLink link; };
struct CodeChanged {};
struct PcJoined { std::string name; };
struct PhonePaired { std::string name; std::string key; std::uint64_t id = 0; };
// A success, or one sentence for the user.
struct JoinResult { std::variant<JoinSuccess, std::string> result; };
struct DialFailed { std::string error; NodeId node; DialFault fault = DialFault::Unreached; };
struct PeerMessage { Msg msg; NodeId node; std::uint64_t link = 0; };
struct LinkClosed { std::string reason; NodeId node; std::uint64_t link = 0; };
}  // namespace engine_event

// What the network threads report to the engine.
using NetReporter = Reporter<engine_event::BeaconHeard, engine_event::LinkUp, engine_event::CodeChanged,
                             engine_event::PcJoined, engine_event::PhonePaired, engine_event::JoinResult,
                             engine_event::DialFailed, engine_event::PeerMessage, engine_event::LinkClosed>;

}  // namespace tndl

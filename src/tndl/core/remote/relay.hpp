#pragma once
// The wire side of remote access: the relay's address, the two kinds of connection to it
// (a control connection opening with 0x01, a data connection opening with 0x02 and the
// 16-byte token of a session), the relay client of a registered PC, and the far PC's session
// with its access decision.

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "tndl/core/remote/part.hpp"
#include "tndl/core/remote/remote.hpp"
#include "tndl/proto/os/socket.hpp"
#include "tndl/proto/wire/channel.hpp"

namespace tndl {

inline constexpr std::uint8_t kRelayControlByte = 0x01;
inline constexpr std::uint8_t kRelayDataByte = 0x02;
using RelayToken = std::array<std::uint8_t, 16>;

// The largest message taken on a relay control connection, or as a session's first message:
// each is a name and a few keys, and until the far PC let a viewer in, nothing it sends may
// make this PC hold more.
inline constexpr std::size_t kMaxRelayMessage = 16384;

// The relay setting with its port: unchanged when what follows its last colon is a decimal
// port (0 to 65535), else with ":47400" appended.
std::string relay_address_text(std::string_view relay);

// The one socket address of the relay setting: the first address the system's name resolution
// gives. "the relay's address does not resolve" when it gives none, else the resolver's error.
Result<SocketAddr> resolve_relay_address(std::string_view relay);

// Connects to the relay within `timeout` and writes the opening bytes in one write; the socket
// is closed on any failure.
Result<Socket> open_relay_connection(const SocketAddr& relay, std::span<const std::uint8_t> opening,
                                     std::chrono::milliseconds timeout);

// Starts "tndl-remote", which keeps this PC registered with the relay while remote access is
// on and follows every change of the settings; it ends when the engine stops the network.
void spawn_remote_thread(const RemotePartPtr& shared);
// The body of "tndl-remote": registration cycles until the network is stopped.
void remote_access_thread(const RemotePartPtr& shared);

// What the relay client hands a session when the relay announces a viewer.
struct RemoteSessionStart {
  RemotePartPtr shared;
  SocketAddr relay;
  std::string relay_name;  // the viewer's name as the relay gave it, cleaned
  NoiseKey secret_key{};   // this PC's
  RelayToken token{};
  NoiseKey viewer_key{};   // as the relay announced it
};

// The body of "tndl-remote-session": serves the session and logs how it ended when it failed.
void run_remote_session_thread(const RemoteSessionStart& start);
// Opens the data connection, makes sure the viewer is the one announced, decides, answers and
// then serves the connection as a data link with the access granted.
Status serve_remote_session(const RemoteSessionStart& start);

// Decides whether the viewer gets in, and with what: let in lately, the unattended-access
// password, or the user's answer; the access granted is the configuration's full_control.
RemoteAccess handle_remote_request(RemotePart& shared, const RemoteConfig& config, const NoiseKey& viewer_key,
                                   const std::string& name, const std::string& fingerprint,
                                   const std::optional<std::string>& password);

namespace remote_detail {
// The decision with the reason a refused viewer is given ("access refused" unless this PC
// turned it away because it is asked too much at once).
struct Decision {
  RemoteAccess access = RemoteAccess::Refused;
  std::string_view refusal = "access refused";
  bool with_password = false;  // let in by the password (now or lately), not by the user's yes
};
// Takes one of at most `max` places counted by `count`; false when none is free.
bool take_place(std::atomic<std::size_t>& count, std::size_t max);

// `since`: the counts the session noted when it began (let_in_eras).
Decision decide_remote_request(RemotePart& shared, const RemoteConfig& config, const NoiseKey& viewer_key,
                               const std::string& name, const std::string& fingerprint,
                               const std::optional<std::string>& password, const LetInEras& since);
}  // namespace remote_detail

}  // namespace tndl

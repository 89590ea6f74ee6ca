#pragma once
// Serving data links: every request another PC, a phone or a far viewer opens a data link for
// arrives here, is checked against who opened the link, and is answered or handed on. Also the
// progress record every transfer reports to the engine, and this PC's file offers.

#include <chrono>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "tndl/proto/base/error.hpp"
#include "tndl/proto/os/socket.hpp"
#include "tndl/proto/wire/channel.hpp"
#include "tndl/proto/wire/msg.hpp"

namespace tndl {

class Shared;

// Who opened a served data link, fixed by how it was authenticated.
enum class LinkAccess : std::uint8_t { RemoteViewOnly = 0, RemoteFullControl = 1, OfficePc = 2, Phone = 3 };

namespace transfer_state {
struct Waiting {
  friend bool operator==(const Waiting&, const Waiting&) = default;
};
struct Running {
  friend bool operator==(const Running&, const Running&) = default;
};
struct Done {
  friend bool operator==(const Done&, const Done&) = default;
};
struct Failed {
  std::string text;
  friend bool operator==(const Failed&, const Failed&) = default;
};
}  // namespace transfer_state
struct TransferState
    : std::variant<transfer_state::Waiting, transfer_state::Running, transfer_state::Done, transfer_state::Failed> {
  using Waiting = transfer_state::Waiting;
  using Running = transfer_state::Running;
  using Done = transfer_state::Done;
  using Failed = transfer_state::Failed;
  using variant::variant;
};

// The progress of one transfer, as the Transfers page shows it.
struct TransferStatus {
  std::string peer;
  std::string label;
  std::optional<std::filesystem::path> folder;
  TransferState state;
  std::uint64_t id = 0;
  std::uint64_t done = 0;
  std::uint64_t total = 0;
  std::uint8_t outgoing = 0;
  friend bool operator==(const TransferStatus&, const TransferStatus&) = default;
};

// One set of files this PC offered (a copy or a drag), which another PC may fetch by its id.
struct FileOffer {
  std::uint64_t id = 0;
  std::vector<std::filesystem::path> paths;
};

inline constexpr std::size_t kRecentFileOffers = 30;

// Serves the one request of a data link until it is finished. The link is the call's; the
// caller logs a returned error and closes the link.
Status serve_link_request(const std::shared_ptr<Shared>& shared, Channel link, Msg::Hello peer,
                          const SocketAddr& peer_address, LinkAccess access);

namespace transfer_detail {
// The waits of serving a data link; serve_link_request uses these values, tests shorter ones.
struct ServeTimes {
  std::chrono::milliseconds request{30000};     // for the first message and the request's exchange
  std::chrono::milliseconds touchpad{15000};    // silence that ends a touchpad and keyboard session
  std::chrono::milliseconds keep_second{1000};  // one second of a display mode's keep time
};
Status serve_link_request(const std::shared_ptr<Shared>& shared, Channel link, Msg::Hello peer,
                          const SocketAddr& peer_address, LinkAccess access, const ServeTimes& times);
}  // namespace transfer_detail

}  // namespace tndl

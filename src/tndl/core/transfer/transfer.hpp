#pragma once
// The progress record every transfer reports to the engine, and this PC's file offers.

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


}  // namespace tndl

#pragma once
// Test links that play a sender's messages to a receive, without a socket.

#include <algorithm>
#include <chrono>
#include <deque>
#include <utility>
#include <vector>

#include "tndl/core/transfer/records.hpp"

namespace tndl::testing {

// A sender's messages played in order; everything the receiver sends is taken.
class PlayedLink : public TransferLink {
 public:
  explicit PlayedLink(std::vector<Msg> script) : script_(script.begin(), script.end()) {}
  Status send(const Msg&) override { return {}; }
  Result<Msg> recv() override {
    if (script_.empty()) return fail(ErrorKind::UnexpectedEof, "closed");
    Msg m = std::move(script_.front());
    script_.pop_front();
    return m;
  }
  Status set_timeout(std::chrono::milliseconds) override { return {}; }

 private:
  std::deque<Msg> script_;
};

// A sender's messages played in order, with the data of every chunk put in the room the
// receive gives when it fits there, as the channel puts a large chunk's.
class RoomLink final : public PlayedLink {
 public:
  using PlayedLink::PlayedLink;
  Result<Msg> recv_into(ChunkRoom& room) override {
    room.used = 0;
    auto msg = recv();
    auto* chunk = msg ? msg->get_if<Msg::FileChunk>() : nullptr;
    if (chunk != nullptr && !chunk->data.empty() && chunk->data.size() <= room.room.size()) {
      std::ranges::copy(chunk->data, room.room.begin());
      room.used = chunk->data.size();
      chunk->data.clear();
    }
    return msg;
  }
};

}  // namespace tndl::testing

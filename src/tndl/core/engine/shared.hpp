#pragma once
// The state the engine shares with every other thread of the core: the network's part and
// every service's part, composed around one network part, with the engine's own sender of
// events. Each service sees only its part (and the parts below it that it uses); this is where
// they meet, and where the data and update links that the network accepts are handed on.

#include <filesystem>
#include <memory>

#include "tndl/core/engine/events.hpp"
#include "tndl/core/net/net.hpp"
#include "tndl/core/serve/serve.hpp"
#include "tndl/core/update/part.hpp"
#include "tndl/proto/base/error.hpp"
#include "tndl/proto/os/socket.hpp"
#include "tndl/proto/wire/channel.hpp"
#include "tndl/proto/wire/msg.hpp"

namespace tndl {

class Shared final : public ServePart, public UpdatePart {
 public:
  static std::shared_ptr<Shared> create(NodeId node_id, NetStart net, Identity identity,
                                        std::filesystem::path receive_folder,
                                        std::filesystem::path clipboard_folder, EventSender events);

  // The engine's own threads report through it; every part reports into the same channel
  // through its own reporter.
  const EventSender events;

  // A data link's request goes to the dispatcher, an update pushed here to the update's
  // receiver.
  Status serve_data_link(Channel link, Msg::Hello peer, const SocketAddr& peer_address, LinkAccess access) override;
  Status serve_update_link(Channel link, const Msg::Hello& pusher, const SocketAddr& from) override;

 private:
  Shared(NodeId node_id, NetStart net, std::filesystem::path clipboard_folder, EventSender events);
};

using SharedPtr = std::shared_ptr<Shared>;

}  // namespace tndl

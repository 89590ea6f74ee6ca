#include "tndl/core/engine/shared.hpp"

#include <utility>

#include "tndl/core/update/update.hpp"
#include "tndl/proto/files/fs.hpp"

namespace tndl {

Shared::Shared(NodeId id, NetStart n, std::filesystem::path clipboard, EventSender ev)
    : NetPart(id, std::move(n), ev),
      TransferPart(std::move(clipboard), ev),
      RemotePart(ev),
      StreamPart(ev),
      ServePart(ev),
      UpdatePart(ev),
      events(std::move(ev)) {}

std::shared_ptr<Shared> Shared::create(NodeId node_id, NetStart net, Identity identity,
                                       std::filesystem::path receive_folder,
                                       std::filesystem::path clipboard_folder, EventSender events) {
  std::shared_ptr<Shared> s(new Shared(node_id, std::move(net), std::move(clipboard_folder), std::move(events)));
  s->identity.set(std::move(identity));
  s->receive_folder.set(extended_absolute(receive_folder));
  return s;
}

Status Shared::serve_data_link(Channel link, Msg::Hello peer, const SocketAddr& peer_address, LinkAccess access) {
  // The caller holds the state; the dispatcher and the threads it starts hold it with the
  // same count.
  return serve_link_request(std::shared_ptr<ServePart>(shared_from_this(), this), std::move(link), std::move(peer),
                            peer_address, access);
}

Status Shared::serve_update_link(Channel link, const Msg::Hello& pusher, const SocketAddr& from) {
  return handle_update(*this, std::move(link), pusher, from);
}

}  // namespace tndl

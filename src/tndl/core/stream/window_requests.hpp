#pragma once
// The requests of a data link that concern windows and screens, once the dispatcher's gate
// let them pass: the window list, opening a viewer window here, window and monitor streams,
// live previews, and the two requests of a window that reaches over to a neighbour.

#include <memory>
#include <string>

#include "tndl/core/net/holds.hpp"
#include "tndl/proto/base/error.hpp"
#include "tndl/proto/os/socket.hpp"
#include "tndl/proto/wire/channel.hpp"
#include "tndl/proto/wire/msg.hpp"

namespace tndl {

class StreamPart;

// ListWindows, OpenViewer, StreamRequest, ScreenRequest, MonitorRequest, SpanShow and
// SpanRequest.
bool is_window_request(const Msg& request);

// Serves one of them; `peer_name` is the peer's cleaned name. The link is the call's.
Status serve_window_request(const std::shared_ptr<StreamPart>& shared, Channel link, const Msg::Hello& peer,
                            const std::string& peer_name, const SocketAddr& peer_address, LinkAccess access,
                            const Msg& request);

}  // namespace tndl

#pragma once
// The receiving side of an update push: another PC of the office offers this PC a newer
// program file on a data link of its own.

#include "tndl/proto/base/error.hpp"
#include "tndl/proto/wire/channel.hpp"
#include "tndl/proto/wire/msg.hpp"

namespace tndl {

class Shared;

// Serves one update push on a link whose Hello asked for one, whatever its protocol version.
Status handle_update(Shared& shared, Channel link, const Msg::Hello& peer);

}  // namespace tndl

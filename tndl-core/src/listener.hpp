#pragma once
// The one TCP port through which every other PC, phone and joining PC reaches this PC, and the
// two network threads that live for the whole run: the listener and discovery.

#include "tndl/core/net.hpp"
#include "tndl/proto/socket.hpp"

namespace tndl {

// Binds the link port and starts "tndl-listen" and "tndl-discovery". A port that cannot be
// bound (another copy runs, the port is taken) is the error, and nothing is started.
Status start_listener_and_discovery(const SharedPtr& shared);

// Ends the listener and discovery started for this Shared and waits (a little) until their
// ports are free. Connections being served end on their own.
void stop_listener_and_discovery(Shared& shared);

// Accepts connections until the network is stopped and serves each on a "tndl-inbound"
// thread of its own.
void listen_thread(SharedPtr shared, Socket listener);

// Serves one accepted connection to its end.
void inbound_link_thread(Socket socket, SharedPtr shared);

}  // namespace tndl

#pragma once
// The one TCP port through which every other PC, phone and joining PC reaches this PC, and the
// two network threads that live for the whole run: the listener and discovery.

#include "tndl/core/net/net.hpp"
#include "tndl/core/net/preauth.hpp"
#include "tndl/proto/os/socket.hpp"

namespace tndl {

// Binds the link port and starts "tndl-listen" and "tndl-discovery". A port that cannot be
// bound (another copy runs, the port is taken) is the error, and nothing is started.
Status start_listener_and_discovery(const NetPartPtr& shared);

// Ends the listener and discovery started for this state and waits (a little) until their
// ports are free. Connections being served end on their own.
void stop_listener_and_discovery(NetPart& shared);

// Accepts connections until the network is stopped and serves each on a "tndl-inbound"
// thread of its own, while at most kMaxPreAuthConnections are being served before they
// proved who they are.
void listen_thread(NetPartPtr shared, Socket listener);

// One accepted connection from `from`: served on a "tndl-inbound" thread of its own when the
// gate has a place for it, within the address's share, or gives it the place of a connection
// that proved nothing (which then ends); otherwise closed at once, with one warning for a
// whole burst of them. A connection turned away so, or ended for a newcomer, is first sent the
// pairing status byte "busy" (see kListenerBusy).
void admit_connection(const NetPartPtr& shared, PreAuthGate& gate, Socket socket, const IpAddr& from);

// Serves one accepted connection to its end.
void inbound_link_thread(Socket socket, NetPartPtr shared);
// The same for a connection that holds `slot` until it has proved who it is.
void inbound_link_thread(Socket socket, NetPartPtr shared, PreAuthSlot slot);

}  // namespace tndl

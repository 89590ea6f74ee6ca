#pragma once
// Control links: the dialers the engine's tick starts, and the writer and reader threads of
// every link. The engine never touches a socket: it learns of links through LinkUp,
// DialFailed, PeerMessage and LinkClosed events and talks to a link only by queueing
// messages on it.

#include <chrono>
#include <cstdint>

#include "tndl/core/net/net.hpp"
#include "tndl/core/net/peer_link.hpp"
#include "tndl/core/net/reports.hpp"
#include "tndl/proto/base/chan.hpp"
#include "tndl/proto/os/socket.hpp"
#include "tndl/proto/wire/channel.hpp"
#include "tndl/proto/wire/msg.hpp"

namespace tndl {

// Dials a known PC on a thread of its own; reports LinkUp or DialFailed. False when the thread
// could not be started (nothing will be reported then). Outside test instances an address of
// this PC itself is not dialed (DialFault::ThisPc), and said so once a minute per address.
bool spawn_dial_peer(const NetPartPtr& shared, NodeId expected, const SocketAddr& address);
// Dials an address of the dial list on a thread of its own; reports only LinkUp. An address of
// this PC itself is not dialed, as above.
void spawn_dial_address(const NetPartPtr& shared, const SocketAddr& address);

void dial_peer_thread(const NetPartPtr& shared, NodeId expected, const SocketAddr& address);
void dial_address_thread(const NetPartPtr& shared, const SocketAddr& address);

// Turns an authenticated channel with the other PC's Hello into a running link: takes a link
// id, starts the writer and the reader, and gives the LinkUp to send to the engine.
Result<engine_event::LinkUp> start_link_threads(const NetPartPtr& shared, Channel channel, Msg::Hello hello,
                                               const SocketAddr& address, bool inbound);

// Sends what the queue brings until it closes or a send fails, then shuts the connection down.
// Runs of queued MouseMove go out as the newest of them. The channel's sending half is in
// `out`, shared with the link's LinkQueue for its direct writes.
void link_writer_thread(Receiver<Msg> queue, const std::shared_ptr<LinkOut>& out);
// The same for a writer that shares its channel with no LinkQueue.
void link_writer_thread(Receiver<Msg> queue, ChannelWriter writer, LinkCloser closer, std::uint64_t link_id);
// Hands every received message but Bye to the engine until the link ends, then reports
// LinkClosed once. The engine may take input in its turn on this thread (send_or_take) when
// nothing waits in its queue; everything else is queued.
void link_reader_thread(NetReporter events, ChannelReader reader, LinkCloser closer, NodeId node,
                        std::uint64_t link_id);

// How long closing a link lets the writer go on sending what was queued before it.
inline constexpr std::chrono::milliseconds kLinkCloseSendTimeout{5000};

// Ends a link after what is already queued on it has been sent: the writer sends the queued
// messages and then shuts the connection down, so a Bye or Leave queued just before still
// reaches the other PC. A writer that has not finished `send_timeout` after the call (a PC
// that stopped reading, a send already blocked) is stopped by shutting the connection down,
// so the link's threads and socket never outlast the call by more. Only tests shorten the
// timeout.
void close_link(PeerLink link, std::chrono::milliseconds send_timeout = kLinkCloseSendTimeout);

// Like close_link, and waits at most `timeout` for the writer to be done; true when it was.
bool close_link_and_wait(PeerLink link, std::chrono::milliseconds timeout);

}  // namespace tndl

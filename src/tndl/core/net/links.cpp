#include "tndl/core/net/links.hpp"

#include <chrono>
#include <exception>
#include <optional>
#include <string>

#include "tndl/core/settings/names.hpp"
#include "tndl/proto/base/log.hpp"
#include "tndl/proto/os/thread.hpp"
#include "tndl/proto/wire/bounds.hpp"

namespace tndl {
namespace {

constexpr LogTarget kLinksLog{"tndl_core::net"};

// Why no link is dialed to `address`, when it is one of this PC's own addresses (but between
// test instances, several copies on one PC): any program of this PC's user can read the office
// key and answer there, and would be placed on the desk and get the typing of this PC. Said
// once a minute per address. `this_pc`: whether the address, or the link dialed to it, was
// found to be this PC's.
std::optional<std::string> own_address_refusal(NetPart& shared, const SocketAddr& address, bool this_pc) {
  if (shared.net.local_test || !this_pc) return std::nullopt;
  const bool say = shared.own_address_lines.with([&](AddressLineLimiter& lines) {
    return lines.allow(0, address.ip(), std::chrono::steady_clock::now());
  });
  if (say) {
    kLinksLog.warn("no link is dialed to {}: it is an address of this PC itself, where any program of this PC's user "
                   "could answer with the office key",
                   address);
  }
  return fmt::format("{} is an address of this PC itself", address);
}

std::optional<std::string> own_address_refusal(NetPart& shared, const SocketAddr& address) {
  return own_address_refusal(shared, address, is_address_of_this_pc(shared, address.ip()));
}

// The same once the link is open: its two ends are one address when the address dialed is one
// this PC got after its card list was read. The link is closed then, before anything but the
// Hello (which any program of the user can learn) went over it.
Result<std::optional<std::string>> own_link_refusal(NetPart& shared, DataLink& link, const SocketAddr& address) {
  if (shared.net.local_test) return std::optional<std::string>();
  if (!link.channel.socket()) return fail(ErrorKind::NotConnected, "channel closed");
  auto local = link.channel.socket()->local_addr();
  if (!local) return fail(local.error());
  auto refused = own_address_refusal(shared, address, is_link_of_this_pc(shared, local->ip(), address.ip()));
  if (refused) {
    shutdown_channel(link.channel);
    link.channel = Channel();  // closes the connection now
  }
  return refused;
}

}  // namespace

void dial_peer_thread(const NetPartPtr& shared, NodeId expected, const SocketAddr& address) {
  if (auto refused = own_address_refusal(*shared, address)) {
    shared->net_events.send(engine_event::DialFailed{std::move(*refused), expected, DialFault::ThisPc});
    return;
  }
  auto link = open_data_link(*shared, address, LinkKind::Control);
  if (!link) {
    const DialFault fault = listener_was_busy(link.error()) ? DialFault::Busy : DialFault::Unreached;
    shared->net_events.send(engine_event::DialFailed{link.error().text(), expected, fault});
    return;
  }
  auto own = own_link_refusal(*shared, *link, address);
  if (!own || *own) {
    shared->net_events.send(own ? engine_event::DialFailed{std::move(**own), expected, DialFault::ThisPc}
                                : engine_event::DialFailed{own.error().text(), expected});
    return;
  }
  if (link->hello.node != expected) {
    shutdown_channel(link->channel);
    link.value().channel = Channel();  // closes the connection now
    shared->net_events.send(engine_event::DialFailed{"a different PC answered at that address", expected});
    return;
  }
  auto up = start_link_threads(shared, std::move(link->channel), std::move(link->hello), address, false);
  if (!up) {
    shared->net_events.send(engine_event::DialFailed{up.error().text(), expected});
    return;
  }
  shared->net_events.send(std::move(*up));
}

void dial_address_thread(const NetPartPtr& shared, const SocketAddr& address) {
  if (own_address_refusal(*shared, address)) return;
  auto link = open_data_link(*shared, address, LinkKind::Control);
  if (!link) {
    kLinksLog.debug("cannot reach {}: {}", address, link.error());
    return;
  }
  if (auto own = own_link_refusal(*shared, *link, address); !own || *own) {
    if (!own) kLinksLog.debug("cannot reach {}: {}", address, own.error());
    return;
  }
  auto up = start_link_threads(shared, std::move(link->channel), std::move(link->hello), address, false);
  if (!up) {
    kLinksLog.debug("cannot reach {}: {}", address, up.error());
    return;
  }
  shared->net_events.send(std::move(*up));
}

bool spawn_dial_peer(const NetPartPtr& shared, NodeId expected, const SocketAddr& address) {
  return spawn_detached_thread("tndl-dial", [shared, expected, address] { dial_peer_thread(shared, expected, address); })
      .has_value();
}

void spawn_dial_address(const NetPartPtr& shared, const SocketAddr& address) {
  (void)spawn_detached_thread("tndl-dial", [shared, address] { dial_address_thread(shared, address); });
}

Result<engine_event::LinkUp> start_link_threads(const NetPartPtr& shared, Channel channel, Msg::Hello hello,
                                               const SocketAddr& address, bool inbound) {
  LinkCloser closer(channel.socket());
  auto [queue_tx, queue_rx] = unbounded_channel<Msg>();
  const std::uint64_t id = shared->take_link_id();
  const NodeId node = hello.node;
  auto out = std::make_shared<LinkOut>(std::move(channel.writer), closer, id);
  engine_event::LinkUp up{
      PeerLink{LinkQueue(std::move(queue_tx), out), std::move(hello), address, id, closer, inbound}};

  auto writer = spawn_detached_thread("tndl-write", [rx = std::move(queue_rx), out]() mutable {
    link_writer_thread(std::move(rx), out);
  });
  if (!writer) return fail(writer.error());
  auto reader = spawn_detached_thread(
      "tndl-read", [events = shared->net_events, r = std::move(channel.reader), closer, node, id]() mutable {
        link_reader_thread(std::move(events), std::move(r), std::move(closer), node, id);
      });
  if (!reader) {
    // Dropping the unsent LinkUp drops the queue's only sender: the writer ends and shuts
    // the connection down.
    closer.shutdown();
    return fail(reader.error());
  }
  return up;
}

void link_writer_thread(Receiver<Msg> queue, const std::shared_ptr<LinkOut>& out) {
  std::optional<Msg> aside;
  for (;;) {
    std::optional<Msg> msg;
    if (aside) {
      msg = std::move(aside);
      aside.reset();
    } else {
      msg = queue.recv();
      if (!msg) break;  // the engine dropped the link
    }
    // Taking the next messages and writing them happen under the write lock, so a direct
    // write never passes a message this thread has in hand.
    std::lock_guard lock(out->write);
    if (out->ended) break;  // a direct write failed
    if (msg->is<Msg::MouseMove>()) {
      // Only the newest of a run of queued moves matters; everything else keeps its order.
      while (auto next = queue.try_recv()) {
        if (next->is<Msg::MouseMove>()) {
          msg = std::move(next);
          out->waiting.fetch_sub(1);
        } else {
          aside = std::move(next);
          break;
        }
      }
    }
    auto st = send_msg(out->writer, *msg);
    out->waiting.fetch_sub(1);
    if (!st) {
      kLinksLog.debug("link #{} writer stopped: {}", out->link_id, st.error());
      break;
    }
  }
  {
    std::lock_guard lock(out->write);
    out->ended = true;
    out->closer.shutdown();
    out->writer = ChannelWriter();
  }
  out->closer.mark_writer_done();
}

void link_writer_thread(Receiver<Msg> queue, ChannelWriter writer, LinkCloser closer, std::uint64_t link_id) {
  link_writer_thread(std::move(queue), std::make_shared<LinkOut>(std::move(writer), std::move(closer), link_id));
}

bool LinkQueue::send(Msg msg) const {
  if (out_) out_->waiting.fetch_add(1);
  if (queue_.send(std::move(msg))) return true;
  if (out_) out_->waiting.fetch_sub(1);
  return false;
}

bool LinkQueue::send_now(Msg msg) const {
  if (!out_) return send(std::move(msg));
  {
    // Busy writing (or just taking messages to write): the message waits its turn.
    std::unique_lock lock(out_->write, std::try_to_lock);
    if (lock.owns_lock() && !out_->ended && out_->waiting.load() == 0) {
      auto sent = try_send_msg(out_->writer, msg);
      if (sent && *sent) return true;
      if (!sent) {
        // As when the writer's own send fails: the link ends.
        kLinksLog.debug("link #{} writer stopped: {}", out_->link_id, sent.error());
        out_->ended = true;
        out_->closer.shutdown();
        return false;
      }
    }
  }
  return send(std::move(msg));
}

namespace {

// Receives and hands on messages until the link ends; the reason it ended.
std::string read_link(const NetReporter& events, ChannelReader& reader, NodeId node, std::uint64_t link_id) {
  for (;;) {
    auto msg = recv_msg(reader);
    if (!msg) return msg.error().text();
    if (const auto* bye = msg->get_if<Msg::Bye>()) {
      // The other PC's words end up in log lines: no control characters from it.
      return "closed by the other PC: " + strip_control_chars(bye->reason);
    }
    // Texts and pictures larger than a PC ever sends are let go here, before the engine keeps
    // or hands on anything of them; the link goes on.
    if (auto refused = bound_received(*msg)) {
      kLinksLog.warn("{} on link #{} refused: {}", msg_name(*msg), link_id, *refused);
      continue;
    }
    // Input may be played on this thread, in the engine's turn, when nothing is ahead of it.
    if (!events.send_or_take(engine_event::PeerMessage{std::move(*msg), node, link_id})) return "engine stopped";
  }
}

// Why a link ended whose reading threw; a fixed text when even that cannot be made.
std::string thrown_reason(const std::exception_ptr& thrown) noexcept {
  try {
    try {
      std::rethrow_exception(thrown);
    } catch (const std::exception& e) {
      return fmt::format("a received message could not be handled: {}", e.what());
    }
  } catch (...) {
  }
  try {
    return "a received message could not be handled";
  } catch (...) {
    return {};
  }
}

}  // namespace

void link_reader_thread(NetReporter events, ChannelReader reader, LinkCloser closer, NodeId node,
                        std::uint64_t link_id) {
  std::string reason;
  // The engine handles input on this thread: what it throws (memory running out) ends the link
  // as any other failure would, and the engine still hears that it ended.
  try {
    reason = read_link(events, reader, node, link_id);
  } catch (...) {
    reason = thrown_reason(std::current_exception());
  }
  reader = ChannelReader();
  closer.shutdown();
  try {
    events.send(engine_event::LinkClosed{std::move(reason), node, link_id});
  } catch (...) {
    // Without memory for the event there is nothing more to do: the connection is shut.
  }
}

void close_link(PeerLink link, std::chrono::milliseconds send_timeout) {
  const LinkCloser closer = link.socket;
  // Dropping the queue's last sender lets the writer send what is queued and end.
  link = PeerLink();
  if (!closer.valid()) return;
  // A send timeout would not reach a send already blocked on a PC that stopped reading, so a
  // watcher shuts the connection down when the writer is not done in time; that fails the
  // blocked send and ends the reader too.
  auto watcher = spawn_detached_thread("tndl-close", [closer, send_timeout] {
    if (!closer.wait_writer_done(send_timeout)) closer.shutdown();
  });
  if (!watcher) closer.shutdown();  // nothing could bound the writer: end the link now
}

bool close_link_and_wait(PeerLink link, std::chrono::milliseconds timeout) {
  LinkCloser closer = link.socket;
  close_link(std::move(link));
  const bool done = closer.wait_writer_done(timeout);
  if (!done) closer.shutdown();
  return done;
}

}  // namespace tndl

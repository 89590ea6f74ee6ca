#pragma once
// One control link as the engine holds it: the queue of its outgoing messages, the handle that
// ends its connection, and what its writer thread shares with the queue.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <utility>

#include "tndl/proto/base/chan.hpp"
#include "tndl/proto/os/socket.hpp"
#include "tndl/proto/wire/channel.hpp"
#include "tndl/proto/wire/msg.hpp"

namespace tndl {

// A shared handle on a control link's socket that ends the connection for both halves of the
// channel at once. The writer, the reader and the engine each hold one; the writer also marks
// on it when it has ended, so that closing a link can wait for what was queued to go out.
class LinkCloser {
 public:
  LinkCloser() = default;
  explicit LinkCloser(SharedSocket socket)
      : socket_(std::move(socket)), state_(std::make_shared<State>()) {}
  // Shuts the connection down in both directions; safe from any thread at any time.
  void shutdown() const {
    if (socket_) socket_->shutdown_both();
  }
  bool valid() const { return socket_ != nullptr; }
  const SharedSocket& socket() const { return socket_; }

  void mark_writer_done() const {
    if (!state_) return;
    {
      std::lock_guard lock(state_->mu);
      state_->writer_done = true;
    }
    state_->cv.notify_all();
  }
  // Waits at most `timeout` for the writer to end; true when it has.
  bool wait_writer_done(std::chrono::milliseconds timeout) const {
    if (!state_) return true;
    std::unique_lock lock(state_->mu);
    return state_->cv.wait_for(lock, timeout, [&] { return state_->writer_done; });
  }

 private:
  struct State {
    std::mutex mu;
    std::condition_variable cv;
    bool writer_done = false;
  };
  SharedSocket socket_;
  std::shared_ptr<State> state_;
};

// What a control link's writer thread shares with the link's queue: the channel's sending
// half and whether a message may be written on it now by another thread.
struct LinkOut {
  LinkOut(ChannelWriter w, LinkCloser c, std::uint64_t id)
      : writer(std::move(w)), closer(std::move(c)), link_id(id) {}
  std::mutex write;      // held by whoever writes on the channel, for the whole message
  ChannelWriter writer;  // under `write`
  bool ended = false;    // under `write`: the link's writing is over
  // Messages queued and not yet written or dropped by the writer thread.
  std::atomic<std::uint64_t> waiting{0};
  const LinkCloser closer;
  const std::uint64_t link_id;
};

// The sending end of a control link. Messages go out in the order of the calls, from one
// thread or several: queued for the link's writer thread, or, for a small message that
// nothing queued or being written is ahead of, written at once by the calling thread.
class LinkQueue {
 public:
  LinkQueue() = default;
  // A queue only, with no writing of its own (links as the engine's tests make them).
  LinkQueue(Sender<Msg> queue) : queue_(std::move(queue)) {}  // NOLINT(google-explicit-constructor)
  LinkQueue(Sender<Msg> queue, std::shared_ptr<LinkOut> out) : queue_(std::move(queue)), out_(std::move(out)) {}

  // Queues a message for the writer thread; false once the link's writer is gone.
  bool send(Msg msg) const;
  // Writes a small message now when the writer thread has nothing queued or in hand and the
  // socket takes it without waiting, else queues it as send does: input reaches the other PC
  // without waiting for the writer thread to wake. Never waits for the other PC or the
  // writer. False when the link's writer is gone or the write failed (the link then ends).
  bool send_now(Msg msg) const;
  bool valid() const { return queue_.valid(); }

 private:
  Sender<Msg> queue_;
  std::shared_ptr<LinkOut> out_;
};

// One live control link as the engine holds it. Dropping it drops the engine's sender of
// the link's outgoing queue, which ends the link.
struct PeerLink {
  LinkQueue queue;
  Msg::Hello hello;
  SocketAddr remote;
  std::uint64_t id = 0;
  LinkCloser socket;
  bool accepted = false;  // this PC's listener accepted the connection
};

}  // namespace tndl

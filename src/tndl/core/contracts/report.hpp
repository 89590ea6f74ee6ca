#pragma once
// How a part of the core tells the engine what happened. The engine takes everything on one
// channel of its own event type, which gathers the events each part declares in its own
// folder; a part sends only its own kinds, through a reporter made from that channel's sender,
// and so knows nothing of the engine or of the parts beside it.

#include <memory>
#include <type_traits>
#include <utility>
#include <variant>

#include "tndl/proto/base/chan.hpp"

namespace tndl {

// The sending end of the engine's channel for the events `Events`. Copies share the sender;
// sending never blocks and fails only once the receiver is gone.
template <class... Events>
class Reporter {
 public:
  using Event = std::variant<Events...>;

  // Sends nothing: every send fails.
  Reporter() = default;
  // Sends into the channel of `sender`, whose values are made from each of the events.
  template <class Into>
    requires(std::is_constructible_v<Into, Events&&> && ...)
  Reporter(Sender<Into> sender)  // NOLINT(google-explicit-constructor): the engine's sender reports for every part
      : sink_(std::make_shared<const ChannelSink<Into>>(std::move(sender))) {}

  // False when the receiver is gone (the event is dropped) or for a reporter of no channel.
  bool send(Event event) const { return sink_ != nullptr && sink_->send(std::move(event), false); }
  // Like send, but the receiver's taker may handle the event on this thread (see
  // Sender::send_or_take).
  bool send_or_take(Event event) const { return sink_ != nullptr && sink_->send(std::move(event), true); }

 private:
  class Sink {
   public:
    virtual ~Sink() = default;
    virtual bool send(Event&& event, bool may_take) const = 0;
  };
  template <class Into>
  class ChannelSink final : public Sink {
   public:
    explicit ChannelSink(Sender<Into> sender) : sender_(std::move(sender)) {}
    bool send(Event&& event, bool may_take) const override {
      return std::visit(
          [&](auto&& e) {
            Into value(std::move(e));
            return may_take ? sender_.send_or_take(std::move(value)) : sender_.send(std::move(value));
          },
          std::move(event));
    }

   private:
    Sender<Into> sender_;
  };

  std::shared_ptr<const Sink> sink_;
};

}  // namespace tndl

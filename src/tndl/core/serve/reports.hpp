#pragma once
// What the requests of served data links hand to the engine: office commands and a phone's
// input, a PC that asks to become the main PC, and the files of a drag that another PC took.

#include <filesystem>
#include <memory>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "tndl/core/contracts/report.hpp"
#include "tndl/proto/wire/msg.hpp"

namespace tndl {

// One input of a phone driving the office, or the word that its input link ended.
struct RemoteInputReleaseAll {
  friend bool operator==(const RemoteInputReleaseAll&, const RemoteInputReleaseAll&) = default;
};
struct RemoteInput : std::variant<remote_input::Move, remote_input::Button, remote_input::Wheel,
                                  remote_input::Key, remote_input::Text, RemoteInputReleaseAll> {
  using Move = remote_input::Move;
  using Button = remote_input::Button;
  using Wheel = remote_input::Wheel;
  using Key = remote_input::Key;
  using Text = remote_input::Text;
  using ReleaseAll = RemoteInputReleaseAll;
  using variant::variant;
};

// Held by an event while it waits for the engine, for a sender that bounds what it queues.
using EventTicket = std::shared_ptr<void>;

namespace engine_event {
struct FilesMoved { std::string to; std::vector<std::filesystem::path> paths; };
struct OfficeCommand { std::string from; tndl::OfficeCommand command; };
// `queued` is the sender's hold on a place in the engine's channel: dropped with the event
// once the engine handled it, it lets the sender queue the next input.
struct RemoteInput {
  RemoteInput(tndl::RemoteInput in, EventTicket ticket = {}) : input(std::move(in)), queued(std::move(ticket)) {}
  tndl::RemoteInput input;
  EventTicket queued;
};
struct BecomeMainAsked { std::string from; Msg msg; NodeId node; };
}  // namespace engine_event

// What served requests hand to the engine.
using ServeReporter = Reporter<engine_event::FilesMoved, engine_event::OfficeCommand, engine_event::RemoteInput,
                               engine_event::BecomeMainAsked>;

}  // namespace tndl

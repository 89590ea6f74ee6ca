#include "tndl/core/engine/events.hpp"

namespace tndl {

Command::Command(const Command&) = default;
Command::Command(Command&&) noexcept = default;
Command& Command::operator=(const Command&) = default;
Command& Command::operator=(Command&&) noexcept = default;
Command::~Command() = default;

EngineEvent::EngineEvent(engine_event::NewVersionStarted) : variant(engine_event::Command{tndl::Command::Quit{}}) {}
EngineEvent::EngineEvent(const EngineEvent&) = default;
EngineEvent::EngineEvent(EngineEvent&&) noexcept = default;
EngineEvent& EngineEvent::operator=(const EngineEvent&) = default;
EngineEvent& EngineEvent::operator=(EngineEvent&&) noexcept = default;
EngineEvent::~EngineEvent() = default;

}  // namespace tndl

#pragma once
// What update pushes tell the engine: how a push to a PC ended, and that a pushed version is
// in place and running, so that this copy of the program ends.

#include <string>

#include "tndl/core/contracts/report.hpp"

namespace tndl {

namespace engine_event {
struct UpdateProgress { std::string pc; std::string outcome; };
// The pushed version is in place and running: this copy of the program ends, as on the Quit
// command (the engine receives it as that command).
struct NewVersionStarted {};
}  // namespace engine_event

// What update pushes report to the engine.
using UpdateReporter = Reporter<engine_event::UpdateProgress, engine_event::NewVersionStarted>;

}  // namespace tndl

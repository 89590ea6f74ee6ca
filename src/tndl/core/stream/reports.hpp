#pragma once
// What streams tell the engine: a stream's status changed.

#include "tndl/core/contracts/report.hpp"
#include "tndl/core/stream/stream.hpp"

namespace tndl {

namespace engine_event {
struct StreamsChanged { StreamStatus status; };
}  // namespace engine_event

// What streams report to the engine.
using StreamReporter = Reporter<engine_event::StreamsChanged>;

}  // namespace tndl

#pragma once
// What remote access tells the engine: its status or its questions changed.

#include "tndl/core/contracts/report.hpp"

namespace tndl {

namespace engine_event {
struct RemoteChanged {};
}  // namespace engine_event

// What remote access reports to the engine.
using RemoteReporter = Reporter<engine_event::RemoteChanged>;

}  // namespace tndl

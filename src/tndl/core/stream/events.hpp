#pragma once
// What streams tell the engine: a stream's status changed.

#include "tndl/core/stream/stream.hpp"

namespace tndl {

namespace engine_event {
struct StreamsChanged { StreamStatus status; };
}  // namespace engine_event

}  // namespace tndl

#pragma once
// What remote access tells the engine: its status or its questions changed.

namespace tndl {

namespace engine_event {
struct RemoteChanged {};
}  // namespace engine_event

}  // namespace tndl

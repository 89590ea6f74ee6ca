#pragma once
// What update pushes tell the engine: how a push to a PC ended.

#include <string>

namespace tndl {

namespace engine_event {
struct UpdateProgress { std::string pc; std::string outcome; };
}  // namespace engine_event

}  // namespace tndl

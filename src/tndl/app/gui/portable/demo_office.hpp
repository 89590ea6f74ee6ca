#pragma once
// A made-up office of four PCs with live pictures, as the screenshot renderer shows it and the
// benchmarks of the desk work on: this PC (the main PC), two linked PCs (one with two screens)
// and a laptop that is off.

#include <cstdint>
#include <vector>

#include "tndl/core/engine/engine.hpp"
#include "tndl/proto/wire/wire.hpp"

namespace tndl::app::gui {

// The demo PCs' node ids.
inline constexpr NodeId kDemoThisPc{1};
inline constexpr NodeId kDemoReception{2};
inline constexpr NodeId kDemoAccounts{3};
inline constexpr NodeId kDemoLaptop{4};

// The demo office's status, as the engine would publish it.
EngineStatus demo_status();

// The live picture of a demo PC that is on: RGBA, 320 × 180 (640 × 180 for the PC with two
// screens side by side), each painted in a style of its own.
struct DemoPicture {
  NodeId node;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  Bytes rgba;
};
std::vector<DemoPicture> demo_pictures();

}  // namespace tndl::app::gui

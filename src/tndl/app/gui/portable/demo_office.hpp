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
// The linked PCs' names are in the scripts of the offices that use the program (Polish, Greek,
// Russian), so that the pictures show them.
inline constexpr const char* kDemoReceptionName = "RECEPCJA-\u0141\u00d3D\u0179";
inline constexpr const char* kDemoAccountsName = "\u039b\u039f\u0393\u0399\u03a3\u03a4\u0397\u03a1\u0399\u039f";
inline constexpr const char* kDemoLaptopName = "\u041d\u041e\u0423\u0422\u0411\u0423\u041a-\u0410\u041d\u041d\u0410";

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

// The five items of the clipboard shelf's page: a text of a few lines, three groups of files
// (one with a 96 × 64 picture in two colour bands) and a web link.
std::vector<ShelfItem> demo_shelf_items();

}  // namespace tndl::app::gui

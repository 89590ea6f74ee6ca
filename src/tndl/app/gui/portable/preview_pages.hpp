#pragma once
// The pages of the main window's screenshot renderer: each a file name, the window's inner
// size and the situation it shows, made from the demo office.

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "tndl/app/gui/portable/page_logic.hpp"
#include "tndl/core/engine/engine.hpp"

namespace tndl::app::gui {

// What a page chooses in the window besides the status; a page that chooses no page keeps
// the one an earlier page left.
struct PreviewChoices {
  std::optional<Page> page;
  std::optional<NodeId> selected_pc;
  std::optional<NodeId> windows_pc;
  std::optional<std::string> join_code;
};

struct PreviewPage {
  std::string name;  // the file's name without ".png"
  float width = 1240;
  float height = 760;
  std::function<void(PreviewChoices&, EngineStatus&)> state;
};

// The pages whose contents the window has, in the order they are taken.
std::vector<PreviewPage> ui_preview_pages();

}  // namespace tndl::app::gui

#pragma once
// The pages of the main window's screenshot renderer: each a file name, the window's inner
// size and the situation it shows, made from the demo office.

#include <functional>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "tndl/app/gui/portable/bar_logic.hpp"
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
  std::set<std::uint64_t> ticked_shelf_cards;
  std::optional<PublicNetworkFinding> network;  // the network check's finding
  std::optional<std::string> new_office_key;
  bool connect_dialog = false;
  std::optional<Options> editable_options;
};

struct PreviewPage {
  std::string name;  // the file's name without ".png"
  float width = 1240;
  float height = 760;
  std::function<void(PreviewChoices&, EngineStatus&)> state;
};

// The pages, in the order they are taken.
std::vector<PreviewPage> ui_preview_pages();

}  // namespace tndl::app::gui

#include "tndl/app/gui/portable/frame_logic.hpp"

#include <algorithm>
#include <mutex>


namespace tndl::app::gui {

void StatusCopy::refresh(const StatusCell& cell) {
  bool published = false;
  {
    std::lock_guard lock(cell.mu);
    status = cell.value;
    published = cell.publishes > 0;
  }
  fill_editable(published);
}

void StatusCopy::fill_editable(bool published) {
  if (!published) return;
  if (!options_filled) {
    editable_options = status.options;
    options_filled = true;
  }
  if (!pc_name_filled) {
    pc_name_text = status.name;
    pc_name_filled = true;
  }
}

bool previews_visible(Page page, bool minimised, bool hidden_in_tray, std::chrono::steady_clock::time_point now,
                      std::chrono::steady_clock::time_point previews_after) {
  return page == Page::OfficeDesk && !minimised && !hidden_in_tray && now >= previews_after;
}

TexturePlan plan_textures(const std::vector<PreviewEntry>& snapshot, const std::map<NodeId, std::uint64_t>& held) {
  TexturePlan plan;
  for (const auto& entry : held) {
    const NodeId node = entry.first;
    if (std::ranges::none_of(snapshot, [node](const PreviewEntry& e) { return e.node == node; })) plan.free.push_back(node);
  }
  for (const PreviewEntry& e : snapshot) {
    if (auto it = held.find(e.node); it != held.end() && it->second == e.sequence) continue;
    const std::uint64_t need = std::uint64_t{e.width} * e.height * 4;
    if (e.width == 0 || e.height == 0 || !e.rgba || e.rgba->size() < need) continue;
    plan.upload.push_back(&e);
  }
  return plan;
}

}  // namespace tndl::app::gui

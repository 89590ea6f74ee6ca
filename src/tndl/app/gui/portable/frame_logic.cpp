#include "tndl/app/gui/portable/frame_logic.hpp"

#include <algorithm>
#include <mutex>

#include "tndl/app/gui/portable/glyphs.hpp"

namespace tndl::app::gui {

void StatusCopy::refresh(const StatusCell& cell) {
  bool published = false;
  {
    std::lock_guard lock(cell.mu);
    status = cell.value;
    published = cell.publishes > 0;
    publishes = cell.publishes;
  }
  drop_outside_icons(status);
  fill_editable(published);
}

void drop_outside_icons(EngineStatus& st) {
  for (PcView& pc : st.pcs) drop_private_use(pc.name);
  for (Cell& cell : st.layout.cells) drop_private_use(cell.name);
  for (TransferStatus& t : st.transfers) {
    drop_private_use(t.label);
    drop_private_use(t.peer);
    if (auto* failed = std::get_if<TransferState::Failed>(&t.state)) drop_private_use(failed->text);
  }
  for (StreamStatus& s : st.streams) {
    drop_private_use(s.title);
    drop_private_use(s.peer_name);
  }
  for (auto& phone : st.phones) drop_private_use(phone.second);
  for (RemoteQuestionView& q : st.remote_questions) drop_private_use(q.name);
  for (auto& push : st.update_pushes) drop_private_use(push.first);
  if (st.shelf) {
    for (ShelfItem& item : *st.shelf) drop_private_use(item.source_name);
  }
  for (auto* name : {&st.main_pc, &st.joined_pc, &st.code_phone, &st.paired_phone}) {
    if (*name) drop_private_use(**name);
  }
  for (auto& [node, list] : st.window_lists) {
    if (auto* windows = std::get_if<std::vector<WindowEntry>>(&list)) {
      for (WindowEntry& w : *windows) {
        drop_private_use(w.title);
        drop_private_use(w.program);
      }
    }
  }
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

void ItemBoxes::note(const std::string& name, Box box) {
  boxes_[name] = box;
  noted_.insert(name);
}

void ItemBoxes::next_frame() {
  std::erase_if(boxes_, [&](const auto& entry) { return !noted_.contains(entry.first); });
  noted_.clear();
}

void ItemBoxes::erase(const std::string& name) {
  boxes_.erase(name);
  noted_.erase(name);
}

void ItemBoxes::clear() {
  boxes_.clear();
  noted_.clear();
}

}  // namespace tndl::app::gui

// The central panel: the page that `page` chooses, with the frames around the Windows,
// Transfers and Activity log pages.

#include <algorithm>

#include <imgui.h>

#include "tndl/app/gui/app.hpp"
#include "tndl/app/gui/widgets.hpp"
#include "tndl/core/settings/logbuf.hpp"

namespace tndl::app::gui {
namespace {

// Places of the Windows page's contents and of the Settings page, which come with those
// pages; each is called where its part belongs and draws nothing yet.
void windows_pc_row_slot(App&, const std::vector<PcView>&) {}
void window_list_slot(App&, float, const std::vector<PcView>&) {}
void moved_window_row_slot(App&, const StreamStatus&) {}
void settings_page_slot(App&) {}

void windows_page(App& app) {
  const EngineStatus& st = app.status();
  if (!st.streaming_ready) {
    text("Window streaming is not available on this PC.", {Family::Proportional, 13.5f, colour::kMuted});
    return;
  }
  if (!window_moves(st)) {
    text("Moving windows to or from this PC is not available on Linux yet. Its screens show live on the main PC.",
         {Family::Proportional, 13.5f, colour::kMuted});
    return;
  }
  std::vector<PcView> pcs;
  for (const PcView& pc : st.pcs) {
    if (pc.status == PcStatus::ThisPc || pc.status == PcStatus::Connected || pc.status == PcStatus::Connecting ||
        pc.status == PcStatus::Online) {
      pcs.push_back(pc);
    }
  }
  windows_pc_row_slot(app, pcs);
  ImGui::Dummy(ImVec2(0, 12 - ImGui::GetStyle().ItemSpacing.y));
  const std::size_t shown = std::min<std::size_t>(st.streams.size(), 5);
  const float list_height =
      std::max(ImGui::GetContentRegionAvail().y - (44.0f * static_cast<float>(shown) + 60.0f) - 30.0f, 160.0f);
  {
    Card card(kLargeCard, 0, list_height);
    window_list_slot(app, list_height, pcs);
  }
  ImGui::Dummy(ImVec2(0, 14 - ImGui::GetStyle().ItemSpacing.y));
  semibold_text("Moved windows", 14.5f);
  if (st.streams.empty()) {
    text("None yet. Tip: drag any window by its title bar over the screen edge.", {Family::Proportional, 12.5f, colour::kDim});
    return;
  }
  for (std::size_t i = 0; i < shown; ++i) {
    const StreamStatus& s = st.streams[st.streams.size() - 1 - i];
    ImGui::PushID(static_cast<int>(i));
    {
      Card card(kRowCard);
      moved_window_row_slot(app, s);
    }
    ImGui::PopID();
    ImGui::Dummy(ImVec2(0, 6 - ImGui::GetStyle().ItemSpacing.y));
  }
}

}  // namespace

void central_panel(App& app) {
  switch (app.page) {
    case Page::OfficeDesk:
      desk_page(app);
      return;
    case Page::Windows:
      windows_page(app);
      return;
    case Page::Transfers:
      if (app.status().transfers.empty()) {
        Card card(kLargeCard);
        empty_transfers_card();
      } else {
        ImGui::BeginChild("transfers", ImGui::GetContentRegionAvail(), false);
        transfers_page(app, app.status().transfers);
        ImGui::EndChild();
      }
      return;
    case Page::Settings:
      ImGui::BeginChild("settings", ImGui::GetContentRegionAvail(), false);
      settings_page_slot(app);
      ImGui::EndChild();
      return;
    case Page::ActivityLog: {
      const std::vector<std::string> lines = recent_log_lines();
      Card card(kLogCard);
      activity_log_page(lines);
      return;
    }
  }
  desk_page(app);
}

}  // namespace tndl::app::gui

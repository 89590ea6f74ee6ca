// The central panel: the page that `page` chooses, with the frames around the Windows,
// Transfers and Activity log pages.

#include <algorithm>

#include <imgui.h>

#include <fmt/format.h>

#include "tndl/app/gui/app.hpp"
#include "tndl/app/gui/widgets.hpp"
#include "tndl/core/settings/logbuf.hpp"

namespace tndl::app::gui {
namespace {

void windows_page(App& app) {
  const EngineStatus& st = app.status();
  if (const auto notice = windows_page_notice(st)) {
    text(*notice, {Family::Proportional, 13.5f, colour::kMuted});
    return;
  }
  const std::vector<PcView> pcs = windows_page_pcs(st);
  windows_pc_row(app, pcs);
  vspace(12);
  const std::size_t shown = std::min<std::size_t>(st.streams.size(), 5);
  const float list_height = window_list_height(ImGui::GetContentRegionAvail().y, st.streams.size());
  {
    Card card(kLargeCard, 0, list_height);
    windows_list(app, list_height, pcs);
  }
  vspace(14);
  semibold_text("Moved windows", 14.5f);
  vspace(4);
  if (st.streams.empty()) {
    text("None yet. Tip: drag any window by its title bar over the screen edge.", {Family::Proportional, 12.5f, colour::kDim});
    return;
  }
  for (std::size_t i = 0; i < shown; ++i) {
    const StreamStatus& s = st.streams[st.streams.size() - 1 - i];
    ImGui::PushID(static_cast<int>(i));
    {
      Card card(kRowCard);
      moved_window_row(app, s);
    }
    app.note_item(fmt::format("moved:{}", s.stream_id));
    ImGui::PopID();
    vspace(6);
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
      settings_page(app);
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

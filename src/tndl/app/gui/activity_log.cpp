// The Activity log page: the program's recent log lines, oldest at the top, errors in red and
// warnings in amber, in a scroll area that follows new lines while it is at the end.

#include <imgui.h>

#include "tndl/app/gui/app.hpp"
#include "tndl/app/gui/widgets.hpp"

namespace tndl::app::gui {

void activity_log_page(const std::vector<std::string>& lines) {
  const ImVec2 size = ImGui::GetContentRegionAvail();
  // The card fills the page: the scroll area takes what is left below the card's margin.
  const float bottom_margin = kLogCard.margin.bottom;
  ImGui::BeginChild("log", ImVec2(size.x, std::max(ImGui::GetWindowHeight() - ImGui::GetCursorPosY() - bottom_margin -
                                                       ImGui::GetStyle().ItemSpacing.y, 40.0f)),
                    false, ImGuiWindowFlags_HorizontalScrollbar);
  const bool at_end = ImGui::GetScrollY() >= ImGui::GetScrollMaxY() - 1.0f;
  ImGui::PushTextWrapPos(-1.0f);  // lines are not wrapped: the area scrolls sideways
  for (const std::string& line : lines) text(line, {Family::Monospace, 12.5f, log_line_colour(line)});
  ImGui::PopTextWrapPos();
  if (at_end) ImGui::SetScrollHereY(1.0f);
  ImGui::EndChild();
}

}  // namespace tndl::app::gui

// The navigation panel down the left edge (logo, the five tabs, this PC's card) and the page
// header above the page (title, subtitle, status pills).

#include <imgui.h>

#include <fmt/format.h>

#include "tndl/app/gui/app.hpp"
#include "tndl/app/gui/widgets.hpp"

namespace tndl::app::gui {
namespace {

struct Tab {
  Page page;
  char32_t glyph;
  const char* label;
};
constexpr Tab kTabs[] = {
    {Page::OfficeDesk, U'\uE71D', "Office desk"}, {Page::Windows, U'\uE7C4', "Windows"},
    {Page::Transfers, U'\uE896', "Transfers"},     {Page::Settings, U'\uE713', "Settings"},
    {Page::ActivityLog, U'\uE9D9', "Activity log"},
};

void nav_tab(App& app, const Tab& tab, std::optional<std::size_t> badge) {
  const bool selected = app.page == tab.page;
  const float width = ImGui::GetContentRegionAvail().x;
  const ImVec2 at = ImGui::GetCursorScreenPos();
  ImGui::PushID(static_cast<int>(tab.page));
  const bool clicked = ImGui::InvisibleButton("tab", ImVec2(width, 38));
  const bool hovered = ImGui::IsItemHovered();
  app.note_item(fmt::format("tab:{}", tab.label));
  ImGui::PopID();
  ImDrawList* dl = ImGui::GetWindowDrawList();
  const ImVec2 max(at.x + width, at.y + 38);
  const float mid = at.y + 19;
  if (selected) {
    dl->AddRectFilled(at, max, im_colour(colour::kControlFill), 9);
    dl->AddRectFilled(ImVec2(at.x, at.y + 9), ImVec2(at.x + 3, at.y + 29), im_colour(colour::kAccent), 2);
  } else if (hovered) {
    dl->AddRectFilled(at, max, im_colour(colour::kCardFill), 9);
  }
  draw_text_left_middle(dl, {at.x + 16, mid}, glyph(tab.glyph), Family::Icons, 15,
                        selected ? colour::kAccent : colour::kMuted);
  draw_text_left_middle(dl, {at.x + 44, mid}, tab.label, selected ? Family::Semibold : Family::Proportional, 14,
                        selected ? colour::kText : colour::kMuted);
  if (badge) {
    const ImVec2 c(max.x - 18, mid);
    dl->AddCircleFilled(c, 10, im_colour(selected ? colour::kAccent : colour::kControlFill));
    draw_text_centred(dl, vec(c), fmt::format("{}", *badge), Family::Proportional, 11.5f, colour::kText);
  }
  if (clicked) {
    app.page = tab.page;
    if (tab.page == Page::Windows && !app.windows_pc) {
      app.windows_pc = app.status().node;
      app.send(Command::ListWindows{app.status().node});
    }
  }
  if (hovered) ImGui::SetMouseCursor(ImGuiMouseCursor_Hand);
  vspace(2);
}

void this_pc_card(App& app, const OfficeCounts& counts) {
  const EngineStatus& st = app.status();
  Card card(kPanelCard);
  icon_text(U'\uE7F4', 15, colour::kMuted);
  ImGui::SameLine();
  semibold_text(st.name, 13.5f);
  if (st.client) {
    status_pill("CLIENT", colour::kMuted);
  } else {
    status_pill("MAIN PC", colour::kAccent);
  }
  if (st.dry_run) {
    ImGui::SameLine();
    status_pill(fmt::format("{}  DRY RUN", glyph(U'\uE7BA')), colour::kAmber);
  }
  status_dot(counts.connected > 0 ? colour::kGreen : colour::kDim, 11);
  ImGui::SameLine();
  text(fmt::format("{} of {} PCs connected", counts.connected, counts.others), {Family::Proportional, 12.5f, colour::kDim});
  if (st.fingerprint) {
    text(fmt::format("Key {}", *st.fingerprint), {Family::Proportional, 12.5f, colour::kDim});
    if (ImGui::IsItemHovered()) {
      ImGui::SetTooltip("Office key fingerprint: every PC of the office shows the same one.");
    }
  }
}

}  // namespace

void nav_panel(App& app) {
  const OfficeCounts counts = office_counts(app.status());
  // The logo and the product's name.
  const ImVec2 at = ImGui::GetCursorScreenPos();
  ImGui::Dummy(ImVec2(34, 34));
  app.app_logo(Box{vec(at), {at.x + 34, at.y + 34}});
  ImGui::SameLine();
  ImGui::BeginGroup();
  vspace(1);
  semibold_text("Tandrel", 15.5f);
  ImGui::SetCursorPosY(ImGui::GetCursorPosY() - 6);
  text("One mouse, every PC", {Family::Proportional, 12.5f, colour::kDim});
  ImGui::EndGroup();
  vspace(22);

  for (const Tab& tab : kTabs) nav_tab(app, tab, tab_badge(tab.page, counts));

  // This PC's card, docked at the bottom.
  const float bottom = ImGui::GetWindowHeight();
  const float card_top = bottom - app.nav_card_height - 4;
  if (card_top > ImGui::GetCursorPosY()) ImGui::SetCursorPosY(card_top);
  const float before = ImGui::GetCursorPosY();
  this_pc_card(app, counts);
  app.nav_card_height = ImGui::GetCursorPosY() - ImGui::GetStyle().ItemSpacing.y - before;
}

float page_header_height() {
  // The margins, the title at 21 and the subtitle at 13.5 with the space between them.
  return 16 + text_size("Ag", Family::Semibold, 21).y + 4 + text_size("Ag", Family::Proportional, 13.5f).y + 14;
}

void page_header(App& app, const PageTexts& texts) {
  const EngineStatus& st = app.status();
  const float width = ImGui::GetContentRegionAvail().x;
  const ImVec2 top = ImGui::GetCursorPos();

  // The pills, laid out from the right edge, vertically centred.
  const OfficeCounts counts = office_counts(st);
  std::vector<std::pair<std::string, Rgba>> pills;
  pills.push_back(connected_pill(counts.connected));
  if (st.locked) pills.emplace_back(fmt::format("{}  Cursor locked", glyph(U'\uE72E')), colour::kAmber);
  if (auto by = controlled_by(st)) pills.emplace_back(*by, colour::kMuted);
  float pills_width = 0;
  for (const auto& pill : pills) pills_width += pill_width(pill.first) + 8;

  // The title and the subtitle on the left, never under the pills.
  semibold_text(texts.title, 21);
  ImGui::SetCursorPosY(ImGui::GetCursorPosY() - ImGui::GetStyle().ItemSpacing.y + 4);
  text(elide(texts.subtitle, Family::Proportional, 13.5f, width - pills_width - 16),
       {Family::Proportional, 13.5f, colour::kMuted});
  if (ImGui::IsItemHovered()) ImGui::SetTooltip("%s", std::string(texts.subtitle).c_str());

  const float height = page_header_height() - 30;
  const float pill_h = text_size("A", Family::Semibold, 12).y + 6;
  float x = top.x + width;
  for (const auto& [label, c] : pills) {
    x -= pill_width(label);
    ImGui::SetCursorPos(ImVec2(x, top.y + (height - pill_h) / 2));
    status_pill(label, c);
    if (label.find("Cursor locked") != std::string::npos && ImGui::IsItemHovered()) {
      ImGui::SetTooltip("Scroll Lock unlocks it.");
    }
    x -= 8;
  }
}

}  // namespace tndl::app::gui

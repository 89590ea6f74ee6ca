// A screen's right-click menu on the desk and the side panel of the selected PC: everything
// that can be done with one PC from the Office desk page.

#include <algorithm>

#include <imgui.h>

#include <fmt/format.h>

#include "tndl/app/gui/app.hpp"
#include "tndl/app/gui/widgets.hpp"
#include "tndl/core/settings/layout.hpp"

namespace tndl::app::gui {
namespace {

using namespace std::chrono_literals;

std::uint8_t screen_byte(std::size_t k) { return static_cast<std::uint8_t>(std::min<std::size_t>(k, 255)); }

// One entry of the menu: the glyph, two spaces and the label, as a plain button.
bool menu_button(App& app, char32_t icon, std::string_view label, const MenuEntry& entry,
                 std::optional<Rgba> colour = std::nullopt, const char* hover = nullptr) {
  if (!entry.shown) return false;
  const std::string t = shown_text(fmt::format("{}  {}", glyph(icon), label), Family::Proportional);
  if (colour) ImGui::PushStyleColor(ImGuiCol_Text, im_colour4(*colour));
  if (!entry.enabled) ImGui::BeginDisabled();
  const bool clicked = ImGui::Button(t.c_str(), ImVec2(std::max(ImGui::GetContentRegionAvail().x, 250.0f), 0));
  if (!entry.enabled) ImGui::EndDisabled();
  if (colour) ImGui::PopStyleColor();
  app.note_item(fmt::format("menu:{}", label));
  if (hover != nullptr && entry.enabled && ImGui::IsItemHovered()) ImGui::SetTooltip("%s", hover);
  return clicked && entry.enabled;
}

void resolution_mode_list(App& app, NodeId node, std::uint8_t k) {
  const EngineStatus& st = app.status();
  const auto it = st.display_modes.find({node, k});
  if (it == st.display_modes.end()) {
    text("Reading what this screen can show\u2026", {Family::Proportional, 12.5f, colour::kDim});
    return;
  }
  if (const auto* error = std::get_if<std::string>(&it->second)) {
    text(*error, {Family::Proportional, 14, colour::kRed});
    return;
  }
  const ScreenModes& modes = std::get<ScreenModes>(it->second);
  text(current_mode_line(modes.current), {Family::Proportional, 12.5f, colour::kDim});
  vspace(6);
  ImGui::Separator();
  const float row = ImGui::GetTextLineHeightWithSpacing();
  const float h = std::min(340.0f, row * static_cast<float>(modes.modes.size()) + 8);
  ImGui::BeginChild("modes", ImVec2(240, h), false);
  for (std::size_t i = 0; i < modes.modes.size(); ++i) {
    const DisplayMode& m = modes.modes[i];
    const bool current = m == modes.current;
    ImGui::PushID(static_cast<int>(i));
    const std::string label = shown_text(mode_label(m), Family::Proportional);
    if (ImGui::Selectable(label.c_str(), current, ImGuiSelectableFlags_DontClosePopups)) {
      if (!current) {
        app.send(Command::SetDisplayMode{node, k, m});
        ImGui::CloseCurrentPopup();
      }
    }
    app.note_item(fmt::format("mode:{}x{}@{}", m.width, m.height, m.hz));
    ImGui::PopID();
  }
  ImGui::EndChild();
}

void power_menu(App& app, NodeId node, const std::string& name) {
  const struct {
    const char* label;
    std::uint8_t action;
  } items[] = {{"Lock", kPowerLock}, {"Sleep", kPowerSleep}, {"Restart\u2026", kPowerRestart},
               {"Shut down\u2026", kPowerShutDown}};
  for (const auto& item : items) {
    const std::string label = shown_text(item.label, Family::Proportional);
    const bool clicked = ImGui::Button(label.c_str(), ImVec2(160, 0));
    app.note_item(fmt::format("power:{}", item.label));
    if (!clicked) continue;
    if (item.action == kPowerLock || item.action == kPowerSleep) {
      app.send(Command::Power{node, item.action});
    } else {
      app.pending_power = PendingPower{name, node, item.action};
    }
    ImGui::CloseCurrentPopup();
  }
}

}  // namespace

void screen_menu(App& app, NodeId node, const std::string& name, std::size_t k, std::size_t n) {
  const EngineStatus& st = app.status();
  const std::uint8_t screen = screen_byte(k);
  // 1. The screen's modes are asked for at most once every 10 s while the menu is open.
  const auto now = std::chrono::steady_clock::now();
  const auto key = std::pair{node, screen};
  const auto last = app.mode_query_times.find(key);
  if (mode_query_due(last == app.mode_query_times.end() ? std::nullopt : std::optional{last->second}, now)) {
    app.mode_query_times[key] = now;
    app.send(Command::QueryDisplayModes{node, screen});
  }
  // 2 and 3. At least 250 points wide; the header.
  ImGui::Dummy(ImVec2(250, 0));
  text(fmt::format("{}  \u00b7  screen {}", name, k + 1), {Family::Semibold, 13.5f, colour::kText});
  if (auto size = screen_size_line(st, node, k)) text(*size, {Family::Proportional, 12.5f, colour::kDim});
  vspace(6);
  ImGui::Separator();

  const ScreenMenu m = screen_menu(st, node, n);
  if (menu_button(app, U'\uE7F4', "Open full screen", m.open_full_screen, std::nullopt,
                  "Its own window, with mouse and keyboard. F11: window / full screen. Alt+F4: close.")) {
    app.send(Command::ShowScreen{node, screen});
    ImGui::CloseCurrentPopup();
  }
  // The Resolution submenu, greyed out with its whole scope while the PC is not linked.
  if (!m.resolution.enabled) ImGui::BeginDisabled();
  const std::string res = shown_text(fmt::format("{}  Resolution", glyph(U'\uE713')), Family::Proportional);
  if (ImGui::BeginMenu(res.c_str())) {
    resolution_mode_list(app, node, screen);
    ImGui::EndMenu();
  }
  app.note_item("menu:Resolution");
  if (!m.resolution.enabled) ImGui::EndDisabled();
  if (menu_button(app, U'\uE7C9', "Move the cursor here", m.cursor_here)) {
    app.send(Command::CursorToScreen{node, screen});
    ImGui::CloseCurrentPopup();
  }
  if (menu_button(app, U'\uE71D', "Line up as in its Windows", m.line_up, std::nullopt,
                  "Puts this PC's screens next to each other the way its own Windows has them.")) {
    app.send(Command::LineUp{node});
    ImGui::CloseCurrentPopup();
  }
  vspace(6);
  ImGui::Separator();
  if (menu_button(app, U'\uE898', "Send files\u2026", m.send_files)) {
    ImGui::CloseCurrentPopup();
    ask_files_for(app, node, name);
  }
  if (menu_button(app, U'\uE7C4', "Its windows", m.its_windows)) {
    app.windows_pc = node;
    app.send(Command::ListWindows{node});
    app.page = Page::Windows;
    ImGui::CloseCurrentPopup();
  }
  if (menu_button(app, U'\uE7E8', "Wake it up", m.wake, std::nullopt,
                  "Wake-on-LAN: it must be allowed in its BIOS and on its network card.")) {
    app.send(Command::Wake{node});
    app.wake_times[node] = now;
    app.selected_pc = node;
    ImGui::CloseCurrentPopup();
  }
  if (m.power.shown) {
    const std::string power = shown_text(fmt::format("{}  Power", glyph(U'\uE7E8')), Family::Proportional);
    if (ImGui::BeginMenu(power.c_str())) {
      power_menu(app, node, name);
      ImGui::EndMenu();
    }
    app.note_item("menu:Power");
  }
  if (menu_button(app, U'\uE734', "Make it the main PC", m.make_main)) {
    app.send(Command::MakeMain{node});
    ImGui::CloseCurrentPopup();
  }
  if (menu_button(app, U'\uE711', "Remove from the desk", m.remove, colour::kRed)) {
    app.send(Command::RemoveFromDesk{node});
    ImGui::CloseCurrentPopup();
  }
}

// ---- The side panel ---------------------------------------------------------------------------

namespace {

// A box with fill (58,44,16), as wide as the card.
class NoticeBox {
 public:
  NoticeBox() : card_(CardStyle{8, {10, 10, 10, 10}, rgb(58, 44, 16), rgb(58, 44, 16)}) {}

 private:
  Card card_;
};

void detail_row(std::string_view label, const std::string& value, const std::optional<std::string>& hover = {}) {
  const ImVec2 at = ImGui::GetCursorPos();
  ImGui::BeginGroup();
  ImGui::Dummy(ImVec2(76, 20));
  ImGui::SetCursorPos(ImVec2(at.x, at.y + 2));
  text(label, {Family::Proportional, 12.5f, colour::kDim});
  ImGui::SetCursorPos(ImVec2(at.x + 76, at.y));
  text(value, {Family::Proportional, 13.5f, colour::kText});
  ImGui::EndGroup();
  if (hover && ImGui::IsItemHovered()) ImGui::SetTooltip("%s", hover->c_str());
}

void pc_details(App& app, const PcView& pc) {
  const EngineStatus& st = app.status();
  icon_text(U'\uE7F4', 20, colour::kAccent);
  ImGui::SameLine();
  semibold_text(pc.name, 17);
  vspace(4);
  if (pc.refused) {
    status_pill("Can't connect", colour::kRed);
  } else {
    status_pill(pc_status_label(pc.status), status_colour(pc.status));
  }
  const auto [role, role_colour] = role_pill(st, pc);
  ImGui::SameLine();
  status_pill(role, role_colour);
  const auto picture = app.preview_textures.find(pc.node);
  if (picture != app.preview_textures.end()) {
    ImGui::SameLine();
    status_pill("\u25cf Live", colour::kRed);
  }
  if (auto w = app.wake_times.find(pc.node); w != app.wake_times.end()) {
    const WakeDecision d = wake_notice(pc.status, w->second, std::chrono::steady_clock::now());
    if (d.forget) app.wake_times.erase(w);
    if (d.notice == WakeNotice::Sentence) {
      vspace(10);
      text("Wake-up sent. A PC usually starts within a minute.", {Family::Proportional, 12.5f, colour::kDim});
      app.viewport().repaint_after(1s);
    } else if (d.notice == WakeNotice::Box) {
      vspace(10);
      NoticeBox box;
      text(fmt::format("{}  {} did not start", glyph(U'\uE7BA'), pc.name), {Family::Proportional, 14, colour::kAmber});
      text("A PC that was shut down (not asleep) starts from the network only when Wake on LAN is on in its BIOS (on a "
           "Dell also Deep Sleep Control off), Windows Fast Startup is off, and it is on a network cable (not Wi-Fi).",
           {Family::Proportional, 13.5f, colour::kMuted});
    }
  }
  if (pc.refused) {
    vspace(10);
    NoticeBox box;
    text(fmt::format("{}  Seen, but it refuses the link", glyph(U'\uE7BA')), {Family::Proportional, 14, colour::kAmber});
    text("Its firewall most likely blocks Tandrel, usually because Windows treats its network as Public. On that PC, "
         "Tandrel shows how to fix it (or: Settings > Network > the network > Private network).",
         {Family::Proportional, 13.5f, colour::kMuted});
    text(fmt::format("{} tries, last: {}", pc.refused->first, pc.refused->second),
         {Family::Proportional, 12.5f, colour::kDim});
  }
  if (picture != app.preview_textures.end()) {
    vspace(10);
    const Texture& t = picture->second.first;
    const float w_avail = card_avail_width();
    const Vec2 size = live_picture_size(t.width, t.height, w_avail);
    const ImVec2 at = ImGui::GetCursorScreenPos();
    ImGui::Dummy(ImVec2(w_avail, size.y));
    const ImVec2 min(at.x + (w_avail - size.x) / 2, at.y);
    const ImVec2 max(min.x + size.x, min.y + size.y);
    ImDrawList* dl = ImGui::GetWindowDrawList();
    dl->AddRectFilled(ImVec2(min.x - 1, min.y - 1), ImVec2(max.x + 1, max.y + 1), im_colour(colour::kControlBorder), 6);
    dl->AddImage(t.id, min, max, ImVec2(0, 0), ImVec2(1, 1), IM_COL32_WHITE);
  }
  vspace(10);
  if (pc.address) detail_row("Address", *pc.address);
  detail_row("Screens", screens_text(pc.screens),
             pc.screens.empty() ? std::nullopt : std::optional{screens_bounding_text(pc.screens)});
  if (!pc.version.empty()) detail_row("Version", pc.version);
  if (pc.delay_ms) detail_row("Delay", fmt::format("{} ms", *pc.delay_ms));
}

void pc_actions(App& app, const PcView& pc) {
  const PanelActions a = panel_actions(app.status(), pc);
  if (a.sentence) text(*a.sentence, {Family::Proportional, 12.5f, colour::kDim});
  if (a.make_main) {
    if (primary_button(U'\uE734', "Make main")) app.send(Command::MakeMain{pc.node});
    app.note_item("side:Make main");
    if (ImGui::IsItemHovered()) ImGui::SetTooltip("Its keyboard and mouse will drive all the other PCs.");
  }
  if (a.send) {
    if (secondary_button(fmt::format("{}  Send files\u2026", glyph(U'\uE898')))) {
      ask_files_for(app, pc.node, pc.name);
    }
    app.note_item("side:Send files");
    if (secondary_button(fmt::format("{}  Send a folder\u2026", glyph(U'\uE8B7')))) {
      ask_folder_for(app, pc.node, pc.name);
    }
    app.note_item("side:Send a folder");
    if (secondary_button(fmt::format("{}  Its windows", glyph(U'\uE7C4')))) {
      app.windows_pc = pc.node;
      app.send(Command::ListWindows{pc.node});
      app.page = Page::Windows;
    }
    app.note_item("side:Its windows");
  }
  if (a.cursor_there) {
    if (secondary_button(fmt::format("{}  Move the cursor there", glyph(U'\uE7C9')))) {
      app.send(Command::CursorTo{pc.node});
    }
    app.note_item("side:Move the cursor there");
  }
  if (a.remove) {
    if (danger_button(fmt::format("{}  Remove from the desk", glyph(U'\uE711')))) {
      app.send(Command::RemoveFromDesk{pc.node});
    }
    app.note_item("side:Remove from the desk");
  }
}

void shortcuts_card() {
  icon_text(U'\uE765', 15, colour::kAccent);
  ImGui::SameLine();
  semibold_text("Shortcuts", 13.5f);
  vspace(4);
  const std::pair<const char*, const char*> rows[] = {{"Ctrl+Alt+Home", "back to main"},
                                                      {"Ctrl+Alt+F1\u2026F12", "jump to PC n"},
                                                      {"Scroll Lock", "lock the cursor"},
                                                      {"Title bar drag", "move a window"}};
  for (const auto& [key, action] : rows) {
    {
      // The key cap.
      const std::string k = shown_text(key, Family::Monospace);
      const ImVec2 size = text_size(k, Family::Monospace, 11.5f);
      const ImVec2 at = ImGui::GetCursorScreenPos();
      const ImVec2 max(at.x + size.x + 12, at.y + size.y + 4);
      ImGui::Dummy(ImVec2(max.x - at.x, max.y - at.y));
      ImDrawList* dl = ImGui::GetWindowDrawList();
      dl->AddRectFilled(at, max, im_colour(colour::kControlFill), 5);
      dl->AddRect(at, max, im_colour(colour::kControlBorder), 5);
      draw_text_left_middle(dl, {at.x + 6, (at.y + max.y) / 2}, k, Family::Monospace, 11.5f, colour::kText);
    }
    ImGui::SameLine();
    text(action, {Family::Proportional, 12.5f, colour::kDim});
  }
}

}  // namespace

void side_panel(App& app) {
  const auto chosen = panel_pc(app.status(), app.selected_pc);
  if (!chosen) return;
  const PcView pc = *chosen;
  {
    Card card(kLargeCard);
    pc_details(app, pc);
  }
  vspace(12);
  {
    Card card(kLargeCard);
    semibold_text("Actions", 14);
    vspace(6);
    pc_actions(app, pc);
  }
  // The shortcuts at the bottom, when there is room for them: the card is placed by its height
  // as the last frame measured it (a first guess before that), so that it ends on the bottom.
  const float left = ImGui::GetContentRegionAvail().y;
  if (left >= 190) {
    float& card_h = *ImGui::GetStateStorage()->GetFloatRef(ImGui::GetID("shortcuts-height"), 150);
    ImGui::SetCursorPosY(ImGui::GetCursorPosY() + std::max(left - card_h, 0.0f));
    {
      Card card(kLargeCard);
      shortcuts_card();
    }
    app.note_item("side:Shortcuts");
    card_h = ImGui::GetItemRectSize().y;
  }
}

}  // namespace tndl::app::gui

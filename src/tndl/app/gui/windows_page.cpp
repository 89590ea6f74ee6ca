// The Windows page's contents: the row of PCs, the chosen PC's windows with a "Move to" button
// for every other PC, and one row per moved window.

#include <algorithm>
#include <cmath>

#include <imgui.h>

#include <fmt/format.h>

#include "tndl/app/gui/app.hpp"
#include "tndl/app/gui/widgets.hpp"

namespace tndl::app::gui {
namespace {

// A button with its own colours and rounding, at the size in the proportional family.
bool tinted_button(std::string_view label, float size, Rgba text_colour, Rgba fill, Rgba border, float radius) {
  const SizedFont f = theme_font(Family::Proportional, size);
  ImGui::PushFont(f.font);
  ImGui::SetWindowFontScale(f.scale);
  ImGui::PushStyleColor(ImGuiCol_Text, im_colour4(text_colour));
  ImGui::PushStyleColor(ImGuiCol_Button, im_colour4(fill));
  ImGui::PushStyleColor(ImGuiCol_ButtonHovered, im_colour4(scale_colour(fill, 1.15f)));
  ImGui::PushStyleColor(ImGuiCol_ButtonActive, im_colour4(fill));
  ImGui::PushStyleColor(ImGuiCol_Border, im_colour4(border));
  ImGui::PushStyleVar(ImGuiStyleVar_FrameRounding, radius);
  ImGui::PushStyleVar(ImGuiStyleVar_FrameBorderSize, 1.0f);
  const bool clicked = whole_text_button(shown_text(label, Family::Proportional));
  ImGui::PopStyleVar(2);
  ImGui::PopStyleColor(5);
  ImGui::SetWindowFontScale(1.0f);
  ImGui::PopFont();
  return clicked;
}

// The width a tinted button of the label takes, as the toolkit lays it out.
float tinted_button_width(std::string_view label, float size) {
  return std::ceil(text_size(label, Family::Proportional, size).x) + ImGui::GetStyle().FramePadding.x * 2;
}

void badge(std::string_view program) {
  const std::size_t index = badge_index(program);
  const Rgba c = badge_colour(index);
  const ImVec2 at = ImGui::GetCursorScreenPos();
  ImGui::Dummy(ImVec2(34, 34));
  ImDrawList* dl = ImGui::GetWindowDrawList();
  const ImVec2 max(at.x + 34, at.y + 34);
  dl->AddRectFilled(at, max, im_colour(scale_colour(c, 0.22f)), 9);
  dl->AddRect(at, max, im_colour(scale_colour(c, 0.5f)), 9, 0, 1.0f);
  draw_text_centred(dl, {at.x + 17, at.y + 17}, badge_letter(program), Family::Semibold, 15.64f, c);
}

// The width the badge and the title keep at least beside the "Move to" buttons.
constexpr float kTitleMinWidth = 160;

void window_row(App& app, const WindowEntry& w, const std::vector<PcView>& others, NodeId listed) {
  const float row_w = card_avail_width();
  const float row_x = ImGui::GetCursorPosX();
  const float row_y = ImGui::GetCursorPosY();
  const ImGuiStyle& style = ImGui::GetStyle();
  const float gap = style.ItemSpacing.x;
  const std::string title = first_chars(w.title, 64);
  const std::string details = fmt::format("{}  \u00b7  {}\u00d7{}", w.program, w.width, w.height);
  // The "Move to" buttons from the right edge leftwards, reading left to right in order; where
  // there are more than fit beside the title, they go on to more lines, and the row grows.
  std::vector<std::string> labels;
  std::vector<float> widths;
  for (const PcView& pc : others) {
    labels.push_back(fmt::format("{}  Move to {}", glyph(U'\uE8A7'), pc.name));
    widths.push_back(tinted_button_width(labels.back(), 13));
  }
  const std::string none = "no other PC online";
  if (others.empty()) widths.push_back(std::ceil(text_size(none, Family::Proportional, 12.5f).x));
  const float widest = *std::max_element(widths.begin(), widths.end());
  const float area = std::max(row_w - 34 - gap - kTitleMinWidth - gap, widest);
  const std::vector<RowPlace> places = right_aligned_lines(widths, area, gap);
  float taken = 0;  // the width of the widest line of buttons
  for (const RowPlace& p : places) taken = std::max(taken, area - p.x);
  const float title_w = std::max(row_w - taken - gap - 34 - gap, 1.0f);

  badge(w.program);
  ImGui::SameLine();
  ImGui::BeginGroup();
  semibold_text(elide(title, Family::Semibold, 14, title_w), 14);
  if (ImGui::IsItemHovered()) ImGui::SetTooltip("%s", w.title.c_str());
  text(elide(details, Family::Proportional, 12.5f, title_w), {Family::Proportional, 12.5f, colour::kDim});
  ImGui::EndGroup();
  float row_h = std::max(34.0f, ImGui::GetItemRectMax().y - ImGui::GetItemRectMin().y);

  const float area_x = row_x + row_w - area;
  if (others.empty()) {
    ImGui::SetCursorPos(ImVec2(area_x + places[0].x, row_y));
    text(none, {Family::Proportional, 12.5f, colour::kDim});
  }
  for (std::size_t i = 0; i < others.size(); ++i) {
    const float line_h = ImGui::GetFrameHeight() + style.ItemSpacing.y;
    ImGui::SetCursorPos(ImVec2(area_x + places[i].x, row_y + static_cast<float>(places[i].line) * line_h));
    ImGui::PushID(static_cast<int>(i));
    if (tinted_button(labels[i], 13, colour::kText, colour::kControlFill, colour::kControlBorder, 9)) {
      app.send(Command::MoveWindow{listed, w.window, w.title, others[i].node, true});
    }
    app.note_item(fmt::format("move:{}:{}", w.window, others[i].node.value));
    if (ImGui::IsItemHovered()) {
      ImGui::SetTooltip("It disappears here and appears there, fully usable. Close it there to bring it back.");
    }
    ImGui::PopID();
    row_h = std::max(row_h, ImGui::GetItemRectMax().y - ImGui::GetWindowPos().y + ImGui::GetScrollY() - row_y);
  }
  // The row takes the room of its tallest part.
  ImGui::SetCursorPos(ImVec2(row_x, row_y));
  ImGui::Dummy(ImVec2(row_w, row_h));
}

}  // namespace

void windows_pc_row(App& app, const std::vector<PcView>& pcs) {
  // One row that goes on to another line where the next button does not fit, so that every PC
  // can be chosen however many there are.
  const std::string heading = "WINDOWS OF";
  const std::string refresh = fmt::format("{}  Refresh", glyph(U'\uE72C'));
  std::vector<std::string> labels;
  std::vector<float> widths;
  widths.push_back(std::ceil(text_size(heading, Family::Proportional, 12.5f).x));
  for (const PcView& pc : pcs) {
    labels.push_back(fmt::format("{}  {}", glyph(U'\uE7F4'), pc.name));
    widths.push_back(tinted_button_width(labels.back(), 13.5f));
  }
  if (app.windows_pc) widths.push_back(secondary_button_width(refresh));
  const std::vector<std::size_t> lines =
      wrapped_lines(widths, ImGui::GetContentRegionAvail().x, ImGui::GetStyle().ItemSpacing.x);
  // Each item after the first stays on the line of the one before it unless it wrapped.
  std::size_t item = 0;
  const auto place = [&] {
    if (item > 0 && lines[item] == lines[item - 1]) ImGui::SameLine();
    ++item;
  };
  place();
  ImGui::AlignTextToFramePadding();  // level with the buttons' labels
  text(heading, {Family::Proportional, 12.5f, colour::kDim});
  app.note_item("windows-of:label");
  for (std::size_t i = 0; i < pcs.size(); ++i) {
    const PcView& pc = pcs[i];
    place();
    const bool chosen = app.windows_pc == pc.node;
    ImGui::PushID(static_cast<int>(pc.node.value & 0x7FFFFFFF));
    const bool clicked = chosen ? tinted_button(labels[i], 13.5f, colour::kWhite, colour::kAccent, colour::kAccent, 255)
                                : tinted_button(labels[i], 13.5f, colour::kMuted, colour::kControlFill, colour::kControlBorder, 255);
    app.note_item(fmt::format("windows-of:{}", pc.node.value));
    ImGui::PopID();
    if (clicked) {
      app.windows_pc = pc.node;
      app.send(Command::ListWindows{pc.node});
    }
  }
  if (app.windows_pc) {
    place();
    if (secondary_button(refresh)) app.send(Command::ListWindows{*app.windows_pc});
    app.note_item("Refresh");
  }
}

void windows_list(App& app, float height, const std::vector<PcView>& pcs) {
  const float width = card_avail_width();
  ImGui::BeginChild("window-list-area", ImVec2(width, height - 36), false, ImGuiWindowFlags_NoScrollbar);
  if (!app.windows_pc) {
    text("Choose a PC above.", {Family::Proportional, 13.5f, colour::kMuted});
    ImGui::EndChild();
    return;
  }
  const NodeId listed = *app.windows_pc;
  const std::vector<PcView> others = move_targets(pcs, listed);
  const auto it = app.status().window_lists.find(listed);
  if (it == app.status().window_lists.end()) {
    spinner_row("Asking for the list of windows\u2026", 13.5f, colour::kMuted);
  } else if (const auto* error = std::get_if<std::string>(&it->second)) {
    text(fmt::format("Cannot read the windows: {}", *error), {Family::Proportional, 14, colour::kRed});
  } else {
    const auto& windows = std::get<std::vector<WindowEntry>>(it->second);
    if (windows.empty()) {
      text("No windows open on that PC.", {Family::Proportional, 13.5f, colour::kMuted});
    } else {
      ImGui::BeginChild("window-list", ImGui::GetContentRegionAvail(), false);
      for (std::size_t i = 0; i < windows.size(); ++i) {
        if (i > 0) {
          ImGui::Dummy(ImVec2(0, 2));
          ImGui::Separator();
          ImGui::Dummy(ImVec2(0, 2));
        }
        ImGui::PushID(static_cast<int>(i));
        window_row(app, windows[i], others, listed);
        ImGui::PopID();
      }
      ImGui::EndChild();
    }
  }
  ImGui::EndChild();
}

void moved_window_row(App& app, const StreamStatus& s) {
  // One row as high as a control, everything on it centred on the row's middle; the state from
  // the card's inner edge leftwards.
  const float row_h = 32;
  const float right = ImGui::GetCursorScreenPos().x + card_avail_width();
  const float row_y = ImGui::GetCursorPosY();
  const float gap = ImGui::GetStyle().ItemSpacing.x;
  const auto centred = [&](float height) { ImGui::SetCursorPosY(row_y + std::max((row_h - height) / 2, 0.0f)); };
  const auto text_height = [](std::string_view t, Family family, float size) { return text_size(t, family, size).y; };
  const auto pill_height = [&](std::string_view t) { return text_height(t, Family::Semibold, 12) + 6; };
  ImGui::PushTextWrapPos(-1.0f);  // one line: the texts are measured to fit
  const char32_t icon = s.sending ? U'\uE898' : U'\uE7F4';
  centred(text_height(glyph(icon), Family::Icons, 15));
  icon_text(icon, 15, colour::kAccent);
  const std::string title = first_chars(s.title, 48);
  ImGui::SameLine();
  centred(text_height(title, Family::Semibold, 13.5f));
  text(title, {Family::Semibold, 13.5f, colour::kText});
  const std::string peer = s.sending ? fmt::format("shown on {}", s.peer_name) : fmt::format("from {}", s.peer_name);
  ImGui::SameLine();
  centred(text_height(peer, Family::Proportional, 12.5f));
  text(peer, {Family::Proportional, 12.5f, colour::kDim});
  if (std::holds_alternative<StreamState::Starting>(s.state)) {
    same_line_at(right - pill_width("Starting"));
    centred(pill_height("Starting"));
    status_pill("Starting", colour::kAmber);
    app.note_item(fmt::format("moved:state:{}", s.stream_id));
  } else if (std::holds_alternative<StreamState::Live>(s.state)) {
    const std::string stop = fmt::format("{}  Stop", glyph(U'\uE71A'));
    const float stop_w = secondary_button_width(stop);
    const std::string stats = moved_window_stats(s);
    const float stats_w = text_size(stats, Family::Proportional, 12.5f).x;
    const float live_x = right - stop_w - gap - stats_w - gap - pill_width("Live");
    same_line_at(live_x);
    centred(pill_height("Live"));
    status_pill("Live", colour::kGreen);
    same_line_at(live_x + pill_width("Live") + gap);
    centred(text_height(stats, Family::Proportional, 12.5f));
    text(stats, {Family::Proportional, 12.5f, colour::kDim});
    same_line_at(right - stop_w);
    centred(row_h);
    if (secondary_button(stop)) app.send(Command::StopStream{s.stream_id});
    app.note_item(fmt::format("stop:{}", s.stream_id));
  } else if (const auto* ended = std::get_if<StreamState::Ended>(&s.state)) {
    const float reason_w = text_size(ended->text, Family::Proportional, 12.5f).x;
    same_line_at(right - reason_w - gap - pill_width("Ended"));
    centred(pill_height("Ended"));
    status_pill("Ended", colour::kDim);
    ImGui::SameLine();
    centred(text_height(ended->text, Family::Proportional, 12.5f));
    text(ended->text, {Family::Proportional, 12.5f, colour::kDim});
    app.note_item(fmt::format("moved:state:{}", s.stream_id));
  }
  ImGui::PopTextWrapPos();
  // The row keeps its height whatever it holds.
  ImGui::SetCursorPosY(row_y);
  ImGui::Dummy(ImVec2(0, row_h));
}

}  // namespace tndl::app::gui

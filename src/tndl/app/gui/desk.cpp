// The Office desk page: every screen of every PC on one plane with its live picture, dragged
// to arrange the desk, and the PCs that are not on it below.

#include <algorithm>
#include <cmath>

#include <imgui.h>

#include <fmt/format.h>

#include "tndl/app/gui/app.hpp"
#include "tndl/app/gui/widgets.hpp"

namespace tndl::app::gui {
namespace {

constexpr Rgba kDeskFill = rgb(11, 15, 21);
constexpr Rgba kDot = rgb(30, 37, 46);

ImVec2 at(Vec2 v) { return ImVec2(v.x, v.y); }

void desk_hint_row(App& app, bool editable) {
  if (secondary_button(fmt::format("{}  Connect to a PC far away", glyph(U'\uE839')))) {
    app.connect_dialog_open = !app.connect_dialog_open;
  }
  app.note_item("Connect to a PC far away");
  ImGui::SameLine();
  const float row_y = ImGui::GetCursorPosY();
  const float button_h = ImGui::GetItemRectSize().y;
  // Texts after a button on its line stand lowered by the button's inner margin already: that
  // centres them on it.
  icon_text(U'\uE946', 13, colour::kDim);
  ImGui::SameLine();
  const std::string hint = editable ? "Drag a screen to move it  \u00b7  drag a PC's name to move all its screens  \u00b7  "
                                      "double-click: full screen  \u00b7  right-click: more"
                                    : "The main PC arranges the desk; this PC follows.";
  const float room = ImGui::GetContentRegionAvail().x - 30;
  ImGui::PushTextWrapPos(-1.0f);
  text(elide(hint, Family::Proportional, 12.5f, room), {Family::Proportional, 12.5f, colour::kDim});
  ImGui::PopTextWrapPos();
  app.note_item("desk:hint");
  if (ImGui::IsItemHovered()) ImGui::SetTooltip("%s", shown_text(hint, Family::Proportional).c_str());
  ImGui::SetCursorPosY(std::max(ImGui::GetCursorPosY(), row_y + button_h + ImGui::GetStyle().ItemSpacing.y));
}

void paint_cables(ImDrawList* dl, const DeskPc& pc) {
  const PcLook& look = pc.look;
  for (const Cable& c : pc.cables) {
    dl->AddBezierCubic(at(c.start), at(c.control1), at(c.control2), at(c.end), im_colour(Rgba{0, 0, 0, 130}), 5.0f);
    dl->AddBezierCubic(at(c.start), at(c.control1), at(c.control2), at(c.end), im_colour(look.mark), 2.5f);
    for (Vec2 plug : {c.start, c.end}) {
      dl->AddCircleFilled(at(plug), 4, im_colour(look.mark));
      dl->AddCircleFilled(at(plug), 1.6f, im_colour(kDeskFill));
    }
  }
}

void paint_label(ImDrawList* dl, const DeskPc& pc) {
  if (!pc.label) return;
  const DeskCell& dc = pc.cell;
  const PcLook& look = pc.look;
  const LabelSpan span = *pc.label;
  const float y = span.top - 9;
  const float room = span.right - span.left - 14;
  const std::string name = elide(dc.cell.name, Family::Semibold, 11.5f, room);
  dl->AddCircleFilled(ImVec2(span.left + 5, y), 3.5f, im_colour(look.mark));
  draw_text_left_middle(dl, {span.left + 13, y}, name, Family::Semibold, 11.5f, look.name);
  if (dc.screens.size() >= 2) {
    const std::string suffix = fmt::format("  \u00b7  {} screens", dc.screens.size());
    const float name_w = text_size(name, Family::Semibold, 11.5f).x;
    const float suffix_w = text_size(suffix, Family::Proportional, 11).x;
    if (label_suffix_fits(name_w, suffix_w, span)) {
      draw_text_left_middle(dl, {span.left + 13 + name_w, y}, suffix, Family::Proportional, 11, colour::kDim);
    }
  }
}

void paint_screens(App& app, ImDrawList* dl, const DeskPc& pc) {
  const DeskCell& dc = pc.cell;
  const PcLook& look = pc.look;
  const bool selected = app.selected_pc == dc.cell.node;
  const auto texture = app.preview_textures.find(dc.cell.node);
  for (std::size_t k = 0; k < dc.screens.size(); ++k) {
    const Box r = dc.screens[k];
    const bool cursor = pc.cursor[k];
    const bool dragged = app.desk_drag && app.desk_drag->node == dc.cell.node &&
                         (app.desk_drag->kind == DragKind::WholePc || app.desk_drag->screen == k);
    if (dragged) {
      dl->AddRectFilled(ImVec2(r.min.x, r.min.y + 7), ImVec2(r.max.x, r.max.y + 7), im_colour(Rgba{0, 0, 0, 120}), 6);
    }
    if (cursor) {
      dl->AddRectFilled(ImVec2(r.min.x - 5, r.min.y - 5), ImVec2(r.max.x + 5, r.max.y + 5), im_colour(Rgba{13, 47, 31, 56}),
                        9);
    }
    dl->AddRectFilled(ImVec2(r.min.x - 1, r.min.y + 2), ImVec2(r.max.x + 1, r.max.y + 4), im_colour(Rgba{0, 0, 0, 90}), 7);
    dl->AddRectFilled(at(r.min), at(r.max), im_colour(rgb(8, 11, 16)), 6);
    const Box inner = r.shrunk(3);
    if (texture != app.preview_textures.end()) {
      const Box uv = pc.picture_parts[k];
      dl->AddImage(texture->second.first.id, at(inner.min), at(inner.max), at(uv.min), at(uv.max),
                   im_colour(look.picture_tint));
    } else {
      dl->AddRectFilled(at(inner.min), at(inner.max), im_colour(look.placeholder_fill), 4);
      const float size = std::clamp(0.3f * inner.height(), 12.0f, 34.0f);
      draw_text_centred(dl, inner.centre(), glyph(U'\uE7F4'), Family::Icons, size, look.placeholder_glyph);
    }
    // The outline lies inside the screen's edge.
    const auto outline = [&](Rgba c, float width) {
      const Box in = r.shrunk(width / 2);
      dl->AddRect(at(in.min), at(in.max), im_colour(c), 6 - width / 2, 0, width);
    };
    if (cursor) {
      outline(colour::kGreen, 2.5f);
    } else if (selected) {
      outline(colour::kAccent, 2.0f);
    } else {
      outline(look.mark, 1.5f);
    }
    if (inner.height() > 40) {
      dl->AddRectFilled(ImVec2(inner.min.x, inner.max.y - 18), at(inner.max), im_colour(Rgba{0, 0, 0, 150}), 3);
      const Vec2 strip_centre{inner.centre().x, inner.max.y - 9};
      if (cursor) {
        draw_text_centred(dl, strip_centre, "cursor here", Family::Proportional, 10.5f, colour::kGreen);
      } else {
        const Rect own = k < dc.cell.screens.size() ? dc.cell.screens[k]
                                                    : (dc.cell.screens.empty() ? Rect{0, 0, 1920, 1080} : dc.cell.screens[0]);
        draw_text_centred(dl, strip_centre, fmt::format("{} \u00d7 {}", own.w, own.h), Family::Proportional, 10.5f,
                          colour::kMuted);
      }
      if (dc.screens.size() >= 2) {
        const ImVec2 c(r.max.x - 14, r.max.y - 30);
        dl->AddCircleFilled(c, 8, im_colour(Rgba{0, 0, 0, 170}));
        draw_text_centred(dl, vec(c), fmt::format("{}", k + 1), Family::Proportional, 10, look.mark);
      }
    }
  }
}

void paint_badges(ImDrawList* dl, const EngineStatus& st, const DeskPc& pc) {
  const DeskCell& dc = pc.cell;
  if (dc.screens.empty()) return;
  const Box r0 = dc.screens[0];
  if (auto number = pc.number) {
    const ImVec2 c(r0.min.x + 14, r0.min.y + 12);
    dl->AddCircleFilled(c, 9, im_colour(Rgba{0, 0, 0, 170}));
    draw_text_centred(dl, vec(c), fmt::format("{}", *number), Family::Proportional, 10.5f, colour::kText);
  }
  dl->AddCircleFilled(ImVec2(r0.max.x - 12, r0.min.y + 12), 4.5f, im_colour(status_colour(pc.look.status)));
  if (dc.cell.node == st.layout.main) {
    const ImVec2 min(r0.max.x - 58, r0.min.y + 4);
    const ImVec2 max(min.x + 38, min.y + 16);
    dl->AddRectFilled(min, max, im_colour(Rgba{68, 127, 230, 230}), 8);
    draw_text_centred(dl, {(min.x + max.x) / 2, (min.y + max.y) / 2}, "MAIN", Family::Semibold, 9.5f, colour::kText);
  }
}

// The pointer regions of every screen and name strip, with what a click, a drag, a double-click
// and a right-click on them do.
void desk_regions(App& app, const std::vector<DeskPc>& pcs, const DeskView& view, bool editable) {
  const EngineStatus& st = app.status();
  ImGuiIO& io = ImGui::GetIO();
  for (const DeskPc& pc : pcs) {
    const DeskCell& dc = pc.cell;
    for (std::size_t k = 0; k < dc.screens.size(); ++k) {
      for (DragKind kind : {DragKind::OneScreen, DragKind::WholePc}) {
        const bool screen = kind == DragKind::OneScreen;
        const Box b = screen ? dc.screens[k] : name_strip(dc.screens[k]);
        if (b.width() <= 0 || b.height() <= 0) continue;
        const std::string id = fmt::format("{}:{}:{}", screen ? "screen" : "name", dc.cell.node.value, k);
        ImGui::SetCursorScreenPos(at(b.min));
        ImGui::InvisibleButton(id.c_str(), ImVec2(b.width(), b.height()),
                               ImGuiButtonFlags_MouseButtonLeft | ImGuiButtonFlags_MouseButtonRight);
        ImGui::SetItemAllowOverlap();
        app.note_item(id);
        const bool hovered = ImGui::IsItemHovered();
        if (ImGui::IsItemClicked(ImGuiMouseButton_Left)) app.selected_pc = dc.cell.node;
        if (hovered) {
          ImGui::SetMouseCursor(!editable || screen ? ImGuiMouseCursor_Hand : ImGuiMouseCursor_ResizeAll);
        }
        if (editable && !app.desk_drag && ImGui::IsItemActive() && ImGui::IsMouseDragging(ImGuiMouseButton_Left) &&
            ImGui::IsMousePosValid()) {
          app.selected_pc = dc.cell.node;
          app.desk_drag = DeskDrag{kind, k, dc.cell.node, vec(io.MousePos), view};
        }
        if (!screen) continue;
        if (hovered && ImGui::IsMouseDoubleClicked(ImGuiMouseButton_Left) && dc.cell.node != st.node &&
            window_moves(st)) {
          app.send(Command::ShowScreen{dc.cell.node, static_cast<std::uint8_t>(std::min<std::size_t>(k, 255))});
        }
        // The screen's menu opens at a right-click and is drawn in every frame while it is open.
        const std::string menu_id = "menu:" + id;
        if (ImGui::IsItemClicked(ImGuiMouseButton_Right)) ImGui::OpenPopup(menu_id.c_str());
        if (ImGui::BeginPopup(menu_id.c_str())) {
          screen_menu(app, dc.cell.node, dc.cell.name, k, dc.screens.size());
          ImGui::EndPopup();
        }
      }
    }
  }
}

void other_pc_row(App& app, const PcView& pc, bool editable) {
  const EngineStatus& st = app.status();
  const bool linked = pc.status == PcStatus::Connected && window_moves(st);
  ImGui::PushID(static_cast<int>(pc.node.value & 0x7FFFFFFF));
  const ImVec2 box_at = ImGui::GetCursorScreenPos();
  ImGui::InvisibleButton("preview", ImVec2(144, 81));
  app.note_item(fmt::format("preview:{}", pc.node.value));
  const bool box_hovered = ImGui::IsItemHovered();
  ImDrawList* dl = ImGui::GetWindowDrawList();
  const Box box{vec(box_at), {box_at.x + 144, box_at.y + 81}};
  dl->AddRectFilled(at(box.min), at(box.max), im_colour(colour::kControlFill), 6);
  if (auto t = app.preview_textures.find(pc.node); t != app.preview_textures.end()) {
    const Box pic = fit_in_box(box, static_cast<float>(t->second.first.width), static_cast<float>(t->second.first.height));
    dl->AddImage(t->second.first.id, at(pic.min), at(pic.max), ImVec2(0, 0), ImVec2(1, 1), IM_COL32_WHITE);
  }
  if (linked && box_hovered) {
    ImGui::SetTooltip("Double-click: its screen, full screen");
    if (ImGui::IsMouseDoubleClicked(ImGuiMouseButton_Left)) app.send(Command::ShowScreen{pc.node, 0});
  }
  const auto [state_text, state_colour] = other_pc_state(pc);
  ImGui::SameLine();
  status_dot(state_colour);
  ImGui::SameLine();
  const bool selected = app.selected_pc == pc.node;
  const std::string name = shown_text(pc.name, Family::Proportional);
  ImGui::PushStyleColor(ImGuiCol_Text, im_colour4(colour::kText));
  if (whole_text_selectable(name, selected, 0, ImGui::CalcTextSize(name.data(), name.data() + name.size()))) {
    app.selected_pc = pc.node;
  }
  app.note_item(fmt::format("other:{}", pc.node.value));
  ImGui::PopStyleColor();
  if (linked) {
    for (const auto& [label, index] : screen_buttons(pc.screens.size())) {
      ImGui::SameLine();
      if (secondary_button(fmt::format("{}  {}", glyph(U'\uE7F4'), label))) app.send(Command::ShowScreen{pc.node, index});
      app.note_item(fmt::format("{}:{}", label, pc.node.value));
    }
  }
  ImGui::SameLine();
  text(pc.address.value_or(""), {Family::Proportional, 12.5f, colour::kDim});
  ImGui::SameLine();
  status_pill(state_text, state_colour);
  if (pc.status == PcStatus::DifferentKey) {
    ImGui::SameLine();
    text(fmt::format("its key: {}", pc.fingerprint), {Family::Proportional, 12.5f, colour::kDim});
  }
  if (editable && pc.status == PcStatus::Connected) {
    ImGui::SameLine();
    if (secondary_button(fmt::format("{}  Put on the desk", glyph(U'\uE710')))) {
      app.send(Command::MoveScreens{pc.node, 0, 0, false, 0});
    }
    app.note_item(fmt::format("Put on the desk:{}", pc.node.value));
  }
  ImGui::PopID();
}

}  // namespace

void desk_page(App& app) {
  const EngineStatus& st = app.status();
  const bool editable = !st.client;
  const std::vector<Cell>& cells = st.layout.cells;

  desk_hint_row(app, editable);
  vspace(8);
  const std::vector<PcView> others = other_pcs(st);

  const ImVec2 avail = ImGui::GetContentRegionAvail();
  const ImVec2 area_at = ImGui::GetCursorScreenPos();
  const float area_h = desk_area_height(avail.y, others.size());
  ImGui::Dummy(ImVec2(avail.x, area_h));  // hovering only: the screens take the clicks
  const ImVec2 after_area = ImGui::GetCursorScreenPos();
  const Box area{vec(area_at), {area_at.x + avail.x, area_at.y + area_h}};

  ImDrawList* dl = ImGui::GetWindowDrawList();
  ImGui::PushClipRect(at(area.min), at(area.max), true);
  dl->AddRectFilled(at(area.min), at(area.max), im_colour(kDeskFill), 14);
  dl->AddRect(at(area.min), at(area.max), im_colour(colour::kCardBorder), 14, 0, 1.0f);
  for (Vec2 d : grid_dots(area)) dl->AddCircleFilled(at(d), 1, im_colour(kDot), 6);

  const DeskView view = app.desk_drag ? app.desk_drag->view : fit_desk(area, desk_bounds(cells));

  // The drag in progress and the places sent with the last one.
  std::optional<PendingPlaces> override_places;
  if (app.desk_drag) {
    ImGuiIO& io = ImGui::GetIO();
    const std::optional<Vec2> pointer = ImGui::IsMousePosValid() ? std::optional<Vec2>(vec(io.MousePos)) : std::nullopt;
    DragStep step = drag_step(cells, *app.desk_drag, pointer, io.MouseDown[ImGuiMouseButton_Left]);
    if (step.ended) app.desk_drag.reset();
    if (step.move) {
      app.send(*step.move);
      app.desk_pending_places = step.live;
    }
    override_places = step.live;
  }
  if (app.desk_pending_places) {
    if (!keep_pending(cells, *app.desk_pending_places, app.desk_drag.has_value())) {
      app.desk_pending_places.reset();
    } else if (!override_places) {
      override_places = app.desk_pending_places;
    }
  }

  const std::vector<DeskPc> desk = desk_model(st, view, override_places);
  for (const DeskPc& pc : desk) paint_cables(dl, pc);
  for (const DeskPc& pc : desk) {
    paint_label(dl, pc);
    paint_screens(app, dl, pc);
    paint_badges(dl, st, pc);
  }

  if (app.desk_drag) {
    ImGui::SetMouseCursor(ImGuiMouseCursor_Hand);
  } else {
    desk_regions(app, desk, view, editable);
  }
  ImGui::PopClipRect();
  ImGui::SetCursorScreenPos(after_area);

  if (!others.empty()) {
    vspace(14);
    semibold_text("Other PCs", 14);
    ImGui::SameLine();
    ImGui::PushTextWrapPos(ImGui::GetCursorPos().x + ImGui::GetContentRegionAvail().x);
    text("\u00b7  not on the desk (for example on another network): the cursor does not go there, open a screen instead",
         {Family::Proportional, 12.5f, colour::kDim});
    ImGui::PopTextWrapPos();
    for (const PcView& pc : others) other_pc_row(app, pc, editable);
  } else if (cells.size() < 2) {
    vspace(14);
    icon_text(U'\uE946', 14, colour::kDim);
    ImGui::SameLine();
    text("No other PC yet. Install Tandrel on the other PCs and join them with the office key.",
         {Family::Proportional, 12.5f, colour::kDim});
  }
}

}  // namespace tndl::app::gui

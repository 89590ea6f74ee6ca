// The clipboard shelf and the remote-access question: each an OS window of its own, drawn in
// the main window's frame with an ImGui context of its own, topmost over whatever the user
// works in. Their commands are queued while they draw and sent after.

#include <algorithm>

#include <imgui.h>

#include <fmt/format.h>

#include "tndl/app/gui/app.hpp"
#include "tndl/app/gui/portable/glyphs.hpp"
#include "tndl/app/gui/portable/shelf_logic.hpp"
#include "tndl/app/gui/widgets.hpp"

namespace tndl::app::gui {
namespace {

void tooltip(const char* s) {
  if (ImGui::IsItemHovered(ImGuiHoveredFlags_AllowWhenDisabled)) ImGui::SetTooltip("%s", s);
}

void count_pill(std::size_t n) {
  const std::string s = fmt::format("{}", n);
  const ImVec2 size = text_size(s, Family::Semibold, 12);
  const ImVec2 at = ImGui::GetCursorScreenPos();
  const ImVec2 max(at.x + size.x + 20, at.y + size.y + 6);
  ImGui::Dummy(ImVec2(max.x - at.x, max.y - at.y));
  ImDrawList* dl = ImGui::GetWindowDrawList();
  dl->AddRectFilled(at, max, im_colour(Rgba{18, 20, 23, 41}), 255);
  dl->AddRect(at, max, im_colour(Rgba{50, 55, 63, 115}), 255);
  draw_text_centred(dl, {(at.x + max.x) / 2, (at.y + max.y) / 2}, s, Family::Semibold, 12, colour::kDim);
}

void shelf_cards(App& app, const std::vector<ShelfItem>& items, std::vector<Command>& queue) {
  for (const ShelfItem& item : items) {
    ImGui::PushID(static_cast<int>(item.offer & 0x7FFFFFFF));
    const bool ticked = app.ticked_shelf_cards.contains(item.offer);
    const ShelfCardText t = shelf_card_text(item.content);
    const ImVec2 card_at = ImGui::GetCursorScreenPos();
    {
      Card card(CardStyle{10, {10, 10, 8, 8}, ticked ? rgb(30, 56, 104) : colour::kCardFill,
                          ticked ? colour::kAccent : colour::kCardBorder});
      const float row_w = card_avail_width();
      const float row_right = ImGui::GetCursorScreenPos().x + row_w;  // the card's inner edge
      bool tick = ticked;
      if (ImGui::Checkbox("##tick", &tick)) {
        if (tick) app.ticked_shelf_cards.insert(item.offer);
        else app.ticked_shelf_cards.erase(item.offer);
      }
      app.note_item(fmt::format("shelf:tick:{}", item.offer));
      tooltip("Tick several, then drag one of them");
      ImGui::SameLine();
      // The picture, or the card's glyph on a square.
      const ImVec2 at = ImGui::GetCursorScreenPos();
      ImGui::Dummy(ImVec2(46, 46));
      app.note_item(fmt::format("shelf:picture:{}", item.offer));
      ImDrawList* dl = ImGui::GetWindowDrawList();
      const auto id = files_id(item.content);
      const auto pic = id ? app.shelf_pictures.find(*id) : app.shelf_pictures.end();
      if (pic != app.shelf_pictures.end()) {
        const Texture& tex = pic->second;
        const float s = std::min(46.0f / std::max<float>(tex.width, 1), 46.0f / std::max<float>(tex.height, 1));
        const float w = tex.width * s;
        const float h = tex.height * s;
        const ImVec2 min(at.x + (46 - w) / 2, at.y + (46 - h) / 2);
        dl->AddImageRounded(tex.id, min, ImVec2(min.x + w, min.y + h), ImVec2(0, 0), ImVec2(1, 1), IM_COL32_WHITE, 6);
      } else {
        dl->AddRectFilled(at, ImVec2(at.x + 46, at.y + 46), im_colour(colour::kControlFill), 8);
        // The card's glyph at 21 points; without an icon font, the plain square.
        if (font_has(Family::Icons, t.icon)) {
          draw_text_centred(dl, {at.x + 23, at.y + 23}, glyph(t.icon), Family::Icons, 21, colour::kMuted);
        }
      }
      ImGui::SameLine(0, ImGui::GetStyle().ItemSpacing.x + 4);
      const float column = std::max(row_w - 90 - 46 - 30, 80.0f);
      ImGui::BeginGroup();
      ImGui::PushTextWrapPos(ImGui::GetCursorPosX() + column);
      text(t.title, {Family::Semibold, 13.5f, colour::kText});
      if (t.second) text(*t.second, {Family::Proportional, 13.5f, colour::kMuted});
      text(fmt::format("{}  \u00b7  {}  \u00b7  {}", t.subtitle, age_text(item.age), item.source_name),
           {Family::Proportional, 12.5f, colour::kDim});
      ImGui::PopTextWrapPos();
      ImGui::EndGroup();
      const std::string paste = shown_text(fmt::format("{}  Paste", glyph(icon::kClipboard)), Family::Proportional);
      const float pw = text_size(paste, Family::Proportional, 14).x + ImGui::GetStyle().FramePadding.x * 2;
      same_line_at(row_right - pw);
      if (ImGui::Button(paste.c_str())) queue.push_back(Command::ShelfPaste{item.offer});
      app.note_item(fmt::format("shelf:paste:{}", item.offer));
      tooltip("Paste it where you were typing");
    }
    // The whole card responds to dragging.
    const ImVec2 card_max = ImGui::GetItemRectMax();
    const bool over = ImGui::IsMouseHoveringRect(card_at, card_max);
    if (over && !ImGui::IsAnyItemHovered()) ImGui::SetMouseCursor(ImGuiMouseCursor_Hand);
    if (over && ImGui::IsMouseDragging(ImGuiMouseButton_Left) && !ImGui::IsAnyItemActive() &&
        ImGui::IsMouseHoveringRect(card_at, card_max) && ImGui::GetIO().MouseClickedPos[0].x >= card_at.x &&
        ImGui::GetIO().MouseClickedPos[0].y >= card_at.y && ImGui::GetIO().MouseClickedPos[0].x <= card_max.x &&
        ImGui::GetIO().MouseClickedPos[0].y <= card_max.y && !app.shelf_drag_sent) {
      queue.push_back(Command::ShelfDrag{shelf_drag_items(items, app.ticked_shelf_cards, item.offer)});
      app.shelf_drag_sent = true;
    }
    app.item_boxes.note(fmt::format("shelf:card:{}", item.offer), Box{vec(card_at), vec(card_max)});
    vspace(6);
    ImGui::PopID();
  }
  if (!ImGui::IsMouseDown(ImGuiMouseButton_Left)) app.shelf_drag_sent = false;
}

void shelf_window(App& app, const std::vector<ShelfItem>& items, std::vector<Command>& queue) {
  const float row_w = ImGui::GetContentRegionAvail().x;
  const float row_x = ImGui::GetCursorPosX();
  icon_text(icon::kClipboard, 18, colour::kAccent);
  ImGui::SameLine();
  text("Clipboard shelf", {Family::Semibold, 16, colour::kText});
  if (!items.empty()) {
    ImGui::SameLine();
    count_pill(items.size());
  }
  const std::string close = font_has(Family::Proportional, icon::kClose) ? glyph(icon::kClose) : std::string("x");
  const std::string clear = shown_text(fmt::format("{}  Clear all", glyph(icon::kClose)), Family::Proportional);
  const float pad = ImGui::GetStyle().FramePadding.x * 2;
  const float close_w = text_size(close, Family::Proportional, 14).x + pad;
  const float clear_w = text_size(clear, Family::Proportional, 14).x + pad;
  ImGui::SameLine(row_x + row_w - close_w - clear_w - ImGui::GetStyle().ItemSpacing.x);
  if (items.empty()) ImGui::BeginDisabled();
  if (ImGui::Button(clear.c_str())) {
    app.ticked_shelf_cards.clear();
    queue.push_back(Command::ClearShelf{});
  }
  if (items.empty()) ImGui::EndDisabled();
  app.note_item("shelf:Clear all");
  tooltip("Forget everything copied so far (the files themselves stay where they are)");
  ImGui::SameLine(row_x + row_w - close_w);
  if (ImGui::Button(close.c_str())) queue.push_back(Command::CloseShelf{});
  app.note_item("shelf:Close");
  tooltip("Close (Esc)");
  text("Copied on any PC of the office, newest first.", {Family::Proportional, 12.5f, colour::kDim});
  vspace(10);
  if (items.empty()) {
    vspace(60);
    const auto centred = [&](std::string_view s, Family family, float size, Rgba c) {
      const float w = text_size(s, family, size).x;
      ImGui::SetCursorPosX(row_x + std::max((row_w - w) / 2, 0.0f));
      text(s, {family, size, c});
    };
    centred(glyph(icon::kClipboard), Family::Icons, 38, colour::kDim);
    vspace(8);
    centred("Nothing here", Family::Semibold, 14, colour::kText);
    centred("Ctrl+C on any PC puts text and files here.", Family::Proportional, 12.5f, colour::kDim);
    return;
  }
  const std::size_t ticked = ticked_count(items, app.ticked_shelf_cards);
  const float list_h = std::max(ImGui::GetContentRegionAvail().y - 40, 120.0f);
  ImGui::BeginChild("shelf-cards", ImVec2(row_w, list_h), false);
  shelf_cards(app, items, queue);
  ImGui::EndChild();
  vspace(4);
  ImGui::Separator();
  if (ticked > 0) {
    text(fmt::format("{} ticked: drag one of them to take them all", ticked), {Family::Proportional, 13.5f, colour::kMuted});
    const float uw = text_size("Untick", Family::Proportional, 14).x + pad;
    ImGui::SameLine(row_x + row_w - uw);
    if (ImGui::Button("Untick")) app.ticked_shelf_cards.clear();
    app.note_item("shelf:Untick");
  } else {
    text("Paste puts it where you were typing. Or drag a card anywhere.", {Family::Proportional, 12.5f, colour::kDim});
  }
}

// The shelf's frame: its own fill, border and margins over the whole area.
void shelf_body(App& app, const std::vector<ShelfItem>& items, std::vector<Command>& queue, float width, float height) {
  Panel panel("shelf-body", Box{{0, 0}, {width, height}}, colour::kPanelFill, colour::kControlBorder, {14, 14, 14, 14});
  shelf_window(app, items, queue);
}

void refresh_shelf_pictures(App& app, const std::vector<ShelfItem>& items) {
  std::set<std::uint64_t> present;
  for (const ShelfItem& item : items) {
    if (auto id = files_id(item.content)) present.insert(*id);
  }
  for (auto it = app.shelf_pictures.begin(); it != app.shelf_pictures.end();) {
    if (present.contains(it->first)) {
      ++it;
    } else {
      app.viewport().free_texture(it->second);
      it = app.shelf_pictures.erase(it);
    }
  }
  for (const ShelfItem& item : items) {
    const auto id = files_id(item.content);
    if (!id || app.shelf_pictures.contains(*id)) continue;
    if (auto pic = shelf_picture(item.content)) {
      Texture t = app.viewport().make_texture(pic->rgba, pic->width, pic->height);
      if (t) app.shelf_pictures.emplace(*id, t);
    }
  }
}

}  // namespace

void shelf_step(App& app) {
  if (!app.status().shelf) {
    app.ticked_shelf_cards.clear();
    for (auto& [id, t] : app.shelf_pictures) app.viewport().free_texture(t);
    app.shelf_pictures.clear();
    app.shelf_window.reset();
    app.shelf_placement.closed();
    return;
  }
  const std::vector<ShelfItem> items = *app.status().shelf;
  keep_ticks_on_shelf(app.ticked_shelf_cards, items);
  refresh_shelf_pictures(app, items);
  std::vector<Command> queue;
  if (app.shelf_inline) {
    // The screenshot renderer keeps the shelf inside the main window.
    ImGui::SetNextWindowPos(ImVec2(40, 40), ImGuiCond_Always);
    const float h = std::clamp(app.viewport().height() - 80, 300.0f, 760.0f);
    ImGui::SetNextWindowSize(ImVec2(440, h), ImGuiCond_Always);
    ImGui::PushStyleColor(ImGuiCol_WindowBg, im_colour4(colour::kPanelFill));
    ImGui::PushStyleColor(ImGuiCol_Border, im_colour4(colour::kControlBorder));
    ImGui::PushStyleVar(ImGuiStyleVar_WindowPadding, ImVec2(14, 14));
    ImGui::PushStyleVar(ImGuiStyleVar_WindowRounding, 12);
    ImGui::PushStyleVar(ImGuiStyleVar_WindowBorderSize, 1);
    if (ImGui::Begin("shelf-inline", nullptr,
                     ImGuiWindowFlags_NoTitleBar | ImGuiWindowFlags_NoResize | ImGuiWindowFlags_NoMove |
                         ImGuiWindowFlags_NoSavedSettings | ImGuiWindowFlags_NoScrollbar)) {
      shelf_window(app, items, queue);
    }
    ImGui::End();
    ImGui::PopStyleVar(3);
    ImGui::PopStyleColor(2);
  } else {
    if (!app.shelf_window) app.shelf_window = std::make_unique<ChildWindow>(app.viewport());
    // On the screen it opened on, wherever the cursor goes while it is open.
    const ShelfPlace place = app.shelf_placement.place(app.status(), app.viewport().pixels_per_point());
    const float scale = std::max(app.viewport().pixels_per_point(), 0.5f);
    ChildSpec spec;
    spec.title = "Clipboard shelf";
    spec.width = place.width;
    spec.height = place.height;
    spec.position = POINT{static_cast<LONG>(place.x * scale), static_cast<LONG>(place.y * scale)};
    spec.decorated = false;
    app.shelf_window->frame(spec, [&](Viewport& vp) {
      if (ImGui::IsKeyPressed(ImGui::GetKeyIndex(ImGuiKey_Escape), false)) queue.push_back(Command::CloseShelf{});
      shelf_body(app, items, queue, vp.width(), vp.height());
    });
    if (app.shelf_window->take_close_request()) queue.push_back(Command::CloseShelf{});
  }
  for (Command& c : queue) app.send(std::move(c));
}

void remote_question_step(App& app) {
  EngineStatus& st = app.copy.status;
  std::erase_if(app.answered_questions, [&](const auto& a) { return a.second != app.copy.publishes; });
  for (const auto& [id, publish] : app.answered_questions) drop_question(st, id);
  if (st.remote_questions.empty()) {
    app.question_window.reset();
    app.question_shown.reset();
    return;
  }
  const RemoteQuestionView q = st.remote_questions.front();
  // A question takes no answer for a moment after it is shown: the second click of a double
  // click, or a press made on the question before, never answers the one that took its place.
  const auto now = std::chrono::steady_clock::now();
  if (!app.question_shown || app.question_shown->id != q.id) app.question_shown = App::ShownQuestion{q.id, now, 0};
  const auto settled_at = app.question_shown->since + kQuestionSettles;
  const bool takes_answers = ++app.question_shown->frames > kQuestionSettleFrames && now >= settled_at;
  if (!takes_answers) {
    app.viewport().repaint_after(std::max(std::chrono::ceil<std::chrono::milliseconds>(settled_at - now),
                                          std::chrono::milliseconds(1)));
  }
  std::optional<bool> answer;
  const auto body = [&] {
    ImGui::PushTextWrapPos(0);
    text(fmt::format("{} wants to connect to this PC", q.name), {Family::Semibold, 16, colour::kText});
    vspace(4);
    // What a yes grants is what the engine holds for this question, not the Settings page's edits.
    text(remote_question_text(q), {Family::Proportional, 12.5f, colour::kDim});
    ImGui::PopTextWrapPos();
    vspace(14);
    // The buttons of each question are its own.
    ImGui::PushID(fmt::format("question {}", q.id).c_str());
    if (!takes_answers) ImGui::BeginDisabled();
    ImGui::PushStyleColor(ImGuiCol_Button, im_colour4(colour::kAccent));
    ImGui::PushStyleColor(ImGuiCol_ButtonHovered, im_colour4(scale_colour(colour::kAccent, 1.1f)));
    ImGui::PushStyleColor(ImGuiCol_Text, im_colour4(colour::kWhite));
    if (ImGui::Button("Accept", ImVec2(120, 34)) && takes_answers) answer = true;
    ImGui::PopStyleColor(3);
    if (takes_answers) app.note_item("question:Accept");
    ImGui::SameLine();
    if (ImGui::Button("Decline", ImVec2(120, 34)) && takes_answers) answer = false;
    if (takes_answers) app.note_item("question:Decline");
    if (!takes_answers) ImGui::EndDisabled();
    ImGui::PopID();
  };
  if (app.shelf_inline) {
    // The screenshot renderer shows the question inside the main window, at the shelf's right.
    ImGui::SetNextWindowPos(ImVec2(std::max(app.viewport().width() - 480, 500.0f), 40), ImGuiCond_Always);
    ImGui::SetNextWindowSize(ImVec2(440, 190), ImGuiCond_Always);
    ImGui::PushStyleColor(ImGuiCol_WindowBg, im_colour4(colour::kPanelFill));
    ImGui::PushStyleColor(ImGuiCol_Border, im_colour4(colour::kControlBorder));
    ImGui::PushStyleVar(ImGuiStyleVar_WindowPadding, ImVec2(18, 18));
    ImGui::PushStyleVar(ImGuiStyleVar_WindowBorderSize, 1);
    if (ImGui::Begin("question-inline", nullptr,
                     ImGuiWindowFlags_NoTitleBar | ImGuiWindowFlags_NoResize | ImGuiWindowFlags_NoMove |
                         ImGuiWindowFlags_NoSavedSettings | ImGuiWindowFlags_NoScrollbar)) {
      body();
    }
    ImGui::End();
    ImGui::PopStyleVar(2);
    ImGui::PopStyleColor(2);
  } else {
    if (!app.question_window) app.question_window = std::make_unique<ChildWindow>(app.viewport());
    ChildSpec spec;
    spec.title = "Tandrel: remote access";
    spec.width = 440;
    spec.height = 190;
    spec.decorated = true;
    app.question_window->frame(spec, [&](Viewport& vp) {
      Panel panel("question-body", Box{{0, 0}, {vp.width(), vp.height()}}, colour::kPanelFill, std::nullopt,
                  {18, 18, 18, 18});
      body();
    });
    // Closing declines, once the question takes answers; a close before is let go.
    if (app.question_window->take_close_request() && !answer && takes_answers) answer = false;
  }
  if (answer) {
    drop_question(st, q.id);
    app.answered_questions[q.id] = app.copy.publishes;
    app.send(Command::AnswerRemote{q.id, *answer});
    if (st.remote_questions.empty()) app.question_window.reset();
  }
}

}  // namespace tndl::app::gui

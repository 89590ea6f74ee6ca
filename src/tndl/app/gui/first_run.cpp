// The first-run page of a PC in no office yet: a welcome and, side by side, the two ways in:
// creating a new office key on this PC, which becomes the main PC, or joining an office with
// the code the main PC shows or with its key.

#include <imgui.h>
#include <imgui_internal.h>

#include <fmt/format.h>

#include "tndl/app/gui/app.hpp"
#include "tndl/app/gui/widgets.hpp"
#include "tndl/proto/base/log.hpp"
#include "tndl/proto/crypto/keys.hpp"

namespace tndl::app::gui {
namespace {

constexpr LogTarget kGuiLog{"tandrel::gui"};
constexpr const char* kDownloadPage = "https://tandrel.app/download";

// Centres the next item of the width in the current column.
void centre_next(float width) {
  const float avail = ImGui::GetContentRegionAvail().x;
  if (avail > width) ImGui::SetCursorPosX(ImGui::GetCursorPosX() + (avail - width) / 2);
}

void centred_text(std::string_view s, const TextStyle& style) {
  const float avail = ImGui::GetContentRegionAvail().x;
  const float w = text_size(s, style.family, style.size).x;
  if (w <= avail) {
    centre_next(w);
    text(s, style);
  } else {
    ImGui::PushTextWrapPos(ImGui::GetCursorPos().x + avail);
    text(s, style);
    ImGui::PopTextWrapPos();
  }
}

// What the code field holds after an edit is tidied: six digits however spaced become
// "123 456", and it never holds more than 7 characters.
int tidy_code_callback(ImGuiInputTextCallbackData* data) {
  if (data->EventFlag != ImGuiInputTextFlags_CallbackEdit) return 0;
  const std::string tidy = tidy_code_field(std::string_view(data->Buf, static_cast<std::size_t>(data->BufTextLen)));
  if (tidy != std::string_view(data->Buf, static_cast<std::size_t>(data->BufTextLen))) {
    data->DeleteChars(0, data->BufTextLen);
    data->InsertChars(0, tidy.data(), tidy.data() + tidy.size());
  }
  return 0;
}

void first_pc_page(App& app) {
  const EngineStatus& st = app.status();
  icon_text(U'\uE734', 24, colour::kAccent);
  vspace(6);
  if (st.can_be_main) {
    semibold_text("This is the first PC", 18);
    text("Do this once, on the PC whose keyboard and mouse you will use. It becomes the main PC.",
         {Family::Proportional, 13.5f, colour::kMuted});
    vspace(16);
    if (primary_button(U'\uE192', "Create a new office key")) {
      const std::string key = generate_office_key();
      app.send(Command::SetOfficeKey{key});
      app.send(Command::MakeMain{st.node});
      app.new_office_key = key;
    }
    app.note_item("Create a new office key");
  } else {
    semibold_text("The main PC runs Windows", 18);
    text("The main PC is the one whose keyboard and mouse you will use. On this system Tandrel is a PC of the office: "
         "install it on a Windows PC first, then join that PC's office here.",
         {Family::Proportional, 13.5f, colour::kMuted});
    vspace(16);
    if (secondary_button("Get it for Windows\u2026")) {
      if (auto opened = explorer_command(kDownloadPage); !opened) {
        kGuiLog.warn("cannot open {}: {}", kDownloadPage, opened.error());
      }
    }
    if (ImGui::IsItemHovered()) ImGui::SetTooltip("%s", kDownloadPage);
  }
}

void join_office_page(App& app, float width) {
  const EngineStatus& st = app.status();
  icon_text(U'\uE839', 24, colour::kAccent);
  vspace(6);
  semibold_text("Join the office", 18);
  text("On the main PC click \"Add a PC with a code\" (Settings), then type its 6 digits here.",
       {Family::Proportional, 13.5f, colour::kMuted});
  vspace(10);

  const std::vector<PcView> candidates = main_pc_candidates(st);
  app.chosen_main_pc = choose_main_pc(candidates, app.chosen_main_pc);
  if (candidates.empty()) {
    spinner_row("Looking for the main PC on this network\u2026", 12.5f, colour::kDim);
  } else {
    const PcView* chosen = &candidates.front();
    for (const PcView& c : candidates) {
      if (app.chosen_main_pc && c.node == *app.chosen_main_pc) chosen = &c;
    }
    if (candidates.size() == 1) {
      text(fmt::format("{}  Main PC: {}", glyph(U'\uE734'), candidate_line(*chosen)), {Family::Proportional, 14, colour::kText});
    } else {
      ImGui::SetNextItemWidth(260);
      ImGui::PushStyleColor(ImGuiCol_Text, im_colour4(colour::kText));
      // The names are drawn whole: the toolkit's own preview and items would stop at "##".
      if (ImGui::BeginCombo("##main-pc", nullptr, ImGuiComboFlags_CustomPreview)) {
        for (const PcView& c : candidates) {
          const bool is_chosen = c.node == chosen->node;
          ImGui::PushID(static_cast<int>(c.node.value & 0x7FFFFFFF));
          if (whole_text_selectable(shown_text(candidate_line(c), Family::Proportional), is_chosen) && !is_chosen) {
            app.chosen_main_pc = c.node;
          }
          app.note_item(fmt::format("main-pc:{}", c.node.value));
          ImGui::PopID();
        }
        ImGui::EndCombo();
      }
      app.note_item("main-pc");
      if (ImGui::BeginComboPreview()) {
        const std::string preview = shown_text(candidate_line(*chosen), Family::Proportional);
        ImGui::TextUnformatted(preview.data(), preview.data() + preview.size());
        ImGui::EndComboPreview();
      }
      ImGui::PopStyleColor();
    }
    if (chosen->status == PcStatus::OtherVersion) {
      text("It runs another version: update it, or use the office key below.", {Family::Proportional, 13.5f, colour::kAmber});
    }

    // The code row.
    text_field("##code", app.join_code_text, "123 456", Family::Monospace, 18, 130, 64, tidy_code_callback);
    app.note_item("code field");
    ImGui::SameLine();
    const bool joining = std::holds_alternative<JoinState::Joining>(st.join);
    if (primary_button(U'\uE73E', "Join with code", join_with_code_enabled(app.join_code_text, st.join)) &&
        app.chosen_main_pc) {
      app.send(Command::JoinWithCode{app.join_code_text, *app.chosen_main_pc});
    }
    app.note_item("Join with code");
    if (joining) {
      spinner_row("Joining\u2026", 13.5f, colour::kMuted);
    } else if (const auto* failed = std::get_if<JoinState::Message>(&st.join)) {
      text(failed->text, {Family::Proportional, 13.5f, colour::kRed});
    }
  }

  vspace(14);
  text("Or type the office key shown on the main PC (Settings there).", {Family::Proportional, 13.5f, colour::kMuted});
  vspace(6);
  text_field("##key", app.office_key_text, "XXXX-XXXX-XXXX-XXXX", Family::Monospace, 18, width, 256);
  app.note_item("key field");
  vspace(8);
  if (primary_button(U'\uE73E', "Join office", office_key_valid(app.office_key_text))) {
    app.send(Command::SetOfficeKey{app.office_key_text});
    app.office_key_text.clear();
  }
  app.note_item("Join office");
  if (show_key_hint(app.office_key_text)) {
    text("16 letters and digits, like ABCD-EFGH-JKMN-PQRS", {Family::Proportional, 13.5f, colour::kAmber});
  }
}

}  // namespace

void first_run_page(App& app) {
  const ImVec2 avail = ImGui::GetContentRegionAvail();
  vspace(first_run_top_space(avail.y));
  // The welcome, centred.
  ImGui::BeginGroup();
  centre_next(64);
  const ImVec2 logo_at = ImGui::GetCursorScreenPos();
  ImGui::Dummy(ImVec2(64, 64));
  app.app_logo(Box{vec(logo_at), {logo_at.x + 64, logo_at.y + 64}});
  vspace(16);
  centred_text("Welcome to Tandrel", {Family::Semibold, 30, colour::kText});
  vspace(6);
  centred_text("One keyboard and one mouse for every PC in the office, and windows that move between them.",
               {Family::Proportional, 15.5f, colour::kMuted});
  centred_text("All your PCs share one office key, so only your PCs can talk to each other.",
               {Family::Proportional, 13.5f, colour::kDim});
  ImGui::EndGroup();
  vspace(34);

  // The two cards side by side, centred.
  const FirstRunColumns cols = first_run_columns(ImGui::GetContentRegionAvail().x);
  const float x0 = ImGui::GetCursorPosX() + cols.lead;
  const float y0 = ImGui::GetCursorPosY();
  ImGui::SetCursorPos(ImVec2(x0, y0));
  ImGui::BeginGroup();
  {
    Card card(kLargeCard, cols.column, 260);
    first_pc_page(app);
  }
  ImGui::EndGroup();
  const float left_bottom = ImGui::GetCursorPosY();
  ImGui::SetCursorPos(ImVec2(x0 + cols.column + 20, y0));
  ImGui::BeginGroup();
  {
    Card card(kLargeCard, cols.column, 260);
    join_office_page(app, card.inner_width());
  }
  ImGui::EndGroup();
  ImGui::SetCursorPosY(std::max(left_bottom, ImGui::GetCursorPosY()));
}

}  // namespace tndl::app::gui

// The Transfers page: one card per transfer, newest first, with its direction, label, the
// other PC, its state and its progress; and the card shown while there is none.

#include <algorithm>

#include <imgui.h>

#include <fmt/format.h>

#include "tndl/app/gui/app.hpp"
#include "tndl/app/gui/widgets.hpp"
#include "tndl/proto/files/fs.hpp"

namespace tndl::app::gui {
namespace {

void transfer_card(App& app, const TransferStatus& t, float width) {
  const bool sending = t.outgoing != 0;
  const ImVec2 row = ImGui::GetCursorPos();
  // The right side's width: the label and the PC end before it.
  const auto [pill, pill_colour] = transfer_pill(t);
  const std::string open_label = fmt::format("{}  Open folder", glyph(U'\uE8B7'));
  const float open_w = offers_open_folder(t) ? text_size(open_label, Family::Proportional, 13.5f).x + 28 + 10 : 0;
  icon_text(sending ? U'\uE898' : U'\uE896', 17, colour::kAccent);
  ImGui::SameLine();
  const float text_w = std::max(row.x + width - open_w - pill_width(pill) - 12 - ImGui::GetCursorPosX(), 40.0f);
  ImGui::BeginGroup();
  semibold_text(elide(t.label, Family::Semibold, 14, text_w), 14);
  app.note_item("transfer:label");
  ImGui::SetCursorPosY(ImGui::GetCursorPosY() - 4);
  text(elide(fmt::format("{} {}", sending ? "to" : "from", t.peer), Family::Proportional, 12.5f, text_w),
       {Family::Proportional, 12.5f, colour::kDim});
  ImGui::EndGroup();
  const float row_bottom = ImGui::GetCursorPosY();

  // The right side, laid out from the right edge.
  float x = row.x + width;
  if (offers_open_folder(t)) {
    const std::string& label = open_label;
    const float button_w = text_size(label, Family::Proportional, 13.5f).x + 28;
    x -= button_w;
    ImGui::SetCursorPos(ImVec2(x, row.y));
    if (secondary_button(label)) (void)explorer_command(path_display(*t.folder));
    app.note_item("Open folder");
    x -= 10;
  }
  x -= pill_width(pill);
  ImGui::SetCursorPos(ImVec2(x, row.y + 6));
  status_pill(pill, pill_colour);
  app.note_item("transfer:pill");
  ImGui::SetCursorPosY(std::max(row_bottom, ImGui::GetCursorPosY()));

  if (std::holds_alternative<TransferState::Running>(t.state)) {
    vspace(4);
    const ImVec2 at = ImGui::GetCursorScreenPos();
    ImGui::Dummy(ImVec2(width, 8));
    ImDrawList* dl = ImGui::GetWindowDrawList();
    dl->AddRectFilled(at, ImVec2(at.x + width, at.y + 8), im_colour(colour::kControlFill), 4);
    const float done = transfer_fraction(t);
    if (done > 0) dl->AddRectFilled(at, ImVec2(at.x + width * done, at.y + 8), im_colour(colour::kAccent), 4);
    text(transfer_progress_text(t), {Family::Proportional, 12.5f, colour::kDim});
  } else if (const auto* failed = std::get_if<TransferState::Failed>(&t.state)) {
    text(failed->text, {Family::Proportional, 12.5f, colour::kRed});
  }
}

}  // namespace

void transfers_page(App& app, const std::vector<TransferStatus>& transfers) {
  for (std::size_t i = transfers.size(); i-- > 0;) {
    ImGui::PushID(static_cast<int>(i));
    {
      Card card(kTransferCard);
      transfer_card(app, transfers[i], card.inner_width());
    }
    ImGui::PopID();
    vspace(8);
  }
}

void empty_transfers_card() {
  icon_text(U'\uE896', 26, colour::kAccent);
  vspace(6);
  semibold_text("No transfers yet", 16);
  text("Drop files on this window, or choose a PC on the desk and press \u201CSend files\u2026\u201D.",
       {Family::Proportional, 13.5f, colour::kMuted});
  text("Files copied with Ctrl+C in Explorer follow the cursor: Ctrl+V on the next PC.",
       {Family::Proportional, 13.5f, colour::kMuted});
}

}  // namespace tndl::app::gui

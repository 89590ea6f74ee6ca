// The windows that float over the main window's pages (the new office key, the PC for dropped
// files, the display-mode countdown, the power confirmation, connecting to a PC far away) and
// the update bar.

#include <algorithm>

#include <imgui.h>

#include <fmt/format.h>

#include "tndl/app/gui/app.hpp"
#include "tndl/app/gui/portable/settings_logic.hpp"
#include "tndl/app/gui/widgets.hpp"
#include "tndl/app/portable/version.hpp"
#include "tndl/core/update/hooks.hpp"

namespace tndl::app::gui {
namespace {

using namespace std::chrono_literals;

constexpr ImGuiWindowFlags kFloating = ImGuiWindowFlags_NoCollapse | ImGuiWindowFlags_NoResize | ImGuiWindowFlags_NoMove |
                                       ImGuiWindowFlags_NoSavedSettings | ImGuiWindowFlags_AlwaysAutoResize;

// The next window anchored at the centre of the main window.
void centre_next_window(App& app) {
  ImGui::SetNextWindowPos(ImVec2(app.viewport().width() / 2, app.viewport().height() / 2), ImGuiCond_Always,
                          ImVec2(0.5f, 0.5f));
}

// Content of at least this width.
void content_width(float width) { ImGui::Dummy(ImVec2(width, 0)); }

// The window frame of the theme for floating windows: the card colours.
struct FloatingStyle {
  FloatingStyle() {
    ImGui::PushStyleColor(ImGuiCol_WindowBg, im_colour4(colour::kCardFill));
    ImGui::PushStyleColor(ImGuiCol_Border, im_colour4(colour::kControlBorder));
    ImGui::PushStyleVar(ImGuiStyleVar_WindowPadding, ImVec2(20, 18));
    ImGui::PushStyleVar(ImGuiStyleVar_WindowRounding, 12);
    ImGui::PushStyleVar(ImGuiStyleVar_WindowBorderSize, 1);
  }
  ~FloatingStyle() {
    ImGui::PopStyleVar(3);
    ImGui::PopStyleColor(2);
  }
  FloatingStyle(const FloatingStyle&) = delete;
  FloatingStyle& operator=(const FloatingStyle&) = delete;
};

std::uint64_t dialog_now_ms() {
  const auto ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  return ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
}

}  // namespace

void office_key_window(App& app) {
  if (!app.new_office_key) return;
  const std::string key = *app.new_office_key;
  centre_next_window(app);
  FloatingStyle style;
  bool open = true;
  if (ImGui::Begin("office-key", &open, kFloating | ImGuiWindowFlags_NoTitleBar)) {
    content_width(420);
    icon_text(U'\uE192', 26, colour::kAccent);
    vspace(4);
    semibold_text("Your office key", 20);
    text("Type it on every other PC, under \u201cJoin the office\u201d.", {Family::Proportional, 13.5f, colour::kMuted});
    vspace(14);
    {
      Card box(CardStyle{10, {16, 16, 12, 12}, colour::kControlFill, colour::kControlBorder}, 420);
      const float w = text_size(key, Family::Monospace, 30).x;
      ImGui::SetCursorPosX(ImGui::GetCursorPosX() + std::max((388 - w) / 2, 0.0f));
      text(key, {Family::Monospace, 30, colour::kText});
    }
    vspace(10);
    ImGui::PushTextWrapPos(ImGui::GetCursorPosX() + 420);
    text("Keep it private: anyone with this key can control the office PCs. Settings shows it again.",
         {Family::Proportional, 12.5f, colour::kDim});
    ImGui::PopTextWrapPos();
    vspace(14);
    if (primary_button(U'\uE73E', "Done")) app.new_office_key.reset();
    app.note_item("new key:Done");
    ImGui::SameLine();
    // Kept out of clipboard sharing, history and the cloud, and taken off after a minute.
    if (ImGui::Button(shown_text(fmt::format("{}  Copy", glyph(U'\uE8C8')), Family::Proportional).c_str())) {
      app.copy_secret(key);
    }
    app.note_item("new key:Copy");
  }
  ImGui::End();
  if (!open) app.new_office_key.reset();
}

void send_files_step(App& app) {
  if (app.dropped_paths.empty()) return;
  const std::vector<PcView> targets = send_targets(app.status());
  std::optional<NodeId> chosen;
  bool cancel = false;
  bool open = true;
  centre_next_window(app);
  FloatingStyle style;
  if (ImGui::Begin("send-files", &open, kFloating | ImGuiWindowFlags_NoTitleBar)) {
    content_width(380);
    icon_text(U'\uE898', 24, colour::kAccent);
    vspace(4);
    semibold_text(send_heading(app.dropped_paths.size()), 19);
    // Each PC keeps received files in its own folder, which this PC does not know.
    text("They are saved in the received-files folder of that PC.", {Family::Proportional, 13.5f, colour::kMuted});
    vspace(12);
    if (targets.empty()) text("No other PC is online right now.", {Family::Proportional, 14, colour::kAmber});
    for (const PcView& pc : targets) {
      ImGui::PushID(static_cast<int>(pc.node.value & 0x7FFFFFFF));
      const SizedFont f = theme_font(Family::Proportional, 14.5f);
      ImGui::PushFont(f.font);
      ImGui::SetWindowFontScale(f.scale);
      ImGui::PushStyleColor(ImGuiCol_Button, im_colour4(colour::kControlFill));
      ImGui::PushStyleColor(ImGuiCol_Border, im_colour4(colour::kControlBorder));
      ImGui::PushStyleVar(ImGuiStyleVar_FrameRounding, 10);
      ImGui::PushStyleVar(ImGuiStyleVar_FrameBorderSize, 1);
      const std::string label = fmt::format("{}   {}", glyph(U'\uE7F4'), shown_text(pc.name, Family::Proportional));
      if (whole_text_button(label, ImVec2(380, 40))) chosen = pc.node;
      ImGui::PopStyleVar(2);
      ImGui::PopStyleColor(2);
      ImGui::SetWindowFontScale(1);
      ImGui::PopFont();
      app.note_item(fmt::format("send to:{}", pc.node.value));
      ImGui::PopID();
    }
    vspace(8);
    if (ImGui::Button("Cancel")) cancel = true;
    app.note_item("send files:Cancel");
  }
  ImGui::End();
  if (chosen) {
    send_chosen_files(app, *chosen, std::exchange(app.dropped_paths, {}));
  } else if (!open || cancel) {
    app.dropped_paths.clear();
  }
}

void display_mode_window(App& app) {
  const EngineStatus& st = app.status();
  if (!st.mode_change) return;
  const ModeChange& c = *st.mode_change;
  std::string name;
  for (const PcView& pc : st.pcs) {
    if (pc.node == c.node) {
      name = pc.name;
      break;
    }
  }
  centre_next_window(app);
  FloatingStyle style;
  if (ImGui::Begin("Display mode", nullptr, kFloating)) {
    content_width(380);
    text(fmt::format("{}  \u00b7  screen {}", name, c.screen + 1), {Family::Semibold, 15, colour::kText});
    text(fmt::format("{} \u00d7 {} at {} Hz", c.mode.width, c.mode.height, c.mode.hz),
         {Family::Proportional, 13.5f, colour::kMuted});
    vspace(8);
    if (c.error) {
      text(fmt::format("Not possible: {}", *c.error), {Family::Proportional, 14, colour::kRed});
      vspace(6);
      if (ImGui::Button("Close")) app.send(Command::KeepDisplayMode{});
      app.note_item("mode:Close");
    } else if (c.previous) {
      ImGui::PushTextWrapPos(ImGui::GetCursorPosX() + 380);
      text(fmt::format("Keep this resolution? Otherwise it goes back to {} \u00d7 {} in {} s.", c.previous->width,
                       c.previous->height, seconds_left(c.deadline_ms, dialog_now_ms())));
      ImGui::PopTextWrapPos();
      vspace(8);
      if (primary_button(U'\uE73E', "Keep")) app.send(Command::KeepDisplayMode{});
      app.note_item("mode:Keep");
      ImGui::SameLine();
      if (ImGui::Button("Go back")) app.send(Command::RevertDisplayMode{});
      app.note_item("mode:Go back");
      app.viewport().repaint_after(250ms);
    } else {
      spinner_row("Switching\u2026", 12.5f, colour::kDim);
    }
  }
  ImGui::End();
}

void power_confirm_window(App& app) {
  if (!app.pending_power) return;
  const PendingPower p = *app.pending_power;
  const char* word = p.action == kPowerRestart ? "Restart" : "Shut down";
  centre_next_window(app);
  FloatingStyle style;
  if (ImGui::Begin(word, nullptr, kFloating)) {
    content_width(380);
    text(fmt::format("{} {}?", word, p.name), {Family::Semibold, 15, colour::kText});
    ImGui::PushTextWrapPos(ImGui::GetCursorPosX() + 380);
    text("It gets 15 seconds of notice; programs with unsaved work can still stop it.                      After a shut "
         "down, \u201cWake it up\u201d turns it on again (if its BIOS allows it).",
         {Family::Proportional, 13.5f, colour::kMuted});
    ImGui::PopTextWrapPos();
    vspace(8);
    if (primary_button(U'\uE7E8', word)) {
      app.send(Command::Power{p.node, p.action});
      app.pending_power.reset();
    }
    app.note_item("power:confirm");
    ImGui::SameLine();
    if (ImGui::Button("Cancel")) app.pending_power.reset();
    app.note_item("power:Cancel");
  }
  ImGui::End();
}

void connect_dialog(App& app) {
  bool open = true;
  ImGui::SetNextWindowPos(ImVec2(app.viewport().width() - 310, 84), ImGuiCond_Always, ImVec2(1, 0));
  ImGui::SetNextWindowSize(ImVec2(340, 0), ImGuiCond_Always);
  FloatingStyle style;
  const SizedFont title_font = theme_font(Family::Proportional, 15);
  ImGui::PushFont(title_font.font);
  // The title bar draws what it is given: an icon no font has is left out, not shown as "?".
  const std::string title =
      shown_text(fmt::format("{}  Connect to a PC far away", glyph(U'\uE839')), Family::Proportional) +
      "###connect-remote";
  const bool shown = ImGui::Begin(title.c_str(), &open,
                                  ImGuiWindowFlags_NoCollapse | ImGuiWindowFlags_NoResize | ImGuiWindowFlags_NoMove |
                                      ImGuiWindowFlags_NoSavedSettings);
  ImGui::PopFont();
  if (shown) {
    ImGui::PushTextWrapPos(0);
    text("Its screen opens in a window of its own; the person there may have to accept.",
         {Family::Proportional, 12.5f, colour::kDim});
    ImGui::PopTextWrapPos();
    vspace(8);
    const float w = ImGui::GetContentRegionAvail().x;
    text_field("##remote-id", app.remote_id_text, "its ID: 123 456 789", Family::Proportional, 16, w, 64);
    app.note_item("remote id");
    vspace(4);
    secret_field("##remote-password", app.remote_password_text, "password (if it has one)", w);
    app.note_item("remote password");
    vspace(8);
    const TypedRemoteId typed = typed_remote_id(app.remote_id_text);
    if (primary_button(U'\uE7F4', "Connect", typed.id.has_value()) && typed.id) {
      std::string password = app.remote_password_text.take();
      forget_secret_field(app.remote_password_text);
      app.send(Command::ConnectRemote{*typed.id,
                                      password.empty() ? std::nullopt : std::optional<std::string>(std::move(password))});
      app.connect_dialog_open = false;
    }
    app.note_item("remote:Connect");
    if (auto h = remote_id_hint(typed)) {
      ImGui::SameLine();
      text(*h, {Family::Proportional, 12.5f, colour::kDim});
    }
  }
  ImGui::End();
  if (!open) app.connect_dialog_open = false;
}

float update_bar(App& app, Vec2 at, float width) {
  // A Store package is updated by the Store: it offers no update to the other PCs.
  const UpdateBar bar = update_bar(app.status(), kVersion, store_package());
  if (!bar.shown()) return 0;
  const float h = app.update_bar_height;
  Panel panel("update-bar", Box{at, {at.x + width, at.y + h}}, rgb(30, 56, 104), std::nullopt, {24, 24, 8, 8});
  const float row_w = ImGui::GetContentRegionAvail().x;
  const float y = ImGui::GetCursorPosY();
  std::string older;
  for (const std::string& o : bar.older) older += (older.empty() ? "" : ", ") + o;
  // The text wraps in the room the spinner or the button leaves at the right edge.
  const std::string label = fmt::format("Update them to {}", kVersion);
  const float right_w = bar.sending ? 24 : primary_button_width(U'\uE72C', label);
  // The bar is as high as what it holds, as this frame measures it, with its margins.
  float content_bottom = y;
  const auto reach = [&] {
    content_bottom = std::max(content_bottom, ImGui::GetItemRectMax().y - ImGui::GetWindowPos().y);
  };
  ImGui::SetCursorPosY(y + 8);
  ImGui::PushTextWrapPos(std::max(row_w - right_w - ImGui::GetStyle().ItemSpacing.x, 1.0f));
  text(bar.older.empty() ? std::string("Sending the new version\u2026") : fmt::format("Older Tandrel on: {}", older),
       {Family::Semibold, 13.5f, colour::kText});
  ImGui::PopTextWrapPos();
  app.note_item("update-bar:text");
  reach();
  if (bar.sending) {
    ImGui::SameLine(row_w - right_w);
    spinner_row("", 16, colour::kText);
  } else {
    ImGui::SameLine(row_w - right_w);
    ImGui::SetCursorPosY(y);
    if (primary_button(U'\uE72C', label)) app.send(Command::PushUpdate{});
    app.note_item("Update them");
  }
  reach();
  // The results under the row.
  ImGui::SetCursorPosY(content_bottom + ImGui::GetStyle().ItemSpacing.y);
  for (const std::string& f : bar.failures) {
    text(f, {Family::Proportional, 12.5f, colour::kAmber});
    reach();
  }
  app.update_bar_height = 8 + content_bottom + 8;
  return h;
}

}  // namespace tndl::app::gui

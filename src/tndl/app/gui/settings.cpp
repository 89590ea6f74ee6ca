// The Settings page: two columns of cards (office key, phones, this PC, remote access,
// diagnostics, quit; clipboard, switching, live preview, received files, addresses). The cards
// edit one working copy of the options, sent whole at most once a frame; every other action is
// its own command.

#include <windows.h>

#include <algorithm>

#include <imgui.h>
#include <imgui_internal.h>

#include <fmt/format.h>

#include "tndl/app/diagnostics.hpp"
#include "tndl/app/gui/app.hpp"
#include "tndl/app/gui/portable/settings_logic.hpp"
#include "tndl/app/gui/widgets.hpp"
#include "tndl/app/portable/diag.hpp"
#include "tndl/app/setup/system.hpp"
#include "tndl/core/remote/remote.hpp"
#include "tndl/core/settings/logbuf.hpp"
#include "tndl/proto/crypto/keys.hpp"
#include "tndl/proto/os/clock.hpp"
#include "tndl/proto/files/door.hpp"
#include "tndl/proto/files/fs.hpp"
#include "tndl/proto/os/process.hpp"
#include "tndl/proto/wire/pair.hpp"
#include "tndl/win/agent/folder.hpp"
#include "tndl/win/base/lib.hpp"
#include "tndl/win/base/win_util.hpp"

namespace tndl::app::gui {
namespace {

using namespace std::chrono_literals;

void header(SettingsCard card) {
  const CardHeader h = card_header(card);
  section_header(h.icon, h.title, h.subtitle);
}

void hint(std::string_view s) { text(s, {Family::Proportional, 12.5f, colour::kDim}); }
// A label before the field it names, level with the field's text.
void field_label(std::string_view s) {
  ImGui::AlignTextToFramePadding();
  text(s, {Family::Proportional, 13.5f, colour::kMuted});
}

// The next item on the same row when it fits inside the card, else on the next.
void same_line_wrapping(float next_width) {
  const float right = ImGui::GetItemRectMax().x + ImGui::GetStyle().ItemSpacing.x + next_width;
  // The cursor stands at the start of the next row: the card's inner edge is the room's end.
  const float limit = ImGui::GetCursorScreenPos().x + card_avail_width();
  if (right <= limit) ImGui::SameLine();
}

std::uint64_t now_ms() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(since).count();
  return ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
}

// The drag-number widget of a field, clamped to its range.
template <class T>
bool number_field(const char* id, T& value, const NumberField& field) {
  long long v = static_cast<long long>(value);
  ImGui::SetNextItemWidth(140);
  const std::string format = std::string("%lld") + field.suffix;
  const long long lo = field.min;
  const long long hi = field.max;
  const bool changed =
      ImGui::DragScalar(id, ImGuiDataType_S64, &v, field.speed, &lo, &hi, format.c_str(), ImGuiSliderFlags_AlwaysClamp);
  if (changed) value = static_cast<T>(clamp_number(field, v));
  return changed;
}

// A switch row whose switch the tests can find by name.
void named_toggle(App& app, const std::string& name, bool& value, std::string_view label, std::string_view hint_text) {
  const ImVec2 at = ImGui::GetCursorScreenPos();
  toggle_row(value, label, hint_text);
  app.item_boxes.note(name, Box{vec(at), {at.x + 36, at.y + 20}});
}

// ---- The pairing-code panel -------------------------------------------------------------------

bool pairing_code_panel(App& app, bool for_phone, std::string_view code_hint) {
  const EngineStatus& st = app.status();
  const auto line = pairing_countdown(st, for_phone, now_ms());
  if (!line) return false;
  {
    Card box(CardStyle{8, {14, 14, 6, 6}, rgb(30, 56, 104), rgb(30, 56, 104)}, text_size(format_code(st.code->code), Family::Monospace, 26).x + 28);
    ImGui::PushTextWrapPos(-1.0f);  // one line, never wrapped
    text(format_code(st.code->code), {Family::Monospace, 26, colour::kText});
    ImGui::PopTextWrapPos();
  }
  app.note_item(for_phone ? "phone code" : "pc code");
  same_line_wrapping(std::max(text_size(code_hint, Family::Proportional, 13.5f).x,
                              text_size(*line, Family::Proportional, 12.5f).x));
  ImGui::BeginGroup();
  text(code_hint, {Family::Proportional, 13.5f, colour::kMuted});
  hint(*line);
  ImGui::EndGroup();
  same_line_wrapping(secondary_button_width("Stop"));
  if (secondary_button("Stop")) app.send(Command::StopPcCode{});
  app.note_item(for_phone ? "Stop phone code" : "Stop pc code");
  app.viewport().repaint_after(500ms);
  return true;
}

// ---- Left column -------------------------------------------------------------------------------

void office_key_section(App& app) {
  const EngineStatus& st = app.status();
  header(SettingsCard::OfficeKey);
  {
    const std::string shown = !st.office_key ? "not set" : app.show_office_key ? *st.office_key : std::string(kMaskedKey);
    Card box(CardStyle{8, {12, 12, 6, 6}, colour::kControlFill, colour::kControlBorder},
             text_size(shown_text(shown, Family::Monospace), Family::Monospace, 19).x + 24);
    ImGui::PushTextWrapPos(-1.0f);  // one line, never wrapped
    text(shown, {Family::Monospace, 19, colour::kText});
    ImGui::PopTextWrapPos();
  }
  ImGui::SameLine();
  if (secondary_button(app.show_office_key ? "Hide" : "Show")) app.show_office_key = !app.show_office_key;
  app.note_item("key:Show");
  if (st.office_key) {
    ImGui::SameLine();
    // The key that controls every PC goes on the clipboard kept away from sharing, history and
    // the cloud, and comes off again after a minute.
    if (secondary_button(fmt::format("{}  Copy", glyph(U'\uE8C8')))) app.copy_secret(*st.office_key);
    app.note_item("key:Copy");
  }
  if (st.fingerprint) hint(fmt::format("Fingerprint {}: the same on every PC of the office.", *st.fingerprint));
  if (!st.client && st.office_key) {
    vspace(10);
    if (!pairing_code_panel(app, false, "Type it on the new PC: Join the office.")) {
      if (primary_button(U'\uE710', "Add a PC with a code")) app.send(Command::ShowPcCode{});
      app.note_item("Add a PC with a code");
      same_line_wrapping(380);
      hint("No need to type the office key on the new PC: a 6-digit code is enough.");
      if (st.joined_pc) {
        text(fmt::format("{}  {} joined the office.", glyph(U'\uE73E'), *st.joined_pc),
             {Family::Proportional, 14, colour::kGreen});
      }
    }
  }
  vspace(8);
  text_field("##other-key", app.office_key_text, "another key", Family::Monospace, 14, 300, 64);
  app.note_item("key field");
  same_line_wrapping(secondary_button_width("Use this key"));
  if (secondary_button("Use this key", parse_office_key(app.office_key_text).has_value())) {
    app.send(Command::SetOfficeKey{app.office_key_text});
    app.office_key_text.clear();
  }
  app.note_item("Use this key");
  same_line_wrapping(secondary_button_width("Generate a new key"));
  if (secondary_button("Generate a new key")) app.office_key_text = generate_office_key();
  if (ImGui::IsItemHovered()) ImGui::SetTooltip("Then type it on every other PC.");
  app.note_item("Generate a new key");
}

void phones_section(App& app) {
  const EngineStatus& st = app.status();
  header(SettingsCard::Phones);
  if (st.client) {
    hint("Phones are added and removed on the main PC; this PC accepts the same ones.");
    for (const auto& [id, name] : st.phones) text(fmt::format("{}  {}", glyph(U'\uE8EA'), name), {Family::Proportional, 14, colour::kText});
    return;
  }
  std::optional<std::uint64_t> removed;
  for (const auto& [id, name] : st.phones) {
    ImGui::PushID(static_cast<int>(id & 0x7FFFFFFF));
    ImGui::AlignTextToFramePadding();
    text(fmt::format("{}  {}", glyph(U'\uE8EA'), name), {Family::Proportional, 14, colour::kText});
    app.note_item(fmt::format("phone:{}", id));
    ImGui::SameLine();
    if (secondary_button("Remove")) removed = id;
    app.note_item(fmt::format("phone:Remove:{}", id));
    if (ImGui::IsItemHovered()) ImGui::SetTooltip("It cannot connect any more, at once.");
    ImGui::PopID();
  }
  if (removed) app.send(Command::RemovePhone{*removed});
  if (st.phones.empty()) hint("No phone has its own key yet.");
  vspace(6);
  if (pairing_code_panel(app, true, "On the phone: Tandrel \u2192 Join with a code \u2192 these 6 digits.")) return;
  text_field("##phone-name", app.phone_name_text, "the phone's name (empty: its own)", Family::Proportional, 14, 300, 128);
  app.note_item("phone name");
  same_line_wrapping(primary_button_width(U'\uE710', "Add a phone with a code"));
  if (primary_button(U'\uE710', "Add a phone with a code")) {
    app.send(Command::ShowPhoneCode{app.phone_name_text});
    app.phone_name_text.clear();
  }
  app.note_item("Add a phone with a code");
  const std::string with_key = fmt::format("{}  With a key", glyph(U'\uE8EA'));
  same_line_wrapping(secondary_button_width(with_key));
  if (secondary_button(with_key, phone_key_enabled(app.phone_name_text))) {
    app.send(Command::AddPhoneWithKey{app.phone_name_text});
    app.phone_name_text.clear();
  }
  if (ImGui::IsItemHovered(ImGuiHoveredFlags_AllowWhenDisabled)) {
    ImGui::SetTooltip("Shows the phone's key once, to type on the phone (for phone apps before 0.9.4).");
  }
  app.note_item("With a key");
  if (st.paired_phone) {
    text(fmt::format("{}  {} joined: it is in the list above.", glyph(U'\uE73E'), *st.paired_phone),
         {Family::Proportional, 14, colour::kGreen});
  }
  if (st.phone_key) {
    vspace(8);
    Card box(CardStyle{8, {12, 12, 10, 10}, colour::kControlFill, colour::kAccent});
    text(fmt::format("The key of {}", st.phone_key->first), {Family::Proportional, 14, colour::kText});
    text(st.phone_key->second, {Family::Monospace, 22, colour::kText});
    hint("On the phone: Tandrel \u2192 Key\u2026 \u2192 type this key \u2192 Connect. It is shown only now.");
    if (secondary_button("Done")) app.send(Command::DismissPhoneKey{});
    app.note_item("phone key:Done");
  }
}

void this_pc_section(App& app) {
  const EngineStatus& st = app.status();
  header(SettingsCard::ThisPc);
  text_field("##pc-name", app.copy.pc_name_text, "", Family::Proportional, 14, 340, 128);
  app.note_item("pc name");
  same_line_wrapping(secondary_button_width("Save name"));
  if (secondary_button("Save name")) app.send(Command::SetName{app.copy.pc_name_text});
  app.note_item("Save name");
  // The folder the settings really are in: a test instance and --config-dir have their own.
  hint(fmt::format("TCP port {}  \u00b7  settings in {}", st.tcp_port, path_display(st.settings_dir)));
}

std::optional<InstallRecord> install_record() {
  auto copy = setup::read_install_state();
  if (!copy) return std::nullopt;
  return InstallRecord{copy->location, copy->version};
}

// Writes the diagnostics file the user chose in the dialog.
void write_diagnostics(App& app, const std::filesystem::path& chosen, const std::string& stamp) {
  const EngineStatus& st = app.status();
  DiagnosticsInfo info;
  const std::filesystem::path program = current_executable().value_or(std::filesystem::path());
  info.program_path = path_display(program);
  info.installed = installed_text(install_record());
  info.agent_service = agent_service_text(setup::agent_service_state());
  info.windows_version = setup::windows_version_text();
  info.elevated = app.elevated;
  // The firewall's lines are read now, with the network check's answer beside them.
  info.network = network_diagnostics(program, st.tcp_port);
  const LogTail app_log = app_log_tail(log_file_path(), recent_log_lines);
  const LogTail agent_log = agent_log_tail(win::agent_folder());
  const DiagnosticsSaved saved = save_diagnostics_file(chosen, build_diagnostics(st, info, app_log, agent_log, stamp));
  app.diagnostics_outcome = DiagnosticsOutcome{saved.saved, saved.text};
}

void save_diagnostics(App& app) {
  const EngineStatus& st = app.status();
  const std::string stamp = local_timestamp();
  std::optional<std::filesystem::path> start;
  if (const char* profile = std::getenv("USERPROFILE"); profile != nullptr && *profile != '\0') {
    start = std::filesystem::path(profile) / "Desktop";
  }
  app.ask_dialog([save = app.dialogs.save, proposed = diagnostics_file_name(st.name, stamp), start,
                  stamp]() -> DialogAnswer {
    return [chosen = save("Save diagnostics", proposed, start), stamp](App& a) {
      if (chosen) write_diagnostics(a, *chosen, stamp);
    };
  });
}

void diagnostics_section(App& app) {
  header(SettingsCard::Diagnostics);
  if (secondary_button(fmt::format("{}  Save diagnostics\u2026", glyph(U'\uE9D9')))) save_diagnostics(app);
  app.note_item("Save diagnostics");
  if (app.diagnostics_outcome) {
    same_line_wrapping(200);
    if (app.diagnostics_outcome->saved) {
      text(fmt::format("Saved: {}", app.diagnostics_outcome->text), {Family::Proportional, 14, colour::kGreen});
      same_line_wrapping(text_size("Show", Family::Proportional, 14).x + ImGui::GetStyle().FramePadding.x * 2);
      if (ImGui::Button("Show")) {
        (void)explorer_command(fmt::format("/select,{}", app.diagnostics_outcome->text));
      }
    } else {
      text(fmt::format("Not saved: {}", app.diagnostics_outcome->text), {Family::Proportional, 14, colour::kRed});
    }
  }
}

void quit_section(App& app) {
  header(SettingsCard::Quit);
  if (danger_button(fmt::format("{}  Quit Tandrel", glyph(U'\uE7E8')))) {
    app.quitting = true;
    app.send(Command::Quit{});
  }
  app.note_item("Quit Tandrel");
}

void remote_access_section(App& app, RemoteOptions& r) {
  const EngineStatus& st = app.status();
  header(SettingsCard::RemoteAccess);
  named_toggle(app, "remote:enabled", r.enabled, "Others may connect to this PC by its ID", "");
  if (!r.enabled) {
    hint("Off: nobody can connect to this PC from outside the office.");
    return;
  }
  vspace(4);
  {
    // The label, the ID's box and Copy, each centred on the box's height.
    const std::string id = st.remote_id == 0 ? "\u2026" : format_remote_id(st.remote_id);
    const ImVec2 id_size = text_size(shown_text(id, Family::Monospace), Family::Monospace, 22);
    const float row_y = ImGui::GetCursorPosY();
    const float row_h = id_size.y + 12;
    const std::string_view label = "This PC's ID";
    ImGui::SetCursorPosY(row_y + std::max((row_h - text_size(label, Family::Proportional, 12.5f).y) / 2, 0.0f));
    hint(label);
    app.note_item("remote:id label");
    ImGui::SameLine();
    ImGui::SetCursorPosY(row_y);
    {
      Card box(CardStyle{8, {12, 12, 6, 6}, colour::kControlFill, colour::kControlBorder}, id_size.x + 24);
      ImGui::PushTextWrapPos(-1.0f);  // one line, never wrapped
      text(id, {Family::Monospace, 22, colour::kText});
      ImGui::PopTextWrapPos();
    }
    app.note_item("remote:id");
    if (st.remote_id != 0) {
      ImGui::SameLine();
      ImGui::SetCursorPosY(row_y + std::max((row_h - 32) / 2, 0.0f));
      if (secondary_button(fmt::format("{}  Copy", glyph(U'\uE8C8')))) app.copy_text(remote_id_digits(st.remote_id));
      app.note_item("remote:Copy");
    }
    ImGui::SetCursorPosY(row_y);
    ImGui::Dummy(ImVec2(0, row_h));
  }
  hint(fmt::format("{}  \u00b7  this PC's key {}", st.remote_status,
                   st.remote_fingerprint.empty() ? std::string("\u2026") : st.remote_fingerprint));
  vspace(6);
  toggle_row(r.ask, "Ask me when someone connects without the password", "You see who it is and choose Accept or Decline.");
  if (ImGui::RadioButton("Full control (mouse, keyboard, files)", r.full_control)) r.full_control = true;
  app.note_item("remote:full");
  same_line_wrapping(100);
  if (ImGui::RadioButton("View only", !r.full_control)) r.full_control = false;
  app.note_item("remote:view");
  vspace(6);
  const std::string_view password_hint =
      st.remote_password_set ? "Password for unattended access: set" : "Password for unattended access: none";
  // Level with the field when the field comes beside it.
  const float hint_w = text_size(password_hint, Family::Proportional, 12.5f).x;
  if (hint_w + ImGui::GetStyle().ItemSpacing.x + 300 <= card_avail_width()) ImGui::AlignTextToFramePadding();
  hint(password_hint);
  same_line_wrapping(300);
  secret_field("##password", app.password_text, "a new password (8+ characters)", 300);
  app.note_item("password field");
  same_line_wrapping(secondary_button_width("Set"));
  if (secondary_button("Set", password_settable(app.password_text.view()))) {
    app.send(Command::SetRemotePassword{app.password_text.take()});
    forget_secret_field(app.password_text);
  }
  app.note_item("password:Set");
  if (st.remote_password_set) {
    same_line_wrapping(secondary_button_width("Remove"));
    if (secondary_button("Remove")) app.send(Command::SetRemotePassword{std::nullopt});
    app.note_item("password:Remove");
  }
  if (!r.ask && !st.remote_password_set) {
    text("Nobody can get in: turn on \"Ask me\" or set a password.", {Family::Proportional, 14, colour::kAmber});
  }
  bool open = false;
  {
    const SizedFont f = theme_font(Family::Proportional, 12.5f);
    ImGui::PushFont(f.font);
    ImGui::SetWindowFontScale(f.scale);
    ImGui::PushStyleColor(ImGuiCol_Text, im_colour4(colour::kDim));
    // A grey title on the card, not a bar in the colour of selected items: the theme's header
    // colour is that of selections, which the toolkit also fills a collapsing header with.
    ImGui::PushStyleColor(ImGuiCol_Header, ImVec4(0, 0, 0, 0));
    ImGui::PushStyleColor(ImGuiCol_HeaderHovered, im_colour4(colour::kControlFill));
    ImGui::PushStyleColor(ImGuiCol_HeaderActive, im_colour4(colour::kControlFill));
    ImGui::PushStyleVar(ImGuiStyleVar_FrameBorderSize, 0);
    // The header spans the work area, which is the column's: held to the card's inner edge.
    ImGuiWindow* window = ImGui::GetCurrentWindow();
    const float work_right = window->WorkRect.Max.x;
    window->WorkRect.Max.x = std::min(work_right, ImGui::GetCursorScreenPos().x + card_avail_width());
    open = ImGui::CollapsingHeader("Server");
    window->WorkRect.Max.x = work_right;
    ImGui::PopStyleVar();
    ImGui::PopStyleColor(4);
    ImGui::SetWindowFontScale(1.0f);
    ImGui::PopFont();
  }
  app.note_item("remote:Server");
  if (open) {
    ImGui::AlignTextToFramePadding();
    hint("Address");
    ImGui::SameLine();
    text_field("##relay", r.relay, "", Family::Proportional, 14, 340, 512);
    ImGui::AlignTextToFramePadding();
    hint("Key");
    ImGui::SameLine();
    text_field("##relay-key", r.relay_key, "", Family::Monospace, 11, std::min(card_avail_width(), 520.0f),
               512);
  }
}

// ---- Right column ------------------------------------------------------------------------------

void clipboard_section(App& app, Options& o) {
  header(SettingsCard::Clipboard);
  named_toggle(app, "clipboard:text", o.clipboard_text, "Copied text", "");
  toggle_row(o.clipboard_files, "Copied files", "Ctrl+C in Explorer, Ctrl+V on the next PC.");
  field_label("Largest size for copied files");
  ImGui::SameLine();
  number_field("##max-mb", o.clipboard_files_max_mb, kMaxFilesMbField);
  app.note_item("clipboard:max");
}

void switching_section(App& app, Options& o) {
  header(SettingsCard::Switching);
  toggle_row(o.block_switch_while_button_down, "Do not switch while a mouse button is held",
             "Dragging a window by its title bar still moves it to the next PC.");
  field_label("Corner dead zone");
  ImGui::SameLine();
  number_field("##corner", o.corner_guard_px, kCornerField);
  app.note_item("switching:corner");
  field_label("Push against the edge for");
  ImGui::SameLine();
  number_field("##delay", o.switch_delay_ms, kSwitchDelayField);
  // Beside the field when it fits whole, else under it, never squeezed into a narrow column.
  const std::string_view after = "before switching (0 = at once)";
  same_line_wrapping(text_size(after, Family::Proportional, 12.5f).x);
  hint(after);
  app.note_item("switching:after");
}

void live_preview_section(Options& o) {
  header(SettingsCard::LivePreview);
  toggle_row(o.share_screen_preview, "Show a live preview of this screen on the other PCs",
             "Only while their Tandrel window is open.");
}

void received_files_section(App& app) {
  const EngineStatus& st = app.status();
  header(SettingsCard::ReceivedFiles);
  text(path_display(st.receive_dir), {Family::Proportional, 13.5f, colour::kText});
  if (secondary_button("Change\u2026")) {
    app.ask_dialog([folder = app.dialogs.folder]() -> DialogAnswer {
      return [chosen = folder("")](App& a) {
        if (!chosen) return;
        // The options as the Settings page has them, with the folder chosen.
        OptionsEdit edit(a.copy.editable_options);
        edit.working.receive_dir = *chosen;
        if (auto changed = edit.finish(a.copy.editable_options)) a.send(Command::SetOptions{*changed});
      };
    });
  }
  app.note_item("received:Change");
  ImGui::SameLine();
  if (secondary_button(fmt::format("{}  Open", glyph(U'\uE8B7')))) {
    // Made as a receive makes it: from the nearest folder that is there, never through a link,
    // with the user's own rights; the shared folder or drive it names stays that one.
    (void)open_user_folder(extended_absolute(st.receive_dir), true);
    (void)explorer_command(path_display(st.receive_dir));
  }
}

void manual_peers_section(App& app, Options& o) {
  header(SettingsCard::ManualPeers);
  std::optional<std::size_t> removed;
  for (std::size_t i = 0; i < o.manual_peers.size(); ++i) {
    ImGui::PushID(static_cast<int>(i));
    ImGui::AlignTextToFramePadding();
    text(o.manual_peers[i], {Family::Monospace, 14, colour::kText});
    ImGui::SameLine();
    if (ImGui::Button("Remove")) removed = i;
    app.note_item(fmt::format("peer:Remove:{}", i));
    ImGui::PopID();
  }
  if (removed) o.manual_peers.erase(o.manual_peers.begin() + static_cast<std::ptrdiff_t>(*removed));
  text_field("##peer", app.peer_address_text, "192.168.1.50", Family::Proportional, 14, 240, 128);
  app.note_item("peer field");
  const std::string add = fmt::format("{}  Add", glyph(U'\uE710'));
  same_line_wrapping(secondary_button_width(add));
  const auto address = address_to_add(app.peer_address_text);
  if (secondary_button(add, address.has_value()) && address) {
    o.manual_peers.push_back(*address);
    app.peer_address_text.clear();
  }
  app.note_item("peer:Add");
}

void gap_after_card(bool last) {
  if (!last) vspace(12);
}

void settings_left_column(App& app, Options& o) {
  {
    Card c(kLargeCard);
    office_key_section(app);
  }
  app.note_item("card:Office key");
  gap_after_card(false);
  {
    Card c(kLargeCard);
    phones_section(app);
  }
  gap_after_card(false);
  {
    Card c(kLargeCard);
    this_pc_section(app);
  }
  app.note_item("card:This PC");
  gap_after_card(false);
  {
    Card c(kLargeCard);
    remote_access_section(app, o.remote);
  }
  app.note_item("card:Remote access");
  gap_after_card(false);
  {
    Card c(kLargeCard);
    diagnostics_section(app);
  }
  gap_after_card(false);
  {
    Card c(kLargeCard);
    quit_section(app);
  }
}

void settings_right_column(App& app, Options& o) {
  {
    Card c(kLargeCard);
    clipboard_section(app, o);
  }
  app.note_item("card:Clipboard");
  gap_after_card(false);
  {
    Card c(kLargeCard);
    switching_section(app, o);
  }
  gap_after_card(false);
  {
    Card c(kLargeCard);
    live_preview_section(o);
  }
  gap_after_card(false);
  {
    Card c(kLargeCard);
    received_files_section(app);
  }
  gap_after_card(false);
  {
    Card c(kLargeCard);
    manual_peers_section(app, o);
  }
}

}  // namespace

void settings_page(App& app) {
  OptionsEdit edit(app.copy.editable_options);
  const float avail = ImGui::GetContentRegionAvail().x;
  const float spacing = ImGui::GetStyle().ItemSpacing.x;
  // The columns start at the page's edge, as the page's title does.
  if (avail >= 940) {
    // Two equal columns, side by side, the item spacing between them.
    const float col = (avail - spacing) / 2;
    const ImVec2 start = ImGui::GetCursorScreenPos();
    {
      Column left(col);
      settings_left_column(app, edit.working);
    }
    const float left_bottom = ImGui::GetItemRectMax().y;
    ImGui::SetCursorScreenPos(ImVec2(start.x + col + spacing, start.y));
    {
      Column right(col);
      settings_right_column(app, edit.working);
    }
    const float bottom = std::max(left_bottom, ImGui::GetItemRectMax().y);
    ImGui::SetCursorScreenPos(ImVec2(start.x, bottom));
    ImGui::Dummy(ImVec2(0, 0));
  } else {
    // One column of at most 820 points.
    Column one(std::min(avail, 820.0f));
    settings_left_column(app, edit.working);
    vspace(12);
    settings_right_column(app, edit.working);
  }
  // The cards' changes leave as one SetOptions with the whole options.
  if (auto changed = edit.finish(app.copy.editable_options)) app.send(Command::SetOptions{*changed});
  vspace(20);
}

}  // namespace tndl::app::gui

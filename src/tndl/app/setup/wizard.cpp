#include "tndl/app/setup/wizard.hpp"

#include <windows.h>
#include <shobjidl.h>

#include <algorithm>
#include <cmath>
#include <fstream>
#include <iterator>

#include <fmt/format.h>
#include <imgui.h>

#include "tndl/app/gui/portable/icon.hpp"
#include "tndl/app/gui/portable/palette.hpp"
#include "tndl/app/gui/portable/png.hpp"
#include "tndl/app/gui/theme.hpp"
#include "tndl/app/gui/widgets.hpp"
#include "tndl/app/portable/version.hpp"
#include "tndl/app/setup/portable/install_rules.hpp"
#include "tndl/app/setup/setup.hpp"
#include "tndl/app/setup/system.hpp"
#include "tndl/proto/base/utf8.hpp"
#include "tndl/proto/files/fs.hpp"
#include "tndl/proto/os/process.hpp"
#include "tndl/proto/os/thread.hpp"
#include "tndl/win/base/com.hpp"
#include "tndl/win/base/lib.hpp"
#include "tndl/win/base/win_util.hpp"
#include "tndl/proto/files/door.hpp"

namespace tndl::app::setup {
namespace {

using namespace std::chrono_literals;
using gui::Family;
using gui::Rgba;
namespace colour = gui::colour;

constexpr Rgba kInfoFill{8, 14, 26, 26}, kInfoBorder{34, 63, 115, 115};
constexpr Rgba kWarnFill{25, 18, 7, 26}, kWarnBorder{110, 81, 31, 115};
constexpr Rgba kErrorFill{24, 9, 9, 26}, kErrorBorder{109, 38, 41, 115};

std::string trimmed(std::string_view s) { return std::string(trim_unicode_white_space(s)); }

std::int64_t precise_now() {
  FILETIME ft{};
  GetSystemTimePreciseAsFileTime(&ft);
  return static_cast<std::int64_t>((static_cast<std::uint64_t>(ft.dwHighDateTime) << 32) | ft.dwLowDateTime);
}

// The page's spaces come on top of the item spacing, as everywhere in the program's windows.
void space(float h) { gui::vspace(h); }

// Text from here on wraps at the right edge of the innermost card being drawn (inside its
// margin), or of the page outside cards.
void push_wrap_here() { ImGui::PushTextWrapPos(ImGui::GetCursorPos().x + gui::card_avail_width()); }

void page_heading(std::string_view title, std::string_view subtitle) {
  gui::semibold_text(title, 24);
  space(2);
  push_wrap_here();
  gui::text(subtitle, {Family::Proportional, 14.5f, colour::kMuted});
  ImGui::PopTextWrapPos();
  space(18);
}

void hint_note(std::string_view s) {
  push_wrap_here();
  gui::text(s, {Family::Proportional, 12.5f, colour::kDim});
  ImGui::PopTextWrapPos();
}

void icon_status_line(char32_t icon, Rgba tone, std::string_view s) {
  gui::icon_text(icon, 16, tone);
  ImGui::SameLine();
  push_wrap_here();
  gui::text(s, {Family::Proportional, 14, colour::kMuted});
  ImGui::PopTextWrapPos();
}

enum class Tone { Info, Warning, Error };
void notice(Tone tone, char32_t icon, std::string_view s) {
  const Rgba c = tone == Tone::Info ? colour::kAccent : tone == Tone::Warning ? colour::kAmber : colour::kRed;
  const Rgba fill = tone == Tone::Info ? kInfoFill : tone == Tone::Warning ? kWarnFill : kErrorFill;
  const Rgba border = tone == Tone::Info ? kInfoBorder : tone == Tone::Warning ? kWarnBorder : kErrorBorder;
  gui::Card card(gui::CardStyle{10, {14, 14, 12, 12}, fill, border});
  icon_status_line(icon, c, s);
}

void summary_row(std::string_view key, std::string_view value) {
  const ImVec2 at = ImGui::GetCursorPos();
  gui::text(key, {Family::Proportional, 12.5f, colour::kDim});
  ImGui::SetCursorPos(ImVec2(at.x + 150, at.y));
  push_wrap_here();
  gui::text(value, {Family::Proportional, 14, colour::kText});
  ImGui::PopTextWrapPos();
  ImGui::SetCursorPosY(std::max(ImGui::GetCursorPosY(), at.y + 20));
}

void checkbox_option(bool& value, std::string_view label, std::string_view note) {
  {
    const gui::SizedFont f = gui::theme_font(Family::Semibold, 14.5f);
    ImGui::PushFont(f.font);
    ImGui::SetWindowFontScale(f.scale);
    ImGui::PushStyleColor(ImGuiCol_Text, gui::im_colour4(colour::kText));
    const std::string l(label);
    ImGui::Checkbox(l.c_str(), &value);
    ImGui::PopStyleColor();
    ImGui::SetWindowFontScale(1.0f);
    ImGui::PopFont();
  }
  if (!note.empty()) {
    space(-4);
    ImGui::Indent(28);
    hint_note(note);
    ImGui::Unindent(28);
  }
  space(8);
}

void spinner(float size, Rgba tone) {
  const float r = size * 0.45f;
  const ImVec2 at = ImGui::GetCursorScreenPos();
  ImGui::Dummy(ImVec2(size, size));
  const float t = static_cast<float>(ImGui::GetTime()) * 6.0f;
  ImDrawList* dl = ImGui::GetWindowDrawList();
  dl->PathArcTo(ImVec2(at.x + size / 2, at.y + size / 2), r, t, t + 4.2f, 16);
  dl->PathStroke(gui::im_colour(tone), 0, 2.5f);
}

// The folder field: the text at 14.5, the field at least 32 high.
constexpr float kFolderFieldMinHeight = 32;

bool text_field(std::string& value, float width, bool enabled) {
  std::vector<char> buffer(std::max<std::size_t>(1024, value.size()) + 1, '\0');
  std::copy(value.begin(), value.end(), buffer.begin());
  const gui::SizedFont f = gui::theme_font(Family::Proportional, 14.5f);
  ImGui::PushFont(f.font);
  ImGui::SetWindowFontScale(f.scale);
  const float pad_y = std::max(8.0f, std::ceil((kFolderFieldMinHeight - ImGui::GetFontSize()) / 2));
  ImGui::PushStyleVar(ImGuiStyleVar_FramePadding, ImVec2(10, pad_y));
  ImGui::SetNextItemWidth(width);
  if (!enabled) ImGui::BeginDisabled();
  const bool changed = ImGui::InputText("##folder", buffer.data(), buffer.size());
  if (!enabled) ImGui::EndDisabled();
  ImGui::PopStyleVar();
  ImGui::SetWindowFontScale(1.0f);
  ImGui::PopFont();
  if (changed) value.assign(buffer.data());
  return changed;
}

// The system's folder picker; none when cancelled or when it cannot start.
std::optional<std::string> pick_folder(HWND owner, const std::optional<std::string>& start) {
  win::ComApartment com;
  win::ComRef<IFileOpenDialog> dialog;
  if (FAILED(CoCreateInstance(CLSID_FileOpenDialog, nullptr, CLSCTX_INPROC_SERVER, __uuidof(IFileOpenDialog),
                              dialog.put_void()))) {
    return std::nullopt;
  }
  FILEOPENDIALOGOPTIONS options = 0;
  dialog->GetOptions(&options);
  dialog->SetOptions(options | FOS_PICKFOLDERS | FOS_FORCEFILESYSTEM);
  dialog->SetTitle(L"Choose where to install Tandrel");
  if (start) {
    win::ComRef<IShellItem> item;
    if (SUCCEEDED(SHCreateItemFromParsingName(win::to_wide(*start).c_str(), nullptr, __uuidof(IShellItem),
                                              item.put_void()))) {
      dialog->SetFolder(item.get());
    }
  }
  if (FAILED(dialog->Show(owner))) return std::nullopt;
  win::ComRef<IShellItem> chosen;
  if (FAILED(dialog->GetResult(chosen.put()))) return std::nullopt;
  PWSTR path = nullptr;
  if (FAILED(chosen->GetDisplayName(SIGDN_FILESYSPATH, &path)) || path == nullptr) return std::nullopt;
  std::string out = win::from_wide_lossy(path);
  CoTaskMemFree(path);
  return out;
}

// The nearest existing folder among the text and its parents.
std::optional<std::string> nearest_existing(std::string folder) {
  while (!folder.empty()) {
    const DWORD a = GetFileAttributesW(win::to_wide(folder).c_str());
    if (a != INVALID_FILE_ATTRIBUTES && (a & FILE_ATTRIBUTE_DIRECTORY) != 0) return folder;
    const std::string parent = parent_of(folder);
    if (parent == folder) break;
    folder = parent;
  }
  return std::nullopt;
}

void elevated_setup_thread(std::filesystem::path program, std::vector<std::string> args, std::string title,
                           std::shared_ptr<SetupResultSlot> slot) {
  ElevationResult r = run_elevated(program, args, title);
  std::lock_guard lock(slot->mu);
  slot->result = std::move(r);
}

// ---- The page area ---------------------------------------------------------------------------

void welcome_page(SetupApp& a) {
  if (a.installed) {
    page_heading("Update Tandrel", fmt::format("This updates Tandrel on this PC to version {}.", kVersion));
  } else {
    page_heading("Welcome",
                 fmt::format("This installs Tandrel {}: one keyboard and mouse for every PC in the office.", kVersion));
  }
  {
    gui::Card card(gui::kLargeCard);
    icon_status_line(U'\uE7C9', colour::kAccent, "Move the mouse from one PC's screen to the next and type there, as if they were one PC.");
    space(8);
    icon_status_line(U'\uE7C4', colour::kAccent, "Drag windows and files from one PC to another; copy on one, paste on another.");
    space(8);
    icon_status_line(U'\uE8EA', colour::kAccent, "Use the PCs from your phone, or from far away with an ID and a password.");
  }
  space(14);
  if (a.installed) {
    notice(Tone::Info, U'\uE946', welcome_notice(a.installed->location, a.installed->version));
    space(14);
  }
  hint_note("Install it on every PC of the office. Windows asks for administrator rights when you click Install.");
}

void folder_page(SetupApp& a, gui::Viewport& vp) {
  if (a.folder_text != a.last_folder && !a.preview) {
    a.last_folder = a.folder_text;
    WinFolderFacts own;
    FolderFacts& facts = a.facts ? *a.facts : own;
    const std::string folder = trimmed(a.folder_text);
    a.folder_error = check_install_folder(folder, a.installed ? std::optional(a.installed->location) : std::nullopt, facts);
    a.free_space = facts.free_space(folder);
  }
  page_heading("Install folder", "Tandrel is installed in this folder.");
  const bool locked = a.installed.has_value();
  text_field(a.folder_text, std::max(ImGui::GetContentRegionAvail().x - 160, 200.0f), !locked);
  a.item_boxes["folder"] = gui::Box{gui::vec(ImGui::GetItemRectMin()), gui::vec(ImGui::GetItemRectMax())};
  ImGui::SameLine();
  if (gui::secondary_button(fmt::format("{}  Browse...", gui::glyph(U'\uE8B7')), !locked)) {
    if (auto chosen = pick_folder(vp.handle(), nearest_existing(trimmed(a.folder_text)))) {
      a.folder_text = product_folder_path(*chosen);
    }
  }
  space(10);
  if (a.installed) {
    icon_status_line(U'\uE946', colour::kAccent, "Already installed here. To install it somewhere else, uninstall it first (Settings > Apps).");
  } else if (!a.folder_error) {
    icon_status_line(U'\uE73E', colour::kGreen, "Ready to install here.");
  } else {
    icon_status_line(U'\uE7BA', colour::kRed, *a.folder_error);
  }
  a.item_boxes["folder status"] = gui::Box{gui::vec(ImGui::GetItemRectMin()), gui::vec(ImGui::GetItemRectMax())};
  space(18);
  {
    gui::Card card(gui::kLargeCard);
    summary_row("Space needed", "about 25 MB");
    if (a.free_space) {
      if (auto label = free_on_label(a.folder_text)) summary_row(*label, free_space_text(*a.free_space));
    }
    summary_row("Your settings", "kept apart, in your profile (%APPDATA%\\Tandrel)");
  }
  space(12);
  hint_note("Only administrators can change the program folder: the program runs with full rights from it.");
}

void options_page(SetupApp& a) {
  page_heading("Options", "You can change these later by running setup again.");
  checkbox_option(a.autostart, "Start when I sign in to Windows",
                  "Tandrel waits next to the clock, ready to share the mouse. Recommended on every PC.");
  checkbox_option(a.service, "Lock screen, sign-in and UAC from the other PCs",
                  "Installs the service \"Tandrel Agent\". With it the main PC (or your phone) can unlock this PC, sign in "
                  "after a restart and answer its \"Do you want to allow...\" questions. Recommended.");
  checkbox_option(a.start_menu, "Shortcut in the Start menu", "For everyone who uses this PC.");
  checkbox_option(a.desktop_icon, "Shortcut on the desktop", "For everyone who uses this PC.");
  notice(Tone::Info, U'\uE72E',
         fmt::format("Firewall: the other office PCs may reach this one on TCP {} and UDP {} - on Private and Domain "
                     "networks only. Everything is encrypted with the office key.",
                     47322, 47321));
}

void ready_page(SetupApp& a) {
  page_heading(a.installed ? "Ready to update" : "Ready to install",
               "Click Install. Windows asks whether you allow it (UAC): click Yes.");
  {
    gui::Card card(gui::kLargeCard);
    summary_row("Version", kVersion);
    summary_row("Folder", a.folder_text);
    summary_row("Starts with Windows", a.autostart ? "Yes" : "No");
    summary_row("Agent service", a.service ? "Yes" : "No");
    summary_row("Shortcuts", shortcuts_summary(a.start_menu, a.desktop_icon));
    summary_row("For the user", a.user_name);
  }
  space(14);
  switch (a.outcome.kind) {
    case OutcomeKind::Refused: notice(Tone::Warning, U'\uE7BA', outcome_notice(a.outcome, false)); break;
    case OutcomeKind::Failed:
      notice(Tone::Error, U'\uE7BA', outcome_notice(a.outcome, false));
      space(4);
      hint_note(fmt::format("Details: {}", join_path(trimmed(a.folder_text), kInstallLog)));
      break;
    case OutcomeKind::None:
      if (a.installed) {
        hint_note("Tandrel stops for a few seconds while it is updated: the PCs stop sharing the mouse until it starts again.");
      }
      break;
  }
}

void working_page(SetupApp& a) {
  page_heading(a.remove ? "Removing..." : "Installing...", "If Windows asks whether you allow it, click Yes.");
  spinner(22, colour::kAccent);
  ImGui::SameLine();
  const std::string step = a.worker && !a.worker->step.empty() ? a.worker->step : std::string("Working...");
  gui::text(step, {Family::Proportional, 15, colour::kText});
}

void finish_page(SetupApp& a) {
  gui::icon_text(U'\uE73E', 34, colour::kGreen);
  space(6);
  page_heading(a.installed ? "Tandrel is updated" : "Tandrel is installed",
               fmt::format("Version {} in {}.", kVersion, a.folder_text));
  if (a.launcher) {
    spinner(18, colour::kAccent);
    ImGui::SameLine();
    gui::text("Opening Tandrel...", {Family::Proportional, 14.5f, colour::kText});
    return;
  }
  checkbox_option(a.open_now, "Open Tandrel now", "");
  space(16);
  if (!a.installed) {
    gui::Card card(gui::kLargeCard);
    gui::semibold_text("Next", 14.5f);
    space(6);
    icon_status_line(U'\uE76C', colour::kAccent, "On the main PC (the one with your keyboard and mouse): Create a new office key.");
    space(4);
    icon_status_line(U'\uE76C', colour::kAccent,
                     "On every other PC: install it and join with the 6-digit code the main PC shows (Settings > Add a PC "
                     "with a code).");
    space(4);
    icon_status_line(U'\uE76C', colour::kAccent, "On the main PC, place the PCs on the desk the way the real screens stand.");
  }
}

void remove_page(SetupApp& a) {
  const auto folder = a.preview ? std::optional<std::string>() : installed_program_path(SetupOptions{});
  page_heading("Remove Tandrel", fmt::format("From this PC ({}).", folder.value_or("")));
  {
    gui::Card card(gui::kLargeCard);
    gui::semibold_text("What goes", 14.5f);
    space(6);
    icon_status_line(U'\uE711', colour::kDim, "The program, its shortcuts and its entry in Settings > Apps");
    space(4);
    icon_status_line(U'\uE711', colour::kDim, "The start at sign-in, the agent service and the firewall rules");
  }
  space(14);
  checkbox_option(a.purge, "Also delete my settings and the office key on this PC", "Received files in Downloads\\Tandrel always stay.");
  space(12);
  if (a.outcome.kind == OutcomeKind::Refused) notice(Tone::Warning, U'\uE7BA', outcome_notice(a.outcome, true));
  if (a.outcome.kind == OutcomeKind::Failed) notice(Tone::Error, U'\uE7BA', outcome_notice(a.outcome, true));
}

void removed_page(SetupApp& a) {
  gui::icon_text(U'\uE73E', 34, colour::kGreen);
  space(6);
  page_heading("Tandrel was removed", a.purge ? "The program and your settings are gone from this PC."
                                              : "Your settings stay, in case you install it again.");
}

void setup_pages(SetupApp& a, gui::Viewport& vp) {
  if (a.remove) {
    if (a.page == 4) return working_page(a);
    if (a.page == 5) return removed_page(a);
    return remove_page(a);
  }
  switch (a.page) {
    case 0: return welcome_page(a);
    case 1: return folder_page(a, vp);
    case 2: return options_page(a);
    case 3: return ready_page(a);
    case 4: return working_page(a);
    default: return finish_page(a);
  }
}

void setup_step_row(std::string_view label, int state /* -1 before, 0 current, 1 later */) {
  const ImVec2 at = ImGui::GetCursorPos();
  if (state < 0) {
    gui::icon_text(U'\uE73E', 12, colour::kGreen);
  } else if (state == 0) {
    gui::icon_text(U'\uEA3A', 11, colour::kAccent);
  } else {
    gui::icon_text(U'\uEA3B', 12, colour::kDim);
  }
  ImGui::SetCursorPos(ImVec2(at.x + 18, at.y));
  if (state == 0) {
    gui::semibold_text(label, 14.5f);
  } else {
    gui::text(label, {Family::Proportional, 14, state < 0 ? colour::kMuted : colour::kDim});
  }
  ImGui::SetCursorPos(ImVec2(at.x, std::max(ImGui::GetCursorPosY(), at.y + 22)));
}

}  // namespace

std::atomic<std::int32_t>& wizard_exit_value() {
  static std::atomic<std::int32_t> value{1};
  return value;
}

WizardModel SetupApp::model() const {
  WizardModel m;
  m.remove = remove;
  m.page = page;
  m.outcome = outcome;
  m.worker = worker.has_value();
  m.launcher = launcher != nullptr;
  m.installed = installed.has_value();
  m.folder_refused = folder_error.has_value();
  m.open_now = open_now;
  m.purge = purge;
  return m;
}

void SetupApp::take(const WizardModel& m) {
  page = m.page;
  outcome = m.outcome;
}

void SetupApp::apply(const Effects& e, gui::Viewport& vp) {
  if (e.succeeded) wizard_exit_value().exchange(0);
  if (e.delete_settings) delete_settings_folders();
  if (e.cancel_close) vp.cancel_close();
  if (e.close_window) vp.close();
  if (e.start_worker && !preview) {
    auto exe = program ? Result<std::filesystem::path>(*program) : current_executable();
    if (!exe) {
      // Nothing starts: the wizard stays where it was.
      page = remove ? 0 : 3;
      return;
    }
    const std::string folder_trimmed = trimmed(folder_text);
    std::string folder = folder_trimmed;
    if (remove) folder = installed_program_path(SetupOptions{}).value_or(folder_trimmed);
    const auto args = worker_arguments(remove, folder, {autostart, service, start_menu, desktop_icon}, user_name);
    auto slot = std::make_shared<SetupResultSlot>();
    auto started = spawn_detached_thread(
        "tndl-setup-elevated", [program = *exe, args, title = std::string(wizard_title(remove)), slot]() mutable {
          elevated_setup_thread(std::move(program), std::move(args), std::move(title), std::move(slot));
        });
    if (!started) {
      outcome = {OutcomeKind::Failed, "the setup could not start a thread"};
      page = remove ? 0 : 3;
      return;
    }
    SetupWorker w;
    w.log_path = remove ? std::nullopt : std::optional(path_of(join_path(folder, kInstallLog)));
    w.result = std::move(slot);
    w.started = precise_now();
    worker = std::move(w);
  }
  if (e.start_launcher && !preview) {
    launcher = std::make_shared<LaunchState>();
    auto started = spawn_detached_thread("tndl-setup-start", [state = launcher, folder = trimmed(folder_text)] {
      start_installed_program(folder);
      std::lock_guard lock(state->mu);
      state->done = true;
    });
    if (!started) vp.close();
  }
}

void SetupApp::update(gui::Viewport& vp) {
  // 1. The program start after Finish.
  if (launcher) {
    vp.repaint_after(100ms);
    bool done = true;
    if (launcher->mu.try_lock()) {
      done = launcher->done;
      launcher->mu.unlock();
    } else {
      done = false;
    }
    if (done) {
      WizardModel m = model();
      apply(launcher_done(m), vp);
    }
  }
  // 2. The elevated copy: its newest log line, and its result.
  if (worker) {
    vp.repaint_after(150ms);
    if (worker->log_path) {
      WIN32_FILE_ATTRIBUTE_DATA data{};
      if (GetFileAttributesExW(worker->log_path->c_str(), GetFileExInfoStandard, &data)) {
        const std::int64_t written = static_cast<std::int64_t>(
            (static_cast<std::uint64_t>(data.ftLastWriteTime.dwHighDateTime) << 32) | data.ftLastWriteTime.dwLowDateTime);
        if (log_is_current(written, worker->started)) {
          std::ifstream in(*worker->log_path, std::ios::binary);
          const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
          if (in.good() || in.eof()) {
            if (is_valid_utf8(text)) {
              if (auto step = step_from_log(text)) worker->step = *step;
            }
          }
        }
      }
    }
    std::optional<ElevationResult> result;
    {
      std::lock_guard lock(worker->result->mu);
      result = std::exchange(worker->result->result, std::nullopt);
    }
    if (result) {
      const std::string step = worker->step;
      worker.reset();
      WizardModel m = model();
      m.worker = true;
      const Effects e = worker_finished(m, *result, step);
      take(m);
      apply(e, vp);
    }
  }
  // 3. The window's own close: refused while the copy runs.
  if (vp.close_requested()) apply(close_requested(model()), vp);

  const float w = vp.width();
  const float h = vp.height();
  // 4. The step panel.
  {
    gui::Panel side("setup-steps", gui::Box{{0, 0}, {220, h}}, colour::kNavFill, std::nullopt, {24, 16, 28, 20});
    if (!logo) {
      const auto px = gui::app_icon_rgba(96);
      logo = vp.make_texture(px, 96, 96);
    }
    if (logo) ImGui::Image(logo.id, ImVec2(48, 48));
    space(10);
    gui::semibold_text("Tandrel", 17);
    gui::text(fmt::format("Version {}", kVersion), {Family::Proportional, 12.5f, colour::kDim});
    space(26);
    const auto labels = step_labels(remove);
    const std::size_t current = current_step(remove, page);
    for (std::size_t i = 0; i < labels.size(); ++i) {
      setup_step_row(labels[i], i < current ? -1 : i == current ? 0 : 1);
      space(6);
    }
  }
  // 5. The bottom bar.
  {
    gui::Panel bottom("setup-bottom", gui::Box{{220, h - 68}, {w, h}}, colour::kPanelFill, std::nullopt, {28, 28, 16, 16});
    WizardModel m = model();
    item_boxes.clear();
    std::optional<Button> clicked;
    const auto buttons = bottom_buttons(m);
    const float right = ImGui::GetContentRegionMax().x;
    float x = right;
    for (const ButtonSpec& b : buttons) {
      ImGui::PushID(static_cast<int>(b.button));
      bool hit = false;
      auto place = [&](float width) {
        x -= width;
        ImGui::SameLine(x);
      };
      switch (b.button) {
        case Button::Cancel:
          ImGui::SetCursorPosX(ImGui::GetCursorStartPos().x);
          hit = gui::secondary_button("Cancel", b.enabled);
          break;
        case Button::Back:
          place(gui::text_size("Back", Family::Proportional, 13.5f).x + 28 + 10);
          hit = gui::secondary_button("Back", b.enabled);
          break;
        case Button::Next:
        case Button::Install:
        case Button::Finish:
        case Button::Close: {
          const char32_t icon = b.button == Button::Next ? U'\uE72A' : b.button == Button::Install ? U'\uEA18' : U'\uE73E';
          const std::string_view label = b.button == Button::Next      ? "Next"
                                         : b.button == Button::Install ? "Install"
                                         : b.button == Button::Finish  ? "Finish"
                                                                       : "Close";
          place(gui::text_size(fmt::format("{}  {}", gui::glyph(icon), label), Family::Semibold, 14).x + 28);
          hit = gui::primary_button(icon, label, b.enabled);
          break;
        }
        case Button::Remove: {
          const std::string label = fmt::format("{}  Remove", gui::glyph(U'\uEA18'));
          place(gui::text_size(label, Family::Proportional, 13.5f).x + 28);
          hit = gui::danger_button(label);
          break;
        }
      }
      ImGui::PopID();
      static constexpr const char* kNames[] = {"Cancel", "Back", "Next", "Install", "Remove", "Finish", "Close"};
      item_boxes[kNames[static_cast<int>(b.button)]] =
          gui::Box{gui::vec(ImGui::GetItemRectMin()), gui::vec(ImGui::GetItemRectMax())};
      if (hit) clicked = b.button;
    }
    if (clicked) {
      const Effects e = click(m, *clicked);
      take(m);
      apply(e, vp);
    }
  }
  // 6. The page area.
  {
    gui::Panel central("setup-page", gui::Box{{220, 0}, {w, h - 68}}, colour::kPanelFill, std::nullopt, {32, 32, 30, 12}, true);
    setup_pages(*this, vp);
  }
  if (after_frame) after_frame(*this);
}

namespace {

class SetupWindow final : public gui::GuiApp {
 public:
  explicit SetupWindow(SetupApp app) : app_(std::move(app)) {}
  bool draws(const gui::Viewport&) override { return true; }
  void idle(gui::Viewport&) override {}
  void update(gui::Viewport& vp) override { app_.update(vp); }

 private:
  SetupApp app_;
};

struct PreviewPage {
  const char* stem;
  std::uint8_t page;
};
constexpr PreviewPage kPreviewPages[] = {
    {"setup-1-welcome", 0}, {"setup-2-folder", 1}, {"setup-3-options", 2}, {"setup-4-ready", 3}, {"setup-5-finish", 5},
};

class SetupPreviewApp final : public gui::GuiApp {
 public:
  SetupPreviewApp(SetupApp app, std::filesystem::path dir) : app_(std::move(app)), dir_(std::move(dir)) {}
  bool draws(const gui::Viewport&) override { return true; }
  void idle(gui::Viewport&) override {}
  void update(gui::Viewport& vp) override {
    if (index_ >= std::size(kPreviewPages)) return;
    if (const auto& shot = vp.screenshot()) {
      save(*shot);
      ++index_;
      frames_ = 0;
      asked_ = false;
      if (index_ >= std::size(kPreviewPages)) {
        vp.close();
        return;
      }
    }
    app_.page = kPreviewPages[index_].page;
    app_.update(vp);
    if (++frames_ >= 12 && !asked_) {
      vp.take_screenshot();
      asked_ = true;
    }
    vp.repaint_after(0ms);
  }

 private:
  void save(const gui::Image& shot) {
    const std::filesystem::path file = dir_ / win::to_wide(fmt::format("{}.png", kPreviewPages[index_].stem));
    const auto png = gui::save_page_png(shot.width, shot.height, gui::rgba_to_rgb(shot.rgba));
    if (!png) {
      win::write_stderr(fmt::format("{}: the picture could not be encoded\n", text_of(file)));
      return;
    }
    const Status written =
        write_user_file(file, std::string_view(reinterpret_cast<const char*>(png->data()), png->size()));
    if (!written) win::write_stderr(fmt::format("{}: {}\n", text_of(file), written.error().text()));
  }

  SetupApp app_;
  std::filesystem::path dir_;
  std::size_t index_ = 0;
  std::uint32_t frames_ = 0;
  bool asked_ = false;
};

}  // namespace

std::unique_ptr<gui::GuiApp> make_setup_window(SetupApp app) { return std::make_unique<SetupWindow>(std::move(app)); }

int run_setup_wizard(bool uninstall, const SetupOptions& o) {
  WinFolderFacts facts;
  const auto installed = read_install_state();
  const std::string folder = chosen_folder(o, installed, default_install_folder(facts));
  const InstallPlan plan = resolve_for_user(o, installed, folder, std::nullopt, current_user_name());
  if (uninstall && !installed_program_path(o)) {
    win::error_box("Remove Tandrel", "Tandrel is not installed on this PC.");
    return kExitNotInstalled;
  }
  SetupApp app;
  app.remove = uninstall;
  app.folder_text = folder;
  app.user_name = current_user_name();
  app.installed = installed;
  app.autostart = plan.autostart;
  app.service = plan.service;
  app.start_menu = plan.start_menu;
  app.desktop_icon = plan.desktop_icon;

  gui::WindowSpec spec;
  spec.title = std::string(wizard_title(uninstall));
  spec.width = uninstall ? 740 : 820;
  spec.height = uninstall ? 540 : 620;
  spec.min_width = spec.width;
  spec.min_height = spec.height;
  spec.icon_rgba = gui::app_icon_rgba(64);
  spec.icon_size = 64;
  spec.resizable = false;
  auto st = gui::run_native(spec, [&](gui::Viewport& vp) -> std::unique_ptr<gui::GuiApp> {
    gui::apply_theme(vp.pixels_per_point());
    return std::make_unique<SetupWindow>(std::move(app));
  });
  if (!st) {
    win::error_box(spec.title, fmt::format("The window could not open: {}", st.error().text()));
    return kExitFailed;
  }
  return wizard_exit_value().load();
}

Status run_setup_preview(const std::filesystem::path& dir) {
  if (auto made = open_user_folder(extended_absolute(dir), true); !made) {
    return fail(fmt::format("{}: {}", text_of(dir), made.error().text()));
  }
  SetupApp app;
  app.preview = true;
  WinFolderFacts facts;
  app.folder_text = default_install_folder(facts);
  app.last_folder = app.folder_text;
  app.free_space = 412'000'000'000ull;
  app.user_name = "OFFICE-PC\\Maren";

  gui::WindowSpec spec;
  spec.title = "Tandrel Setup";
  spec.width = 820;
  spec.height = 620;
  spec.position = POINT{-30000, -30000};
  spec.icon_rgba = gui::app_icon_rgba(64);
  spec.icon_size = 64;
  spec.activate = false;
  spec.resizable = false;
  auto st = gui::run_native(spec, [&](gui::Viewport& vp) -> std::unique_ptr<gui::GuiApp> {
    gui::apply_theme(vp.pixels_per_point());
    return std::make_unique<SetupPreviewApp>(std::move(app), dir);
  });
  if (!st) return st;
  win::write_stdout(fmt::format("saved to {}\n", text_of(dir)));
  return {};
}

}  // namespace tndl::app::setup

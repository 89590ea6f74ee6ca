#include "tndl/app/gui/app.hpp"

#include <cstdlib>

#include <imgui.h>

#include "tndl/app/gui/portable/icon.hpp"
#include "tndl/app/gui/widgets.hpp"
#include "tndl/core/contracts/platform.hpp"
#include "tndl/core/settings/logbuf.hpp"
#include "tndl/proto/crypto/keys.hpp"
#include "tndl/proto/os/process.hpp"
#include "tndl/win/base/lib.hpp"
#include "tndl/win/base/win_util.hpp"
#include "tndl/win/tray/tray.hpp"
#include "tndl/win/windows/window_changes.hpp"

namespace tndl::app::gui {
namespace {

using namespace std::chrono_literals;

constexpr float kNavWidth = 216;
constexpr float kSidePanelWidth = 292;

std::optional<std::string> env_text(const wchar_t* name) {
  auto value = win::env_value(name);
  if (!value) return std::nullopt;
  return win::from_wide(*value);  // none when it is not valid Unicode
}

}  // namespace

App::App(Viewport& viewport, EventSender commands_in, StatusHandle status_handle_in,
         std::shared_ptr<PreviewStore> previews_in, bool minimized)
    : status_handle(std::move(status_handle_in)),
      previews(std::move(previews_in)),
      commands(std::move(commands_in)),
      dialogs(native_file_dialogs(viewport.handle())),
      viewport_(viewport) {
  copy.refresh(*status_handle);
  // The copy taken here is not yet filled into the Settings page's copies (see refresh).
  copy.editable_options = copy.status.options;
  const auto now = std::chrono::steady_clock::now();
  next_network_check = now;
  previews_after = minimized ? now + 2s : now;
  elevated = win::is_elevated();
  hide_at_start = minimized;
  page = page_from_env(env_text(L"TNDL_PAGE"));
  if (page == Page::Windows) {
    windows_pc = copy.status.node;
    send(Command::ListWindows{copy.status.node});
  }
}

App::~App() {
  shelf_window.reset();
  question_window.reset();
  free_textures();
  take_secret_off_clipboard(true);
}

void App::send(Command command) { (void)commands.send(EngineEvent{EngineEvent::Command{std::move(command)}}); }

void App::note_item(const std::string& name) {
  item_boxes.note(name, Box{vec(ImGui::GetItemRectMin()), vec(ImGui::GetItemRectMax())});
}

void App::app_logo(const Box& box) {
  if (!logo_texture) {
    const auto px = app_icon_rgba(128);
    logo_texture = viewport_.make_texture(px, 128, 128);
  }
  if (logo_texture) {
    ImGui::GetWindowDrawList()->AddImage(logo_texture.id, im(box.min), im(box.max), ImVec2(0, 0), ImVec2(1, 1),
                                         IM_COL32_WHITE);
  }
}

void App::free_textures() {
  for (auto& [node, entry] : preview_textures) viewport_.free_texture(entry.first);
  preview_textures.clear();
  for (auto& [id, t] : shelf_pictures) viewport_.free_texture(t);
  shelf_pictures.clear();
  viewport_.free_texture(logo_texture);
}

bool App::draws(const Viewport& viewport) {
  // Hidden in the notification area or minimised, the window costs little: no drawing of its
  // own, no desk pictures. Its frames go on all the same, for the shelf and the question.
  return !viewport.minimised() && !win::app_window_hidden_in_tray();
}

void App::look_after_window() {
  // Closing (the close button, Alt+F4, the taskbar) only hides the window into the
  // notification area, unless the user chose Quit or the engine stops.
  if (viewport_.close_requested() && !quitting && !copy.status.stopping && !win::tray_quit_requested().load()) {
    viewport_.cancel_close();
    win::hide_app_window_to_tray();
  }
  // Minimising hides the window the same way, without a taskbar button.
  if (viewport_.minimised()) {
    viewport_.restore();
    win::hide_app_window_to_tray();
  }
  // The engine stops, or Quit came through the tray (from setup, say) before this window
  // existed to be closed by it: the window closes, and with it the program.
  if ((copy.status.stopping || win::tray_quit_requested().load()) && !viewport_.close_requested()) viewport_.close();
}

namespace {

// The toolkit's copy of a text field's selection (Ctrl+C): an office key goes as a secret.
void set_clipboard_from_field(void* user, const char* text) {
  auto* app = static_cast<App*>(user);
  if (text == nullptr) return;
  if (parse_office_key(text)) {
    app->copy_secret(text);
  } else {
    app->copy_text(text);
  }
}

}  // namespace

void App::frame_start(Viewport& viewport) {
  // 1. Changes other threads queued for this program's windows.
  win::run_queued_window_changes();
  // 2. The frame's copy of the status; the places of actions the last frame did not draw go.
  copy.refresh(*status_handle);
  item_boxes.next_frame();
  // 3. At least five frames a second.
  viewport.repaint_after(200ms);
  // 4. A start in the notification area (the window was never shown), unless a second start
  // already asked for the window.
  if (hide_at_start) {
    hide_at_start = false;
    if (win::tray_show_requested().exchange(false)) {
      win::show_app_window_from_tray();
    } else {
      win::hide_app_window_to_tray();
    }
  }
  // 5. What a file dialog that closed since was answered.
  take_dialog_answer();
  // 6 to 8. Closing, minimising, the engine stopping.
  look_after_window();
  // 9. Files dropped on the window wait for the send dialog, in an office only.
  if (!viewport.dropped_files().empty() && copy.status.office_key) dropped_paths = viewport.dropped_files();
  // 10. The check for Public networks.
  network_check_step(*this);
  // 10b. The office key put on the clipboard goes again after a minute, if nothing replaced it.
  take_secret_off_clipboard();
}

void App::idle(Viewport& viewport) {
  frame_start(viewport);
  if (!copy.status.office_key) return;
  join_code_text.clear();
  // The shelf and the question are windows of their own: they open, draw and take clicks
  // while this one is hidden. (The screenshot renderer's shelf inside the window needs it drawn.)
  if (!shelf_inline) shelf_step(*this);
  remote_question_step(*this);
}

void App::update(Viewport& viewport) {
  ImGuiIO& io = ImGui::GetIO();
  io.SetClipboardTextFn = set_clipboard_from_field;
  io.ClipboardUserData = this;
  frame_start(viewport);
  // 11. In no office yet: the first-run page; in one: the office.
  if (!copy.status.office_key) {
    first_run_frame();
  } else {
    office_frame();
  }
}

void App::first_run_frame() {
  const float bar = network_bar(*this, {0, 0}, viewport_.width());
  const Box all{{0, bar}, {viewport_.width(), viewport_.height()}};
  {
    Panel panel("first-run", all, colour::kPanelFill, std::nullopt, {40, 40, 40, 40}, true);
    first_run_page(*this);
  }
  office_key_window(*this);
  network_fix_dialog(*this);
}

void App::office_frame() {
  join_code_text.clear();
  const auto now = std::chrono::steady_clock::now();
  if (previews_visible(page, viewport_.minimised(), win::app_window_hidden_in_tray(), now, previews_after)) {
    update_previews();
  }
  const float w = viewport_.width();
  const float h = viewport_.height();
  {
    Panel nav("nav", Box{{0, 0}, {kNavWidth, h}}, colour::kNavFill, colour::kCardBorder, {14, 14, 18, 14});
    nav_panel(*this);
  }
  float header_h = page_header_height();
  {
    Panel header("header", Box{{kNavWidth, 0}, {w, header_h}}, colour::kPanelFill, colour::kCardBorder, {24, 24, 16, 14});
    page_header(*this, page_texts(page, copy.status.client));
  }
  header_h += network_bar(*this, {kNavWidth, header_h}, w - kNavWidth);
  header_h += update_bar(*this, {kNavWidth, header_h}, w - kNavWidth);
  float right = w;
  if (page == Page::OfficeDesk) {
    right = w - kSidePanelWidth;
    Panel side("side", Box{{right, header_h}, {w, h}}, colour::kPanelFill, colour::kCardBorder, {16, 20, 18, 16});
    side_panel(*this);
  }
  {
    Panel central("central", Box{{kNavWidth, header_h}, {right, h}}, colour::kPanelFill, std::nullopt, {24, 24, 18, 18});
    central_panel(*this);
  }
  send_files_step(*this);
  office_key_window(*this);
  display_mode_window(*this);
  power_confirm_window(*this);
  shelf_step(*this);
  remote_question_step(*this);
  if (connect_dialog_open && page == Page::OfficeDesk) {
    connect_dialog(*this);
  } else if (!remote_password_text.empty() || remote_password_text.editing) {
    // The dialog was closed (its close button, the button that opened it, another page): a
    // password typed in it goes with it.
    forget_secret_field(remote_password_text);
    remote_password_text.wipe();
  }
  network_fix_dialog(*this);
}

void App::update_previews() {
  preview_store_mark_shown(*previews);
  const std::vector<PreviewEntry> snapshot = preview_store_snapshot(*previews);
  std::map<NodeId, std::uint64_t> held;
  for (const auto& [node, entry] : preview_textures) held[node] = entry.second;
  const TexturePlan plan = plan_textures(snapshot, held);
  for (NodeId node : plan.free) {
    viewport_.free_texture(preview_textures[node].first);
    preview_textures.erase(node);
  }
  for (const PreviewEntry* e : plan.upload) {
    const std::span<const std::uint8_t> px(e->rgba->data(), std::size_t{e->width} * e->height * 4);
    if (auto it = preview_textures.find(e->node); it != preview_textures.end()) {
      viewport_.update_texture(it->second.first, px, e->width, e->height);
      it->second.second = e->sequence;
    } else {
      Texture t = viewport_.make_texture(px, e->width, e->height);
      if (t) preview_textures.emplace(e->node, std::pair{t, e->sequence});
    }
  }
  viewport_.repaint_after(100ms);
}

Status explorer_command(const std::string& argument) {
  // Explorer opens what it is given with the rights it runs with: the user's, never the
  // elevated app's.
  return spawn_with_user_rights(SpawnCommand{win::explorer_path(), {argument}});
}

}  // namespace tndl::app::gui

#include "tndl/win/platform/platform.hpp"

#include <windows.h>

#include <chrono>
#include <thread>

#include "tndl/core/settings/config.hpp"
#include "tndl/proto/base/log.hpp"
#include "tndl/proto/base/utf8.hpp"
#include "tndl/proto/os/thread.hpp"
#include "tndl/win/agent/settings_sync.hpp"
#include "tndl/win/base/lib.hpp"
#include "tndl/win/clipboard/clipboard.hpp"
#include "tndl/win/clipboard/dnd.hpp"
#include "tndl/win/clipboard/dndhelper.hpp"
#include "tndl/win/clipboard/shellwork.hpp"
#include "tndl/win/inject/inject.hpp"
#include "tndl/win/input/hook.hpp"
#include "tndl/win/input/portable/hook_logic.hpp"
#include "tndl/win/windows/monitors.hpp"
#include "tndl/win/windows/moves.hpp"

namespace tndl::win {
namespace {

constexpr LogTarget kPlatformLog{"tndl_win"};

// The window remembered before the clipboard shelf takes the focus; engine thread only.
std::atomic<HWND> g_remembered_foreground{nullptr};

void log_dry_inject(const InjectInput& input) {
  if (const auto* move = std::get_if<InjectInput::MoveAbs>(&input)) {
    kPlatformLog.debug("dry-run: would move the mouse to ({}, {})", move->x, move->y);
  } else if (const auto* key = std::get_if<InjectInput::Key>(&input)) {
    kPlatformLog.info("dry-run: would {} key scan=0x{:02X}{} vk=0x{:02X}", key->event.up ? "release" : "press", key->event.scan,
              key->event.extended ? " (E0)" : "", key->event.vk);
  } else {
    kPlatformLog.info("dry-run: would inject {}", inject_debug_text(input));
  }
}

// Waits while the hook still has the input captured, at most 150 ms from now.
void wait_capture_over() {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(150);
  while (hook_captured() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
}

std::size_t char_count(std::string_view text) {
  std::size_t n = 0;
  for (std::size_t i = 0; i < text.size(); ++n) next_utf8_char(text, i);
  return n;
}

}  // namespace

bool WinPlatform::can_be_main() const { return true; }

std::vector<Rect> WinPlatform::screens() const { return monitor_rects(); }

void WinPlatform::read_screens(std::vector<Rect>& out) const { read_monitor_rects(out); }

void WinPlatform::set_edge_options(const EdgeOptions& options) const { hook_set_edge_options(options); }

void WinPlatform::capture_input() const { hook_capture_input(); }

void WinPlatform::end_capture(std::int32_t x, std::int32_t y) const { hook_post(kHookMsgRelease, x, y); }

void WinPlatform::keep_alive() const { hook_keep_alive(); }

void WinPlatform::inject(InjectInput input) const {
  if (const auto* b = std::get_if<InjectInput::Button>(&input); b && b->button == MouseButton::Left && !b->down) {
    drag_button_held_flag().store(false);
  }
  if (dry_run_) {
    log_dry_inject(input);
    return;
  }
  send_input(input);
}

void WinPlatform::set_clipboard(ClipboardData data) const {
  if (!dry_run_) {
    if (clipboard_) request_clipboard_write(*clipboard_, std::move(data));
    return;
  }
  if (const auto* files = std::get_if<ClipboardData::Files>(&data)) {
    kPlatformLog.info("dry-run: would put {} file(s) on the clipboard", files->paths.size());
  } else {
    kPlatformLog.info("dry-run: would set the clipboard to {} characters of text",
              char_count(std::get<ClipboardData::Text>(data).text));
  }
}

std::vector<std::uint32_t> WinPlatform::broadcast_addresses() const { return list_broadcast_addresses(); }

std::optional<Bytes> WinPlatform::seal_key(std::span<const std::uint8_t> secret) const {
  return ::tndl::win::seal_key(secret);
}

std::optional<Bytes> WinPlatform::unseal_key(std::span<const std::uint8_t> sealed) const {
  return ::tndl::win::unseal_key(sealed);
}

std::optional<MovingWindow> WinPlatform::window_being_moved() const { return window_in_move_loop(); }

void WinPlatform::cancel_window_mode(std::uint64_t window) const {
  HWND h = reinterpret_cast<HWND>(static_cast<std::uintptr_t>(window));
  if (IsWindow(h)) PostMessageW(h, WM_CANCELMODE, 0, 0);
}

void WinPlatform::keep_dragging(std::int32_t x, std::int32_t y) const {
  if (dry_run_) {
    kPlatformLog.info("dry-run: would press the left button at ({}, {}) to keep dragging", x, y);
    return;
  }
  if (!drag_button_held_flag().load()) {
    kPlatformLog.info("the button was released before the window arrived: it stays where it is");
    return;
  }
  wait_capture_over();
  if (const std::uint64_t window = take_remembered_window()) hold_window_by_title_bar(window, x, y);
  press_left_button_at(x, y);
  start_drag_check(x, y);
}

void WinPlatform::place_arrived_window(std::uint64_t window, std::int32_t x, std::int32_t y) const {
  if (dry_run_) return;
  wait_window_settled(window, x, y);
}

void WinPlatform::release_left_button() const {
  hook_note_left_released_by_us();
  if (!dry_run_) release_left_button_input();
}

std::optional<Point> WinPlatform::cursor_pos() const {
  POINT p{};
  if (!GetCursorPos(&p)) return std::nullopt;
  return Point{p.x, p.y};
}

void WinPlatform::set_cursor_pos(std::int32_t x, std::int32_t y) const {
  if (dry_run_) {
    kPlatformLog.debug("dry-run: would put the cursor at ({}, {})", x, y);
    return;
  }
  hook_post(kHookMsgPlaceCursor, x, y);
}

void WinPlatform::mark_drag_button_held() const { drag_button_held_flag().store(true); }

void WinPlatform::hide_cursor() const {
  if (dry_run_) return;
  hook_set_cursor_hidden(true);
  hook_post(kHookMsgHideCursor);
}

void WinPlatform::show_cursor() const {
  if (!hook_cursor_hidden()) return;
  hook_set_cursor_hidden(false);
  hook_post(kHookMsgShowCursor);
}

std::vector<MacAddress> WinPlatform::mac_addresses() const { return list_mac_addresses(); }

std::vector<IpAddr> WinPlatform::own_addresses() const { return list_own_addresses(); }

void WinPlatform::power(PowerAction action) const {
  if (dry_run_) {
    kPlatformLog.info("dry-run: would {} this PC", power_action_name(action));
    return;
  }
  if (auto st = spawn_detached_thread("tndl-power", [action] { power_command_thread(action); }); !st) {
    kPlatformLog.warn("{} failed: {}", power_action_name(action), st.error());
  }
}

void WinPlatform::catch_files(std::int32_t x, std::int32_t y) const {
  if (dry_run_) return;
  if (dnd_helper_linked() && write_helper_message(to_helper::Catch{x, y})) return;
  post_catch(x, y);
}

void WinPlatform::lift_files(std::int32_t x, std::int32_t y, std::vector<std::filesystem::path> paths,
                             DragReadyPtr ready, std::optional<FileThumb> thumb) const {
  if (dry_run_) {
    kPlatformLog.info("dry-run: would drag {} file(s) from ({}, {})", paths.size(), x, y);
    return;
  }
  if (dnd_helper_linked()) {
    wait_capture_over();
    if (drag_button_held_flag().load() && spawn_dnd_ready_thread(x, y, paths, ready, thumb)) return;
  }
  post_drag_request(x, y, drag_request::Files{std::move(paths), std::move(thumb), std::move(ready)});
}

std::optional<FileThumb> WinPlatform::file_thumbnails(const std::filesystem::path& path) const {
  return file_thumbnail_as_user(path, std::chrono::milliseconds(80));
}

void WinPlatform::recycle_files(std::vector<std::filesystem::path> paths) const {
  if (dry_run_) {
    kPlatformLog.info("dry-run: would put {} moved file(s) in the Recycle Bin", paths.size());
    return;
  }
  (void)spawn_detached_thread("tndl-recycle", [paths = std::move(paths)]() mutable {
    recycle_moved_files(std::move(paths));
  });
}

void WinPlatform::cancel_drag() const {
  (void)write_helper_message(to_helper::Cancel{});
  if (drag_flags().armed.load()) drag_flags().cancel.exchange(true);
}

void WinPlatform::lift_text(std::int32_t x, std::int32_t y, std::string text) const {
  if (dry_run_) return;
  if (dnd_helper_linked() && write_helper_message(to_helper::Text{x, y, text})) return;
  post_drag_request(x, y, drag_request::Text{std::move(text)});
}

void WinPlatform::remember_foreground() const { g_remembered_foreground.store(GetForegroundWindow()); }

void WinPlatform::restore_foreground() const {
  if (dry_run_) return;
  if (HWND h = g_remembered_foreground.load()) SetForegroundWindow(h);
}

bool WinPlatform::foreground_unchanged() const {
  HWND h = g_remembered_foreground.load();
  return h == nullptr || GetForegroundWindow() == h;
}

// Only an elevated app on instance 0 (agent_sync_) keeps the agent's copy of the settings
// current: it alone can write the agent folder, and it is the app the agent stands in for.
void WinPlatform::settings_saved(const Config& config) const {
  if (agent_sync_.load() && is_elevated()) sync_agent_settings(config);
}

Result<std::unique_ptr<WinPlatform>> start_platform(EventSender events, bool dry_run) {
  if (auto st = start_input_hooks(events); !st) return fail(st.error());
  spawn_moves_thread(events);
  start_file_drag_thread(events);
  auto platform = std::make_unique<WinPlatform>(dry_run);
  if (dry_run) return platform;
  if (is_elevated()) spawn_dnd_link_thread(events);
  if (auto link = start_clipboard(events)) {
    platform->clipboard_ = std::move(*link);
  } else {
    kPlatformLog.error("clipboard sharing is off: {}", link.error());
  }
  return platform;
}

}  // namespace tndl::win

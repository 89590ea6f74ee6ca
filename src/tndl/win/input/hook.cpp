#include "tndl/win/input/hook.hpp"

#include <windows.h>
#include <wtsapi32.h>

#include <atomic>
#include <chrono>
#include <exception>
#include <future>

#include "tndl/proto/base/log.hpp"
#include "tndl/proto/os/thread.hpp"
#include "tndl/win/base/win_util.hpp"
#include "tndl/win/input/portable/hook_logic.hpp"

namespace tndl::win {
namespace {

constexpr LogTarget kHookLog{"tndl_win::hook"};
constexpr const wchar_t* kHiderClass = L"TNDL_CursorHider";
constexpr int kHiderSize = 64;

// The process-wide hook state: made once by start_input_hooks and never freed, so that a hook
// procedure or another thread never sees it go away.
std::atomic<HookState*> g_hook_state{nullptr};
std::atomic<DWORD> g_thread_id{0};
std::atomic<HWND> g_hider{nullptr};
std::atomic<HHOOK> g_mouse_hook{nullptr};
std::atomic<HHOOK> g_keyboard_hook{nullptr};
// Set by the hook thread when it has removed its hooks and ended its loop.
UniqueHandle& stopped_event() {
  static UniqueHandle event(CreateEventW(nullptr, TRUE, FALSE, nullptr));
  return event;
}

std::uint64_t hook_clock_ms() {
  static const auto zero = std::chrono::steady_clock::now();
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - zero).count());
}

std::optional<MonitorRect> monitor_rect_of(HMONITOR m) {
  if (m == nullptr) return std::nullopt;
  MONITORINFO info{};
  info.cbSize = sizeof info;
  if (!GetMonitorInfoW(m, &info)) return std::nullopt;
  return MonitorRect{info.rcMonitor.left, info.rcMonitor.top, info.rcMonitor.right, info.rcMonitor.bottom};
}

LRESULT CALLBACK mouse_proc(int code, WPARAM wparam, LPARAM lparam);
LRESULT CALLBACK keyboard_proc(int code, WPARAM wparam, LPARAM lparam);

// Installs a fresh pair of hooks, then removes the pair before it.
std::optional<std::string> install_input_hooks() {
  HHOOK mouse = SetWindowsHookExW(WH_MOUSE_LL, mouse_proc, this_module(), 0);
  if (mouse == nullptr) return last_error().text();
  HHOOK keyboard = SetWindowsHookExW(WH_KEYBOARD_LL, keyboard_proc, this_module(), 0);
  if (keyboard == nullptr) {
    const std::string error = last_error().text();
    UnhookWindowsHookEx(mouse);
    return error;
  }
  if (HHOOK old = g_mouse_hook.exchange(mouse)) UnhookWindowsHookEx(old);
  if (HHOOK old = g_keyboard_hook.exchange(keyboard)) UnhookWindowsHookEx(old);
  return std::nullopt;
}

// The system's answers for the hook logic; every call is safe from any thread.
class WinHookEnv final : public HookEnv {
 public:
  std::uint64_t now_ms() override { return hook_clock_ms(); }
  std::uint32_t tick() override { return GetTickCount(); }
  std::optional<Point> cursor_pos() override {
    POINT p{};
    if (!GetCursorPos(&p)) return std::nullopt;
    return Point{p.x, p.y};
  }
  void set_cursor_pos(Point p) override { SetCursorPos(p.x, p.y); }
  std::uintptr_t monitor_at(Point p) override {
    return reinterpret_cast<std::uintptr_t>(MonitorFromPoint(POINT{p.x, p.y}, MONITOR_DEFAULTTONULL));
  }
  std::uintptr_t monitor_nearest(Point p) override {
    return reinterpret_cast<std::uintptr_t>(MonitorFromPoint(POINT{p.x, p.y}, MONITOR_DEFAULTTONEAREST));
  }
  std::optional<MonitorRect> monitor_rect(std::uintptr_t m) override { return monitor_rect_of(reinterpret_cast<HMONITOR>(m)); }
  std::optional<MonitorRect> primary_monitor_rect() override {
    return monitor_rect_of(MonitorFromPoint(POINT{0, 0}, MONITOR_DEFAULTTOPRIMARY));
  }
  bool key_down(std::uint8_t vk) override { return (GetAsyncKeyState(vk) & 0x8000) != 0; }
  void post(unsigned message, std::int32_t x, std::int32_t y) override {
    const DWORD id = g_thread_id.load();
    if (id != 0) {
      PostThreadMessageW(id, message, static_cast<WPARAM>(static_cast<INT_PTR>(x)), static_cast<LPARAM>(y));
    }
  }
  bool has_hider() override { return g_hider.load() != nullptr; }
  void show_hider_at(Point p) override {
    if (HWND h = g_hider.load()) {
      SetWindowPos(h, HWND_TOPMOST, p.x - kHiderSize / 2, p.y - kHiderSize / 2, kHiderSize, kHiderSize,
                   SWP_NOACTIVATE | SWP_SHOWWINDOW);
    }
  }
  void hide_hider() override {
    if (HWND h = g_hider.load()) ShowWindow(h, SW_HIDE);
  }
  std::optional<std::string> refresh_hooks() override { return install_input_hooks(); }
  // This program's own windows are the main window and the other windows of its GUI thread;
  // until that window exists, none of them can be the foreground window.
  bool foreground_is_own_window() override { return false; }
  void focus_shell() override {
    if (HWND shell = GetShellWindow()) SetForegroundWindow(shell);
  }
};

WinHookEnv& env() {
  static WinHookEnv e;
  return e;
}

LRESULT CALLBACK mouse_proc(int code, WPARAM wparam, LPARAM lparam) {
  HookState* s = g_hook_state.load();
  if (code != HC_ACTION || lparam == 0 || s == nullptr) return CallNextHookEx(nullptr, code, wparam, lparam);
  const auto* r = reinterpret_cast<const MSLLHOOKSTRUCT*>(lparam);
  const MouseEvent e{static_cast<unsigned>(wparam), Point{r->pt.x, r->pt.y}, r->mouseData, r->flags, r->time,
                     static_cast<std::uint64_t>(r->dwExtraInfo)};
  if (on_mouse_event(*s, env(), e) == HookVerdict::Swallow) return 1;
  return CallNextHookEx(nullptr, code, wparam, lparam);
}

LRESULT CALLBACK keyboard_proc(int code, WPARAM wparam, LPARAM lparam) {
  HookState* s = g_hook_state.load();
  if (code != HC_ACTION || lparam == 0 || s == nullptr) return CallNextHookEx(nullptr, code, wparam, lparam);
  const auto* r = reinterpret_cast<const KBDLLHOOKSTRUCT*>(lparam);
  const KeyboardEvent e{r->vkCode, r->scanCode, r->flags, r->time, static_cast<std::uint64_t>(r->dwExtraInfo)};
  if (on_keyboard_event(*s, env(), e) == HookVerdict::Swallow) return 1;
  return CallNextHookEx(nullptr, code, wparam, lparam);
}

LRESULT CALLBACK hider_proc(HWND hwnd, UINT msg, WPARAM wparam, LPARAM lparam) {
  switch (msg) {
    case WM_SETCURSOR:
      SetCursor(nullptr);
      return TRUE;
    case WM_MOUSEACTIVATE:
      return MA_NOACTIVATE;
    case WM_DISPLAYCHANGE:
      if (HookState* s = g_hook_state.load()) on_display_change(*s, env());
      break;
    case WM_WTSSESSION_CHANGE:
      if (HookState* s = g_hook_state.load()) {
        if (wparam == WTS_SESSION_LOCK) on_session_lock(*s, env());
        if (wparam == WTS_SESSION_UNLOCK) on_session_unlock(*s);
        return 0;
      }
      break;
    default:
      break;
  }
  return DefWindowProcW(hwnd, msg, wparam, lparam);
}

// The cursor-hider: a nearly transparent topmost window put under the parked or hidden
// cursor, over which Windows shows no cursor. Null when it cannot be made.
HWND make_hider() {
  WNDCLASSW wc{};
  wc.lpfnWndProc = hider_proc;
  wc.hInstance = this_module();
  wc.lpszClassName = kHiderClass;
  RegisterClassW(&wc);  // a class left from an earlier start of the thread is fine
  HWND h = CreateWindowExW(WS_EX_NOACTIVATE | WS_EX_LAYERED | WS_EX_TOOLWINDOW | WS_EX_TOPMOST, kHiderClass, L"",
                           WS_POPUP, 0, 0, kHiderSize, kHiderSize, nullptr, nullptr, this_module(), nullptr);
  if (h == nullptr) {
    kHookLog.warn("cursor hider window not created ({}); the cursor stays visible", last_error());
    return nullptr;
  }
  // Alpha 1, not 0: a fully transparent window would let the cursor's messages through.
  if (!SetLayeredWindowAttributes(h, 0, 1, LWA_ALPHA)) {
    kHookLog.warn("cursor hider window not created ({}); the cursor stays visible", last_error());
    DestroyWindow(h);
    return nullptr;
  }
  if (!WTSRegisterSessionNotification(h, NOTIFY_FOR_THIS_SESSION)) {
    kHookLog.warn("lock-screen notifications unavailable: {}", last_error());
  }
  return h;
}

void hook_thread_main(std::promise<std::optional<std::string>> started) {
  g_thread_id.store(GetCurrentThreadId());
  SetThreadPriority(GetCurrentThread(), THREAD_PRIORITY_TIME_CRITICAL);
  MSG msg;
  PeekMessageW(&msg, nullptr, WM_USER, WM_USER, PM_NOREMOVE);  // the thread's message queue

  HWND hider = make_hider();
  g_hider.store(hider);
  if (auto error = install_input_hooks()) {
    g_hider.store(nullptr);
    if (hider != nullptr) DestroyWindow(hider);
    g_thread_id.store(0);
    started.set_value("Windows refused the keyboard/mouse hooks: " + *error);
    return;
  }
  started.set_value(std::nullopt);
  kHookLog.debug("input hooks installed");

  HookState& s = *g_hook_state.load();
  for (;;) {
    const BOOL got = GetMessageW(&msg, nullptr, 0, 0);
    if (got == 0 || got == -1) break;
    if (msg.hwnd == nullptr && msg.message >= kHookMsgCapture && msg.message <= kHookMsgShowCursor) {
      on_thread_message(s, env(), msg.message, static_cast<std::int32_t>(static_cast<INT_PTR>(msg.wParam)),
                        static_cast<std::int32_t>(msg.lParam));
      continue;
    }
    TranslateMessage(&msg);
    DispatchMessageW(&msg);
  }

  // A clean stop: the hooks go before the thread does, so that no input waits on a dead thread.
  if (HHOOK h = g_mouse_hook.exchange(nullptr)) UnhookWindowsHookEx(h);
  if (HHOOK h = g_keyboard_hook.exchange(nullptr)) UnhookWindowsHookEx(h);
  if (HWND h = g_hider.exchange(nullptr)) {
    WTSUnRegisterSessionNotification(h);
    DestroyWindow(h);
  }
  s.captured.store(false);
  g_thread_id.store(0);
  SetEvent(stopped_event().get());
}

}  // namespace

Status start_input_hooks(EventSender events) {
  // The start values: the tick count (twice, for the last park and the last warp) and the
  // hook clock.
  auto* state = new HookState(std::move(events), hook_clock_ms(), GetTickCount());
  HookState* expected = nullptr;
  if (!g_hook_state.compare_exchange_strong(expected, state)) {
    delete state;
    return fail("input hooks already started");
  }
  (void)stopped_event();
  std::promise<std::optional<std::string>> started;
  auto result = started.get_future();
  auto thread = spawn_thread("tndl-hook", [p = std::move(started)]() mutable { hook_thread_main(std::move(p)); });
  if (!thread) return fail("the hook thread stopped");
  thread->detach();
  try {
    if (auto error = result.get()) return fail(*error);
  } catch (const std::exception&) {
    return fail("the hook thread stopped");
  }
  return {};
}

bool stop_input_hooks() {
  const DWORD id = g_thread_id.load();
  if (g_hook_state.load() == nullptr || !stopped_event()) return true;
  if (id != 0) PostThreadMessageW(id, WM_QUIT, 0, 0);
  return WaitForSingleObject(stopped_event().get(), 2000) == WAIT_OBJECT_0;
}

void hook_capture_input() {
  if (HookState* s = g_hook_state.load()) begin_capture(*s, env());
}

void hook_keep_alive() {
  if (HookState* s = g_hook_state.load()) keep_alive(*s, env());
}

void hook_set_edge_options(const EdgeOptions& options) {
  if (HookState* s = g_hook_state.load()) store_edge_options(*s, options);
}

void hook_post(unsigned message, std::int32_t x, std::int32_t y) {
  if (g_hook_state.load() != nullptr) env().post(message, x, y);
}

void hook_note_left_released_by_us() {
  if (HookState* s = g_hook_state.load()) note_left_released_by_us(*s);
}

void hook_set_cursor_hidden(bool hidden) {
  if (HookState* s = g_hook_state.load()) s->cursor_hidden.store(hidden);
}

bool hook_cursor_hidden() {
  HookState* s = g_hook_state.load();
  return s != nullptr && s->cursor_hidden.load();
}

bool hook_captured() {
  HookState* s = g_hook_state.load();
  return s != nullptr && s->captured.load();
}

std::optional<Point> hook_park_point() {
  HookState* s = g_hook_state.load();
  if (s == nullptr) return std::nullopt;
  return unpack_point(s->park_point.load());
}

void hook_set_player_holds_button(bool holds) {
  if (HookState* s = g_hook_state.load()) s->player_holds_button.store(holds);
}

}  // namespace tndl::win

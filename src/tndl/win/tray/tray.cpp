#include "tndl/win/tray/tray.hpp"

#include <shellapi.h>

#include <algorithm>
#include <exception>
#include <future>
#include <optional>
#include <string>

#include "tndl/core/settings/logbuf.hpp"
#include "tndl/proto/os/thread.hpp"
#include "tndl/win/base/win_util.hpp"

namespace tndl::win {
namespace {

constexpr std::wstring_view kTip = L"Tandrel \u2014 one mouse and keyboard for the office";
constexpr UINT kIconId = 1;

static_assert(sizeof(NOTIFYICONDATAW) == 976, "the notification-area entry is the whole current structure");

std::atomic<HWND> g_tray{nullptr};
// The icon, made once by the tray thread and kept for the whole run (Explorer may restart).
UniqueIcon& icon_cell() {
  static UniqueIcon icon;
  return icon;
}
std::atomic<UINT> g_taskbar_created{0};

PoisonableCell<std::optional<RECT>>& remembered_place() {
  static PoisonableCell<std::optional<RECT>> cell;
  return cell;
}

NOTIFYICONDATAW entry_for(HWND tray) {
  NOTIFYICONDATAW nid{};
  nid.cbSize = sizeof nid;
  nid.hWnd = tray;
  nid.uID = kIconId;
  return nid;
}

void add_tray_icon(HWND tray) {
  NOTIFYICONDATAW nid = entry_for(tray);
  nid.uFlags = NIF_MESSAGE | NIF_ICON | NIF_TIP;
  nid.uCallbackMessage = kTrayMsgCallback;
  nid.hIcon = icon_cell().get();
  const std::size_t n = std::min<std::size_t>(kTip.size(), 127);
  std::copy_n(kTip.data(), n, nid.szTip);
  nid.szTip[n] = L'\0';
  Shell_NotifyIconW(NIM_ADD, &nid);
}

// The icon from RGBA pixels: premultiplied BGRA in a top-down DIB section, with an empty mask.
HICON make_icon(const std::vector<std::uint8_t>& rgba, int size) {
  std::uint8_t* out = nullptr;
  UniqueBitmap colour(create_bgra_dib(nullptr, size, size, out));
  if (!colour) return nullptr;
  const std::size_t pixels = std::min(rgba.size() / 4, static_cast<std::size_t>(size) * static_cast<std::size_t>(size));
  for (std::size_t i = 0; i < pixels; ++i) {
    const unsigned r = rgba[i * 4];
    const unsigned g = rgba[i * 4 + 1];
    const unsigned b = rgba[i * 4 + 2];
    const unsigned a = rgba[i * 4 + 3];
    out[i * 4] = static_cast<std::uint8_t>(b * a / 255);
    out[i * 4 + 1] = static_cast<std::uint8_t>(g * a / 255);
    out[i * 4 + 2] = static_cast<std::uint8_t>(r * a / 255);
    out[i * 4 + 3] = static_cast<std::uint8_t>(a);
  }
  return icon_from_colour(colour.get(), size);
}

std::atomic<HWND> g_main{nullptr};

// The main window, while it exists.
HWND find_app_window() {
  HWND main = g_main.load();
  return main != nullptr && IsWindow(main) ? main : nullptr;
}

void show_menu(HWND tray) {
  UniqueMenu menu(CreatePopupMenu());
  if (!menu) return;
  AppendMenuW(menu.get(), MF_STRING, kTrayCmdOpen, L"Open Tandrel");
  AppendMenuW(menu.get(), MF_SEPARATOR, 0, nullptr);
  AppendMenuW(menu.get(), MF_STRING, kTrayCmdQuit, L"Quit (the PCs stop sharing the mouse)");
  POINT p{};
  GetCursorPos(&p);
  SetForegroundWindow(tray);
  TrackPopupMenu(menu.get(), TPM_BOTTOMALIGN | TPM_RIGHTBUTTON, p.x, p.y, 0, tray, nullptr);
  // Without a message after it, a menu of a window in the notification area may not close when
  // the user clicks elsewhere.
  PostMessageW(tray, WM_NULL, 0, 0);
}

void quit(HWND tray) {
  tray_quit_requested().store(true);
  if (HWND main = find_app_window()) {
    ShowWindow(main, SW_SHOW);
    PostMessageW(main, WM_CLOSE, 0, 0);
  }
  remove_tray_icon(tray);
  // The app that runs without its main window stops on this, with its hooks and links.
  SetEvent(tray_quit_signal());
}

LRESULT CALLBACK tray_wnd_proc(HWND hwnd, UINT msg, WPARAM wparam, LPARAM lparam) {
  const UINT taskbar_created = g_taskbar_created.load();
  if (taskbar_created != 0 && msg == taskbar_created) {
    add_tray_icon(hwnd);  // Explorer restarted
    return 0;
  }
  switch (msg) {
    case kTrayMsgCallback:
      switch (static_cast<std::uint32_t>(lparam)) {
        case WM_CONTEXTMENU:
        case WM_RBUTTONUP:
          show_menu(hwnd);
          break;
        case WM_LBUTTONUP:
          show_app_window_from_tray();
          break;
        default:
          break;
      }
      return 0;
    case kTrayMsgShow:
      tray_show_requested().store(true);
      show_app_window_from_tray();
      return 0;
    case kTrayMsgQuit:
      PostMessageW(hwnd, WM_COMMAND, kTrayCmdQuit, 0);  // runs as the menu's Quit, from the queue
      return 0;
    case WM_COMMAND:
      if (LOWORD(wparam) == kTrayCmdOpen) show_app_window_from_tray();
      if (LOWORD(wparam) == kTrayCmdQuit) quit(hwnd);
      return 0;
    default:
      return DefWindowProcW(hwnd, msg, wparam, lparam);
  }
}

void tray_thread_main(std::vector<std::uint8_t> rgba, int size, std::promise<Status> made) {
  if (!icon_cell()) icon_cell().reset(make_icon(rgba, size));
  WNDCLASSW wc{};
  wc.lpfnWndProc = tray_wnd_proc;
  wc.hInstance = this_module();
  wc.lpszClassName = kTrayClass;
  RegisterClassW(&wc);
  HWND tray = CreateWindowExW(0, kTrayClass, kTrayTitle, 0, 0, 0, 0, 0, nullptr, nullptr, this_module(), nullptr);
  if (tray == nullptr) {
    made.set_value(fail(last_error().context("the tray window could not be made")));
    return;
  }
  g_tray.store(tray);
  ChangeWindowMessageFilterEx(tray, kTrayMsgShow, MSGFLT_ALLOW, nullptr);
  g_taskbar_created.store(RegisterWindowMessageW(L"TaskbarCreated"));
  add_tray_icon(tray);
  made.set_value({});
  MSG msg;
  while (GetMessageW(&msg, nullptr, 0, 0) > 0) {
    TranslateMessage(&msg);
    DispatchMessageW(&msg);
  }
}

}  // namespace

Status start_tray(std::vector<std::uint8_t> rgba, int size) {
  static std::atomic<bool> started{false};
  if (started.exchange(true)) return fail("the tray already runs");
  std::promise<Status> made;
  auto result = made.get_future();
  auto st = spawn_detached_thread("tndl-tray", [rgba = std::move(rgba), size, made = std::move(made)]() mutable {
    tray_thread_main(std::move(rgba), size, std::move(made));
  });
  if (!st) return st;
  try {
    return result.get();
  } catch (const std::exception&) {
    return fail("the tray thread stopped");
  }
}

HWND tray_window_handle() { return g_tray.load(); }

void set_app_window(HWND main) {
  // The place kept in the tray was the earlier window's.
  if (g_main.exchange(main) != main) remembered_place().update([](std::optional<RECT>& place) { place.reset(); });
}

HWND app_window() { return find_app_window(); }

std::atomic<bool>& tray_show_requested() {
  static std::atomic<bool> flag{false};
  return flag;
}

std::atomic<bool>& tray_quit_requested() {
  static std::atomic<bool> flag{false};
  return flag;
}

HANDLE tray_quit_signal() {
  // Made on first use and kept until the process ends.
  static const UniqueHandle event(CreateEventW(nullptr, TRUE, FALSE, nullptr));
  return event.get();
}

void remove_tray_icon(HWND tray) {
  NOTIFYICONDATAW nid = entry_for(tray);
  Shell_NotifyIconW(NIM_DELETE, &nid);
}

void hide_app_window_to_tray() {
  HWND main = find_app_window();
  if (main == nullptr) return;
  remembered_place().update([&](std::optional<RECT>& place) {
    if (place) return;  // already in the tray
    RECT r{};
    GetWindowRect(main, &r);
    if (IsIconic(main)) {
      ShowWindow(main, SW_RESTORE);  // the restored place, not the minimised one
      GetWindowRect(main, &r);
    }
    place = r;
    ShowWindow(main, SW_HIDE);
    const LONG_PTR ex = GetWindowLongPtrW(main, GWL_EXSTYLE);
    SetWindowLongPtrW(main, GWL_EXSTYLE, (ex & ~static_cast<LONG_PTR>(WS_EX_APPWINDOW)) | WS_EX_TOOLWINDOW);
    SetWindowPos(main, nullptr, -32000, -32000, 0, 0, SWP_NOSIZE | SWP_NOZORDER | SWP_NOACTIVATE);
    ShowWindow(main, SW_SHOWNOACTIVATE);
  });
}

void show_app_window_from_tray() {
  HWND main = find_app_window();
  if (main == nullptr) return;
  std::optional<RECT> place;
  remembered_place().update([&](std::optional<RECT>& p) { place = std::exchange(p, std::nullopt); });
  if (place) {
    ShowWindow(main, SW_HIDE);
    const LONG_PTR ex = GetWindowLongPtrW(main, GWL_EXSTYLE);
    SetWindowLongPtrW(main, GWL_EXSTYLE, ex & ~static_cast<LONG_PTR>(WS_EX_TOOLWINDOW));
    SetWindowPos(main, nullptr, place->left, place->top, 0, 0, SWP_NOSIZE | SWP_NOZORDER);
  }
  ShowWindow(main, SW_SHOW);
  if (IsIconic(main)) ShowWindow(main, SW_RESTORE);
  SetForegroundWindow(main);
}

bool app_window_hidden_in_tray() {
  bool hidden = false;
  remembered_place().read([&](const std::optional<RECT>& p) { hidden = p.has_value(); });
  return hidden;
}

}  // namespace tndl::win

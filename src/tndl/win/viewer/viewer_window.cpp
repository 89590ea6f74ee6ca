#include "tndl/win/viewer/viewer_window.hpp"

#include <windows.h>
#include <windowsx.h>

#include <objbase.h>
#include <shellapi.h>
#include <shobjidl.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <future>
#include <mutex>
#include <set>
#include <tuple>
#include <utility>
#include <variant>
#include <vector>

#include "tndl/proto/base/log.hpp"
#include "tndl/proto/os/thread.hpp"
#include "tndl/win/base/win_util.hpp"
#include "tndl/win/inject/inject.hpp"
#include "tndl/win/input/portable/hook_logic.hpp"
#include "tndl/win/viewer/portable/viewer_geometry.hpp"

namespace tndl::win {
namespace {

constexpr LogTarget kViewerWindowLog{"tndl_win::viewer"};

constexpr UINT kMsgDraggedIn = WM_APP + 0x15;
constexpr UINT kMsgTitleBar = WM_APP + 0x16;
constexpr UINT kMsgBecomeWindow = WM_APP + 0x17;
constexpr UINT kMsgCopyGlobalData = 0x49;
constexpr COLORREF kBackground = RGB(13, 17, 23);
constexpr COLORREF kTextColour = RGB(160, 172, 189);
constexpr UINT kPlaceFlags = SWP_NOSIZE | SWP_NOZORDER | SWP_NOACTIVATE;  // 0x15
constexpr POINT kDefaultGrab{40, 12};

constexpr std::uint8_t kLeft = 1;
constexpr std::uint8_t kRight = 2;
constexpr std::uint8_t kMiddle = 4;
constexpr std::uint8_t kX1 = 8;
constexpr std::uint8_t kX2 = 16;

struct HeldPicture {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  FrameBuffer pixels;
};

struct KeyId {
  std::uint16_t scan = 0;
  bool extended = false;
  std::uint16_t vk = 0;
  friend auto operator<=>(const KeyId&, const KeyId&) = default;
};

// What the window thread, the window procedure and the Viewer handles share. Each part has a
// lock of its own and no two are held at once.
struct ViewerShared {
  ViewerEventSender events;

  std::mutex picture_mu;
  std::optional<HeldPicture> picture;

  std::mutex keys_mu;
  std::set<KeyId> held_keys;

  std::mutex press_mu;
  std::optional<std::chrono::steady_clock::time_point> press_deadline;

  std::mutex source_mu;
  std::uint32_t source_w = 1;
  std::uint32_t source_h = 1;

  std::mutex reported_mu;
  std::int32_t reported_w = 0;
  std::int32_t reported_h = 0;

  std::mutex saved_mu;
  RECT saved_rect{};

  std::mutex grab_mu;
  POINT grab = kDefaultGrab;

  bool report_resize = false;
  bool part = false;
  bool accept_files = false;

  std::atomic<std::uint8_t> buttons{0};
  std::atomic<bool> in_size_move{false};
  std::atomic<bool> in_caption_drag{false};
  std::atomic<bool> full_screen{false};
  std::atomic<bool> became_window{false};
  std::atomic<bool> visible{true};
  std::atomic<bool> first_picture_shown{false};

  void send(ViewerEvent event) const { (void)events.send(std::move(event)); }
  void send_input(WindowInput input) const { send(ViewerEvent::Input{std::move(input)}); }

  POINT read_grab() {
    std::lock_guard lock(grab_mu);
    return grab;
  }
  void write_grab(POINT p) {
    std::lock_guard lock(grab_mu);
    grab = p;
  }
  bool press_pending() {
    std::lock_guard lock(press_mu);
    return press_deadline && *press_deadline > std::chrono::steady_clock::now();
  }
  std::pair<std::uint32_t, std::uint32_t> source_size() {
    std::lock_guard lock(source_mu);
    return {source_w, source_h};
  }
};

// ----- The icon ------------------------------------------------------------------------------

struct IconPicture {
  std::mutex mu;
  std::vector<std::uint8_t> rgba;
  int size = 0;
};

IconPicture& icon_picture() {
  static IconPicture picture;
  return picture;
}

// The colour bitmap's alpha decides what shows; the mask is left empty.
HICON make_viewer_icon() {
  std::vector<std::uint8_t> rgba;
  int size = 0;
  {
    std::lock_guard lock(icon_picture().mu);
    rgba = icon_picture().rgba;
    size = icon_picture().size;
  }
  if (size <= 0 || rgba.size() < static_cast<std::size_t>(size) * static_cast<std::size_t>(size) * 4) return nullptr;
  std::uint8_t* out = nullptr;
  UniqueBitmap colour(create_bgra_dib(nullptr, size, size, out));
  if (!colour) return nullptr;
  const std::size_t pixels = static_cast<std::size_t>(size) * static_cast<std::size_t>(size);
  for (std::size_t i = 0; i < pixels; ++i) {
    out[i * 4] = rgba[i * 4 + 2];
    out[i * 4 + 1] = rgba[i * 4 + 1];
    out[i * 4 + 2] = rgba[i * 4];
    out[i * 4 + 3] = rgba[i * 4 + 3];
  }
  return icon_from_colour(colour.get(), size);
}

// Made once per process, the first time a viewer needs it; kept for the whole run.
HICON viewer_icon() {
  static const HICON icon = make_viewer_icon();
  return icon;
}

// ----- DWM, loaded when first used (dwmapi.dll is not always there) ---------------------------

struct DwmMargins {
  int left, right, top, bottom;
};
using DwmExtendFrameFn = HRESULT(WINAPI*)(HWND, const DwmMargins*);
using DwmSetAttributeFn = HRESULT(WINAPI*)(HWND, DWORD, LPCVOID, DWORD);

struct Dwm {
  DwmExtendFrameFn extend_frame = nullptr;
  DwmSetAttributeFn set_attribute = nullptr;
};

const Dwm& dwm() {
  static const Dwm fns = [] {
    Dwm d;
    if (HMODULE lib = LoadLibraryExW(L"dwmapi.dll", nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32)) {
      d.extend_frame = reinterpret_cast<DwmExtendFrameFn>(reinterpret_cast<void*>(GetProcAddress(lib, "DwmExtendFrameIntoClientArea")));
      d.set_attribute = reinterpret_cast<DwmSetAttributeFn>(reinterpret_cast<void*>(GetProcAddress(lib, "DwmSetWindowAttribute")));
    }
    return d;
  }();
  return fns;
}

bool dwm_set_bool(HWND window, DWORD attribute, BOOL value) {
  if (!dwm().set_attribute) return false;
  return SUCCEEDED(dwm().set_attribute(window, attribute, &value, sizeof(value)));
}

// ----- Helpers of the window procedure --------------------------------------------------------

ViewerShared* shared_of(HWND window) {
  auto* cell = reinterpret_cast<std::shared_ptr<ViewerShared>*>(GetWindowLongPtrW(window, GWLP_USERDATA));
  return cell ? cell->get() : nullptr;
}

std::int32_t dpi_of(HWND window) { return std::max<std::int32_t>(static_cast<std::int32_t>(GetDpiForWindow(window)), 96); }

Box box_of(const RECT& r) { return {r.left, r.top, r.right, r.bottom}; }

Rect rect_of(const RECT& r) { return {r.left, r.top, r.right - r.left, r.bottom - r.top}; }

Rect window_rect(HWND window) {
  RECT r{};
  GetWindowRect(window, &r);
  return rect_of(r);
}

Point2 map_client_point(ViewerShared& s, HWND window, std::int32_t x, std::int32_t y) {
  RECT client{};
  GetClientRect(window, &client);
  const auto [w, h] = s.source_size();
  return client_to_picture(x, y, client.right - client.left, client.bottom - client.top, w, h);
}

void send_button(ViewerShared& s, PointerButton button, bool down, Point2 p) {
  s.send_input(WindowInput::Button{button, down, p.x, p.y});
}

void release_held_input(ViewerShared& s) {
  std::set<KeyId> keys;
  {
    std::lock_guard lock(s.keys_mu);
    keys.swap(s.held_keys);
  }
  for (const auto& k : keys) s.send_input(WindowInput::Key{KeyEvent{k.scan, k.vk, k.extended, true}});
  const std::uint8_t held = s.buttons.exchange(0);
  constexpr std::pair<std::uint8_t, PointerButton> kOrder[] = {{kLeft, PointerButton::Left},
                                                               {kRight, PointerButton::Right},
                                                               {kMiddle, PointerButton::Middle},
                                                               {kX1, PointerButton::X1},
                                                               {kX2, PointerButton::X2}};
  for (const auto& [bit, button] : kOrder) {
    if (held & bit) send_button(s, button, false, {-1, -1});
  }
}

void report_client_size(ViewerShared& s, HWND window) {
  if (!s.report_resize) return;
  RECT client{};
  if (!GetClientRect(window, &client)) return;
  const std::int32_t w = client.right - client.left;
  const std::int32_t h = client.bottom - client.top;
  if (w < 50 || h < 50) return;
  {
    std::lock_guard lock(s.reported_mu);
    if (w == s.reported_w && h == s.reported_h) return;
    s.reported_w = w;
    s.reported_h = h;
  }
  s.send_input(WindowInput::Resize{w, h});
}

KeyId key_id(WPARAM wp, LPARAM lp) {
  const auto bits = static_cast<std::uint32_t>(lp);
  return {static_cast<std::uint16_t>((bits >> 16) & 0xFF), ((bits >> 24) & 1) != 0, static_cast<std::uint16_t>(wp & 0xFF)};
}

void key_down(ViewerShared& s, WPARAM wp, LPARAM lp) {
  const KeyId k = key_id(wp, lp);
  {
    std::lock_guard lock(s.keys_mu);
    s.held_keys.insert(k);
  }
  s.send_input(WindowInput::Key{KeyEvent{k.scan, k.vk, k.extended, false}});
}

void key_up(ViewerShared& s, WPARAM wp, LPARAM lp) {
  const KeyId k = key_id(wp, lp);
  {
    std::lock_guard lock(s.keys_mu);
    s.held_keys.erase(k);
  }
  s.send_input(WindowInput::Key{KeyEvent{k.scan, k.vk, k.extended, true}});
}

void drop_pending_mouse_messages(HWND window) {
  MSG msg;
  while (PeekMessageW(&msg, window, WM_MOUSEFIRST, 0x20E, PM_REMOVE)) {
  }
}

// Puts the window so that the cursor point sits on the grab point.
void put_under_cursor(ViewerShared& s, HWND window, POINT cursor) {
  const POINT grab = s.read_grab();
  SetWindowPos(window, nullptr, cursor.x - grab.x, cursor.y - grab.y, 0, 0, kPlaceFlags);
}

void toggle_full_screen(ViewerShared& s, HWND window) {
  if (IsZoomed(window)) ShowWindow(window, SW_RESTORE);
  constexpr UINT kFlags = SWP_NOZORDER | SWP_FRAMECHANGED;
  if (s.full_screen.load()) {
    RECT saved{};
    {
      std::lock_guard lock(s.saved_mu);
      saved = s.saved_rect;
    }
    if (saved.right > saved.left && saved.bottom > saved.top) {
      SetWindowPos(window, nullptr, saved.left, saved.top, saved.right - saved.left, saved.bottom - saved.top, kFlags);
    }
  } else {
    RECT now{};
    GetWindowRect(window, &now);
    {
      std::lock_guard lock(s.saved_mu);
      s.saved_rect = now;
    }
    MONITORINFO mi{};
    mi.cbSize = sizeof(mi);
    if (GetMonitorInfoW(MonitorFromWindow(window, MONITOR_DEFAULTTONEAREST), &mi)) {
      const RECT& m = mi.rcMonitor;
      if (m.right > m.left && m.bottom > m.top) {
        SetWindowPos(window, nullptr, m.left, m.top, m.right - m.left, m.bottom - m.top, kFlags);
      }
    }
  }
  s.full_screen.store(!s.full_screen.load());
}

void bring_back_on_screen(HWND window) {
  RECT r{};
  if (!GetWindowRect(window, &r)) return;
  MONITORINFO mi{};
  mi.cbSize = sizeof(mi);
  if (!GetMonitorInfoW(MonitorFromWindow(window, MONITOR_DEFAULTTONEAREST), &mi)) return;
  if (auto p = back_on_screen(box_of(r), box_of(mi.rcWork))) {
    kViewerWindowLog.info("viewer: let go of off the screen, back onto it at ({}, {})", p->x, p->y);
    SetWindowPos(window, nullptr, p->x, p->y, 0, 0, kPlaceFlags);
  }
}

void paint(ViewerShared& s, HWND window) {
  PAINTSTRUCT ps{};
  HDC dc = BeginPaint(window, &ps);
  if (!dc) return;
  RECT client{};
  GetClientRect(window, &client);
  const std::int32_t cw = client.right - client.left;
  const std::int32_t ch = client.bottom - client.top;
  {
    std::lock_guard lock(s.picture_mu);
    const auto& pic = s.picture;
    const bool drawable = pic && pic->width > 0 && pic->height > 0 &&
                          pic->pixels.size() / 4 / pic->width >= pic->height;
    if (!drawable) {
      if (cw > 0 && ch > 0) {
        HBRUSH brush = CreateSolidBrush(kBackground);
        FillRect(dc, &client, brush);
        DeleteObject(brush);
      }
      HFONT font = CreateFontW(-18, 0, 0, 0, 400, FALSE, FALSE, FALSE, DEFAULT_CHARSET, OUT_DEFAULT_PRECIS,
                               CLIP_DEFAULT_PRECIS, CLEARTYPE_QUALITY, 0, L"Segoe UI");
      HGDIOBJ old = font ? SelectObject(dc, font) : nullptr;
      SetBkMode(dc, TRANSPARENT);
      SetTextColor(dc, kTextColour);
      RECT text = client;
      DrawTextW(dc, L"Connecting\u2026", -1, &text, DT_CENTER | DT_VCENTER | DT_SINGLELINE);
      if (old) SelectObject(dc, old);
      if (font) DeleteObject(font);
    } else {
      const Letterbox box = cw > 0 && ch > 0 ? letterbox(cw, ch, pic->width, pic->height)
                                             : Letterbox{0, 0, static_cast<std::int32_t>(pic->width),
                                                         static_cast<std::int32_t>(pic->height)};
      HBRUSH brush = CreateSolidBrush(kBackground);
      const auto bar = [&](LONG l, LONG t, LONG r, LONG b) {
        if (r > l && b > t) {
          const RECT rc{l, t, r, b};
          FillRect(dc, &rc, brush);
        }
      };
      bar(0, 0, cw, box.oy);
      bar(0, box.oy + box.dh, cw, ch);
      bar(0, box.oy, box.ox, box.oy + box.dh);
      bar(box.ox + box.dw, box.oy, cw, box.oy + box.dh);
      DeleteObject(brush);
      if (box.dw != static_cast<std::int32_t>(pic->width) || box.dh != static_cast<std::int32_t>(pic->height)) {
        SetStretchBltMode(dc, HALFTONE);
        SetBrushOrgEx(dc, 0, 0, nullptr);
      }
      BITMAPINFO bi{};
      bi.bmiHeader.biSize = sizeof(BITMAPINFOHEADER);
      bi.bmiHeader.biWidth = static_cast<LONG>(pic->width);
      bi.bmiHeader.biHeight = -static_cast<LONG>(pic->height);
      bi.bmiHeader.biPlanes = 1;
      bi.bmiHeader.biBitCount = 32;
      bi.bmiHeader.biCompression = BI_RGB;
      StretchDIBits(dc, box.ox, box.oy, box.dw, box.dh, 0, 0, static_cast<int>(pic->width),
                    static_cast<int>(pic->height), pic->pixels.data(), &bi, DIB_RGB_COLORS, SRCCOPY);
    }
  }
  EndPaint(window, &ps);
}

// A press arrived on the caption while a drag-in waited for it: the system's move loop runs
// with the cursor held at the grab point.
LRESULT caption_drag(ViewerShared& s, HWND window, WPARAM wp, LPARAM lp) {
  {
    std::lock_guard lock(s.press_mu);
    s.press_deadline.reset();
  }
  s.buttons.fetch_and(static_cast<std::uint8_t>(~kLeft));
  s.in_caption_drag.store(true);
  const POINT cursor{GET_X_LPARAM(lp), GET_Y_LPARAM(lp)};
  put_under_cursor(s, window, cursor);
  kViewerWindowLog.debug("viewer: the move loop starts at ({}, {})", cursor.x, cursor.y);
  const LRESULT result = DefWindowProcW(window, WM_NCLBUTTONDOWN, wp, lp);
  kViewerWindowLog.debug("viewer: the move loop ended");
  s.in_caption_drag.store(false);
  drop_pending_mouse_messages(window);
  return result;
}

void dragged_in(ViewerShared& s, HWND window) {
  SetForegroundWindow(window);
  POINT cursor{};
  GetCursorPos(&cursor);
  put_under_cursor(s, window, cursor);
  const bool held = drag_button_held_flag().load();
  kViewerWindowLog.debug("viewer: dragged in at ({}, {}), button still held: {}", cursor.x, cursor.y, held);
  if (!held) return;
  {
    std::lock_guard lock(s.press_mu);
    s.press_deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(800);
  }
  press_left_button();
}

void title_bar_action(ViewerShared& s, HWND window, WPARAM action) {
  const auto let_go = [&] {
    s.buttons.fetch_and(static_cast<std::uint8_t>(~kLeft));
    ReleaseCapture();
  };
  switch (action) {
    case 1:
      if (GetAsyncKeyState(VK_LBUTTON) >= 0) return;
      let_go();
      s.in_caption_drag.store(true);
      SendMessageW(window, WM_SYSCOMMAND, SC_MOVE | HTCAPTION, 0);
      s.in_caption_drag.store(false);
      drop_pending_mouse_messages(window);
      return;
    case 2:
      let_go();
      ShowWindow(window, SW_MINIMIZE);
      return;
    case 3:
      let_go();
      ShowWindow(window, IsZoomed(window) ? SW_RESTORE : SW_MAXIMIZE);
      return;
    default:
      return;
  }
}

// CLSID_TaskbarList; declared here so that no extra import library is needed.
constexpr CLSID kTaskbarListClass = {0x56FDF344, 0xFD6D, 0x11D0, {0x95, 0x8A, 0x00, 0x60, 0x97, 0xC9, 0xA0, 0x90}};

void add_taskbar_button(HWND window) {
  (void)CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
  ITaskbarList* list = nullptr;
  if (FAILED(CoCreateInstance(kTaskbarListClass, nullptr, CLSCTX_INPROC_SERVER, __uuidof(ITaskbarList),
                              reinterpret_cast<void**>(&list))) ||
      list == nullptr) {
    return;
  }
  if (SUCCEEDED(list->HrInit())) (void)list->AddTab(window);
  list->Release();
}

void become_window(ViewerShared& s, HWND window, std::int32_t x, std::int32_t y) {
  auto ex = static_cast<std::uint32_t>(GetWindowLongPtrW(window, GWL_EXSTYLE));
  ex = (ex & ~0x080C00A0u) | WS_EX_APPWINDOW;
  SetWindowLongPtrW(window, GWL_EXSTYLE, static_cast<LONG_PTR>(ex));
  SetWindowPos(window, HWND_NOTOPMOST, 0, 0, 0, 0, SWP_FRAMECHANGED | SWP_NOMOVE | SWP_NOSIZE);
  InvalidateRect(window, nullptr, FALSE);
  add_taskbar_button(window);
  s.became_window.store(true);
  RECT r{};
  GetWindowRect(window, &r);
  kViewerWindowLog.debug("viewer: the part became the window at ({}, {}), held at ({}, {})", r.left, r.top, x, y);
  const Point2 grab = became_window_grab(x, y, box_of(r));
  s.write_grab({grab.x, grab.y});
  PostMessageW(window, kMsgDraggedIn, static_cast<WPARAM>(static_cast<std::intptr_t>(x)),
               static_cast<LPARAM>(y));
}

PointerButton pointer_button_of(UINT msg, WPARAM wp) {
  switch (msg) {
    case WM_LBUTTONDOWN:
    case WM_LBUTTONUP:
      return PointerButton::Left;
    case WM_RBUTTONDOWN:
    case WM_RBUTTONUP:
      return PointerButton::Right;
    case WM_MBUTTONDOWN:
    case WM_MBUTTONUP:
      return PointerButton::Middle;
    default:
      return GET_XBUTTON_WPARAM(wp) == XBUTTON2 ? PointerButton::X2 : PointerButton::X1;
  }
}

std::uint8_t bit_of(PointerButton b) { return static_cast<std::uint8_t>(1u << static_cast<unsigned>(b)); }

LRESULT CALLBACK viewer_window_proc(HWND window, UINT msg, WPARAM wp, LPARAM lp) {
  if (msg == WM_NCCREATE) {
    // The window's own reference, dropped at WM_NCDESTROY.
    const auto* create = reinterpret_cast<const CREATESTRUCTW*>(lp);
    const auto* opener = static_cast<const std::shared_ptr<ViewerShared>*>(create->lpCreateParams);
    auto* cell = new std::shared_ptr<ViewerShared>(*opener);
    SetWindowLongPtrW(window, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(cell));
    return DefWindowProcW(window, msg, wp, lp);
  }
  ViewerShared* sp = shared_of(window);
  if (!sp) return DefWindowProcW(window, msg, wp, lp);
  ViewerShared& s = *sp;
  switch (msg) {
    case WM_DESTROY:
      release_held_input(s);
      s.send(ViewerEvent::Closed{});
      PostQuitMessage(0);
      return 0;
    case WM_MOVE:
      if (s.became_window.load()) s.send(ViewerEvent::Moved{window_rect(window)});
      break;
    case WM_SIZE:
      if (wp != SIZE_MINIMIZED && !s.in_size_move.load()) report_client_size(s, window);
      break;
    case WM_KILLFOCUS:
      release_held_input(s);
      return 0;
    case WM_PAINT:
      paint(s, window);
      return 0;
    case WM_CLOSE:
      DestroyWindow(window);
      return 0;
    case WM_ERASEBKGND:
      return 1;
    case WM_NCDESTROY: {
      auto* cell = reinterpret_cast<std::shared_ptr<ViewerShared>*>(GetWindowLongPtrW(window, GWLP_USERDATA));
      SetWindowLongPtrW(window, GWLP_USERDATA, 0);
      delete cell;
      break;
    }
    case WM_NCCALCSIZE:
      if (!wp) break;
      if (IsZoomed(window)) {
        const auto dpi = static_cast<UINT>(dpi_of(window));
        const int frame = GetSystemMetricsForDpi(SM_CXFRAME, dpi) + GetSystemMetricsForDpi(SM_CXPADDEDBORDER, dpi);
        RECT& r = reinterpret_cast<NCCALCSIZE_PARAMS*>(lp)->rgrc[0];
        InflateRect(&r, -frame, -frame);
      }
      return 0;
    case WM_NCHITTEST: {
      if (s.press_pending()) return HTCAPTION;
      if (IsZoomed(window)) return HTCLIENT;
      RECT r{};
      GetWindowRect(window, &r);
      return border_hit(GET_X_LPARAM(lp), GET_Y_LPARAM(lp), box_of(r), 6 * dpi_of(window) / 96);
    }
    case WM_NCLBUTTONDOWN:
      if (s.press_pending()) return caption_drag(s, window, wp, lp);
      break;
    case WM_KEYDOWN:
      if (wp == VK_F11) {
        if (!(lp & (1 << 30))) toggle_full_screen(s, window);
      } else {
        key_down(s, wp, lp);
      }
      return 0;
    case WM_KEYUP:
    case WM_SYSKEYUP:
      if (wp != VK_F11) key_up(s, wp, lp);
      return 0;
    case WM_SYSKEYDOWN:
      if (wp == VK_F4) return DefWindowProcW(window, msg, wp, lp);
      if (wp != VK_F11) key_down(s, wp, lp);
      return 0;
    case WM_MOUSEMOVE:
      if (!s.in_caption_drag.load()) {
        const Point2 p = map_client_point(s, window, GET_X_LPARAM(lp), GET_Y_LPARAM(lp));
        s.send_input(WindowInput::Move{p.x, p.y});
      }
      return 0;
    case WM_LBUTTONDOWN:
    case WM_RBUTTONDOWN:
    case WM_MBUTTONDOWN:
    case WM_XBUTTONDOWN:
      if (!s.in_caption_drag.load()) {
        const PointerButton b = pointer_button_of(msg, wp);
        SetCapture(window);
        s.buttons.fetch_or(bit_of(b));
        send_button(s, b, true, map_client_point(s, window, GET_X_LPARAM(lp), GET_Y_LPARAM(lp)));
      }
      return msg == WM_XBUTTONDOWN ? TRUE : 0;
    case WM_LBUTTONUP:
    case WM_RBUTTONUP:
    case WM_MBUTTONUP:
    case WM_XBUTTONUP:
      if (!s.in_caption_drag.load()) {
        const PointerButton b = pointer_button_of(msg, wp);
        const std::uint8_t left = s.buttons.fetch_and(static_cast<std::uint8_t>(~bit_of(b))) & ~bit_of(b);
        if (left == 0) ReleaseCapture();
        send_button(s, b, false, map_client_point(s, window, GET_X_LPARAM(lp), GET_Y_LPARAM(lp)));
      }
      return msg == WM_XBUTTONUP ? TRUE : 0;
    case WM_MOUSEWHEEL:
    case WM_MOUSEHWHEEL:
      if (!s.in_caption_drag.load()) {
        POINT pt{GET_X_LPARAM(lp), GET_Y_LPARAM(lp)};
        ScreenToClient(window, &pt);
        const Point2 p = map_client_point(s, window, pt.x, pt.y);
        s.send_input(WindowInput::Wheel{GET_WHEEL_DELTA_WPARAM(wp), msg == WM_MOUSEHWHEEL, p.x, p.y});
      }
      return 0;
    case WM_ENTERSIZEMOVE:
      s.in_size_move.store(true);
      break;
    case WM_EXITSIZEMOVE:
      s.in_size_move.store(false);
      if (!s.full_screen.load()) bring_back_on_screen(window);
      report_client_size(s, window);
      if (s.became_window.load()) s.send(ViewerEvent::MoveEnded{window_rect(window)});
      break;
    case WM_DROPFILES: {
      auto drop = reinterpret_cast<HDROP>(wp);
      std::vector<std::filesystem::path> paths;
      const UINT count = DragQueryFileW(drop, 0xFFFFFFFF, nullptr, 0);
      for (UINT i = 0; i < count; ++i) {
        const UINT n = DragQueryFileW(drop, i, nullptr, 0);
        if (n == 0) continue;
        std::wstring path(n + 1, L'\0');
        const UINT got = DragQueryFileW(drop, i, path.data(), n + 1);
        if (got == 0) continue;
        path.resize(got);
        paths.emplace_back(std::move(path));
      }
      DragFinish(drop);
      if (!paths.empty()) s.send(ViewerEvent::FilesDropped{std::move(paths)});
      return 0;
    }
    case kMsgDraggedIn:
      dragged_in(s, window);
      return 0;
    case kMsgTitleBar:
      title_bar_action(s, window, wp);
      return 0;
    case kMsgBecomeWindow:
      become_window(s, window, static_cast<std::int32_t>(static_cast<std::uint32_t>(wp)),
                    static_cast<std::int32_t>(static_cast<std::uint32_t>(lp)));
      return 0;
    default:
      break;
  }
  return DefWindowProcW(window, msg, wp, lp);
}

// Registered once per process.
bool register_viewer_class() {
  static const bool registered = [] {
    WNDCLASSEXW wc{};
    wc.cbSize = sizeof(wc);
    wc.lpfnWndProc = viewer_window_proc;
    wc.hInstance = this_module();
    wc.hCursor = LoadCursorW(nullptr, IDC_ARROW);
    wc.lpszClassName = kViewerClass;
    return RegisterClassExW(&wc) != 0 || GetLastError() == ERROR_CLASS_ALREADY_EXISTS;
  }();
  return registered;
}

struct Opening {
  std::string title;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::optional<DragArrival> drag;
  ViewerOptions options;
};

using Answer = std::variant<HWND, std::string>;

void viewer_thread_body(Opening o, std::shared_ptr<ViewerShared> shared, std::promise<Answer> answer) {
  register_viewer_class();
  POINT p{};
  if (o.drag) {
    p = {o.drag->x, o.drag->y};
  } else {
    GetCursorPos(&p);
  }
  MONITORINFO mi{};
  mi.cbSize = sizeof(mi);
  GetMonitorInfoW(MonitorFromPoint(p, MONITOR_DEFAULTTONEAREST), &mi);
  const Box monitor = box_of(mi.rcMonitor);
  const bool part = o.options.part;
  const double scale = viewer_scale(o.width, o.height, monitor.width(), monitor.height(), part);
  const Size2 size = viewer_window_size(o.width, o.height, monitor.width(), monitor.height(), part);
  Point2 at;
  if (part) {
    at = {o.options.part_position.x, o.options.part_position.y};
  } else if (o.drag) {
    const Point2 grab = arrival_grab(o.drag->grab_dx, o.drag->grab_dy, scale, size);
    shared->write_grab({grab.x, grab.y});
    at = {o.drag->x - grab.x, o.drag->y - grab.y};
  } else {
    at = centred_in_monitor({p.x, p.y}, size, monitor);
  }
  RECT place{at.x, at.y, at.x + size.w, at.y + size.h};
  {
    std::lock_guard lock(shared->saved_mu);
    shared->saved_rect = place;
  }
  if (o.options.full_screen) place = mi.rcMonitor;

  const DWORD ex_style = part ? 0x080800A8 : 0;
  const DWORD style = part ? 0x00CF0000 : 0x10CF0000;
  const std::wstring title = to_wide(o.title);
  const int w = place.right - place.left;
  const int h = place.bottom - place.top;
  HWND window = CreateWindowExW(ex_style, kViewerClass, title.c_str(), style, w > 0 ? place.left : CW_USEDEFAULT,
                                place.top, w, h, nullptr, nullptr, this_module(), &shared);
  if (!window) {
    answer.set_value(fmt::format("viewer window: {}", last_error()));
    return;
  }
  if (shared->accept_files) {
    DragAcceptFiles(window, TRUE);
    for (UINT m : {static_cast<UINT>(WM_DROPFILES), static_cast<UINT>(WM_COPYDATA), kMsgCopyGlobalData}) {
      ChangeWindowMessageFilterEx(window, m, MSGFLT_ALLOW, nullptr);
    }
  }
  if (dwm().extend_frame) {
    const DwmMargins margins{0, 0, 0, 1};
    (void)dwm().extend_frame(window, &margins);
  }
  SetWindowPos(window, nullptr, 0, 0, 0, 0, SWP_NOSIZE | SWP_NOMOVE | SWP_NOZORDER | SWP_NOACTIVATE | SWP_FRAMECHANGED);
  if (!dwm_set_bool(window, 20, TRUE)) dwm_set_bool(window, 19, TRUE);
  if (HICON icon = viewer_icon()) {
    SendMessageW(window, WM_SETICON, ICON_BIG, reinterpret_cast<LPARAM>(icon));
    SendMessageW(window, WM_SETICON, ICON_SMALL, reinterpret_cast<LPARAM>(icon));
  }
  if (part) {
    SetLayeredWindowAttributes(window, 0, 255, LWA_ALPHA);
    dwm_set_bool(window, 3, TRUE);
  } else {
    ShowWindow(window, SW_SHOWNORMAL);
    ShowWindow(window, SW_SHOWNORMAL);
    SetForegroundWindow(window);
  }
  answer.set_value(window);
  shared.reset();
  MSG msg;
  while (GetMessageW(&msg, nullptr, 0, 0) > 0) DispatchMessageW(&msg);
}

// ----- The handle -----------------------------------------------------------------------------

class WinViewer final : public Viewer {
 public:
  WinViewer(std::shared_ptr<ViewerShared> shared, HWND window) : s_(std::move(shared)), window_(window) {}

  FrameBuffer show_frame(std::uint32_t width, std::uint32_t height, FrameBuffer bgra) override {
    FrameBuffer old;
    {
      std::lock_guard lock(s_->picture_mu);
      if (s_->picture) old = std::move(s_->picture->pixels);
      s_->picture = HeldPicture{width, height, std::move(bgra)};
    }
    {
      std::lock_guard lock(s_->source_mu);
      s_->source_w = width;
      s_->source_h = height;
    }
    InvalidateRect(window_, nullptr, FALSE);
    if (s_->part && !s_->first_picture_shown.exchange(true)) {
      if (s_->visible.load() && !s_->became_window.load()) ShowWindowAsync(window_, SW_SHOWNOACTIVATE);
    }
    return old;
  }

  void set_position(std::int32_t x, std::int32_t y, bool visible) override {
    if (!s_->part) return;
    s_->visible.store(visible);
    UINT flags = SWP_ASYNCWINDOWPOS | SWP_NOACTIVATE | SWP_NOZORDER | SWP_NOSIZE;
    if (!visible) {
      flags |= SWP_HIDEWINDOW;
    } else if (s_->first_picture_shown.load()) {
      flags |= SWP_SHOWWINDOW;
    }
    SetWindowPos(window_, nullptr, x, y, 0, 0, flags);
  }

  void become_window(std::int32_t x, std::int32_t y) override {
    PostMessageW(window_, kMsgBecomeWindow, static_cast<WPARAM>(static_cast<std::intptr_t>(x)),
                 static_cast<LPARAM>(y));
  }

  void set_title(const std::string& title) override { SetWindowTextW(window_, to_wide(title).c_str()); }

  void close() override { PostMessageW(window_, WM_CLOSE, 0, 0); }

  std::uint64_t window_handle() const override { return handle_value(window_); }

  void dragged_in(std::int32_t x, std::int32_t y) override {
    PostMessageW(window_, kMsgDraggedIn, static_cast<WPARAM>(static_cast<std::intptr_t>(x)), static_cast<LPARAM>(y));
  }

  void title_bar_command(std::uint8_t action) override {
    PostMessageW(window_, kMsgTitleBar, static_cast<WPARAM>(action) + 1, 0);
  }

 private:
  std::shared_ptr<ViewerShared> s_;
  HWND window_;
};

}  // namespace

void set_viewer_icon_picture(std::vector<std::uint8_t> rgba, int size) {
  std::lock_guard lock(icon_picture().mu);
  icon_picture().rgba = std::move(rgba);
  icon_picture().size = size;
}

Result<std::shared_ptr<Viewer>> open_viewer_window(const std::string& title, std::uint32_t width,
                                                   std::uint32_t height, ViewerEventSender events,
                                                   std::optional<DragArrival> drag,
                                                   const ViewerOptions& options) {
  auto shared = std::make_shared<ViewerShared>();
  shared->events = std::move(events);
  shared->source_w = std::max<std::uint32_t>(width, 1);
  shared->source_h = std::max<std::uint32_t>(height, 1);
  shared->reported_w = static_cast<std::int32_t>(std::min<std::uint32_t>(width, INT32_MAX));
  shared->reported_h = static_cast<std::int32_t>(std::min<std::uint32_t>(height, INT32_MAX));
  shared->report_resize = options.windowed;
  shared->part = options.part;
  shared->accept_files = options.accept_drops;
  shared->full_screen.store(options.full_screen);

  std::promise<Answer> promise;
  auto answer = promise.get_future();
  Opening opening{title, width, height, drag, options};
  auto started = spawn_detached_thread(
      "tndl-viewer-ui", [opening = std::move(opening), shared, promise = std::move(promise)]() mutable {
        viewer_thread_body(std::move(opening), std::move(shared), std::move(promise));
      });
  if (!started) return fail("the viewer thread stopped");
  Answer got;
  try {
    got = answer.get();
  } catch (const std::future_error&) {
    return fail("the viewer thread stopped");
  }
  if (auto* text = std::get_if<std::string>(&got)) return fail(std::move(*text));
  return std::make_shared<WinViewer>(std::move(shared), std::get<HWND>(got));
}

}  // namespace tndl::win

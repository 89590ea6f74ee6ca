// The latency target: a window for timing how long a click on a streamed window takes to show
// up in its picture on another PC. Its whole client area has one colour; a left click turns a
// yellow window dark and any other colour yellow. The A key starts a moving pattern, for
// timing pictures per second, and a second press stops it. Run it on the PC that shows the
// window and point `tandrel --probe` at that PC.

#include <windows.h>
#include <windowsx.h>

#include <cstdint>

namespace {

constexpr COLORREF kYellow = RGB(240, 208, 96);
constexpr COLORREF kDark = RGB(8, 16, 32);
constexpr UINT_PTR kAnimationTimer = 1;

COLORREF g_colour = kYellow;
bool g_animating = false;
std::uint32_t g_phase = 0;

void paint(HWND window) {
  PAINTSTRUCT ps{};
  HDC dc = BeginPaint(window, &ps);
  RECT client{};
  GetClientRect(window, &client);
  HBRUSH fill = CreateSolidBrush(g_colour);
  FillRect(dc, &client, fill);
  DeleteObject(fill);
  if (g_animating) {
    // Bars that move on every picture, away from the centre pixel the probe watches: the
    // picture changes all the time, the colour under the click point does not.
    const LONG w = client.right - client.left;
    const LONG h = client.bottom - client.top;
    HBRUSH bar = CreateSolidBrush(RGB(g_phase * 7 % 256, g_phase * 3 % 256, 200));
    for (LONG i = 0; i < 8; ++i) {
      const LONG x = static_cast<LONG>((g_phase * 9 + static_cast<std::uint32_t>(i) * 97) % static_cast<std::uint32_t>(w > 0 ? w : 1));
      RECT top{x, 0, x + 24, h / 2 - 20};
      RECT bottom{w - x - 24, h / 2 + 20, w - x, h};
      FillRect(dc, &top, bar);
      FillRect(dc, &bottom, bar);
    }
    DeleteObject(bar);
  }
  EndPaint(window, &ps);
}

LRESULT CALLBACK target_proc(HWND window, UINT msg, WPARAM wp, LPARAM lp) {
  switch (msg) {
    case WM_LBUTTONDOWN:
      g_colour = g_colour == kYellow ? kDark : kYellow;
      InvalidateRect(window, nullptr, FALSE);
      return 0;
    case WM_KEYDOWN:
      if (wp == 'A' && !(lp & (1 << 30))) {
        g_animating = !g_animating;
        if (g_animating) {
          SetTimer(window, kAnimationTimer, 16, nullptr);
        } else {
          KillTimer(window, kAnimationTimer);
        }
        InvalidateRect(window, nullptr, FALSE);
      }
      return 0;
    case WM_TIMER:
      ++g_phase;
      InvalidateRect(window, nullptr, FALSE);
      return 0;
    case WM_ERASEBKGND:
      return 1;
    case WM_PAINT:
      paint(window);
      return 0;
    case WM_DESTROY:
      PostQuitMessage(0);
      return 0;
    default:
      return DefWindowProcW(window, msg, wp, lp);
  }
}

}  // namespace

int WINAPI wWinMain(HINSTANCE instance, HINSTANCE, PWSTR, int show) {
  WNDCLASSEXW wc{};
  wc.cbSize = sizeof(wc);
  wc.lpfnWndProc = target_proc;
  wc.hInstance = instance;
  wc.hCursor = LoadCursorW(nullptr, IDC_ARROW);
  wc.lpszClassName = L"TNDL_LatencyTarget";
  if (!RegisterClassExW(&wc)) return 1;
  HWND window = CreateWindowExW(0, wc.lpszClassName, L"tndl latency target", WS_OVERLAPPEDWINDOW, 120, 120, 640, 480,
                                nullptr, nullptr, instance, nullptr);
  if (!window) return 1;
  ShowWindow(window, show);
  UpdateWindow(window);
  MSG msg;
  while (GetMessageW(&msg, nullptr, 0, 0) > 0) {
    TranslateMessage(&msg);
    DispatchMessageW(&msg);
  }
  return 0;
}

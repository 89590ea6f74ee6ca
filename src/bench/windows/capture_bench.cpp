// Times the Windows capture paths that run without a graphics card's help, each beside a plain
// copy of the same bytes: the GDI desktop thumbnail of the whole screen (BitBlt, cursor, scaling
// to 640 × 360), PrintWindow capture of a 1280 × 720 window through the window capturer, and
// the NV12 conversion of a 1080p picture on 1 and 4 threads. Google Benchmark is not built for
// Windows, so this is a plain program: it prints the median and the 90th percentile of each.
//
//   win-capture-bench.exe [runs]     (default 60 runs of each)

#include <windows.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "tndl/win/capture/capture.hpp"
#include "tndl/win/capture/portable/nv12.hpp"
#include "tndl/win/windows/monitors.hpp"

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// Runs `work` `runs` times (each after `prepare`, which is not timed) and prints its times.
void time_it(const std::string& what, int runs, const std::function<void()>& work,
             const std::function<void()>& prepare = [] {}) {
  std::vector<double> ms;
  for (int i = 0; i < runs; ++i) {
    prepare();
    const auto start = Clock::now();
    work();
    ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
  }
  std::sort(ms.begin(), ms.end());
  std::printf("%-52s median %7.2f ms   p90 %7.2f ms\n", what.c_str(), ms[ms.size() / 2], ms[ms.size() * 9 / 10]);
}

void copy_beside(int runs, std::size_t bytes) {
  std::vector<std::uint8_t> a(bytes, 7), b(bytes);
  time_it("  plain copy of the same " + std::to_string(bytes / 1024) + " KiB", runs, [&] {
    std::memcpy(b.data(), a.data(), bytes);
  });
}

// A 1280 × 720 window whose colour changes before every print, on a thread that pumps.
struct BenchWindow {
  HWND hwnd = nullptr;
  std::thread thread;
  static inline COLORREF colour = RGB(10, 20, 30);

  BenchWindow() {
    HANDLE ready = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    thread = std::thread([this, ready] {
      WNDCLASSW wc{};
      wc.lpfnWndProc = [](HWND h, UINT m, WPARAM w, LPARAM l) -> LRESULT {
        if (m == WM_ERASEBKGND || m == WM_PRINTCLIENT) {
          RECT r;
          GetClientRect(h, &r);
          HBRUSH b = CreateSolidBrush(colour);
          FillRect(reinterpret_cast<HDC>(w), &r, b);
          DeleteObject(b);
          return 1;
        }
        return DefWindowProcW(h, m, w, l);
      };
      wc.hInstance = GetModuleHandleW(nullptr);
      wc.lpszClassName = L"TndlBenchWindow";
      RegisterClassW(&wc);
      hwnd = CreateWindowExW(0, L"TndlBenchWindow", L"bench", WS_OVERLAPPEDWINDOW | WS_VISIBLE, 50, 50, 1280, 720,
                             nullptr, nullptr, GetModuleHandleW(nullptr), nullptr);
      SetEvent(ready);
      MSG m;
      while (GetMessageW(&m, nullptr, 0, 0) > 0) DispatchMessageW(&m);
    });
    WaitForSingleObject(ready, INFINITE);
    CloseHandle(ready);
  }
  ~BenchWindow() {
    PostMessageW(hwnd, WM_CLOSE, 0, 0);
    PostThreadMessageW(GetWindowThreadProcessId(hwnd, nullptr), WM_QUIT, 0, 0);
    thread.join();
  }
};

}  // namespace

int main(int argc, char** argv) {
  const int runs = argc > 1 ? std::max(5, std::atoi(argv[1])) : 60;
  const auto monitors = tndl::win::monitor_rects();
  std::printf("screen: %d monitor(s), the first %d x %d\n", static_cast<int>(monitors.size()),
              monitors.empty() ? 0 : monitors[0].w, monitors.empty() ? 0 : monitors[0].h);

  if (auto thumb = tndl::win::open_desktop_thumbnail_capture(640, 360)) {
    time_it("GDI desktop thumbnail to 640 x 360", runs, [&] { (void)(*thumb)->next_frame(0ms); });
    if (!monitors.empty()) copy_beside(runs, std::size_t(monitors[0].w) * monitors[0].h * 4);
  } else {
    std::printf("GDI desktop thumbnail: %s\n", thumb.error().text().c_str());
  }

  {
    BenchWindow window;
    auto capturer = tndl::win::capture_window_picture(window.hwnd, true);
    if (capturer) {
      int n = 0;
      std::size_t bytes = 0;
      time_it(
          "PrintWindow capture of a 1280 x 720 window", runs,
          [&] {
            auto f = (*capturer)->next_frame(100ms);
            if (f && *f) bytes = (*f)->bgra.size();
          },
          [&] {
            BenchWindow::colour = RGB(10, 20, ++n % 200);
            InvalidateRect(window.hwnd, nullptr, TRUE);
            std::this_thread::sleep_for(20ms);  // past the capturer's pace
          });
      copy_beside(runs, bytes ? bytes : std::size_t{1280} * 720 * 4);
    } else {
      std::printf("PrintWindow capture: %s\n", capturer.error().text().c_str());
    }
  }

  std::vector<std::uint8_t> bgra(std::size_t{1920} * 1080 * 4);
  for (std::size_t i = 0; i < bgra.size(); ++i) bgra[i] = static_cast<std::uint8_t>((i * 2654435761u) >> 13);
  const auto size = tndl::win::nv12_size_for(1920, 1080);
  std::vector<std::uint8_t> nv12(size.bytes());
  for (std::uint32_t threads : {1u, 4u}) {
    time_it("NV12 of a 1080p picture on " + std::to_string(threads) + " thread(s)", runs,
            [&] { tndl::win::bgra_to_nv12(bgra.data(), 1920, 1080, nv12.data(), size, threads); });
  }
  copy_beside(runs, bgra.size());
  return 0;
}

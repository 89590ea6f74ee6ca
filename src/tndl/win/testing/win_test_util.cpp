#include "tndl/win/testing/win_test_util.hpp"

#include "tndl/proto/files/fs.hpp"

#include <algorithm>
#include <cstring>
#include <future>

namespace tndl::testing {

bool wait_until(const std::function<bool()>& pred, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    if (pred()) return true;
    if (std::chrono::steady_clock::now() >= deadline) return pred();
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

bool wait_window_still(HWND window, std::chrono::milliseconds quiet, std::chrono::milliseconds timeout) {
  struct Seen {
    RECT rect{};
    LONG_PTR state = 0;
    bool operator==(const Seen& o) const { return EqualRect(&rect, &o.rect) != FALSE && state == o.state; }
  };
  const auto look = [window] {
    Seen s;
    GetWindowRect(window, &s.rect);
    s.state = GetWindowLongPtrW(window, GWL_STYLE) & (WS_MAXIMIZE | WS_MINIMIZE);
    return s;
  };
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  Seen last = look();
  auto since = std::chrono::steady_clock::now();
  while (std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    const Seen now = look();
    if (!(now == last)) {
      last = now;
      since = std::chrono::steady_clock::now();
    } else if (std::chrono::steady_clock::now() - since >= quiet) {
      return true;
    }
  }
  return false;
}

WindowThread::WindowThread(const std::function<HWND()>& make) {
  std::promise<HWND> made;
  auto ready = made.get_future();
  thread_ = std::thread([this, &make, &made] {
    HWND h = make();
    thread_id_ = GetCurrentThreadId();
    made.set_value(h);
    MSG msg;
    while (GetMessageW(&msg, nullptr, 0, 0) > 0) {
      if (msg.hwnd == nullptr && msg.message == WM_APP) {
        if (h != nullptr) DestroyWindow(h);  // on its own thread, while the loop still runs
        PostQuitMessage(0);
        continue;
      }
      TranslateMessage(&msg);
      DispatchMessageW(&msg);
    }
  });
  hwnd_ = ready.get();
}

void WindowThread::stop() {
  if (!thread_.joinable()) return;
  PostThreadMessageW(thread_id_, WM_APP, 0, 0);
  thread_.join();
}

void register_window_class(const wchar_t* name, WNDPROC proc) {
  WNDCLASSW wc{};
  wc.lpfnWndProc = proc;
  wc.hInstance = GetModuleHandleW(nullptr);
  wc.lpszClassName = name;
  wc.hbrBackground = reinterpret_cast<HBRUSH>(COLOR_WINDOW + 1);
  RegisterClassW(&wc);
}

namespace {

// A popup, not a window with a caption: under Wine without a window manager, hiding a
// captioned window waits 2 s for a window manager that never answers. `self` goes with it
// for its procedure.
HWND make_popup(const std::wstring& cls, const std::wstring& title, DWORD ex_style, RECT place, void* self) {
  HWND h = CreateWindowExW(ex_style, cls.c_str(), title.c_str(), WS_POPUP | WS_BORDER, place.left, place.top,
                           place.right - place.left, place.bottom - place.top, nullptr, nullptr,
                           GetModuleHandleW(nullptr), nullptr);
  if (h == nullptr) return nullptr;
  if (self != nullptr) SetWindowLongPtrW(h, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(self));
  ShowWindow(h, SW_SHOWNA);
  return h;
}

}  // namespace

TestWindow::TestWindow(std::wstring class_name, std::wstring title, DWORD ex_style, RECT place, bool own_class)
    : class_name_(std::move(class_name)), window_([&]() -> HWND {
        if (own_class) register_window_class(class_name_.c_str(), proc);
        return make_popup(class_name_, title, ex_style, place, own_class ? this : nullptr);
      }) {}

LRESULT CALLBACK TestWindow::proc(HWND hwnd, UINT msg, WPARAM wparam, LPARAM lparam) {
  if (msg == WM_CLOSE) {
    if (auto* self = reinterpret_cast<TestWindow*>(GetWindowLongPtrW(hwnd, GWLP_USERDATA))) ++self->closes_;
    return 0;
  }
  return DefWindowProcW(hwnd, msg, wparam, lparam);
}

HangingWindow::HangingWindow(std::wstring class_name, RECT place)
    : class_name_(std::move(class_name)),
      released_(CreateEventW(nullptr, TRUE, FALSE, nullptr)),
      hanging_(CreateEventW(nullptr, TRUE, FALSE, nullptr)),
      window_([&]() -> HWND {
        register_window_class(class_name_.c_str(), proc);
        return make_popup(class_name_, L"Hanging", 0, place, this);
      }) {}

HangingWindow::~HangingWindow() {
  release();
  window_.stop();
  CloseHandle(released_);
  CloseHandle(hanging_);
}

void HangingWindow::hang() {
  ResetEvent(released_);
  ResetEvent(hanging_);
  PostMessageW(hwnd(), kHang, 0, 0);
  WaitForSingleObject(hanging_, 10000);
}

void HangingWindow::release() { SetEvent(released_); }

LRESULT CALLBACK HangingWindow::proc(HWND hwnd, UINT msg, WPARAM wparam, LPARAM lparam) {
  if (msg == kHang) {
    if (auto* self = reinterpret_cast<HangingWindow*>(GetWindowLongPtrW(hwnd, GWLP_USERDATA))) {
      // Not a message wait: what other threads send the window waits until the release.
      SetEvent(self->hanging_);
      WaitForSingleObject(self->released_, INFINITE);
    }
    return 0;
  }
  return DefWindowProcW(hwnd, msg, wparam, lparam);
}

void inject_move_to(int x, int y, ULONG_PTR extra) {
  const int vx = GetSystemMetrics(SM_XVIRTUALSCREEN);
  const int vy = GetSystemMetrics(SM_YVIRTUALSCREEN);
  const int vw = std::max(1, GetSystemMetrics(SM_CXVIRTUALSCREEN));
  const int vh = std::max(1, GetSystemMetrics(SM_CYVIRTUALSCREEN));
  auto norm = [](long long v, long long size) {
    v = std::clamp<long long>(v, 0, size - 1);
    return static_cast<LONG>(std::min<long long>((v * 65536 + size - 1) / size, 65535));
  };
  INPUT in{};
  in.type = INPUT_MOUSE;
  in.mi.dx = norm(x - vx, vw);
  in.mi.dy = norm(y - vy, vh);
  in.mi.dwFlags = MOUSEEVENTF_MOVE | MOUSEEVENTF_ABSOLUTE | MOUSEEVENTF_VIRTUALDESK;
  in.mi.dwExtraInfo = extra;
  SendInput(1, &in, sizeof in);
}

void inject_key(WORD vk, WORD scan, bool up, ULONG_PTR extra) {
  INPUT in{};
  in.type = INPUT_KEYBOARD;
  in.ki.wVk = vk;
  in.ki.wScan = scan;
  in.ki.dwFlags = up ? KEYEVENTF_KEYUP : 0;
  in.ki.dwExtraInfo = extra;
  SendInput(1, &in, sizeof in);
}

void inject_button(DWORD flags, ULONG_PTR extra) {
  INPUT in{};
  in.type = INPUT_MOUSE;
  in.mi.dwFlags = flags;
  in.mi.dwExtraInfo = extra;
  SendInput(1, &in, sizeof in);
}

namespace {
std::atomic<int> g_left_presses{0};
}  // namespace

LeftPresses::LeftPresses() {
  g_left_presses.store(0);
  std::atomic<bool> ready{false};
  thread_ = std::thread([this, &ready] {
    MSG msg;
    PeekMessageW(&msg, nullptr, 0, 0, PM_NOREMOVE);  // the thread's queue, for its WM_QUIT
    HHOOK h = SetWindowsHookExW(WH_MOUSE_LL, hook, GetModuleHandleW(nullptr), 0);
    thread_id_.store(GetCurrentThreadId());
    ready.store(true);
    while (GetMessageW(&msg, nullptr, 0, 0) > 0) DispatchMessageW(&msg);
    if (h != nullptr) UnhookWindowsHookEx(h);
  });
  while (!ready.load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

LeftPresses::~LeftPresses() {
  PostThreadMessageW(thread_id_.load(), WM_QUIT, 0, 0);
  thread_.join();
}

bool LeftPresses::wait_for(int n, std::chrono::milliseconds timeout) const {
  return wait_until([n] { return g_left_presses.load() >= n; }, timeout);
}

LRESULT CALLBACK LeftPresses::hook(int code, WPARAM wp, LPARAM lp) {
  if (code == HC_ACTION && wp == WM_LBUTTONDOWN) g_left_presses.fetch_add(1);
  return CallNextHookEx(nullptr, code, wp, lp);
}

POINT cursor() {
  POINT p{};
  GetCursorPos(&p);
  return p;
}

bool copy_program_with_version(const std::filesystem::path& from, const std::filesystem::path& to,
                               std::array<std::uint16_t, 4> version, std::optional<std::string> record,
                               bool break_signature) {
  auto bytes = read_file(from);
  if (!bytes) return false;
  std::string& b = *bytes;
  // VS_FIXEDFILEINFO: its signature 0xFEEF04BD, the structure's version 1.0, then the file
  // version's most and least significant 32 bits, all little-endian. (The signature alone may
  // also stand in the code of a library that checks it.)
  const std::string signature("\xBD\x04\xEF\xFE\x00\x00\x01\x00", 8);
  const std::size_t at = b.find(signature);
  if (at == std::string::npos || at + 16 > b.size()) return false;
  if (break_signature) {
    b[at] = '\x00';
  } else {
    const std::uint32_t ms = (std::uint32_t{version[0]} << 16) | version[1];
    const std::uint32_t ls = (std::uint32_t{version[2]} << 16) | version[3];
    for (int i = 0; i < 4; ++i) {
      b[at + 8 + static_cast<std::size_t>(i)] = static_cast<char>((ms >> (8 * i)) & 0xFF);
      b[at + 12 + static_cast<std::size_t>(i)] = static_cast<char>((ls >> (8 * i)) & 0xFF);
    }
  }
  if (record) {
    const std::string marker = "TNDL-PROGRAM-VERSION:";
    const std::size_t r = b.find(marker);
    if (r == std::string::npos || r + marker.size() + record->size() + 1 > b.size()) return false;
    std::memcpy(b.data() + r + marker.size(), record->c_str(), record->size() + 1);
  }
  return static_cast<bool>(write_file(to, b));
}

}  // namespace tndl::testing

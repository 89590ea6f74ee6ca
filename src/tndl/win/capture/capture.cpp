#include "tndl/win/capture/capture.hpp"

#include <windows.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <map>
#include <thread>
#include <vector>

#include "tndl/core/stream/thumbs.hpp"
#include "tndl/proto/base/log.hpp"
#include "tndl/win/base/win_util.hpp"
#include "tndl/win/capture/d3d_capture.hpp"
#include "tndl/win/capture/portable/picture_ops.hpp"
#include "tndl/win/link/link.hpp"
#include "tndl/win/windows/hide.hpp"
#include "tndl/win/windows/monitors.hpp"
#include "tndl/win/windows/window_list.hpp"

namespace tndl::win {
namespace {

constexpr LogTarget kCaptureLog{"tndl_win::capture"};
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// ----- Input stamp ------------------------------------------------------------------------

Clock::time_point process_start() {
  static const Clock::time_point start = Clock::now();
  return start;
}
std::uint64_t ms_since_start() {
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - process_start()).count());
}
std::atomic<std::uint64_t> g_last_played_input{0};  // ms since the start + 1; 0: none yet

std::uint64_t input_idle_ms() {
  const std::uint64_t now = ms_since_start() + 1;
  const std::uint64_t last = g_last_played_input.load(std::memory_order_relaxed);
  const std::uint64_t since = last == 0 ? 1 : last;  // no input yet: idle since the start
  return now > since ? now - since : 0;
}

// ----- Small helpers ----------------------------------------------------------------------

Edges edges_of(const RECT& r) { return {r.left, r.top, r.right, r.bottom}; }

using DwmGetWindowAttributeFn = HRESULT(WINAPI*)(HWND, DWORD, PVOID, DWORD);
DwmGetWindowAttributeFn dwm_get_window_attribute() {
  static const DwmGetWindowAttributeFn fn = [] {
    HMODULE dwm = LoadLibraryExW(L"dwmapi.dll", nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32);
    return dwm ? reinterpret_cast<DwmGetWindowAttributeFn>(
                     reinterpret_cast<void*>(GetProcAddress(dwm, "DwmGetWindowAttribute")))
               : nullptr;
  }();
  return fn;
}
constexpr DWORD kDwmExtendedFrameBounds = 9;
constexpr DWORD kDwmCloaked = 14;

// The window's visible frame: the extended frame bounds, else the window rectangle.
std::optional<RECT> dwm_visible_frame(HWND window) {
  RECT r{};
  if (auto fn = dwm_get_window_attribute(); fn && SUCCEEDED(fn(window, kDwmExtendedFrameBounds, &r, sizeof r))) {
    return r;
  }
  if (GetWindowRect(window, &r)) return r;
  return std::nullopt;
}

bool is_cloaked(HWND window) {
  DWORD cloaked = 0;
  auto fn = dwm_get_window_attribute();
  return fn && SUCCEEDED(fn(window, kDwmCloaked, &cloaked, sizeof cloaked)) && cloaked != 0;
}

// A 32-bit top-down DIB selected into a memory DC; the old object goes back when it goes.
struct SelectedDib {
  HDC dc = nullptr;
  HBITMAP bitmap = nullptr;
  HGDIOBJ old = nullptr;
  std::uint8_t* bits = nullptr;
  std::int32_t width = 0;
  std::int32_t height = 0;

  SelectedDib() = default;
  SelectedDib(const SelectedDib&) = delete;
  SelectedDib& operator=(const SelectedDib&) = delete;
  ~SelectedDib() { reset(); }
  void reset() {
    if (bitmap) {
      SelectObject(dc, old);
      DeleteObject(bitmap);
    }
    bitmap = nullptr;
    old = nullptr;
    bits = nullptr;
    width = height = 0;
  }
  // Keeps the DIB when it has the size, else makes one; false when that fails.
  bool ensure(HDC memory_dc, std::int32_t w, std::int32_t h) {
    if (bitmap && width == w && height == h) return true;
    reset();
    dc = memory_dc;
    HBITMAP made = create_bgra_dib(memory_dc, w, h, bits);
    if (!made) return false;
    bitmap = made;
    old = SelectObject(memory_dc, made);
    width = w;
    height = h;
    return true;
  }
};

void delete_dc(HDC dc) { DeleteDC(dc); }
using UniqueDc = Unique<HDC, delete_dc>;

std::wstring class_name(HWND window, int units) {
  std::wstring name(static_cast<std::size_t>(units), L'\0');
  const int n = GetClassNameW(window, name.data(), units);
  name.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
  return name;
}

FrameBuffer buffer_copy(const std::uint8_t* data, std::size_t n) {
  FrameBuffer b = take_frame_buffer(n);
  b.resize(n);
  std::memcpy(b.data(), data, n);
  return b;
}

// ----- Desktop thumbnail ------------------------------------------------------------------

class DesktopThumbnailCapture final : public Capturer {
 public:
  DesktopThumbnailCapture(UniqueDc dc, std::uint32_t max_w, std::uint32_t max_h)
      : memory_dc_(std::move(dc)), max_width_(max_w), max_height_(max_h) {}

  Result<std::optional<Picture>> next_frame(std::chrono::nanoseconds interval) override {
    const auto now = Clock::now();
    if (last_capture_ && now - *last_capture_ < interval) std::this_thread::sleep_for(interval - (now - *last_capture_));
    last_capture_ = Clock::now();

    if (monitors_.empty() || !monitors_read_ || Clock::now() - *monitors_read_ >= 2s) {
      monitors_ = monitor_rects();
      monitors_read_ = Clock::now();
    }
    if (monitors_.empty()) return std::nullopt;
    const DesktopBox box = desktop_box(monitors_);
    if (box.width < 1 || box.height < 1 || box.width > INT32_MAX || box.height > INT32_MAX) return std::nullopt;
    const PictureSize target = thumbnail_size(box.width, box.height, max_width_, max_height_);
    const auto w = static_cast<std::int32_t>(box.width);
    const auto h = static_cast<std::int32_t>(box.height);

    // The secure desktop (lock screen, sign-in, elevation prompt) is out of this process's
    // reach: the agent takes its picture.
    std::optional<Bytes> from_agent;
    if (secure_desktop_active()) {
      from_agent = capture_via_agent(box.x, box.y, w, h);
      if (!from_agent) return std::nullopt;
    } else {
      if (!dib_.ensure(memory_dc_.get(), w, h)) return std::nullopt;
      HDC screen = GetDC(nullptr);
      if (!screen) return std::nullopt;
      const BOOL copied = BitBlt(memory_dc_.get(), 0, 0, w, h, screen, box.x, box.y, SRCCOPY);
      ReleaseDC(nullptr, screen);
      if (!copied) return std::nullopt;
      draw_cursor_into_picture(memory_dc_.get(), box.x, box.y);
      GdiFlush();
    }

    const std::span<const std::uint8_t> pixels =
        from_agent ? std::span<const std::uint8_t>(*from_agent)
                   : std::span<const std::uint8_t>(dib_.bits, static_cast<std::size_t>(w) * h * 4);
    // Scaled straight into a pooled buffer, which the picture gives back when it is dropped.
    const std::size_t bytes = static_cast<std::size_t>(target.width) * target.height * 4;
    FrameBuffer scaled = take_frame_buffer(bytes);
    scaled.resize(bytes);
    scale_preview(pixels, static_cast<std::uint32_t>(w), static_cast<std::uint32_t>(h),
                  static_cast<std::size_t>(w) * 4, target.width, target.height, scaled);
    return Picture(std::move(scaled), target.width, target.height);
  }

  std::string title() override { return {}; }

 private:
  UniqueDc memory_dc_;
  std::uint32_t max_width_;
  std::uint32_t max_height_;
  std::vector<Rect> monitors_;
  std::optional<Clock::time_point> monitors_read_;
  std::optional<Clock::time_point> last_capture_;
  SelectedDib dib_;
};

// ----- Popups -----------------------------------------------------------------------------

struct PopupWindow {
  HWND window = nullptr;
  Edges rect;
};

struct PopupPicture {
  std::vector<std::uint8_t> picture;
  Clock::time_point captured_at;
  Edges rect;
};

struct PopupScan {
  std::vector<PopupWindow>* found = nullptr;
  HWND window = nullptr;
  Edges window_rect;
  DWORD process_id = 0;
};

bool popup_class_check(HWND window) { return class_name(window, 16) == L"#32768"; }

OwnerChain owner_chain(HWND popup, HWND window) {
  HWND owner = GetWindow(popup, GW_OWNER);
  if (!owner) return OwnerChain::None;
  if (owner == window) return OwnerChain::Direct;
  // Owner chains are short; the bound only guards against a cycle.
  for (int i = 0; i < 32 && owner; ++i) {
    owner = GetWindow(owner, GW_OWNER);
    if (owner == window) return OwnerChain::Indirect;
  }
  return OwnerChain::Elsewhere;
}

BOOL CALLBACK collect_popups_proc(HWND candidate, LPARAM param) {
  auto& scan = *reinterpret_cast<PopupScan*>(param);
  if (candidate == scan.window) return FALSE;  // only windows above the captured one
  PopupFacts f;
  f.visible = IsWindowVisible(candidate) != FALSE;
  if (!f.visible) return TRUE;
  DWORD pid = 0;
  GetWindowThreadProcessId(candidate, &pid);
  f.same_process = pid == scan.process_id;
  if (!f.same_process) return TRUE;
  f.cloaked = is_cloaked(candidate);
  const auto style = static_cast<DWORD>(GetWindowLongPtrW(candidate, GWL_STYLE));
  const auto ex = static_cast<DWORD>(GetWindowLongPtrW(candidate, GWL_EXSTYLE));
  f.popup_style = (style & WS_POPUP) != 0;
  if (!f.popup_style) return TRUE;
  f.tool_or_topmost = (ex & (WS_EX_TOOLWINDOW | WS_EX_TOPMOST)) != 0;
  f.owner = owner_chain(candidate, scan.window);
  f.menu_class = f.owner == OwnerChain::Indirect && !f.tool_or_topmost && popup_class_check(candidate);
  RECT r{};
  if (!GetWindowRect(candidate, &r)) return TRUE;
  f.rect = edges_of(r);
  if (is_popup_of_window(f, scan.window_rect)) scan.found->push_back({candidate, f.rect});
  return TRUE;
}

std::vector<std::string> popup_debug_line(const std::vector<PopupWindow>& popups) {
  std::vector<std::string> lines;
  for (const auto& p : popups) {
    lines.push_back(fmt::format("{} {}x{} ex={:x}", from_wide_lossy(class_name(p.window, 64)), p.rect.width(),
                                p.rect.height(), static_cast<std::uint32_t>(GetWindowLongW(p.window, GWL_EXSTYLE))));
  }
  return lines;
}

// PrintWindow of a popup into packed BGRA; none when any step fails.
std::optional<std::vector<std::uint8_t>> print_popup(HWND popup, std::int32_t pw, std::int32_t ph) {
  HDC screen = GetDC(nullptr);
  if (!screen) return std::nullopt;
  std::optional<std::vector<std::uint8_t>> out;
  if (HDC dc = CreateCompatibleDC(screen)) {
    {
      SelectedDib dib;
      if (dib.ensure(dc, pw, ph) && PrintWindow(popup, dc, PW_RENDERFULLCONTENT)) {
        GdiFlush();
        out.emplace(dib.bits, dib.bits + static_cast<std::size_t>(pw) * ph * 4);
      }
    }
    DeleteDC(dc);
  }
  ReleaseDC(nullptr, screen);
  return out;
}

void draw_popups_into_picture(std::span<std::uint8_t> picture, std::uint32_t width, std::uint32_t height,
                              HWND window, const Edges& window_rect, const std::vector<PopupWindow>& popups,
                              std::map<HWND, PopupPicture>& cache) {
  const bool hidden = is_hidden_window(handle_value(window));
  std::erase_if(cache, [&](const auto& entry) {
    return std::none_of(popups.begin(), popups.end(), [&](const PopupWindow& p) { return p.window == entry.first; });
  });
  for (auto it = popups.rbegin(); it != popups.rend(); ++it) {  // the topmost popup is drawn last
    const PopupWindow& p = *it;
    if (hidden) set_window_alpha_on_its_thread(handle_value(p.window), handle_value(window));
    const std::int32_t pw = p.rect.width();
    const std::int32_t ph = p.rect.height();
    if (pw < 1 || ph < 1 || pw > kMaxPopupSide || ph > kMaxPopupSide) continue;
    auto cached = cache.find(p.window);
    if (cached == cache.end() || cached->second.rect != p.rect || Clock::now() - cached->second.captured_at >= 150ms) {
      auto printed = print_popup(p.window, pw, ph);
      if (!printed) {
        cache.erase(p.window);
        continue;
      }
      fix_popup_alpha(*printed, static_cast<std::uint32_t>(pw), static_cast<std::uint32_t>(ph));
      cache[p.window] = PopupPicture{std::move(*printed), Clock::now(), p.rect};
      cached = cache.find(p.window);
    }
    blend_popup(picture, width, height, cached->second.picture, static_cast<std::uint32_t>(pw),
                static_cast<std::uint32_t>(ph), p.rect.left - window_rect.left, p.rect.top - window_rect.top);
  }
}

// ----- Window capture ---------------------------------------------------------------------

// PrintWindow of a window, cut to its visible frame.
struct PrintWindowCapture {
  std::vector<std::uint8_t> previous;
  std::optional<Clock::time_point> last_print;
  UniqueDc memory_dc;
  SelectedDib dib;
  std::uint32_t unchanged = 0;

  // A new picture, or none this pass.
  std::optional<Picture> read(HWND window) {
    const auto period = std::chrono::milliseconds(print_period_ms(input_idle_ms(), unchanged));
    if (last_print && Clock::now() - *last_print < period) return std::nullopt;
    last_print = Clock::now();
    RECT r{};
    if (!GetWindowRect(window, &r)) return std::nullopt;
    const Edges rect = edges_of(r);
    const std::int32_t w = rect.width();
    const std::int32_t h = rect.height();
    if (w < 1 || h < 1 || w > 16384 || h > 16384) return std::nullopt;
    if (!dib.ensure(memory_dc.get(), w, h)) return std::nullopt;
    if (!PrintWindow(window, memory_dc.get(), PW_RENDERFULLCONTENT)) return std::nullopt;
    GdiFlush();
    const Edges frame = edges_of(dwm_visible_frame(window).value_or(r));
    const CropRect crop = frame_crop(rect, frame);
    const std::size_t row_bytes = static_cast<std::size_t>(crop.width) * 4;
    FrameBuffer out = take_frame_buffer(row_bytes * crop.height);
    out.resize(row_bytes * crop.height);
    for (std::int32_t y = 0; y < crop.height; ++y) {
      const std::uint8_t* src = dib.bits + (static_cast<std::size_t>(crop.top + y) * w + crop.left) * 4;
      std::uint8_t* dst = out.data() + row_bytes * y;
      std::memcpy(dst, src, row_bytes);
      for (std::size_t i = 3; i < row_bytes; i += 4) dst[i] = 255;
    }
    if (previous.size() == out.size() && std::memcmp(previous.data(), out.data(), out.size()) == 0) {
      if (unchanged < UINT32_MAX) ++unchanged;
      recycle_frame_buffer(std::move(out));
      return std::nullopt;
    }
    unchanged = 0;
    previous.assign(out.begin(), out.end());
    return Picture(std::move(out), static_cast<std::uint32_t>(crop.width), static_cast<std::uint32_t>(crop.height));
  }
};

class WindowCapture final : public Capturer {
 public:
  WindowCapture(HWND window, std::unique_ptr<WgcSession> session, std::unique_ptr<PrintWindowCapture> print)
      : window_(window), session_(std::move(session)), print_(std::move(print)) {
    GetWindowThreadProcessId(window, &process_id_);
  }

  ~WindowCapture() override {
    const double seconds = std::max(std::chrono::duration<double>(Clock::now() - created_).count(), 0.001);
    const double per = static_cast<double>(std::max<std::uint32_t>(frames_, 1));
    kCaptureLog.info("capture: {} pictures from Windows in {:.0f} s ({:.1f}/s), {:.1f} ms to copy, {:.1f} ms for popups",
              frames_, seconds, frames_ / seconds, ms(copy_time_) / per, ms(popup_time_) / per);
  }

  Result<std::optional<Picture>> next_frame(std::chrono::nanoseconds timeout) override {
    const auto deadline = Clock::now() + timeout;
    if (!IsWindow(window_)) return fail("the window was closed");
    for (;;) {
      const auto start = Clock::now();
      std::optional<Picture> fresh;
      if (session_) {
        auto read = session_->read();
        if (!read) return fail(read.error());
        fresh = std::move(*read);
      } else {
        fresh = print_->read(window_);
      }
      bool resend = false;
      bool answer_now = false;
      if (fresh) {
        last_frame_ = std::move(*fresh);
        have_frame_ = true;
        copy_time_ += Clock::now() - start;
        ++frames_;
        answer_now = true;
      } else if (have_frame_ && Clock::now() - last_delivery_ >= 33ms) {
        resend = true;
        answer_now = true;
      }
      if (answer_now) {
        const auto t0 = Clock::now();
        const RECT fallback{};
        const Edges window_rect = edges_of(dwm_visible_frame(window_).value_or(fallback));
        std::vector<PopupWindow> popups;
        if (popups_shown_ || Clock::now() - last_popup_scan_ >= 33ms) {
          last_popup_scan_ = Clock::now();
          PopupScan scan{&popups, window_, window_rect, process_id_};
          EnumWindows(collect_popups_proc, reinterpret_cast<LPARAM>(&scan));
          if (!popups.empty() && !popups_shown_ && log_enabled(Level::Debug, kCaptureLog.name)) {
            std::string list;
            for (const auto& line : popup_debug_line(popups)) list += (list.empty() ? "\"" : ", \"") + line + "\"";
            kCaptureLog.debug("capture: popups [{}]", list);
          }
        }
        if (resend && popups.empty() && !popups_shown_) {
          last_delivery_ = Clock::now();
          popup_time_ += Clock::now() - t0;
        } else {
          FrameBuffer copy = buffer_copy(last_frame_.bgra.data(), last_frame_.bgra.size());
          popups_shown_ = !popups.empty();
          last_delivery_ = Clock::now();
          if (popups_shown_ && last_frame_.complete()) {
            draw_popups_into_picture(copy, last_frame_.width, last_frame_.height, window_, window_rect, popups,
                                     popup_cache_);
          }
          popup_time_ += Clock::now() - t0;
          return Picture(std::move(copy), last_frame_.width, last_frame_.height);
        }
      }
      if (Clock::now() >= deadline) return std::nullopt;
      std::this_thread::sleep_for(input_idle_ms() < 1500 ? 1ms : 4ms);
      if (!IsWindow(window_)) return fail("the window was closed");
    }
  }

  std::string title() override { return window_title(window_); }

 private:
  static double ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

  HWND window_;
  std::unique_ptr<WgcSession> session_;
  std::unique_ptr<PrintWindowCapture> print_;
  Picture last_frame_;
  bool have_frame_ = false;
  Clock::time_point last_delivery_ = Clock::now();
  Clock::time_point last_popup_scan_ = Clock::now() - 33ms;
  Clock::time_point created_ = Clock::now();
  Clock::duration copy_time_{};
  Clock::duration popup_time_{};
  std::uint32_t frames_ = 0;
  std::map<HWND, PopupPicture> popup_cache_;
  DWORD process_id_ = 0;
  bool popups_shown_ = false;
};

}  // namespace

Result<std::unique_ptr<Capturer>> capture_window_picture(HWND window, bool no_border) {
  ro_initialize();
  if (!IsWindow(window)) return fail("that window does not exist any more");
  if (no_border && !border_flag_supported()) {
    kCaptureLog.info("capture: PrintWindow (no yellow frame on this Windows)");
    auto print = std::make_unique<PrintWindowCapture>();
    print->memory_dc = UniqueDc(CreateCompatibleDC(nullptr));
    if (!print->memory_dc) return fail(last_error());
    return std::make_unique<WindowCapture>(window, nullptr, std::move(print));
  }
  auto session = wgc_session_for_window(window);
  if (!session) return fail(session.error());
  return std::make_unique<WindowCapture>(window, std::move(*session), nullptr);
}

Result<std::unique_ptr<Capturer>> open_desktop_thumbnail_capture(std::uint32_t max_width,
                                                                 std::uint32_t max_height) {
  UniqueDc dc(CreateCompatibleDC(nullptr));
  if (!dc) return fail(last_error());
  return std::make_unique<DesktopThumbnailCapture>(std::move(dc), std::max<std::uint32_t>(max_width, 2),
                                                   std::max<std::uint32_t>(max_height, 2));
}

void draw_cursor_into_picture(HDC dc, std::int32_t origin_x, std::int32_t origin_y) {
  CURSORINFO ci{};
  ci.cbSize = sizeof ci;
  if (!GetCursorInfo(&ci) || !(ci.flags & CURSOR_SHOWING) || !ci.hCursor ||
      ci.hCursor == reinterpret_cast<HCURSOR>(-1)) {
    return;
  }
  ICONINFO ii{};
  if (!GetIconInfo(ci.hCursor, &ii)) return;
  if (ii.hbmMask) DeleteObject(ii.hbmMask);
  if (ii.hbmColor) DeleteObject(ii.hbmColor);
  DrawIconEx(dc, ci.ptScreenPos.x - origin_x - static_cast<int>(ii.xHotspot),
             ci.ptScreenPos.y - origin_y - static_cast<int>(ii.yHotspot), ci.hCursor, 0, 0, 0, nullptr, DI_NORMAL);
}

void note_played_input() { g_last_played_input.store(ms_since_start() + 1, std::memory_order_relaxed); }

}  // namespace tndl::win

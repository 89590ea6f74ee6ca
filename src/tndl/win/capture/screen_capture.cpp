// The screen capturer of one monitor: Desktop Duplication with the cursor drawn in by this
// code, or, where duplication cannot be used, a Windows.Graphics.Capture session in which the
// system draws the cursor.

#include <windows.h>

#include <chrono>
#include <cstring>
#include <thread>
#include <variant>

#include "tndl/proto/base/log.hpp"
#include "tndl/win/base/win_util.hpp"
#include "tndl/win/capture/capture.hpp"
#include "tndl/win/capture/d3d_capture.hpp"
#include "tndl/win/capture/portable/picture_ops.hpp"
#include "tndl/win/link/link.hpp"
#include "tndl/win/link/portable/link_logic.hpp"
#include "tndl/win/windows/monitors.hpp"

namespace tndl::win {
namespace {

constexpr LogTarget kScreenCaptureLog{"tndl_win::capture"};
constexpr LogTarget kDupl{"tndl_win::dupl"};
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

struct CursorState {
  HCURSOR handle = nullptr;
  std::int32_t x = 0;
  std::int32_t y = 0;
  bool visible = false;
  friend bool operator==(const CursorState&, const CursorState&) = default;
};
struct CursorShape {
  HCURSOR handle = nullptr;
  std::int32_t hotspot_x = 0;
  std::int32_t hotspot_y = 0;
  std::int32_t width = 0;
  std::int32_t height = 0;
};

class DuplicationCapture {
 public:
  DuplicationCapture(std::size_t index, std::optional<DuplicationDevice> dup, HDC dc)
      : index_(index), dup_(std::move(dup)), memory_dc_(dc) {
    if (dup_) {
      origin_x_ = dup_->origin_x;
      origin_y_ = dup_->origin_y;
    }
  }
  ~DuplicationCapture() {
    drop_cursor_dib();
    DeleteDC(memory_dc_);
  }
  DuplicationCapture(const DuplicationCapture&) = delete;
  DuplicationCapture& operator=(const DuplicationCapture&) = delete;

  // A picture, none yet, or an error of the kind Unsupported.
  Result<std::optional<Picture>> capture(std::chrono::nanoseconds timeout) {
    const auto deadline = Clock::now() + timeout;
    for (;;) {
      if (!dup_ && (!retry_at_ || Clock::now() >= *retry_at_)) {
        auto opened = d3d_device_for_monitor(index_);
        if (!opened) {
          kScreenCaptureLog.debug("capture: duplication not open again yet: {}", opened.error().text());
          retry_at_ = Clock::now() + 250ms;
        } else {
          dup_ = std::move(*opened);
          origin_x_ = dup_->origin_x;
          origin_y_ = dup_->origin_y;
          retry_at_.reset();
        }
      }
      const auto left = std::max<Clock::duration>(deadline - Clock::now(), Clock::duration::zero());
      const auto wait = std::min<Clock::duration>(left, 16ms);
      bool changed = false;
      if (!dup_) {
        std::this_thread::sleep_for(std::max<Clock::duration>(wait, 1ms));
      } else {
        DXGI_OUTDUPL_FRAME_INFO info{};
        ComRef<IDXGIResource> resource;
        const HRESULT hr = dup_->duplication->AcquireNextFrame(
            static_cast<UINT>(std::chrono::duration_cast<std::chrono::milliseconds>(wait).count()), &info,
            resource.put());
        if (hr == DXGI_ERROR_WAIT_TIMEOUT) {
        } else if (FAILED(hr)) {
          kDupl.debug("capture: duplication lost ({})", hr_error(hr).text());
          close_for_a_while();
        } else {
          auto read = read_desktop(info, resource.get());
          dup_->duplication->ReleaseFrame();
          if (!read) {
            if (read.error().kind() == ErrorKind::Unsupported) return fail(read.error());
            kDupl.debug("capture: duplication picture not read ({})", read.error().text());
            close_for_a_while();
          } else {
            changed = *read;
          }
        }
      }
      CURSORINFO ci{};
      ci.cbSize = sizeof ci;
      CursorState cursor;
      if (GetCursorInfo(&ci)) {
        cursor = {ci.hCursor, ci.ptScreenPos.x, ci.ptScreenPos.y,
                  (ci.flags & CURSOR_SHOWING) && ci.hCursor && ci.hCursor != reinterpret_cast<HCURSOR>(-1)};
      }
      if (have_picture_ && (changed || cursor != last_cursor_)) {
        last_cursor_ = cursor;
        FrameBuffer copy = take_frame_buffer(picture_.size());
        copy.resize(picture_.size());
        std::memcpy(copy.data(), picture_.data(), picture_.size());
        if (cursor.visible) draw_cursor(copy, cursor);
        for (std::size_t i = 3; i < copy.size(); i += 4) copy[i] = 255;
        return Picture(std::move(copy), static_cast<std::uint32_t>(width_), static_cast<std::uint32_t>(height_));
      }
      if (Clock::now() >= deadline) return std::nullopt;
    }
  }

 private:
  void close_for_a_while() {
    dup_.reset();
    retry_at_ = Clock::now() + 250ms;
  }

  // Whether the desktop picture changed; errors of the kind Unsupported for a format this
  // code cannot read.
  Result<bool> read_desktop(const DXGI_OUTDUPL_FRAME_INFO& info, IDXGIResource* resource) {
    if ((info.LastPresentTime.QuadPart == 0 && have_picture_) || !resource) return false;
    ComRef<ID3D11Texture2D> texture;
    if (HRESULT hr = resource->QueryInterface(__uuidof(ID3D11Texture2D), texture.put_void()); FAILED(hr)) {
      return fail(hr_error(hr));
    }
    D3D11_TEXTURE2D_DESC desc{};
    texture->GetDesc(&desc);
    if (desc.Format != DXGI_FORMAT_B8G8R8A8_UNORM) {
      return fail(ErrorKind::Unsupported, fmt::format("pixel format {}", static_cast<int>(desc.Format)));
    }
    if (auto made = ensure_staging(dup_->device.get(), desc, dup_->staging, dup_->staging_width, dup_->staging_height);
        !made) {
      return fail(made.error());
    }
    dup_->context->CopyResource(dup_->staging.get(), texture.get());
    D3D11_MAPPED_SUBRESOURCE mapped{};
    if (HRESULT hr = dup_->context->Map(dup_->staging.get(), 0, D3D11_MAP_READ, 0, &mapped); FAILED(hr)) {
      return fail(hr_error(hr));
    }
    const std::size_t row = std::size_t{desc.Width} * 4;
    picture_.resize(row * desc.Height);
    for (UINT y = 0; y < desc.Height; ++y) {
      std::memcpy(picture_.data() + row * y,
                  static_cast<const std::uint8_t*>(mapped.pData) + std::size_t{mapped.RowPitch} * y, row);
    }
    dup_->context->Unmap(dup_->staging.get(), 0);
    width_ = static_cast<std::int32_t>(desc.Width);
    height_ = static_cast<std::int32_t>(desc.Height);
    have_picture_ = true;
    return true;
  }

  void drop_cursor_dib() {
    if (cursor_dib_) {
      SelectObject(memory_dc_, cursor_old_);
      DeleteObject(cursor_dib_);
      cursor_dib_ = nullptr;
    }
  }

  void draw_cursor(FrameBuffer& pic, const CursorState& cursor) {
    if (!shape_ || shape_->handle != cursor.handle) {
      ICONINFO ii{};
      if (!GetIconInfo(cursor.handle, &ii)) return;
      BITMAP bm{};
      const bool got = ii.hbmMask && GetObjectW(ii.hbmMask, sizeof bm, &bm) != 0;
      const bool colour = ii.hbmColor != nullptr;
      if (ii.hbmMask) DeleteObject(ii.hbmMask);
      if (ii.hbmColor) DeleteObject(ii.hbmColor);
      if (!got) return;
      const std::int32_t cw = bm.bmWidth;
      const std::int32_t ch = colour ? bm.bmHeight : bm.bmHeight / 2;  // a monochrome mask holds two halves
      if (cw < 1 || ch < 1 || cw > 512 || ch > 512) return;
      shape_ = CursorShape{cursor.handle, static_cast<std::int32_t>(ii.xHotspot), static_cast<std::int32_t>(ii.yHotspot),
                           cw, ch};
    }
    const std::int32_t x0 = cursor.x - origin_x_ - shape_->hotspot_x;
    const std::int32_t y0 = cursor.y - origin_y_ - shape_->hotspot_y;
    const CursorClip clip = cursor_clip(x0, y0, shape_->width, shape_->height, width_, height_);
    if (clip.empty()) return;
    if (!cursor_dib_ || dib_width_ != shape_->width || dib_height_ != shape_->height) {
      drop_cursor_dib();
      HBITMAP made = create_bgra_dib(memory_dc_, shape_->width, shape_->height, cursor_bits_);
      if (!made) return;
      cursor_dib_ = made;
      cursor_old_ = SelectObject(memory_dc_, made);
      dib_width_ = shape_->width;
      dib_height_ = shape_->height;
    }
    const std::size_t n = static_cast<std::size_t>(clip.end_col - clip.first_col) * 4;
    auto pic_at = [&](std::int32_t r) {
      return pic.data() + (static_cast<std::size_t>(y0 + r) * width_ + (x0 + clip.first_col)) * 4;
    };
    auto dib_at = [&](std::int32_t r) {
      return cursor_bits_ + (static_cast<std::size_t>(r) * dib_width_ + clip.first_col) * 4;
    };
    for (std::int32_t r = clip.first_row; r < clip.end_row; ++r) std::memcpy(dib_at(r), pic_at(r), n);
    DrawIconEx(memory_dc_, 0, 0, cursor.handle, 0, 0, 0, nullptr, DI_NORMAL);
    GdiFlush();
    for (std::int32_t r = clip.first_row; r < clip.end_row; ++r) std::memcpy(pic_at(r), dib_at(r), n);
  }

  std::size_t index_;
  std::optional<DuplicationDevice> dup_;
  std::optional<Clock::time_point> retry_at_;
  std::vector<std::uint8_t> picture_;
  std::int32_t width_ = 0;
  std::int32_t height_ = 0;
  bool have_picture_ = false;
  std::int32_t origin_x_ = 0;
  std::int32_t origin_y_ = 0;
  CursorState last_cursor_;
  std::optional<CursorShape> shape_;
  HDC memory_dc_;
  HBITMAP cursor_dib_ = nullptr;
  HGDIOBJ cursor_old_ = nullptr;
  std::uint8_t* cursor_bits_ = nullptr;
  std::int32_t dib_width_ = 0;
  std::int32_t dib_height_ = 0;
};

class ScreenCapture final : public Capturer {
 public:
  ScreenCapture(std::size_t index, std::unique_ptr<DuplicationCapture> dup, std::unique_ptr<WgcSession> session)
      : index_(index), label_(fmt::format("Screen {}", index + 1)), dup_(std::move(dup)), session_(std::move(session)) {}

  Result<std::optional<Picture>> next_frame(std::chrono::nanoseconds timeout) override {
    // The secure desktop (lock screen, sign-in, elevation prompt) is out of this process's
    // reach: the agent takes its pictures.
    if (secure_desktop_active()) return agent_picture(timeout);
    if (dup_) {
      auto got = dup_->capture(timeout);
      if (got) return got;
      kScreenCaptureLog.info("capture: screen {}: duplication cannot be used ({})", index_ + 1, got.error().text());
      auto session = capture_item_for_monitor(index_);
      if (!session) return fail(session.error());
      dup_.reset();
      session_ = std::move(*session);
      return std::nullopt;
    }
    const auto deadline = Clock::now() + timeout;
    for (;;) {
      auto read = session_->read();
      if (!read) return fail(read.error());
      if (*read) {
        auto& bgra = (*read)->bgra;
        for (std::size_t i = 3; i < bgra.size(); i += 4) bgra[i] = 255;
        return read;
      }
      if (Clock::now() >= deadline) return std::nullopt;
      std::this_thread::sleep_for(4ms);
    }
  }

  std::string title() override { return label_; }

 private:
  // A picture of the monitor from the agent, in the pace of every request to it (at most one
  // per 250 ms, for the agent copies the whole screen for each); none this time when its turn
  // does not come within the timeout or the agent has none.
  std::optional<Picture> agent_picture(std::chrono::nanoseconds timeout) {
    const auto monitors = monitor_rects();
    if (index_ >= monitors.size()) return std::nullopt;
    const Rect& r = monitors[index_];
    auto pixels = capture_via_agent(r.x, r.y, r.w, r.h, timeout);
    if (!pixels) return std::nullopt;
    FrameBuffer copy = take_frame_buffer(pixels->size());
    copy.resize(pixels->size());
    std::memcpy(copy.data(), pixels->data(), pixels->size());
    return Picture(std::move(copy), static_cast<std::uint32_t>(r.w), static_cast<std::uint32_t>(r.h));
  }

  std::size_t index_;
  std::string label_;
  std::unique_ptr<DuplicationCapture> dup_;
  std::unique_ptr<WgcSession> session_;
};

Result<std::unique_ptr<DuplicationCapture>> open_duplication(std::size_t index) {
  auto dup = d3d_device_for_monitor(index);
  // Duplication of the secure desktop is refused: the capture starts without it, takes its
  // pictures from the agent meanwhile and opens duplication once the user's desktop is back.
  if (!dup && (!secure_desktop_active() || index >= monitor_rects().size())) return fail(dup.error());
  HDC dc = CreateCompatibleDC(nullptr);
  if (!dc) return fail(last_error());
  std::optional<DuplicationDevice> device;
  if (dup) device = std::move(*dup);
  return std::make_unique<DuplicationCapture>(index, std::move(device), dc);
}

}  // namespace

Result<std::unique_ptr<Capturer>> open_screen_capture(std::size_t index) {
  auto dup = open_duplication(index);
  if (dup) {
    kScreenCaptureLog.info("capture: screen {} with Desktop Duplication", index + 1);
    return std::make_unique<ScreenCapture>(index, std::move(*dup), nullptr);
  }
  kScreenCaptureLog.info("capture: screen {} with Windows.Graphics.Capture (no duplication: {})", index + 1, dup.error().text());
  auto session = capture_item_for_monitor(index);
  if (!session) return fail(session.error());
  return std::make_unique<ScreenCapture>(index, nullptr, std::move(*session));
}

}  // namespace tndl::win

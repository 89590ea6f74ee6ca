#include "tndl/win/viewer/portable/viewer_geometry.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

namespace tndl::win {
namespace {

std::int32_t clamp32(double v) {
  constexpr double lo = std::numeric_limits<std::int32_t>::min();
  constexpr double hi = std::numeric_limits<std::int32_t>::max();
  if (!(v >= lo)) return std::numeric_limits<std::int32_t>::min();
  if (v > hi) return std::numeric_limits<std::int32_t>::max();
  return static_cast<std::int32_t>(v);
}

// Rounds half away from zero, held in the 32-bit range.
std::int32_t round32(double v) { return clamp32(std::round(v)); }

}  // namespace

Letterbox letterbox(std::int32_t cw, std::int32_t ch, std::uint32_t w, std::uint32_t h) {
  if (cw < 1 || ch < 1 || w == 0 || h == 0) return {0, 0, cw, ch};
  const double scale = std::min(static_cast<double>(cw) / w, static_cast<double>(ch) / h);
  const std::int32_t dw = round32(w * scale);
  const std::int32_t dh = round32(h * scale);
  // In 64 bits: a client area and a drawn size of opposite signs must not overflow.
  const auto ox = static_cast<std::int32_t>((std::int64_t{cw} - dw) / 2);
  const auto oy = static_cast<std::int32_t>((std::int64_t{ch} - dh) / 2);
  return {ox, oy, dw, dh};
}

Point2 client_to_picture(std::int32_t x, std::int32_t y, std::int32_t cw, std::int32_t ch, std::uint32_t w,
                         std::uint32_t h) {
  const Letterbox box = letterbox(cw, ch, w, h);
  const std::int64_t dw = std::max(box.dw, 1);
  const std::int64_t dh = std::max(box.dh, 1);
  const std::int64_t px = (std::int64_t{x} - box.ox) * std::int64_t{w} / dw;
  const std::int64_t py = (std::int64_t{y} - box.oy) * std::int64_t{h} / dh;
  return {clamp32(static_cast<double>(px)), clamp32(static_cast<double>(py))};
}

double viewer_scale(std::uint32_t w, std::uint32_t h, std::int32_t mw, std::int32_t mh, bool part) {
  if (part) return 1.0;
  const double fit_w = 0.9 * std::max(mw, 200) / std::max<std::uint32_t>(w, 1);
  const double fit_h = 0.9 * std::max(mh, 200) / std::max<std::uint32_t>(h, 1);
  return std::min({1.0, fit_w, fit_h});
}

Size2 viewer_window_size(std::uint32_t w, std::uint32_t h, std::int32_t mw, std::int32_t mh, bool part) {
  const double s = viewer_scale(w, h, mw, mh, part);
  return {std::max(round32(w * s), 100), std::max(round32(h * s), 60)};
}

Point2 arrival_grab(std::int32_t grab_x, std::int32_t grab_y, double scale, Size2 size) {
  // The upper bounds never go below the lower ones, however small the window.
  return {std::clamp(round32(grab_x * scale), 8, std::max(size.w - 8, 8)),
          std::clamp(round32(grab_y * scale), 4, std::max(size.h - 4, 4))};
}

Point2 became_window_grab(std::int32_t x, std::int32_t y, const Box& window) {
  const std::int64_t dx = std::int64_t{x} - window.left;
  const std::int64_t dy = std::int64_t{y} - window.top;
  return {static_cast<std::int32_t>(std::clamp<std::int64_t>(dx, 8, std::max(window.width() - 8, 8))),
          static_cast<std::int32_t>(std::clamp<std::int64_t>(dy, 4, std::max(window.height() - 4, 4)))};
}

Point2 centred_in_monitor(Point2 p, Size2 size, const Box& monitor) {
  // Halves rounded down, also for odd sizes.
  const std::int32_t left = p.x - size.w / 2;
  const std::int32_t top = p.y - size.h / 2;
  return {std::clamp(left, monitor.left, std::max(monitor.right - size.w, monitor.left)),
          std::clamp(top, monitor.top, std::max(monitor.bottom - size.h, monitor.top))};
}

int border_hit(std::int32_t x, std::int32_t y, const Box& window, std::int32_t border) {
  const int col = x < window.left + border ? 0 : (x < window.right - border ? 1 : 2);
  const int row = y < window.top + border ? 0 : (y < window.bottom - border ? 1 : 2);
  static constexpr int kHits[3][3] = {{13, 12, 14}, {10, 1, 11}, {16, 15, 17}};
  return kHits[row][col];
}

std::optional<Point2> back_on_screen(const Box& window, const Box& work) {
  const std::int32_t w = window.width();
  const std::int32_t h = window.height();
  std::int32_t left = window.left;
  std::int32_t top = window.top;
  if (w <= work.width()) {
    left = std::clamp(left, work.left, work.right - w);
  } else {
    left = std::clamp(left, work.left - w + 120, std::max(work.right - 120, work.left - w + 120));
  }
  if (h <= work.height()) {
    top = std::clamp(top, work.top, work.bottom - h);
  } else {
    top = std::clamp(top, work.top, std::max(work.bottom - 120, work.top));
  }
  if (left == window.left && top == window.top) return std::nullopt;
  return Point2{left, top};
}

}  // namespace tndl::win

#include "tndl/win/capture/portable/picture_ops.hpp"

#include <algorithm>
#include <cmath>
#include <vector>

namespace tndl::win {

bool is_popup_of_window(const PopupFacts& f, const Edges& window) {
  if (!f.visible || !f.same_process || f.cloaked || !f.popup_style) return false;
  switch (f.owner) {
    case OwnerChain::Direct:
      break;
    case OwnerChain::Indirect:
      if (!f.tool_or_topmost && !f.menu_class) return false;
      break;
    case OwnerChain::None:
    case OwnerChain::Elsewhere:
      return false;
  }
  if (f.rect.width() < kMinPopupSide || f.rect.height() < kMinPopupSide) return false;
  return overlaps(f.rect, window);
}

void fix_popup_alpha(std::span<std::uint8_t> bgra, std::uint32_t width, std::uint32_t height) {
  const std::size_t n = std::size_t{width} * height;
  if (width == 0 || height == 0 || bgra.size() < n * 4) return;
  bool any_alpha = false;
  for (std::size_t i = 0; i < n && !any_alpha; ++i) any_alpha = bgra[4 * i + 3] != 0;
  if (!any_alpha) {
    for (std::size_t i = 0; i < n; ++i) bgra[4 * i + 3] = 255;
  }
  auto floods = [&](std::size_t i) {
    const std::uint8_t* p = &bgra[4 * i];
    return p[0] < 15 && p[1] < 15 && p[2] < 15 && p[3] != 0;
  };
  std::vector<std::size_t> stack;
  auto seed = [&](std::size_t i) {
    if (floods(i)) {
      bgra[4 * i + 3] = 0;  // marked on push, so no pixel is pushed twice
      stack.push_back(i);
    }
  };
  for (std::uint32_t x = 0; x < width; ++x) {
    seed(x);
    seed(std::size_t{height - 1} * width + x);
  }
  for (std::uint32_t y = 0; y < height; ++y) {
    seed(std::size_t{y} * width);
    seed(std::size_t{y} * width + width - 1);
  }
  while (!stack.empty()) {
    const std::size_t i = stack.back();
    stack.pop_back();
    const std::size_t x = i % width;
    const std::size_t y = i / width;
    if (x > 0) seed(i - 1);
    if (x + 1 < width) seed(i + 1);
    if (y > 0) seed(i - width);
    if (y + 1 < height) seed(i + width);
  }
}

void blend_popup(std::span<std::uint8_t> picture, std::uint32_t width, std::uint32_t height,
                 std::span<const std::uint8_t> popup, std::uint32_t popup_width, std::uint32_t popup_height,
                 std::int32_t dx, std::int32_t dy) {
  if (picture.size() < std::size_t{width} * height * 4 || popup.size() < std::size_t{popup_width} * popup_height * 4) {
    return;
  }
  const std::int64_t col_first = std::max<std::int64_t>(dx, 0);
  const std::int64_t col_end = std::min<std::int64_t>(std::int64_t{dx} + popup_width, width);
  if (col_end <= col_first) return;
  for (std::uint32_t r = 0; r < popup_height; ++r) {
    const std::int64_t row = std::int64_t{dy} + r;
    if (row < 0 || row >= height) continue;
    for (std::int64_t col = col_first; col < col_end; ++col) {
      const std::uint8_t* s = &popup[(std::size_t{r} * popup_width + static_cast<std::size_t>(col - dx)) * 4];
      std::uint8_t* d = &picture[(static_cast<std::size_t>(row) * width + static_cast<std::size_t>(col)) * 4];
      const unsigned a = s[3];
      if (a == 0) continue;
      if (a == 255) {
        d[0] = s[0];
        d[1] = s[1];
        d[2] = s[2];
        d[3] = s[3];
        continue;
      }
      for (int c = 0; c < 3; ++c) {
        d[c] = static_cast<std::uint8_t>(std::min(255u, d[c] * (255u - a) / 255u + s[c]));
      }
    }
  }
}

DesktopBox desktop_box(std::span<const Rect> monitors) {
  if (monitors.empty()) return {};
  std::int64_t left = monitors[0].x, top = monitors[0].y;
  std::int64_t right = std::int64_t{monitors[0].x} + monitors[0].w;
  std::int64_t bottom = std::int64_t{monitors[0].y} + monitors[0].h;
  for (const Rect& m : monitors) {
    left = std::min<std::int64_t>(left, m.x);
    top = std::min<std::int64_t>(top, m.y);
    right = std::max(right, std::int64_t{m.x} + m.w);
    bottom = std::max(bottom, std::int64_t{m.y} + m.h);
  }
  return {static_cast<std::int32_t>(left), static_cast<std::int32_t>(top), right - left, bottom - top};
}

PictureSize thumbnail_size(std::int64_t width, std::int64_t height, std::uint32_t max_width,
                           std::uint32_t max_height) {
  const double s = std::min({static_cast<double>(max_width) / static_cast<double>(width),
                             static_cast<double>(max_height) / static_cast<double>(height), 1.0});
  auto side = [](double v) {
    const double r = std::clamp(std::round(v), 0.0, 4294967295.0);  // half away from zero
    auto n = static_cast<std::uint32_t>(r);
    return n < 3 ? 2u : n & ~1u;
  };
  return {side(static_cast<double>(width) * s), side(static_cast<double>(height) * s)};
}

CropRect frame_crop(const Edges& rect, const Edges& frame) {
  const std::int32_t w = rect.width();
  const std::int32_t h = rect.height();
  CropRect c;
  c.left = std::clamp(frame.left - rect.left, 0, std::max(w - 1, 0));
  c.top = std::clamp(frame.top - rect.top, 0, std::max(h - 1, 0));
  c.width = std::clamp(frame.width(), 1, std::max(w - c.left, 1));
  c.height = std::clamp(frame.height(), 1, std::max(h - c.top, 1));
  return c;
}

std::uint32_t print_period_ms(std::uint64_t input_idle_ms, std::uint32_t unchanged) {
  if (input_idle_ms < 1500 || unchanged < 20) return 16;
  if (unchanged < 60) return 100;
  return 250;
}

CursorClip cursor_clip(std::int32_t x0, std::int32_t y0, std::int32_t cw, std::int32_t ch, std::int32_t width,
                       std::int32_t height) {
  CursorClip c;
  if (std::int64_t{x0} + cw < 1 || std::int64_t{y0} + ch < 1 || x0 >= width || y0 >= height) return c;
  c.first_col = std::max(0, -x0);
  c.end_col = static_cast<std::int32_t>(std::min<std::int64_t>(cw, std::int64_t{width} - x0));
  c.first_row = std::max(0, -y0);
  c.end_row = static_cast<std::int32_t>(std::min<std::int64_t>(ch, std::int64_t{height} - y0));
  return c;
}

}  // namespace tndl::win

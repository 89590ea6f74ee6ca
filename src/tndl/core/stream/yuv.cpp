#include "tndl/core/stream/yuv.hpp"

#include <cstring>

#include <libyuv/convert.h>
#include <libyuv/convert_argb.h>

namespace tndl {

// libyuv names formats by the order of a 32-bit word's bytes from the most significant one:
// its "ARGB" is B, G, R, A in memory, and its "ABGR" is R, G, B, A.

void bgra_to_i420(const std::uint8_t* bgra, std::size_t stride, std::uint32_t width, std::uint32_t height,
                  std::uint8_t* y, std::uint8_t* u, std::uint8_t* v) {
  const int w = static_cast<int>(width);
  (void)libyuv::ARGBToI420(bgra, static_cast<int>(stride), y, w, u, w / 2, v, w / 2, w, static_cast<int>(height));
}

namespace {

// Pads the part of a plane (rows `padded_width` bytes apart) that a region of columns
// [x0, x1) and rows [y0, y1) of its width × rows samples determines: where the region reaches
// the right edge its rows get columns [width, padded_width) from their last sample, and where
// it reaches the bottom edge rows [rows, padded_rows) repeat the row above over the region's
// columns (and the padded columns beside them).
void pad_region(std::uint8_t* plane, std::uint32_t width, std::uint32_t rows, std::uint32_t padded_width,
                std::uint32_t padded_rows, std::uint32_t x0, std::uint32_t x1, std::uint32_t y0, std::uint32_t y1) {
  const std::size_t pw = padded_width;
  if (x1 == width && padded_width > width) {
    for (std::uint32_t r = y0; r < y1; ++r) {
      std::uint8_t* row = plane + r * pw;
      std::memset(row + width, row[width - 1], padded_width - width);
    }
  }
  if (y1 == rows) {
    const std::uint32_t end = x1 == width ? padded_width : x1;
    for (std::uint32_t r = rows; r < padded_rows; ++r) {
      std::memcpy(plane + r * pw + x0, plane + (r - 1) * pw + x0, end - x0);
    }
  }
}

}  // namespace

void bgra_to_i420_padded(const std::uint8_t* bgra, std::size_t stride, std::uint32_t width, std::uint32_t height,
                         std::uint32_t pw, std::uint32_t ph, std::uint8_t* y, std::uint8_t* u, std::uint8_t* v) {
  bgra_to_i420_region(bgra, stride, width, height, pw, ph, 0, 0, width, height, y, u, v);
}

void bgra_to_i420_region(const std::uint8_t* bgra, std::size_t stride, std::uint32_t width, std::uint32_t height,
                         std::uint32_t pw, std::uint32_t ph, std::uint32_t x, std::uint32_t top, std::uint32_t w,
                         std::uint32_t h, std::uint8_t* y, std::uint8_t* u, std::uint8_t* v) {
  const std::size_t cpw = pw / 2;
  (void)libyuv::ARGBToI420(bgra + static_cast<std::size_t>(top) * stride + static_cast<std::size_t>(x) * 4,
                           static_cast<int>(stride), y + static_cast<std::size_t>(top) * pw + x, static_cast<int>(pw),
                           u + static_cast<std::size_t>(top / 2) * cpw + x / 2, static_cast<int>(cpw),
                           v + static_cast<std::size_t>(top / 2) * cpw + x / 2, static_cast<int>(cpw),
                           static_cast<int>(w), static_cast<int>(h));
  pad_region(y, width, height, pw, ph, x, x + w, top, top + h);
  const std::uint32_t cw = (width + 1) / 2;
  const std::uint32_t ch = (height + 1) / 2;
  const std::uint32_t cx1 = (x + w + 1) / 2;
  const std::uint32_t cy1 = (top + h + 1) / 2;
  pad_region(u, cw, ch, pw / 2, ph / 2, x / 2, cx1, top / 2, cy1);
  pad_region(v, cw, ch, pw / 2, ph / 2, x / 2, cx1, top / 2, cy1);
}

void i420_to_rgba(const std::uint8_t* y, std::size_t y_stride, const std::uint8_t* u, const std::uint8_t* v,
                  std::size_t uv_stride, std::uint32_t width, std::uint32_t height, std::uint8_t* rgba) {
  const int w = static_cast<int>(width);
  (void)libyuv::I420ToABGR(y, static_cast<int>(y_stride), u, static_cast<int>(uv_stride), v,
                           static_cast<int>(uv_stride), rgba, w * 4, w, static_cast<int>(height));
}

}  // namespace tndl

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

// Rows [0, rows) of a plane get columns [width, padded_width) from their last byte; rows
// [rows, padded_rows) are copies of the row above.
void pad_plane(std::uint8_t* plane, std::uint32_t width, std::uint32_t rows, std::uint32_t padded_width,
               std::uint32_t padded_rows) {
  const std::size_t pw = padded_width;
  if (padded_width > width) {
    for (std::uint32_t r = 0; r < rows; ++r) {
      std::uint8_t* row = plane + r * pw;
      std::memset(row + width, row[width - 1], padded_width - width);
    }
  }
  for (std::uint32_t r = rows; r < padded_rows; ++r) std::memcpy(plane + r * pw, plane + (r - 1) * pw, pw);
}

}  // namespace

void bgra_to_i420_padded(const std::uint8_t* bgra, std::size_t stride, std::uint32_t width, std::uint32_t height,
                         std::uint32_t pw, std::uint32_t ph, std::uint8_t* y, std::uint8_t* u, std::uint8_t* v) {
  const int cpw = static_cast<int>(pw / 2);
  (void)libyuv::ARGBToI420(bgra, static_cast<int>(stride), y, static_cast<int>(pw), u, cpw, v, cpw,
                           static_cast<int>(width), static_cast<int>(height));
  pad_plane(y, width, height, pw, ph);
  pad_plane(u, (width + 1) / 2, (height + 1) / 2, pw / 2, ph / 2);
  pad_plane(v, (width + 1) / 2, (height + 1) / 2, pw / 2, ph / 2);
}

void i420_to_rgba(const std::uint8_t* y, std::size_t y_stride, const std::uint8_t* u, const std::uint8_t* v,
                  std::size_t uv_stride, std::uint32_t width, std::uint32_t height, std::uint8_t* rgba) {
  const int w = static_cast<int>(width);
  (void)libyuv::I420ToABGR(y, static_cast<int>(y_stride), u, static_cast<int>(uv_stride), v,
                           static_cast<int>(uv_stride), rgba, w * 4, w, static_cast<int>(height));
}

}  // namespace tndl

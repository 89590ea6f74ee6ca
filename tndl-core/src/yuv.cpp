#include "tndl/core/yuv.hpp"

namespace tndl {
namespace {

inline std::uint8_t luma(int r, int g, int b) { return static_cast<std::uint8_t>(((66 * r + 129 * g + 25 * b) >> 8) + 16); }

inline std::uint8_t clamp255(int v) { return static_cast<std::uint8_t>(v < 0 ? 0 : (v > 255 ? 255 : v)); }

}  // namespace

void bgra_to_i420(const std::uint8_t* bgra, std::size_t stride, std::uint32_t width, std::uint32_t height,
                  std::uint8_t* y, std::uint8_t* u, std::uint8_t* v) {
  const std::size_t cw = width / 2;
  for (std::uint32_t row = 0; row + 1 < height; row += 2) {
    const std::uint8_t* top = bgra + row * stride;
    const std::uint8_t* bottom = top + stride;
    std::uint8_t* y0 = y + static_cast<std::size_t>(row) * width;
    std::uint8_t* y1 = y0 + width;
    std::uint8_t* uo = u + static_cast<std::size_t>(row / 2) * cw;
    std::uint8_t* vo = v + static_cast<std::size_t>(row / 2) * cw;
    for (std::size_t c = 0; c < cw; ++c) {
      const std::uint8_t* a = top + c * 8;
      const std::uint8_t* b = bottom + c * 8;
      y0[2 * c] = luma(a[2], a[1], a[0]);
      y0[2 * c + 1] = luma(a[6], a[5], a[4]);
      y1[2 * c] = luma(b[2], b[1], b[0]);
      y1[2 * c + 1] = luma(b[6], b[5], b[4]);
      const int bs = (a[0] + a[4] + b[0] + b[4] + 2) >> 2;
      const int gs = (a[1] + a[5] + b[1] + b[5] + 2) >> 2;
      const int rs = (a[2] + a[6] + b[2] + b[6] + 2) >> 2;
      uo[c] = static_cast<std::uint8_t>(((-38 * rs - 74 * gs + 112 * bs) >> 8) + 128);
      vo[c] = static_cast<std::uint8_t>(((112 * rs - 94 * gs - 18 * bs) >> 8) + 128);
    }
  }
}

void i420_to_rgba(const std::uint8_t* y, std::size_t y_stride, const std::uint8_t* u, const std::uint8_t* v,
                  std::size_t uv_stride, std::uint32_t width, std::uint32_t height, std::uint8_t* rgba) {
  // In units of half a step: a sample s stands for s + 0.5 of the forward formulas' result.
  for (std::uint32_t row = 0; row < height; ++row) {
    const std::uint8_t* yr = y + row * y_stride;
    const std::uint8_t* ur = u + (row / 2) * uv_stride;
    const std::uint8_t* vr = v + (row / 2) * uv_stride;
    std::uint8_t* out = rgba + static_cast<std::size_t>(row) * width * 4;
    for (std::uint32_t x = 0; x < width; ++x, out += 4) {
      const int c = 298 * (2 * yr[x] - 31);
      const int d = 2 * ur[x / 2] - 255;
      const int e = 2 * vr[x / 2] - 255;
      out[0] = clamp255((c + 409 * e + 256) >> 9);
      out[1] = clamp255((c - 100 * d - 208 * e + 256) >> 9);
      out[2] = clamp255((c + 516 * d + 256) >> 9);
      out[3] = 255;
    }
  }
}

}  // namespace tndl

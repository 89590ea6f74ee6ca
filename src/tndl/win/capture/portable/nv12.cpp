#include "tndl/win/capture/portable/nv12.hpp"

#include <algorithm>
#include <cstring>
#include <thread>

#include "tndl/proto/os/thread.hpp"

namespace tndl::win {

std::vector<RowBand> nv12_bands(std::uint32_t chroma_rows, std::uint32_t max_bands) {
  std::vector<RowBand> bands;
  const std::uint32_t count = std::min(std::max<std::uint32_t>(chroma_rows, 1), std::max<std::uint32_t>(max_bands, 1));
  const std::uint32_t per_band = (chroma_rows + count - 1) / count;
  for (std::uint32_t i = 0; i < count; ++i) {
    const std::uint32_t first = i * per_band;
    const std::uint32_t end = std::min(first + per_band, chroma_rows);
    if (first < end) bands.push_back({first, end});
  }
  return bands;
}

namespace {

inline std::uint8_t luma(int b, int g, int r) { return static_cast<std::uint8_t>(((66 * r + 129 * g + 25 * b + 128) >> 8) + 16); }

}  // namespace

void bgra_to_nv12_rows(const std::uint8_t* bgra, std::uint32_t w, std::uint32_t h, std::uint8_t* nv12,
                       Nv12Size size, RowBand band) {
  const std::size_t stride = size.width;
  const std::size_t src_stride = std::size_t{w} * 4;
  std::uint8_t* const uv_plane = nv12 + stride * size.height;
  const std::uint32_t pairs = w / 2;
  for (std::uint32_t r = band.first; r < band.end; ++r) {
    const std::uint8_t* top = bgra + src_stride * std::min(2 * r, h - 1);
    const std::uint8_t* bottom = bgra + src_stride * std::min(2 * r + 1, h - 1);
    std::uint8_t* y0 = nv12 + stride * (2 * std::size_t{r});
    std::uint8_t* y1 = y0 + stride;
    std::uint8_t* uv = uv_plane + stride * r;
    for (std::uint32_t p = 0; p < pairs; ++p) {
      const std::uint8_t* a = top + 8 * std::size_t{p};
      const std::uint8_t* c = bottom + 8 * std::size_t{p};
      y0[2 * p] = luma(a[0], a[1], a[2]);
      y0[2 * p + 1] = luma(a[4], a[5], a[6]);
      y1[2 * p] = luma(c[0], c[1], c[2]);
      y1[2 * p + 1] = luma(c[4], c[5], c[6]);
      const int sb = a[0] + a[4] + c[0] + c[4];
      const int sg = a[1] + a[5] + c[1] + c[5];
      const int sr = a[2] + a[6] + c[2] + c[6];
      // Division truncates toward zero, the shift rounds toward minus infinity.
      uv[2 * p] = static_cast<std::uint8_t>((((112 * sb - 74 * sg - 38 * sr) / 4 + 128) >> 8) + 128);
      uv[2 * p + 1] = static_cast<std::uint8_t>((((112 * sr - 94 * sg - 18 * sb) / 4 + 128) >> 8) + 128);
    }
    if (w % 2 == 1) {
      const std::uint8_t* a = top + 4 * std::size_t{w - 1};
      const std::uint8_t* c = bottom + 4 * std::size_t{w - 1};
      y0[w - 1] = luma(a[0], a[1], a[2]);
      y1[w - 1] = luma(c[0], c[1], c[2]);
    }
    std::memset(y0 + w, y0[w - 1], stride - w);
    std::memset(y1 + w, y1[w - 1], stride - w);
    // pairs >= 1 because w >= 2.
    for (std::uint32_t p = pairs; p < stride / 2; ++p) {
      uv[2 * p] = uv[2 * (pairs - 1)];
      uv[2 * p + 1] = uv[2 * (pairs - 1) + 1];
    }
  }
}

void bgra_to_nv12(const std::uint8_t* bgra, std::uint32_t w, std::uint32_t h, std::uint8_t* nv12, Nv12Size size,
                  std::uint32_t threads) {
  const auto bands = nv12_bands(size.height / 2, threads);
  std::vector<std::thread> workers;
  for (std::size_t i = 1; i < bands.size(); ++i) {
    const RowBand band = bands[i];
    auto t = spawn_thread("tndl-nv12", [=] { bgra_to_nv12_rows(bgra, w, h, nv12, size, band); });
    if (t) {
      workers.push_back(std::move(*t));
    } else {
      bgra_to_nv12_rows(bgra, w, h, nv12, size, band);
    }
  }
  if (!bands.empty()) bgra_to_nv12_rows(bgra, w, h, nv12, size, bands[0]);
  for (auto& t : workers) t.join();
}

Status i420_to_nv12(std::span<const std::uint8_t> y, std::span<const std::uint8_t> u,
                    std::span<const std::uint8_t> v, std::uint32_t w, std::uint32_t h, std::uint8_t* nv12,
                    Nv12Size size) {
  if (!picture_fits(size, w, h)) return fail("picture size changed");
  const std::size_t cw = w / 2;
  const std::size_t ch = h / 2;
  if (y.size() < std::size_t{w} * h || u.size() < cw * ch || v.size() < cw * ch) {
    return fail("the picture's planes are shorter than its size");
  }
  const std::size_t stride = size.width;
  for (std::uint32_t i = 0; i < size.height; ++i) {
    const std::uint8_t* src = y.data() + std::size_t{w} * std::min(i, h - 1);
    std::uint8_t* dst = nv12 + stride * i;
    std::memcpy(dst, src, w);
    std::memset(dst + w, src[w - 1], stride - w);
  }
  std::uint8_t* uv = nv12 + stride * size.height;
  for (std::uint32_t j = 0; j < size.height / 2; ++j) {
    const std::size_t row = cw * std::min<std::size_t>(j, ch - 1);
    std::uint8_t* dst = uv + stride * j;
    for (std::size_t l = 0; l < stride / 2; ++l) {
      const std::size_t at = row + std::min(l, cw - 1);
      dst[2 * l] = u[at];
      dst[2 * l + 1] = v[at];
    }
  }
  return {};
}

}  // namespace tndl::win

#include "tndl/win/capture/portable/nv12.hpp"

#include <algorithm>
#include <cstring>
#include <thread>

#include <libyuv/convert_from_argb.h>
#include <libyuv/planar_functions.h>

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

// Columns [w, stride) of a Y row repeat its last byte; the U, V pairs from `pairs` on repeat
// its last pair (pairs >= 1).
void pad_y_row(std::uint8_t* row, std::uint32_t w, std::size_t stride) { std::memset(row + w, row[w - 1], stride - w); }
void pad_uv_row(std::uint8_t* uv, std::size_t pairs, std::size_t stride) {
  for (std::size_t p = pairs; p < stride / 2; ++p) {
    uv[2 * p] = uv[2 * (pairs - 1)];
    uv[2 * p + 1] = uv[2 * (pairs - 1) + 1];
  }
}

}  // namespace

void bgra_to_nv12_rows(const std::uint8_t* bgra, std::uint32_t w, std::uint32_t h, std::uint8_t* nv12,
                       Nv12Size size, RowBand band) {
  if (band.first >= band.end) return;
  const std::size_t stride = size.width;
  const std::size_t src_stride = std::size_t{w} * 4;
  std::uint8_t* const uv_plane = nv12 + stride * size.height;
  // The chroma rows that hold picture rows; below them every row repeats the picture's last.
  const std::uint32_t picture_rows = (h + 1) / 2;
  const std::uint32_t real_end = std::min(band.end, picture_rows);
  if (band.first < real_end) {
    // With an odd h the last chroma row holds one picture row, which the library takes as
    // both of the block's rows.
    const std::uint32_t rows = std::min(2 * real_end, h) - 2 * band.first;
    (void)libyuv::ARGBToNV12(bgra + src_stride * 2 * band.first, static_cast<int>(src_stride),
                             nv12 + stride * 2 * band.first, static_cast<int>(stride), uv_plane + stride * band.first,
                             static_cast<int>(stride), static_cast<int>(w), static_cast<int>(rows));
    if (rows % 2 == 1) {
      std::uint8_t* last_y = nv12 + stride * (h - 1);
      std::memcpy(last_y + stride, last_y, w);
    }
  }
  const std::uint8_t* last_row = bgra + src_stride * (h - 1);
  for (std::uint32_t r = std::max(band.first, picture_rows); r < band.end; ++r) {
    std::uint8_t* y0 = nv12 + stride * 2 * r;
    std::uint8_t* uv = uv_plane + stride * r;
    if (r == std::max(band.first, picture_rows)) {
      // Both rows of the block are the last picture row (a source stride of 0).
      (void)libyuv::ARGBToNV12(last_row, 0, y0, static_cast<int>(stride), uv, static_cast<int>(stride),
                               static_cast<int>(w), 2);
    } else {
      std::memcpy(y0, y0 - 2 * stride, w);
      std::memcpy(y0 + stride, y0 - 2 * stride, w);
      std::memcpy(uv, uv - stride, 2 * std::size_t{(w + 1) / 2});
    }
  }
  // Columns right of the picture; pairs >= 1 because w >= 2.
  const std::size_t pairs = (w + 1) / 2;
  for (std::uint32_t r = band.first; r < band.end; ++r) {
    pad_y_row(nv12 + stride * 2 * r, w, stride);
    pad_y_row(nv12 + stride * (2 * r + 1), w, stride);
    pad_uv_row(uv_plane + stride * r, pairs, stride);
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
  const std::uint32_t cw = w / 2;
  const std::uint32_t ch = h / 2;
  if (y.size() < std::size_t{w} * h || u.size() < std::size_t{cw} * ch || v.size() < std::size_t{cw} * ch) {
    return fail("the picture's planes are shorter than its size");
  }
  const std::size_t stride = size.width;
  const int s = static_cast<int>(stride);
  std::uint8_t* const uv = nv12 + stride * size.height;
  libyuv::CopyPlane(y.data(), static_cast<int>(w), nv12, s, static_cast<int>(w), static_cast<int>(h));
  libyuv::MergeUVPlane(u.data(), static_cast<int>(cw), v.data(), static_cast<int>(cw), uv, s, static_cast<int>(cw),
                       static_cast<int>(ch));
  for (std::uint32_t i = 0; i < size.height; ++i) {
    std::uint8_t* row = nv12 + stride * i;
    if (i >= h) std::memcpy(row, row - stride, w);
    pad_y_row(row, w, stride);
  }
  for (std::uint32_t j = 0; j < size.height / 2; ++j) {
    std::uint8_t* row = uv + stride * j;
    if (j >= ch) std::memcpy(row, row - stride, 2 * std::size_t{cw});
    pad_uv_row(row, cw, stride);
  }
  return {};
}

}  // namespace tndl::win

#pragma once
// BGRA and I420 pictures into the NV12 layout a hardware H.264 encoder is fed with: a Y plane
// of stride × rows bytes, then one plane of interleaved U, V pairs with half as many rows.
// The encoder works at a size rounded up to multiples of 16; a smaller picture is padded by
// repeating its last column and its last row, so that the padding costs the encoder almost no
// bits. The colours are BT.601 limited range (Y in 16..235, U and V in 16..240), converted by
// libyuv as the software encoder's I420 (core/stream/yuv.hpp: Y exact, U and V within 1.5
// steps of the exact value of each block's mean), the same on every thread count.

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "tndl/proto/base/error.hpp"

namespace tndl::win {

// `n` rounded up to a multiple of 16.
constexpr std::uint32_t round_up_16(std::uint32_t n) { return static_cast<std::uint32_t>((std::uint64_t{n} + 15) / 16 * 16); }

// The size an encoder opened for (width, height) works at, and the NV12 bytes of one picture.
struct Nv12Size {
  std::uint32_t width = 0;   // a multiple of 16: the row stride of both planes
  std::uint32_t height = 0;  // a multiple of 16
  std::size_t bytes() const { return std::size_t{width} * height * 3 / 2; }
  friend bool operator==(const Nv12Size&, const Nv12Size&) = default;
};
constexpr Nv12Size nv12_size_for(std::uint32_t width, std::uint32_t height) {
  return {round_up_16(width), round_up_16(height)};
}

// Whether a picture of w × h can be fed to an encoder of `size`: at least 2 × 2 and no larger.
constexpr bool picture_fits(Nv12Size size, std::uint32_t w, std::uint32_t h) {
  return w >= 2 && h >= 2 && w <= size.width && h <= size.height;
}

// Chroma rows [first, end) converted by one worker.
struct RowBand {
  std::uint32_t first = 0;
  std::uint32_t end = 0;
  friend bool operator==(const RowBand&, const RowBand&) = default;
};
// The chroma rows of a picture split into at most `max_bands` bands of equal size (the last
// one shorter); bands without rows are left out.
std::vector<RowBand> nv12_bands(std::uint32_t chroma_rows, std::uint32_t max_bands = 4);

// Converts chroma rows [band.first, band.end) of a w × h BGRA picture (w × 4 bytes a row; the
// fourth byte is ignored) into `nv12` of `size`: the two Y rows of each chroma row and the UV
// row. Rows below the picture repeat its last row (their U and V are those of a block of the
// last row twice); right of the picture each Y row repeats its last byte and each UV row its
// last pair (with an odd w, that of the last column alone). `nv12` holds size.bytes() bytes;
// the picture fits (picture_fits).
void bgra_to_nv12_rows(const std::uint8_t* bgra, std::uint32_t w, std::uint32_t h, std::uint8_t* nv12,
                       Nv12Size size, RowBand band);

// The whole picture, split over up to `threads` threads ("tndl-nv12") that are joined before it
// returns; with 1 (or when a thread cannot start) the calling thread does the rest itself.
void bgra_to_nv12(const std::uint8_t* bgra, std::uint32_t w, std::uint32_t h, std::uint8_t* nv12, Nv12Size size,
                  std::uint32_t threads = 4);

// Tightly packed I420 planes (Y with w bytes a row, U and V with w / 2 bytes a row) into
// `nv12` of `size`, padded like bgra_to_nv12. An error when the picture does not fit or a
// plane is shorter than its rows need.
Status i420_to_nv12(std::span<const std::uint8_t> y, std::span<const std::uint8_t> u,
                    std::span<const std::uint8_t> v, std::uint32_t w, std::uint32_t h, std::uint8_t* nv12,
                    Nv12Size size);

}  // namespace tndl::win

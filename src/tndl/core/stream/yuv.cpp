#include "tndl/core/stream/yuv.hpp"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace tndl {
namespace {

inline std::uint8_t luma(int r, int g, int b) { return static_cast<std::uint8_t>(((66 * r + 129 * g + 25 * b) >> 8) + 16); }

inline std::uint8_t clamp255(int v) { return static_cast<std::uint8_t>(v < 0 ? 0 : (v > 255 ? 255 : v)); }

// Y of the pixels [from, width) of one row.
void luma_row(const std::uint8_t* src, std::uint8_t* y, std::uint32_t from, std::uint32_t width) {
  for (std::uint32_t x = from; x < width; ++x) y[x] = luma(src[4 * x + 2], src[4 * x + 1], src[4 * x]);
}

// U and V of the 2 × 2 blocks [from, cw) of one pair of rows.
void chroma_row(const std::uint8_t* a, const std::uint8_t* b, std::uint8_t* u, std::uint8_t* v, std::size_t from,
                std::size_t cw) {
  for (std::size_t c = from; c < cw; ++c) {
    const std::uint8_t* p = a + c * 8;
    const std::uint8_t* q = b + c * 8;
    const int bs = (p[0] + p[4] + q[0] + q[4] + 2) >> 2;
    const int gs = (p[1] + p[5] + q[1] + q[5] + 2) >> 2;
    const int rs = (p[2] + p[6] + q[2] + q[6] + 2) >> 2;
    u[c] = static_cast<std::uint8_t>(((-38 * rs - 74 * gs + 112 * bs) >> 8) + 128);
    v[c] = static_cast<std::uint8_t>(((112 * rs - 94 * gs - 18 * bs) >> 8) + 128);
  }
}

#if defined(__SSE2__)
// The same formulas, eight pixels at a time. Each pixel is widened to four 16-bit lanes
// (B, G, R, A); one multiply-add gives 25 B + 129 G and 66 R for it, and the two halves are
// added after separating even and odd 32-bit lanes.

// The weighted sums of four pixels (16 bytes, or four block averages as 16-bit lanes in two
// registers), one 32-bit lane each.
inline __m128i weigh(__m128i lo, __m128i hi, __m128i coef) {
  const __m128 a = _mm_castsi128_ps(_mm_madd_epi16(lo, coef));
  const __m128 b = _mm_castsi128_ps(_mm_madd_epi16(hi, coef));
  const __m128i even = _mm_castps_si128(_mm_shuffle_ps(a, b, _MM_SHUFFLE(2, 0, 2, 0)));
  const __m128i odd = _mm_castps_si128(_mm_shuffle_ps(a, b, _MM_SHUFFLE(3, 1, 3, 1)));
  return _mm_add_epi32(even, odd);
}

// Y of pixels [0, n) of a row, n a multiple of 8; the rest is left to the plain code.
std::uint32_t luma_row_sse2(const std::uint8_t* src, std::uint8_t* y, std::uint32_t width) {
  const __m128i zero = _mm_setzero_si128();
  const __m128i coef = _mm_setr_epi16(25, 129, 66, 0, 25, 129, 66, 0);
  const __m128i sixteen = _mm_set1_epi32(16);
  std::uint32_t x = 0;
  for (; x + 8 <= width; x += 8) {
    const __m128i p0 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(src + 4 * x));
    const __m128i p1 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(src + 4 * x + 16));
    const __m128i y0 = _mm_add_epi32(
        _mm_srai_epi32(weigh(_mm_unpacklo_epi8(p0, zero), _mm_unpackhi_epi8(p0, zero), coef), 8), sixteen);
    const __m128i y1 = _mm_add_epi32(
        _mm_srai_epi32(weigh(_mm_unpacklo_epi8(p1, zero), _mm_unpackhi_epi8(p1, zero), coef), 8), sixteen);
    const __m128i packed = _mm_packus_epi16(_mm_packs_epi32(y0, y1), zero);
    _mm_storel_epi64(reinterpret_cast<__m128i*>(y + x), packed);
  }
  return x;
}

// U and V of blocks [0, n) of a pair of rows, n a multiple of 4.
std::size_t chroma_row_sse2(const std::uint8_t* a, const std::uint8_t* b, std::uint8_t* u, std::uint8_t* v,
                            std::size_t cw) {
  const __m128i zero = _mm_setzero_si128();
  const __m128i two = _mm_set1_epi16(2);
  const __m128i ucoef = _mm_setr_epi16(112, -74, -38, 0, 112, -74, -38, 0);
  const __m128i vcoef = _mm_setr_epi16(-18, -94, 112, 0, -18, -94, 112, 0);
  const __m128i offset = _mm_set1_epi32(128);
  // The rounded averages of two blocks (four pixels of each row) as 16-bit B, G, R, A lanes.
  const auto averages = [&](const std::uint8_t* p, const std::uint8_t* q) {
    const __m128i r0 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    const __m128i r1 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(q));
    const __m128i lo = _mm_add_epi16(_mm_unpacklo_epi8(r0, zero), _mm_unpacklo_epi8(r1, zero));  // pixels 0, 1
    const __m128i hi = _mm_add_epi16(_mm_unpackhi_epi8(r0, zero), _mm_unpackhi_epi8(r1, zero));  // pixels 2, 3
    // Pixel 0 + pixel 1 in the low half, pixel 2 + pixel 3 in the high half.
    const __m128i sums = _mm_add_epi16(_mm_unpacklo_epi64(lo, hi), _mm_unpackhi_epi64(lo, hi));
    return _mm_srli_epi16(_mm_add_epi16(sums, two), 2);
  };
  std::size_t c = 0;
  for (; c + 4 <= cw; c += 4) {
    const __m128i m0 = averages(a + c * 8, b + c * 8);
    const __m128i m1 = averages(a + c * 8 + 16, b + c * 8 + 16);
    const __m128i us = _mm_add_epi32(_mm_srai_epi32(weigh(m0, m1, ucoef), 8), offset);
    const __m128i vs = _mm_add_epi32(_mm_srai_epi32(weigh(m0, m1, vcoef), 8), offset);
    const __m128i packed = _mm_packus_epi16(_mm_packs_epi32(us, vs), zero);  // U0..U3 V0..V3
    const auto both = static_cast<std::uint64_t>(_mm_cvtsi128_si64(packed));
    for (int i = 0; i < 4; ++i) {
      u[c + static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(both >> (8 * i));
      v[c + static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(both >> (32 + 8 * i));
    }
  }
  return c;
}
#endif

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
    std::uint32_t done = 0;
    std::size_t chroma_done = 0;
#if defined(__SSE2__)
    done = luma_row_sse2(top, y0, width);
    (void)luma_row_sse2(bottom, y1, width);
    chroma_done = chroma_row_sse2(top, bottom, uo, vo, cw);
#endif
    luma_row(top, y0, done, width);
    luma_row(bottom, y1, done, width);
    chroma_row(top, bottom, uo, vo, chroma_done, cw);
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

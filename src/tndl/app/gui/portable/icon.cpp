#include "tndl/app/gui/portable/icon.hpp"

#include <algorithm>
#include <array>
#include <cmath>

namespace tndl::app::gui {
namespace {

// ---- Painting the logo --------------------------------------------------------------------

struct P {
  float x;
  float y;
};

// Signed distance to a rounded rectangle (negative inside).
float rounded_rect_distance(P p, float x0, float y0, float x1, float y1, float r) {
  const float cx = (x0 + x1) / 2, cy = (y0 + y1) / 2;
  const float hx = (x1 - x0) / 2 - r, hy = (y1 - y0) / 2 - r;
  const float qx = std::fabs(p.x - cx) - hx, qy = std::fabs(p.y - cy) - hy;
  const float ox = std::max(qx, 0.0f), oy = std::max(qy, 0.0f);
  return std::hypot(ox, oy) + std::min(std::max(qx, qy), 0.0f) - r;
}

float segment_distance(P p, P a, P b) {
  const float vx = b.x - a.x, vy = b.y - a.y;
  const float t = std::clamp(((p.x - a.x) * vx + (p.y - a.y) * vy) / (vx * vx + vy * vy), 0.0f, 1.0f);
  return std::hypot(p.x - (a.x + t * vx), p.y - (a.y + t * vy));
}

template <std::size_t N>
bool inside_polygon(P p, const std::array<P, N>& poly) {
  bool in = false;
  for (std::size_t i = 0, j = N - 1; i < N; j = i++) {
    if ((poly[i].y > p.y) != (poly[j].y > p.y) &&
        p.x < (poly[j].x - poly[i].x) * (p.y - poly[i].y) / (poly[j].y - poly[i].y) + poly[i].x) {
      in = !in;
    }
  }
  return in;
}

template <std::size_t N>
float polygon_edge_distance(P p, const std::array<P, N>& poly) {
  float d = 1e9f;
  for (std::size_t i = 0, j = N - 1; i < N; j = i++) d = std::min(d, segment_distance(p, poly[j], poly[i]));
  return d;
}

struct Colour {
  float r, g, b, a;
};

// Paints `top` over `under` (straight alpha).
Colour over(Colour under, Colour top) {
  const float a = top.a + under.a * (1 - top.a);
  if (a <= 0) return {0, 0, 0, 0};
  auto mix = [&](float t, float u) { return (t * top.a + u * under.a * (1 - top.a)) / a; };
  return {mix(top.r, under.r), mix(top.g, under.g), mix(top.b, under.b), a};
}

// The colour of one sample point of the logo: a blue rounded tile with two screens side by side
// and the pointer crossing from one to the other.
Colour logo_sample(P p) {
  Colour c{0, 0, 0, 0};
  if (rounded_rect_distance(p, 8, 8, 248, 248, 54) > 0) return c;
  const float t = (p.y - 8) / 240;
  c = over(c, {(88 + (46 - 88) * t) / 255, (154 + (98 - 154) * t) / 255, (255 + (226 - 255) * t) / 255, 1});
  // A soft light along the top.
  if (rounded_rect_distance(p, 8, 8, 248, 248, 54) > -6 && p.y < 128) c = over(c, {1, 1, 1, 0.10f});
  // The two screens: white frames around dark glass, each on a stand.
  for (float x0 : {36.0f, 134.0f}) {
    const float x1 = x0 + 86;
    if (rounded_rect_distance(p, x0 + 35, 146, x0 + 51, 172, 2) <= 0) c = over(c, {0.93f, 0.96f, 1, 1});
    if (rounded_rect_distance(p, x0 + 18, 168, x0 + 68, 180, 5) <= 0) c = over(c, {0.93f, 0.96f, 1, 1});
    if (rounded_rect_distance(p, x0, 70, x1, 150, 10) <= 0) c = over(c, {0.96f, 0.98f, 1, 1});
    if (rounded_rect_distance(p, x0 + 8, 78, x1 - 8, 142, 4) <= 0) {
      const float g = (p.y - 78) / 64;
      c = over(c, {(17 + 12 * g) / 255, (34 + 20 * g) / 255, (66 + 30 * g) / 255, 1});
    }
  }
  // The pointer, its tip on the left screen's edge, pointing over to the right screen.
  static constexpr std::array<P, 7> kArrow{P{112, 88}, P{112, 150}, P{126, 136}, P{137, 160},
                                           P{149, 154}, P{138, 131}, P{158, 131}};
  const bool in = inside_polygon(p, kArrow);
  const float edge = polygon_edge_distance(p, kArrow);
  if (in || edge < 4.5f) c = over(c, {1, 1, 1, 1});
  if (in && edge >= 4.5f) c = over(c, {23 / 255.0f, 29 / 255.0f, 39 / 255.0f, 1});
  return c;
}

std::vector<std::uint8_t> paint_logo() {
  constexpr int kSub = 4;  // 4 × 4 samples a pixel for smooth edges
  std::vector<std::uint8_t> px(std::size_t{kLogoSize} * kLogoSize * 4);
  for (std::uint32_t y = 0; y < kLogoSize; ++y) {
    for (std::uint32_t x = 0; x < kLogoSize; ++x) {
      float r = 0, g = 0, b = 0, a = 0;
      for (int sy = 0; sy < kSub; ++sy) {
        for (int sx = 0; sx < kSub; ++sx) {
          const Colour s = logo_sample({static_cast<float>(x) + (static_cast<float>(sx) + 0.5f) / kSub,
                                        static_cast<float>(y) + (static_cast<float>(sy) + 0.5f) / kSub});
          r += s.r * s.a, g += s.g * s.a, b += s.b * s.a, a += s.a;
        }
      }
      std::uint8_t* o = &px[(std::size_t{y} * kLogoSize + x) * 4];
      const float n = kSub * kSub;
      if (a > 0) {
        o[0] = static_cast<std::uint8_t>(std::clamp(std::lround(r / a * 255), 0l, 255l));
        o[1] = static_cast<std::uint8_t>(std::clamp(std::lround(g / a * 255), 0l, 255l));
        o[2] = static_cast<std::uint8_t>(std::clamp(std::lround(b / a * 255), 0l, 255l));
      }
      o[3] = static_cast<std::uint8_t>(std::clamp(std::lround(a / n * 255), 0l, 255l));
    }
  }
  return px;
}

std::uint8_t round_channel(float v) {
  const float r = std::round(v);  // halves away from zero
  return static_cast<std::uint8_t>(std::clamp(r, 0.0f, 255.0f));
}

// ---- The icon file ------------------------------------------------------------------------

void put16(std::vector<std::uint8_t>& out, std::uint32_t v) {
  out.push_back(static_cast<std::uint8_t>(v));
  out.push_back(static_cast<std::uint8_t>(v >> 8));
}
void put32(std::vector<std::uint8_t>& out, std::uint32_t v) {
  put16(out, v & 0xFFFF);
  put16(out, v >> 16);
}

// One icon image: a 32-bit bottom-up DIB of BGRA (height doubled for the mask) and an all-zero
// AND mask, as Windows reads icon resources.
std::vector<std::uint8_t> icon_image(std::uint32_t n) {
  const auto rgba = app_icon_rgba(n);
  std::vector<std::uint8_t> out;
  put32(out, 40);
  put32(out, n);
  put32(out, n * 2);
  put16(out, 1);
  put16(out, 32);
  for (int i = 0; i < 6; ++i) put32(out, 0);
  for (std::uint32_t row = n; row-- > 0;) {
    for (std::uint32_t x = 0; x < n; ++x) {
      const std::uint8_t* p = &rgba[(std::size_t{row} * n + x) * 4];
      out.insert(out.end(), {p[2], p[1], p[0], p[3]});
    }
  }
  const std::uint32_t mask_row = ((n + 31) / 32) * 4;
  out.insert(out.end(), std::size_t{mask_row} * n, 0);
  return out;
}

}  // namespace

std::span<const std::uint8_t> logo_picture() {
  static const std::vector<std::uint8_t> logo = paint_logo();
  return logo;
}

std::vector<std::uint8_t> resample_square(std::span<const std::uint8_t> source, std::uint32_t source_size, std::uint32_t n) {
  n = std::max<std::uint32_t>(n, 1);
  std::vector<std::uint8_t> out(std::size_t{n} * n * 4, 0);
  if (source_size == 0 || source.size() < std::size_t{source_size} * source_size * 4) return out;
  const float last = static_cast<float>(source_size - 1);
  const float s = static_cast<float>(source_size) / static_cast<float>(n);
  for (std::uint32_t y = 0; y < n; ++y) {
    const float y0 = static_cast<float>(y) * s;
    const float y1 = static_cast<float>(y + 1) * s;
    const float sy0 = std::floor(y0);
    if (sy0 > last || !(sy0 < y1)) continue;
    for (std::uint32_t x = 0; x < n; ++x) {
      const float x0 = static_cast<float>(x) * s;
      const float x1 = static_cast<float>(x + 1) * s;
      const float sx0 = std::floor(x0);
      if (sx0 > last || !(sx0 < x1)) continue;
      float cr = 0, cg = 0, cb = 0, covered = 0, area = 0;
      for (float sy = sy0; sy < y1 && sy <= last; sy += 1) {
        const float hy = std::max(0.0f, std::min(sy + 1, y1) - std::max(sy, y0));
        for (float sx = sx0; sx < x1 && sx <= last; sx += 1) {
          const float hx = std::max(0.0f, std::min(sx + 1, x1) - std::max(sx, x0));
          const float w = hx * hy;
          const std::uint8_t* p =
              &source[(static_cast<std::size_t>(sy) * source_size + static_cast<std::size_t>(sx)) * 4];
          const float a = static_cast<float>(p[3]) / 255.0f;
          cr += static_cast<float>(p[0]) * a * w;
          cg += static_cast<float>(p[1]) * a * w;
          cb += static_cast<float>(p[2]) * a * w;
          covered += a * w;
          area += w;
        }
      }
      std::uint8_t* o = &out[(std::size_t{y} * n + x) * 4];
      if (covered > 0) {
        o[0] = round_channel(cr / covered);
        o[1] = round_channel(cg / covered);
        o[2] = round_channel(cb / covered);
      }
      o[3] = round_channel(covered / std::max(area, 1.0f / 8388608.0f) * 255.0f);
    }
  }
  return out;
}

std::vector<std::uint8_t> app_icon_rgba(std::uint32_t n) { return resample_square(logo_picture(), kLogoSize, n); }

std::vector<std::uint8_t> app_icon_file() {
  static constexpr std::array<std::uint32_t, 8> kSizes{16, 20, 24, 32, 40, 48, 64, 256};
  std::vector<std::vector<std::uint8_t>> images;
  for (std::uint32_t n : kSizes) images.push_back(icon_image(n));
  std::vector<std::uint8_t> out;
  put16(out, 0);
  put16(out, 1);  // icon
  put16(out, static_cast<std::uint32_t>(kSizes.size()));
  std::uint32_t offset = 6 + 16 * static_cast<std::uint32_t>(kSizes.size());
  for (std::size_t i = 0; i < kSizes.size(); ++i) {
    out.push_back(static_cast<std::uint8_t>(kSizes[i] == 256 ? 0 : kSizes[i]));
    out.push_back(static_cast<std::uint8_t>(kSizes[i] == 256 ? 0 : kSizes[i]));
    out.push_back(0);
    out.push_back(0);
    put16(out, 1);
    put16(out, 32);
    put32(out, static_cast<std::uint32_t>(images[i].size()));
    put32(out, offset);
    offset += static_cast<std::uint32_t>(images[i].size());
  }
  for (const auto& img : images) out.insert(out.end(), img.begin(), img.end());
  return out;
}

}  // namespace tndl::app::gui

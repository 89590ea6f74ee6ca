#pragma once
// Rectangle edges in 64 bits, where the sum of any 32-bit position and size fits, and a clamp
// for any bounds: the arithmetic the layout and the spans share.

#include <algorithm>
#include <cstdint>

#include "tndl/proto/wire/types.hpp"

namespace tndl::rect_math {

using i64 = std::int64_t;

// The right and bottom edges (exclusive).
inline i64 end_x(const Rect& r) { return i64{r.x} + r.w; }
inline i64 end_y(const Rect& r) { return i64{r.y} + r.h; }

// Unlike std::clamp this is defined for any bounds; `lo` wins when they cross.
inline i64 clamp_to(i64 v, i64 lo, i64 hi) { return std::max(lo, std::min(v, hi)); }

}  // namespace tndl::rect_math

#pragma once
// This PC's monitors as Windows arranges them.

#include <vector>

#include "tndl/proto/types.hpp"

namespace tndl::win {

// The monitor rectangles (not the work areas): the primary monitor first, then by left edge,
// then by top edge. A monitor whose information cannot be read is left out.
std::vector<Rect> monitor_rects();

}  // namespace tndl::win

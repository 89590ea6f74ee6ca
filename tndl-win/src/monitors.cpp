#include "tndl/win/monitors.hpp"

#include <windows.h>

#include <algorithm>

namespace tndl::win {
namespace {

struct Found {
  Rect rect;
  bool primary = false;
};

BOOL CALLBACK collect(HMONITOR monitor, HDC, LPRECT, LPARAM param) {
  auto* out = reinterpret_cast<std::vector<Found>*>(param);
  MONITORINFO info{};
  info.cbSize = sizeof info;
  if (!GetMonitorInfoW(monitor, &info)) return TRUE;
  const RECT& r = info.rcMonitor;
  out->push_back({Rect{r.left, r.top, r.right - r.left, r.bottom - r.top}, (info.dwFlags & MONITORINFOF_PRIMARY) != 0});
  return TRUE;
}

}  // namespace

std::vector<Rect> monitor_rects() {
  std::vector<Found> found;
  EnumDisplayMonitors(nullptr, nullptr, collect, reinterpret_cast<LPARAM>(&found));
  std::stable_sort(found.begin(), found.end(), [](const Found& a, const Found& b) {
    if (a.primary != b.primary) return a.primary;
    if (a.rect.x != b.rect.x) return a.rect.x < b.rect.x;
    return a.rect.y < b.rect.y;
  });
  std::vector<Rect> out;
  for (const auto& f : found) out.push_back(f.rect);
  return out;
}

}  // namespace tndl::win

#include "tndl/win/windows/monitors.hpp"

#include <algorithm>
#include <cstdint>

#include "tndl/proto/base/log.hpp"
#include "tndl/win/windows/portable/window_logic.hpp"

namespace tndl::win {
namespace {

constexpr LogTarget kMonitorsLog{"tndl_win::display"};
constexpr int kMaxModes = 4000;

struct Found {
  MonitorEntry entry;
  bool primary = false;
};

BOOL CALLBACK collect(HMONITOR monitor, HDC, LPRECT, LPARAM param) {
  auto* out = reinterpret_cast<std::vector<Found>*>(param);
  MONITORINFOEXW info{};
  info.cbSize = sizeof info;
  if (!GetMonitorInfoW(monitor, &info)) return TRUE;
  const RECT& r = info.rcMonitor;
  Found f;
  f.entry.rect = Rect{r.left, r.top, r.right - r.left, r.bottom - r.top};
  f.entry.handle = monitor;
  const std::wstring_view name(info.szDevice, wcsnlen(info.szDevice, std::size(info.szDevice)));
  f.entry.device_name.assign(name);
  f.primary = (info.dwFlags & MONITORINFOF_PRIMARY) != 0;
  out->push_back(std::move(f));
  return TRUE;
}

std::vector<Found> sorted_monitors() {
  std::vector<Found> found;
  EnumDisplayMonitors(nullptr, nullptr, collect, reinterpret_cast<LPARAM>(&found));
  std::stable_sort(found.begin(), found.end(), [](const Found& a, const Found& b) {
    if (a.primary != b.primary) return a.primary;
    if (a.entry.rect.x != b.entry.rect.x) return a.entry.rect.x < b.entry.rect.x;
    return a.entry.rect.y < b.entry.rect.y;
  });
  return found;
}

DEVMODEW empty_devmode() {
  DEVMODEW dm{};
  dm.dmSize = sizeof dm;
  return dm;
}

}  // namespace

std::vector<Rect> monitor_rects() {
  std::vector<Rect> out;
  read_monitor_rects(out);
  return out;
}

void read_monitor_rects(std::vector<Rect>& out) {
  struct Into {
    std::vector<Rect>* rects;
    std::size_t primary = SIZE_MAX;
  } into{&out};
  out.clear();
  EnumDisplayMonitors(
      nullptr, nullptr,
      [](HMONITOR monitor, HDC, LPRECT, LPARAM param) -> BOOL {
        auto* to = reinterpret_cast<Into*>(param);
        MONITORINFO info{};
        info.cbSize = sizeof info;
        if (!GetMonitorInfoW(monitor, &info)) return TRUE;
        const RECT& r = info.rcMonitor;
        if ((info.dwFlags & MONITORINFOF_PRIMARY) != 0) to->primary = to->rects->size();
        to->rects->push_back(Rect{r.left, r.top, r.right - r.left, r.bottom - r.top});
        return TRUE;
      },
      reinterpret_cast<LPARAM>(&into));
  // The order monitor_list gives: the primary first, then by left edge, then by top edge, in
  // the order found where both are equal. A stable insertion sort (a few monitors) needs no
  // buffer.
  const auto first = out.begin();
  const bool has_primary = into.primary < out.size();
  if (has_primary) {
    const auto primary = first + static_cast<std::ptrdiff_t>(into.primary);
    std::rotate(first, primary, primary + 1);
  }
  const auto rest = has_primary ? first + 1 : first;
  for (auto i = rest; i != out.end(); ++i) {
    for (auto j = i; j != rest; --j) {
      const Rect& a = *(j - 1);
      const Rect& b = *j;
      if (a.x < b.x || (a.x == b.x && a.y <= b.y)) break;
      std::iter_swap(j - 1, j);
    }
  }
}

std::vector<MonitorEntry> monitor_list() {
  std::vector<MonitorEntry> out;
  for (auto& f : sorted_monitors()) out.push_back(std::move(f.entry));
  return out;
}

Result<std::wstring> display_device_name(std::uint8_t monitor) {
  auto list = monitor_list();
  if (monitor >= list.size()) return fail("no such screen");
  return std::move(list[monitor].device_name);
}

Result<ScreenModes> list_display_modes(std::uint8_t monitor) {
  auto name = display_device_name(monitor);
  if (!name) return fail(std::move(name).error());
  DEVMODEW dm = empty_devmode();
  if (!EnumDisplaySettingsW(name->c_str(), ENUM_CURRENT_SETTINGS, &dm)) {
    return fail("the monitor's current mode cannot be read");
  }
  ScreenModes out;
  out.current = DisplayMode{dm.dmPelsWidth, dm.dmPelsHeight, dm.dmDisplayFrequency};
  std::vector<RawDisplayMode> raw;
  for (DWORD i = 0; i < kMaxModes; ++i) {
    DEVMODEW m = empty_devmode();
    if (!EnumDisplaySettingsW(name->c_str(), i, &m)) break;
    raw.push_back(RawDisplayMode{m.dmPelsWidth, m.dmPelsHeight, m.dmDisplayFrequency, m.dmBitsPerPel});
  }
  out.modes = usable_display_modes(raw);
  return out;
}

Result<DisplayMode> set_display_mode(std::uint8_t monitor, const DisplayMode& mode) {
  auto now = list_display_modes(monitor);
  if (!now) return fail(std::move(now).error());
  const DisplayMode before = now->current;
  if (before == mode) return before;
  auto name = display_device_name(monitor);
  if (!name) return fail(std::move(name).error());
  DEVMODEW dm = empty_devmode();
  dm.dmFields = DM_PELSWIDTH | DM_PELSHEIGHT | DM_DISPLAYFREQUENCY;
  dm.dmPelsWidth = mode.width;
  dm.dmPelsHeight = mode.height;
  dm.dmDisplayFrequency = mode.hz;
  // A trial: in force now, not stored. Should the program die before the user keeps it, the
  // monitor comes back in the mode it had.
  const LONG result = ChangeDisplaySettingsExW(name->c_str(), &dm, nullptr, 0, nullptr);
  if (result != DISP_CHANGE_SUCCESSFUL) return fail(fmt::format("Windows refused that mode (code {})", result));
  kMonitorsLog.info("screen {} is now {} x {} at {} Hz (was {} x {})", unsigned{monitor} + 1, mode.width, mode.height, mode.hz,
            before.width, before.height);
  return before;
}

Status keep_display_mode(std::uint8_t monitor) {
  auto name = display_device_name(monitor);
  if (!name) return fail(std::move(name).error());
  DEVMODEW dm = empty_devmode();
  if (!EnumDisplaySettingsW(name->c_str(), ENUM_CURRENT_SETTINGS, &dm)) {
    return fail("the monitor's current mode cannot be read");
  }
  dm.dmFields = DM_PELSWIDTH | DM_PELSHEIGHT | DM_DISPLAYFREQUENCY;
  const LONG result = ChangeDisplaySettingsExW(name->c_str(), &dm, nullptr, CDS_UPDATEREGISTRY, nullptr);
  if (result != DISP_CHANGE_SUCCESSFUL) return fail(fmt::format("Windows refused that mode (code {})", result));
  return {};
}

}  // namespace tndl::win

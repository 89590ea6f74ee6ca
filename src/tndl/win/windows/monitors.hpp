#pragma once
// This PC's monitors as Windows arranges them, and their display modes. Every part of the
// Windows layer numbers the monitors in one order: the primary monitor first, then by left
// edge, then by top edge; an index names the same monitor in both lists.

#include <windows.h>

#include <string>
#include <vector>

#include "tndl/core/stream/stream.hpp"
#include "tndl/proto/base/error.hpp"
#include "tndl/proto/wire/types.hpp"

namespace tndl::win {

// One monitor with what the display-settings calls need.
struct MonitorEntry {
  std::wstring device_name;  // as the display-settings calls take it ("\\.\DISPLAY1")
  Rect rect;
  HMONITOR handle = nullptr;
};

// The monitor rectangles (not the work areas). A monitor whose information cannot be read is
// left out.
std::vector<Rect> monitor_rects();
// The same into `out`, whose room is kept: the engine's check every 2 s allocates nothing.
void read_monitor_rects(std::vector<Rect>& out);
std::vector<MonitorEntry> monitor_list();

// The device name of the monitor, or "no such screen".
Result<std::wstring> display_device_name(std::uint8_t monitor);

// The current mode and the modes the monitor offers, most pixels first.
Result<ScreenModes> list_display_modes(std::uint8_t monitor);

// Switches the monitor to `mode` for a trial: the mode is in force but not stored, so a restart
// or a crash leaves the monitor as it was; keep_display_mode stores it. Gives the mode before.
// Errors: "no such screen", "the monitor's current mode cannot be read", "Windows refused that
// mode (code {})".
Result<DisplayMode> set_display_mode(std::uint8_t monitor, const DisplayMode& mode);

// Stores the monitor's current mode as the one it starts with (the user kept it).
Status keep_display_mode(std::uint8_t monitor);

}  // namespace tndl::win

#pragma once
// Pictures of this PC for streaming: the screen capturer of one monitor, the capturer of one
// window (with the popup menus and tooltips of its program drawn in), the small picture of the
// whole desktop for previews, the mouse cursor drawn into a device context, and the hardware
// H.264 encoder that the streaming code uses for large pictures.
//
// Every capturer is used by one thread at a time (the thread that asks it for pictures) and
// has no thread of its own; its picture buffers come from the frame pool.

#include <windows.h>

#include <cstdint>
#include <memory>
#include <string>

#include "tndl/core/stream/encoder.hpp"
#include "tndl/core/stream/stream.hpp"
#include "tndl/proto/base/error.hpp"

namespace tndl::win {

// The capturer of monitor `index` (0 is the primary monitor, then by left edge, then by top
// edge), titled "Screen {}" with index + 1. Desktop Duplication with the cursor drawn in, or a
// Windows.Graphics.Capture session where duplication cannot be used. "no such screen" for an
// index past the last monitor.
Result<std::unique_ptr<Capturer>> open_screen_capture(std::size_t index);

// The capturer of one top-level window's visible frame, titled with the window's current text.
// With `no_border` no capture frame may be drawn around the real window (PrintWindow is used
// where the system cannot leave it out). "that window does not exist any more" for a handle
// of no window.
Result<std::unique_ptr<Capturer>> capture_window_picture(HWND window, bool no_border);

// The capturer of the whole desktop (all monitors), cursor included, scaled down to fit
// max_width × max_height (each raised to at least 2); its next_frame takes the duration as the
// spacing between pictures. The error when no memory device context can be made.
Result<std::unique_ptr<Capturer>> open_desktop_thumbnail_capture(std::uint32_t max_width,
                                                                 std::uint32_t max_height);

// Draws the current mouse cursor into `dc`, whose pixel (0, 0) shows the desktop point
// (origin_x, origin_y). Nothing is drawn when the cursor is hidden.
void draw_cursor_into_picture(HDC dc, std::int32_t origin_x, std::int32_t origin_y);

// Stamps that input is being played into a window now; the window capturer looks at it to
// capture quickly while someone works in a streamed window. Call it before playing.
void note_played_input();

// The hardware-encoder factory the app hands to the streaming code: an encoder for
// (width, height, fps, bits per second), or null when this PC has none that works (then the
// streaming code encodes in software).
std::unique_ptr<HwEncoder> open_hardware_encoder(std::uint32_t width, std::uint32_t height, std::uint8_t fps,
                                                 std::uint32_t bitrate);

// Starts making one Direct3D device on a short background thread, so that the next capture
// session finds it ready. A role that captures soon after its start calls it once, after the
// encoder factory is registered; the app leaves the first device to its first capture.
void spawn_d3d_thread();

}  // namespace tndl::win

#include "tndl/win/capture.hpp"

namespace tndl::win {

Result<std::unique_ptr<Capturer>> open_screen_capture(std::size_t) { return fail("screen capture is not built yet"); }

Result<std::unique_ptr<Capturer>> capture_window_picture(HWND, bool) {
  return fail("window capture is not built yet");
}

Result<std::unique_ptr<Capturer>> open_desktop_thumbnail_capture(std::uint32_t, std::uint32_t) {
  return fail("desktop capture is not built yet");
}

void draw_cursor_into_picture(HDC, std::int32_t, std::int32_t) {}

std::string window_title(HWND) { return {}; }

void note_played_input() {}

std::unique_ptr<HwEncoder> open_hardware_encoder(std::uint32_t, std::uint32_t, std::uint8_t, std::uint32_t) {
  return nullptr;
}

void spawn_d3d_thread() {}

}  // namespace tndl::win

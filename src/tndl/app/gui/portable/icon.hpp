#pragma once
// The program's icon, drawn at every size the program needs from one stored 256 × 256 picture:
// the window icons, the notification-area icon and the logos of the main window and the setup
// wizard. No icon file is read at run time.

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace tndl::app::gui {

inline constexpr std::uint32_t kLogoSize = 256;

// The stored logo: 256 × 256 pixels of R, G, B, A with straight alpha, rows from the top. It
// is painted once, on first use, and kept for the whole run.
std::span<const std::uint8_t> logo_picture();

// A square RGBA picture (straight alpha) resampled to n × n (n at least 1): each output pixel is
// the area average of the stored pixels it covers, the colour weighted by alpha so that the
// logo's edge does not darken.
std::vector<std::uint8_t> resample_square(std::span<const std::uint8_t> source, std::uint32_t source_size, std::uint32_t n);

// The program icon as n × n RGBA pixels (n at least 1; 0 counts as 1).
std::vector<std::uint8_t> app_icon_rgba(std::uint32_t n);

// The program file's icon resource: one .ico file holding the icon at 16, 20, 24, 32, 40, 48, 64
// and 256 pixels, 32-bit each.
std::vector<std::uint8_t> app_icon_file();

}  // namespace tndl::app::gui

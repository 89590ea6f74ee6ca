#pragma once
// The PNG files of the screenshot renderers: 8-bit RGB, one IDAT chunk whose zlib stream keeps
// the rows in stored (uncompressed) deflate blocks, so that writing costs no more than copying.

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace tndl::app::gui {

// A PNG file of width × height RGB pixels (rows from the top, 3 bytes a pixel). The data is
// cut to whole rows and to at most `height` of them. None for a width of 0.
std::optional<std::vector<std::uint8_t>> save_page_png(std::uint32_t width, std::uint32_t height,
                                                       std::span<const std::uint8_t> rgb);

// The RGB bytes of an RGBA picture: the alpha of each pixel dropped.
std::vector<std::uint8_t> rgba_to_rgb(std::span<const std::uint8_t> rgba);

// The checksums of the format: CRC-32 as PNG chunks use it, and zlib's Adler-32.
std::uint32_t png_crc32(std::span<const std::uint8_t> bytes, std::uint32_t crc = 0);
std::uint32_t adler32(std::span<const std::uint8_t> bytes);

}  // namespace tndl::app::gui

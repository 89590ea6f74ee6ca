#include "tndl/app/gui/portable/png.hpp"

#include <algorithm>
#include <array>
#include <string_view>

namespace tndl::app::gui {
namespace {

constexpr std::size_t kStoredBlock = 65535;

std::array<std::uint32_t, 256> make_crc_table() {
  std::array<std::uint32_t, 256> table{};
  for (std::uint32_t n = 0; n < 256; ++n) {
    std::uint32_t c = n;
    for (int k = 0; k < 8; ++k) c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
    table[n] = c;
  }
  return table;
}

void put_be32(std::vector<std::uint8_t>& out, std::uint32_t v) {
  out.insert(out.end(), {static_cast<std::uint8_t>(v >> 24), static_cast<std::uint8_t>(v >> 16),
                         static_cast<std::uint8_t>(v >> 8), static_cast<std::uint8_t>(v)});
}

void put_chunk(std::vector<std::uint8_t>& out, std::string_view type, std::span<const std::uint8_t> data) {
  put_be32(out, static_cast<std::uint32_t>(data.size()));
  const std::size_t start = out.size();
  out.insert(out.end(), type.begin(), type.end());
  out.insert(out.end(), data.begin(), data.end());
  put_be32(out, png_crc32(std::span(out).subspan(start)));
}

}  // namespace

std::uint32_t png_crc32(std::span<const std::uint8_t> bytes, std::uint32_t crc) {
  static const auto table = make_crc_table();
  std::uint32_t c = crc ^ 0xFFFFFFFFu;
  for (std::uint8_t b : bytes) c = table[(c ^ b) & 0xFF] ^ (c >> 8);
  return c ^ 0xFFFFFFFFu;
}

std::uint32_t adler32(std::span<const std::uint8_t> bytes) {
  constexpr std::uint32_t kMod = 65521;
  std::uint32_t a = 1, b = 0;
  std::size_t i = 0;
  while (i < bytes.size()) {
    // 5552 bytes is the longest run whose sums cannot overflow 32 bits before the modulus.
    const std::size_t end = std::min(bytes.size(), i + 5552);
    for (; i < end; ++i) {
      a += bytes[i];
      b += a;
    }
    a %= kMod;
    b %= kMod;
  }
  return (b << 16) | a;
}

std::optional<std::vector<std::uint8_t>> save_page_png(std::uint32_t width, std::uint32_t height,
                                                       std::span<const std::uint8_t> rgb) {
  if (width == 0) return std::nullopt;
  const std::size_t row = std::size_t{width} * 3;
  const std::size_t rows = std::min<std::size_t>(rgb.size() / row, height);

  std::vector<std::uint8_t> raw;
  raw.reserve(rows * (row + 1));
  for (std::size_t y = 0; y < rows; ++y) {
    raw.push_back(0);  // filter: none
    const auto line = rgb.subspan(y * row, row);
    raw.insert(raw.end(), line.begin(), line.end());
  }

  std::vector<std::uint8_t> z{0x78, 0x01};
  z.reserve(raw.size() + raw.size() / kStoredBlock * 5 + 16);
  for (std::size_t at = 0; at < raw.size(); at += kStoredBlock) {
    const std::size_t len = std::min(kStoredBlock, raw.size() - at);
    z.push_back(at + len == raw.size() ? 1 : 0);
    const auto n = static_cast<std::uint16_t>(len);
    const auto not_n = static_cast<std::uint16_t>(~n);
    z.insert(z.end(), {static_cast<std::uint8_t>(n), static_cast<std::uint8_t>(n >> 8), static_cast<std::uint8_t>(not_n),
                       static_cast<std::uint8_t>(not_n >> 8)});
    z.insert(z.end(), raw.begin() + static_cast<std::ptrdiff_t>(at), raw.begin() + static_cast<std::ptrdiff_t>(at + len));
  }
  put_be32(z, adler32(raw));

  std::vector<std::uint8_t> png{0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A};
  std::vector<std::uint8_t> ihdr;
  put_be32(ihdr, width);
  put_be32(ihdr, height);
  ihdr.insert(ihdr.end(), {8, 2, 0, 0, 0});
  put_chunk(png, "IHDR", ihdr);
  put_chunk(png, "IDAT", z);
  put_chunk(png, "IEND", {});
  return png;
}

std::vector<std::uint8_t> rgba_to_rgb(std::span<const std::uint8_t> rgba) {
  std::vector<std::uint8_t> out;
  out.reserve(rgba.size() / 4 * 3);
  for (std::size_t i = 0; i + 4 <= rgba.size(); i += 4) out.insert(out.end(), {rgba[i], rgba[i + 1], rgba[i + 2]});
  return out;
}

}  // namespace tndl::app::gui

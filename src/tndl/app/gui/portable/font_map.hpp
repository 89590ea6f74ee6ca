#pragma once
// Which characters a font file has, read from its character map alone (a few kilobytes of the
// file, whatever its size), and an index of the installed fonts built from those maps once per
// process: for each character, the first file of the list that has it. The windows look a name's
// characters up there instead of reading font files whole.

#include <bitset>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <vector>

namespace tndl::app::gui {

// The characters of the Basic Multilingual Plane (those the toolkit draws) that a font maps to a
// glyph of its own.
using FontCoverage = std::bitset<0x10000>;

// Reads `out.size()` bytes at `offset` of a font file; false when the file has not that many.
using FontReadAt = std::function<bool(std::uint64_t offset, std::span<std::uint8_t> out)>;

// The characters the font maps, as the toolkit reads the file: the first font of a collection,
// and of its character map the last record for Unicode (Windows' BMP or full records, or the
// Unicode platform's), in format 0, 4, 6, 12 or 13. None when the bytes are no such font (its
// map is refused beyond 16 MiB).
std::optional<FontCoverage> font_coverage(const FontReadAt& read);
std::optional<FontCoverage> font_coverage(std::span<const char> bytes);
// The same from a file on disk, reading only the parts it needs.
std::optional<FontCoverage> font_file_coverage(const std::filesystem::path& path);

// The characters of a list of font files: for each, the first file that has it.
class FontIndex {
 public:
  // Indexes the files in order; a file that cannot be read or is no font is left out. `coverage`
  // reads one file (font_file_coverage unless a test says otherwise).
  static FontIndex build(std::vector<std::filesystem::path> files,
                         const std::function<std::optional<FontCoverage>(const std::filesystem::path&)>& coverage =
                             font_file_coverage);
  // The first file that has the character; none beyond 16 bits or when no file has it.
  const std::filesystem::path* file_for(char32_t c) const;
  std::size_t files_indexed() const { return indexed_; }

 private:
  std::vector<std::filesystem::path> files_;
  std::vector<std::uint16_t> first_;  // per character: the file's place + 1, 0 for none
  std::size_t indexed_ = 0;
};

}  // namespace tndl::app::gui

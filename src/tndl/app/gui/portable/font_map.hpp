#pragma once
// Which characters a font file has, read from its character map alone (a few kilobytes of the
// file, whatever its size), and an index of the installed fonts built from those maps once per
// process: for each character, the first file of the list that has it. The windows look a name's
// characters up there instead of reading font files whole. Also which font files a window may
// read at all: the toolkit's font parser is not made for files from anyone, so an elevated app
// parses only fonts that only administrators may have put in place.

#include <bitset>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "tndl/proto/files/folder.hpp"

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
// The same from the file `name` right in `folder`, opened relative to it without following a
// link (a link there gives none).
std::optional<FontCoverage> font_file_coverage_in(const HeldFolder& folder, const std::filesystem::path& name);

// Windows lists the installed fonts twice: the machine's list, which only administrators may
// change, and the signed-in user's, in which any program of the user may name any file.
enum class FontList : std::uint8_t { machine, user };

// The name of the file that the Windows path `path` names right in the folder `folder`, both
// absolute: the folder of `path`, with its separators folded and "." and ".." taken as written,
// is `folder` (letters A to Z in either case), and the name is one component. None for a file of
// another folder or of a subfolder, for a path that reaches the folder by another name (a short
// name, a link's, a ".." that leaves it), and for a relative path.
std::optional<std::wstring> font_name_in(std::wstring_view folder, std::wstring_view path);

// The file an entry of one of Windows' font lists names, as a full Windows path; an entry that
// is not a full path is a name in `fonts_folder`. None for a font the toolkit cannot read (a
// bitmap or vector font: only ".ttf", ".ttc" and ".otf" files are read) and, while `elevated`,
// for every entry of the user's list and every file that is not right in `fonts_folder`
// (font_name_in), which then gives the file's path in the folder's own form.
std::optional<std::wstring> listed_font_file(std::wstring_view entry, FontList list, bool elevated,
                                             std::wstring_view fonts_folder);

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

#pragma once
// The look every window of the program shares: the Windows fonts under fixed family names,
// the dark visuals whatever Windows is set to, the spacing and the text styles. Each window
// applies it once on its GUI context, before its first frame; a window of its own drawn within
// another's frame shares that window's fonts.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

struct ImFont;

namespace tndl::app::gui {

enum class Family : std::uint8_t { Proportional, Semibold, Icons, Monospace };

// Installs the fonts, the dark visuals and the spacing on the current ImGui context; the fonts
// are made for `pixels_per_point` so that they stay sharp on a scaled display. Never fails: a
// font file that cannot be read is left out, and its family falls back to the next font.
void apply_theme(float pixels_per_point);
// The visuals and the spacing alone, for a context made on the atlas of a themed one (its
// fonts are that context's).
void apply_shared_theme(float pixels_per_point);
// Makes the current context's fonts again when they were made for another scale or when texts
// asked for characters they lack (and a Windows font has some of them). True when it did: the
// caller uploads the atlas to the graphics card again. Between frames only. The characters
// asked for are looked up on a thread of their own, in an index of the installed fonts made
// once per process; a look starts, and the fonts are made again with what one found, at most
// once a second. Until then a character draws as the fonts have it (the toolkit's "?").
bool refresh_theme_fonts(float pixels_per_point);
// Whether no character asked for waits to be looked for or made into the fonts.
bool theme_fonts_settled();
// The atlas could not be put on the graphics card: half of the characters found for names go
// (the oldest) and the fonts are made again. False when there were none to leave out.
bool drop_theme_extras();
// The number of characters found for names that the fonts are made with.
std::size_t theme_extra_glyphs();
// The largest texture side the graphics card takes, in pixels (4096 until a window says; never
// below 1024): the atlas is made to fit it.
void set_font_texture_side(std::uint32_t pixels);
std::uint32_t font_texture_side();
// Forgets the fonts of the current context's atlas, before the context goes.
void forget_theme_fonts();

// The font of the family at the size (points): the made size nearest above it, with the factor
// that scales it to the size.
struct SizedFont {
  ImFont* font = nullptr;
  float scale = 1;
};
SizedFont theme_font(Family family, float size);
// Whether the family's font at 14 points has the character; whether the font has it.
bool font_has(Family family, char32_t c);
bool font_has(const ImFont* font, char32_t c);
// The font a text of the family is drawn in now: the current font when it is one of the
// family's, else the family's at 14 points.
const ImFont* family_font_in_use(Family family);
// Notes a character a text drawn in `font` needs and it lacks, to be looked for in the Windows
// fonts. Once found, it is made into every font in which a text asked for a character.
void want_glyph(char32_t c, const ImFont* font);

// The Windows font folder: "{WINDIR}\Fonts", WINDIR being C:\Windows when it is not set. While
// `elevated`, the system's own Windows folder instead (the user may set WINDIR for the programs
// the user starts, the elevated ones included).
std::filesystem::path windows_fonts_folder(bool elevated);
// The file in the Windows font folder of this process (windows_fonts_folder, elevated when this
// process runs elevated over the user's everyday rights: runs_elevated).
std::filesystem::path windows_font_path(std::string_view file);
// The whole file, or none when it cannot be read. A file is read once per process: later calls
// share the bytes read first. In a process elevated so, only a file right in the font folder is
// read (font_name_in), by its name relative to the folder, no link followed.
std::optional<std::shared_ptr<std::vector<char>>> load_font_file(const std::filesystem::path& path);
// The same, read now, as a process elevated or not would read it.
std::optional<std::shared_ptr<std::vector<char>>> read_font_file(const std::filesystem::path& path, bool elevated);
// The number of font files read from disk so far in this process (files that were there).
std::size_t font_files_read();
// The font files that Windows lists as installed, whose characters the windows may take for texts
// their fonts lack: the entries of the machine's list and then of the user's (the values of the
// key `key` below HKEY_LOCAL_MACHINE and HKEY_CURRENT_USER), as listed_font_file takes them. While
// `elevated`, only the machine's, right in the font folder.
inline constexpr std::wstring_view kFontListKey = L"SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion\\Fonts";
std::vector<std::filesystem::path> installed_font_files(bool elevated, std::wstring_view key = kFontListKey);

namespace theme_detail {
// Tests: whether the theme takes this process for one elevated over the user's everyday rights
// (as Wine runs every process); none: as it runs.
void set_elevated(std::optional<bool> elevated);
}  // namespace theme_detail

}  // namespace tndl::app::gui

#pragma once
// The look every window of the program shares: the Windows fonts under fixed family names,
// the dark visuals whatever Windows is set to, the spacing and the text styles. Each window
// applies it once on its GUI context, before its first frame.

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

// The font of the family at the size (points): the made size nearest above it, with the factor
// that scales it to the size.
struct SizedFont {
  ImFont* font = nullptr;
  float scale = 1;
};
SizedFont theme_font(Family family, float size);
// Whether the family's fonts have the character.
bool font_has(Family family, char32_t c);

// "{WINDIR}\Fonts\{file}", WINDIR being C:\Windows when it is not set.
std::filesystem::path windows_font_path(std::string_view file);
// The whole file, or none when it cannot be read.
std::optional<std::shared_ptr<std::vector<char>>> load_font_file(const std::filesystem::path& path);

}  // namespace tndl::app::gui

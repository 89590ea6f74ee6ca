#include "tndl/app/gui/portable/glyphs.hpp"

#include <algorithm>
#include <array>
#include <cstring>

namespace tndl::app::gui {
namespace {

constexpr std::array kIcons{
    icon::kKey,      icon::kAdd,      icon::kClose,      icon::kSettings,   icon::kStop,       icon::kDesk,
    icon::kNext,     icon::kUpdate,   icon::kLock,       icon::kMainPc,     icon::kCheck,      icon::kKeyboard,
    icon::kChevron,  icon::kClipboard, icon::kWarning,   icon::kWindows,    icon::kPointer,    icon::kPower,
    icon::kScreen,   icon::kNetwork,  icon::kReceive,    icon::kSend,       icon::kDocument,   icon::kMoveWindow,
    icon::kFolder,   icon::kCopy,     icon::kPhone,      icon::kInfo,       icon::kDiagnostics, icon::kShield,
    icon::kStepCurrent, icon::kStepLater,
};
static_assert(std::ranges::is_sorted(kIcons), "the icon list is kept in ascending order");

constexpr std::array kTextRanges{
    CodeRange{0x0020, 0x017F},  // Basic Latin, Latin-1, Latin Extended-A (the languages of Europe)
    CodeRange{0x0218, 0x021B},  // Romanian's s and t with comma below, of Latin Extended-B
    CodeRange{0x0370, 0x03FF},  // Greek
    CodeRange{0x0400, 0x04FF},  // Cyrillic
    CodeRange{0x2010, 0x2027},  // dashes, quotes, bullet, ellipsis
    CodeRange{0x2030, 0x203A},  // per mille, primes, angle quotes
    CodeRange{0x20AC, 0x20AC},  // euro sign
    CodeRange{0x2122, 0x2122},  // trade mark
    CodeRange{0x2190, 0x2193},  // arrows
    CodeRange{0x25CF, 0x25CF},  // the status dot
};

constexpr std::array<std::string_view, 22> kFallbackFiles{
    "seguisym.ttf",  // symbols, and many scripts besides
    "msyh.ttc",      // Chinese (simplified)
    "msjh.ttc",      // Chinese (traditional)
    "YuGothM.ttc",   // Japanese
    "meiryo.ttc",    // Japanese, older Windows
    "msgothic.ttc",  // Japanese, older still
    "malgun.ttf",    // Korean
    "simsun.ttc",    // Chinese, older Windows
    "Nirmala.ttf",   // the scripts of India
    "LeelawUI.ttf",  // Thai, Lao, Khmer
    "ebrima.ttf",    // African scripts
    "gadugi.ttf",    // Cherokee, Unified Canadian Aboriginal
    "himalaya.ttf",  // Tibetan
    "mmrtext.ttf",   // Myanmar
    "javatext.ttf",  // Javanese
    "ntailu.ttf",    // New Tai Lue
    "taile.ttf",     // Tai Le
    "phagspa.ttf",   // Phags-pa
    "monbaiti.ttf",  // Mongolian
    "msyi.ttf",      // Yi
    "seguihis.ttf",  // historic scripts
    "arial.ttf",     // Hebrew and Arabic on a Windows without the above
};

}  // namespace

std::span<const char32_t> icon_glyphs() { return kIcons; }

bool is_icon_glyph(char32_t c) { return std::ranges::binary_search(kIcons, c); }

std::span<const CodeRange> text_ranges() { return kTextRanges; }

bool in_text_ranges(char32_t c) {
  return std::ranges::any_of(kTextRanges, [c](const CodeRange& r) { return c >= r.first && c <= r.last; });
}

std::vector<std::uint16_t> glyph_ranges(const std::set<char32_t>& code_points) {
  std::vector<std::uint16_t> out;
  for (char32_t c : code_points) {
    if (c == 0 || c > 0xFFFF) continue;
    const auto v = static_cast<std::uint16_t>(c);
    if (!out.empty() && out.back() + 1 == v) {
      out.back() = v;
    } else {
      out.push_back(v);
      out.push_back(v);
    }
  }
  out.push_back(0);
  return out;
}

bool GlyphWants::note(char32_t c) {
  if (c < 0x80 || c > 0xFFFF || is_icon_glyph(c)) return false;
  if (found_.contains(c) || missing_.contains(c) || asked_.contains(c)) return false;
  return pending_.insert(c).second;
}

std::set<char32_t> GlyphWants::take() {
  std::set<char32_t> out = std::move(pending_);
  pending_.clear();
  asked_.insert(out.begin(), out.end());
  return out;
}

void GlyphWants::settle(const std::set<char32_t>& found, const std::set<char32_t>& missing) {
  for (char32_t c : found) {
    asked_.erase(c);
    found_.insert(c);
  }
  for (char32_t c : missing) {
    asked_.erase(c);
    missing_.insert(c);
  }
}

std::span<const std::string_view> fallback_font_files() { return kFallbackFiles; }

bool looks_like_font(std::span<const char> bytes) {
  if (bytes.size() < 12) return false;
  static constexpr std::array<std::array<char, 4>, 4> kTags{{
      {'\x00', '\x01', '\x00', '\x00'},  // TrueType
      {'t', 'r', 'u', 'e'},              // TrueType (old Apple tag)
      {'O', 'T', 'T', 'O'},              // OpenType with CFF outlines
      {'t', 't', 'c', 'f'},              // a collection
  }};
  return std::ranges::any_of(kTags, [&](const auto& tag) { return std::memcmp(bytes.data(), tag.data(), 4) == 0; });
}

}  // namespace tndl::app::gui

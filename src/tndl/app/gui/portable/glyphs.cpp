#include "tndl/app/gui/portable/glyphs.hpp"

#include <algorithm>
#include <array>
#include <cstring>

#include "tndl/proto/base/utf8.hpp"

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

bool is_private_use(char32_t c) {
  return (c >= 0xE000 && c <= 0xF8FF) || (c >= 0xF0000 && c <= 0xFFFFD) || (c >= 0x100000 && c <= 0x10FFFD);
}

std::string without_private_use(std::string_view text) {
  std::string out(text);
  drop_private_use(out);
  return out;
}

void drop_private_use(std::string& text) {
  // Their UTF-8 starts with EE, EF (U+E000 to U+FFFF) or F3, F4 (planes 15 and 16).
  if (text.find_first_of("\xEE\xEF\xF3\xF4") == std::string::npos) return;
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    const std::size_t start = i;
    const char32_t c = next_utf8_char(text, i);
    if (!is_private_use(c)) out.append(text, start, i - start);
  }
  text = std::move(out);
}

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
  if (found_.contains(c) || missing_.test(c) || asked_.contains(c)) return false;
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
    if (c <= 0xFFFF && found_.insert(c).second) found_order_.push_back(c);
  }
  for (char32_t c : missing) {
    asked_.erase(c);
    if (c <= 0xFFFF) missing_.set(c);
  }
  trim();
}

void GlyphWants::set_capacity(std::size_t n) {
  capacity_ = n;
  trim();
}

void GlyphWants::trim() {
  while (found_order_.size() > capacity_) {
    found_.erase(found_order_.front());
    found_order_.pop_front();
  }
}

std::uint64_t extra_glyph_area(float pixel_size) {
  const auto side = static_cast<std::uint64_t>(std::max(pixel_size, 1.0f)) + 2;  // the glyph's padding
  const std::uint64_t oversample = pixel_size < 16 ? 2 : 1;
  return side * (side * oversample);
}

std::size_t extra_glyph_capacity(std::span<const float> pixel_sizes, std::uint64_t budget, std::size_t most) {
  std::uint64_t per_character = 0;
  for (float px : pixel_sizes) per_character += extra_glyph_area(px);
  if (per_character == 0) return most;
  return static_cast<std::size_t>(std::min<std::uint64_t>(most, budget / per_character));
}

std::uint64_t extra_glyph_budget(std::uint32_t max_side, std::uint64_t base_pixels) {
  const std::uint64_t width = std::min<std::uint32_t>(max_side, 4096);
  const std::uint64_t whole = width * max_side / 2;
  return whole > base_pixels ? whole - base_pixels : 0;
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

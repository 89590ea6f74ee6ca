#pragma once
// The characters the windows can draw. The fonts are made from these lists: the icon glyphs of
// the Windows icon fonts (private-use code points) that the pages and widgets draw, named here,
// and the ranges of text characters every text font carries from the start. A character that a
// text needs beyond them (a name in another script) is looked for in the Windows fonts while the
// program runs; `GlyphWants` keeps the account of those.

#include <cstdint>
#include <set>
#include <span>
#include <string_view>
#include <vector>

namespace tndl::app::gui {

namespace icon {
inline constexpr char32_t kKey = U'\uE192';
inline constexpr char32_t kAdd = U'\uE710';
inline constexpr char32_t kClose = U'\uE711';
inline constexpr char32_t kSettings = U'\uE713';
inline constexpr char32_t kStop = U'\uE71A';
inline constexpr char32_t kDesk = U'\uE71D';
inline constexpr char32_t kNext = U'\uE72A';
inline constexpr char32_t kUpdate = U'\uE72C';
inline constexpr char32_t kLock = U'\uE72E';
inline constexpr char32_t kMainPc = U'\uE734';
inline constexpr char32_t kCheck = U'\uE73E';
inline constexpr char32_t kKeyboard = U'\uE765';
inline constexpr char32_t kChevron = U'\uE76C';
inline constexpr char32_t kClipboard = U'\uE77F';
inline constexpr char32_t kWarning = U'\uE7BA';
inline constexpr char32_t kWindows = U'\uE7C4';
inline constexpr char32_t kPointer = U'\uE7C9';
inline constexpr char32_t kPower = U'\uE7E8';
inline constexpr char32_t kScreen = U'\uE7F4';
inline constexpr char32_t kNetwork = U'\uE839';
inline constexpr char32_t kReceive = U'\uE896';
inline constexpr char32_t kSend = U'\uE898';
inline constexpr char32_t kDocument = U'\uE8A5';
inline constexpr char32_t kMoveWindow = U'\uE8A7';
inline constexpr char32_t kFolder = U'\uE8B7';
inline constexpr char32_t kCopy = U'\uE8C8';
inline constexpr char32_t kPhone = U'\uE8EA';
inline constexpr char32_t kInfo = U'\uE946';
inline constexpr char32_t kDiagnostics = U'\uE9D9';
inline constexpr char32_t kShield = U'\uEA18';
inline constexpr char32_t kStepCurrent = U'\uEA3A';
inline constexpr char32_t kStepLater = U'\uEA3B';
}  // namespace icon

// Every icon glyph the windows draw, in ascending order.
std::span<const char32_t> icon_glyphs();
bool is_icon_glyph(char32_t c);

// An inclusive range of code points.
struct CodeRange {
  char32_t first = 0;
  char32_t last = 0;
};
// The text characters every text font is made with, in ascending order: Latin with the letters
// of Europe's languages, Greek, Cyrillic, and the punctuation, arrows and signs of the texts.
// Other characters (Vietnamese, Chinese...) are added when a text needs them.
std::span<const CodeRange> text_ranges();
bool in_text_ranges(char32_t c);

// The ranges of the code points as the toolkit takes them: pairs of first and last, ended by 0.
// Neighbouring code points share a pair; code points beyond 16 bits are left out.
std::vector<std::uint16_t> glyph_ranges(const std::set<char32_t>& code_points);

// The characters texts asked for that the fonts lack. A character is wanted once: the fonts are
// made again with those a Windows font has (`settle`), and one that no font has is remembered
// so that it never causes another attempt.
class GlyphWants {
 public:
  // Notes a character a text needs and the fonts lack; true when it is new. ASCII and the icon
  // glyphs never count (only the fonts made first can have them), nor do characters beyond 16
  // bits (the toolkit cannot draw them); a character already found or known missing is not
  // asked for again.
  bool note(char32_t c);
  // Whether characters wait for the fonts to be made again.
  bool pending() const { return !pending_.empty(); }
  // The waiting characters, handed over once.
  std::set<char32_t> take();
  // The outcome of an attempt: the characters some font has (kept, for every later making of
  // the fonts) and those no font has.
  void settle(const std::set<char32_t>& found, const std::set<char32_t>& missing);
  // Every character found beyond the lists, for the making of the fonts.
  const std::set<char32_t>& found() const { return found_; }
  bool missing(char32_t c) const { return missing_.contains(c); }

 private:
  std::set<char32_t> pending_;
  std::set<char32_t> asked_;  // handed over and not yet settled
  std::set<char32_t> found_;
  std::set<char32_t> missing_;
};

// The font files of the Windows font folder that carry the scripts the text fonts lack, in the
// order they are asked: symbols, Chinese, Japanese, Korean, the scripts of India and South-East
// Asia, Africa and the rest.
std::span<const std::string_view> fallback_font_files();

// Whether the bytes start as a font file the toolkit reads (TrueType, OpenType or a collection).
bool looks_like_font(std::span<const char> bytes);

}  // namespace tndl::app::gui

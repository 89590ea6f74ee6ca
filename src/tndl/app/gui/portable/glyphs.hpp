#pragma once
// The characters the windows can draw. The fonts are made from these lists: the icon glyphs of
// the Windows icon fonts (private-use code points) that the pages and widgets draw, named here,
// and the ranges of text characters every text font carries from the start. A character that a
// text needs beyond them (a name in another script) is looked for in the Windows fonts while the
// program runs; `GlyphWants` keeps the account of those.

#include <bitset>
#include <cstdint>
#include <deque>
#include <set>
#include <span>
#include <string>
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

// Whether the code point is of Unicode's private use (the icon fonts' glyphs are).
bool is_private_use(char32_t c);
// A text from outside (a name, a title, a copied text) as the windows draw it: without private
// use code points, which would be drawn as this program's own icons ("[shield] IT support").
// The same text when it has none.
std::string without_private_use(std::string_view text);
void drop_private_use(std::string& text);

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
// so that it never causes another attempt. The characters found are a bounded set: past its
// capacity the oldest go (a text that needs one again asks for it again).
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
  // the fonts, newest last) and those no font has.
  void settle(const std::set<char32_t>& found, const std::set<char32_t>& missing);
  // The most characters kept found; lowering it lets the oldest go at once.
  void set_capacity(std::size_t n);
  std::size_t capacity() const { return capacity_; }
  // Every character found beyond the lists, for the making of the fonts.
  const std::set<char32_t>& found() const { return found_; }
  bool missing(char32_t c) const { return c <= 0xFFFF && missing_.test(c); }

 private:
  void trim();

  std::set<char32_t> pending_;
  std::set<char32_t> asked_;  // handed over and not yet settled
  std::set<char32_t> found_;
  std::deque<char32_t> found_order_;  // oldest first
  std::bitset<0x10000> missing_;
  std::size_t capacity_ = kDefaultCapacity;

 public:
  static constexpr std::size_t kDefaultCapacity = 1024;
};

// The atlas space of the characters found for names. Each is made once per font that a name
// asked for it in, in a cell of about the font's size in pixels squared (twice as wide where the
// font is made with horizontal oversampling, below 16 pixels). `extra_glyph_area` is that cell
// with its padding; `extra_glyph_capacity` the number of characters that fit in `budget` pixels
// at the given font sizes (in pixels), at most `most`.
std::uint64_t extra_glyph_area(float pixel_size);
std::size_t extra_glyph_capacity(std::span<const float> pixel_sizes, std::uint64_t budget, std::size_t most);
// The pixels of the atlas the found characters may take: half of the largest texture the
// graphics card takes (`max_side` squared, the atlas at most 4096 wide), less what the first
// fonts take (`base_pixels`).
std::uint64_t extra_glyph_budget(std::uint32_t max_side, std::uint64_t base_pixels);

// The font files of the Windows font folder that carry the scripts the text fonts lack, in the
// order they are asked: symbols, Chinese, Japanese, Korean, the scripts of India and South-East
// Asia, Africa and the rest.
std::span<const std::string_view> fallback_font_files();

// Whether the bytes start as a font file the toolkit reads (TrueType, OpenType or a collection).
bool looks_like_font(std::span<const char> bytes);

}  // namespace tndl::app::gui

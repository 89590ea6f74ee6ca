// The characters the fonts are made with: every character a window's code writes in its texts
// and icons is among them, the named alphabets are, and the account of the characters looked
// for while the program runs asks for each one once.

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <fstream>
#include <iterator>

#include "tndl/app/gui/portable/glyphs.hpp"
#include "tndl/proto/base/utf8.hpp"

namespace tndl::app::gui {
namespace {

struct Literal {
  std::string file;
  int line = 0;
  char32_t c = 0;
};

// The non-ASCII characters in the string and character literals of a C++ source (escapes and
// UTF-8 alike), with their lines; comments are skipped.
std::vector<Literal> literal_characters(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  const std::string s{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  std::vector<Literal> out;
  int line = 1;
  const auto add = [&](char32_t c) { out.push_back({path.filename().string(), line, c}); };
  std::size_t i = 0;
  while (i < s.size()) {
    const char ch = s[i];
    if (ch == '\n') {
      ++line;
      ++i;
    } else if (s.compare(i, 2, "//") == 0) {
      while (i < s.size() && s[i] != '\n') ++i;
    } else if (s.compare(i, 2, "/*") == 0) {
      const std::size_t end = s.find("*/", i + 2);
      const std::size_t stop = end == std::string::npos ? s.size() : end + 2;
      line += static_cast<int>(std::count(s.begin() + static_cast<std::ptrdiff_t>(i), s.begin() + static_cast<std::ptrdiff_t>(stop), '\n'));
      i = stop;
    } else if (ch == 'R' && i + 1 < s.size() && s[i + 1] == '"') {
      // A raw string: R"delim( ... )delim", no escapes.
      const std::size_t open = s.find('(', i);
      const std::string close = ")" + s.substr(i + 2, open - i - 2) + "\"";
      const std::size_t end = s.find(close, open);
      std::size_t j = open + 1;
      while (j < end) {
        if (s[j] == '\n') ++line;
        const char32_t c = next_utf8_char(s, j);
        if (c >= 0x80) add(c);
      }
      i = end + close.size();
    } else if (ch == '"' || (ch == '\'' && !(i > 0 && std::isxdigit(static_cast<unsigned char>(s[i - 1]))))) {
      // A literal (a quote after a hex digit is a digit separator, as in 1'000).
      const char quote = ch;
      ++i;
      while (i < s.size() && s[i] != quote && s[i] != '\n') {
        if (s[i] == '\\' && i + 1 < s.size()) {
          const char e = s[i + 1];
          if (e == 'u' || e == 'U') {
            const std::size_t n = e == 'u' ? 4 : 8;
            add(static_cast<char32_t>(std::stoul(s.substr(i + 2, n), nullptr, 16)));
            i += 2 + n;
          } else {
            i += 2;
          }
          continue;
        }
        const char32_t c = next_utf8_char(s, i);
        if (c >= 0x80) add(c);
      }
      ++i;
    } else {
      ++i;
    }
  }
  return out;
}

// The code of the windows: the main window's and the setup wizard's, tests left out.
std::vector<std::filesystem::path> window_sources() {
  const auto app = std::filesystem::path(TNDL_TEST_DATA).parent_path().parent_path().parent_path();
  std::vector<std::filesystem::path> out;
  for (const char* dir : {"gui", "setup"}) {
    for (const auto& e : std::filesystem::recursive_directory_iterator(app / dir)) {
      const auto& p = e.path();
      const std::string name = p.filename().string();
      if (!e.is_regular_file() || name.ends_with("_test.cpp") || p.parent_path().filename() == "testing") continue;
      if (p.extension() == ".cpp" || p.extension() == ".hpp") out.push_back(p);
    }
  }
  return out;
}

TEST(GlyphListTest, EveryCharacterTheWindowsWriteIsInTheFonts) {
  const auto sources = window_sources();
  ASSERT_GT(sources.size(), 20u) << "the windows' code was not found";
  std::size_t icons = 0;
  for (const auto& path : sources) {
    for (const Literal& l : literal_characters(path)) {
      const bool private_use = l.c >= 0xE000 && l.c <= 0xF8FF;
      if (private_use) ++icons;
      EXPECT_TRUE(private_use ? is_icon_glyph(l.c) : in_text_ranges(l.c))
          << l.file << ":" << l.line << " writes U+" << std::hex << std::uppercase << static_cast<std::uint32_t>(l.c)
          << (private_use ? ", which the icon list lacks" : ", which the text ranges lack");
    }
  }
  EXPECT_GT(icons, 20u) << "no icon glyphs found: the scan reads nothing";
}

TEST(GlyphListTest, TheScanFindsEscapesAndLettersInLiteralsAndSkipsComments) {
  const auto file = std::filesystem::temp_directory_path() / "tndl-glyph-scan.cpp";
  {
    std::ofstream out(file, std::ios::binary);
    out << "// U'\\uE001' in a comment\n"
           "auto a = U'\\uE8A5'; auto b = \"\\u00b7 x \\U0001F600\";\n"
           "/* \"\\uE002\" */ auto c = \"\xc5\x82\"; int d = 1'000; auto e = 'x';\n";
  }
  std::vector<std::pair<int, char32_t>> found;
  for (const Literal& l : literal_characters(file)) found.emplace_back(l.line, l.c);
  std::filesystem::remove(file);
  EXPECT_EQ(found, (std::vector<std::pair<int, char32_t>>{{2, U'\uE8A5'}, {2, U'\u00b7'}, {2, U'\U0001F600'}, {3, U'\u0142'}}));
}

TEST(GlyphListTest, TheIconsThePagesShowAndTheLettersOfNamesAreBaked) {
  for (char32_t c : {icon::kClipboard, icon::kPower, icon::kCopy, icon::kUpdate, icon::kDocument, icon::kFolder}) {
    EXPECT_TRUE(is_icon_glyph(c)) << std::hex << static_cast<std::uint32_t>(c);
  }
  struct Case {
    const char* script;
    std::string_view letters;
  };
  const Case cases[] = {
      {"Polish", "\u0141\u00f3d\u017a \u017c\u00f3\u0142\u0107 \u0105\u0119\u015b\u0144"},
      {"Czech", "\u010c\u0159\u0161\u017e\u016f\u011b\u010f\u0165\u0148"},
      {"Turkish", "\u011f\u011e\u015f\u015e\u0131\u0130"},
      {"Romanian", "\u0219\u021b\u0103\u00ee"},
      {"Greek", "\u0391\u03b8\u03ae\u03bd\u03b1 \u03a9\u03c2"},
      {"Cyrillic", "\u041c\u043e\u0441\u043a\u0432\u0430 \u0416\u0451\u0457\u0491\u045e"},
      {"Ukrainian", "\u0490\u0491\u0404\u0454\u0406\u0456\u0407"},
      {"punctuation", "\u2026\u00b7\u2022\u201c\u201d\u2018\u2019\u2013\u2014\u2192\u25cf\u20ac"},
  };
  for (const Case& c : cases) {
    for (std::size_t i = 0; i < c.letters.size();) {
      const char32_t ch = next_utf8_char(c.letters, i);
      EXPECT_TRUE(in_text_ranges(ch)) << c.script << ": U+" << std::hex << static_cast<std::uint32_t>(ch);
    }
  }
  // Scripts that are looked for when a name needs them, not made at the start.
  for (char32_t c : {U'\u4e2d', U'\u3042', U'\uac00', U'\u0928', U'\u0e01', U'\u05d0', U'\u1ec7'}) {
    EXPECT_FALSE(in_text_ranges(c));
  }
}

TEST(GlyphListTest, RangesJoinNeighboursAndLeaveOutWhatTheToolkitCannotDraw) {
  struct Case {
    std::set<char32_t> in;
    std::vector<std::uint16_t> out;
  };
  const Case cases[] = {
      {{}, {0}},
      {{0x4E2D}, {0x4E2D, 0x4E2D, 0}},
      {{0x4E2D, 0x4E2E, 0x4E2F, 0x4E31}, {0x4E2D, 0x4E2F, 0x4E31, 0x4E31, 0}},
      {{0x3042, 0x1F600}, {0x3042, 0x3042, 0}},
      {{0, 0xFFFF}, {0xFFFF, 0xFFFF, 0}},
  };
  for (const Case& c : cases) EXPECT_EQ(glyph_ranges(c.in), c.out);
}

TEST(GlyphWantsTest, EachCharacterIsAskedForOnceAndOneNoFontHasNeverAgain) {
  GlyphWants w;
  EXPECT_FALSE(w.note(U'A'));           // ASCII is always made
  EXPECT_FALSE(w.note(icon::kCopy));    // only the icon fonts can have it
  EXPECT_FALSE(w.note(U'\U0001F600'));  // beyond what the toolkit draws
  EXPECT_FALSE(w.pending());
  EXPECT_TRUE(w.note(U'\u4e2d'));
  EXPECT_FALSE(w.note(U'\u4e2d'));
  EXPECT_TRUE(w.note(U'\u0142'));  // in the ranges, yet the first fonts lacked it
  ASSERT_TRUE(w.pending());
  EXPECT_EQ(w.take(), (std::set<char32_t>{U'\u0142', U'\u4e2d'}));
  EXPECT_FALSE(w.pending());
  // While the fonts are made, the same characters are not asked for again.
  EXPECT_FALSE(w.note(U'\u4e2d'));
  w.settle({U'\u0142'}, {U'\u4e2d'});
  EXPECT_EQ(w.found(), (std::set<char32_t>{U'\u0142'}));
  EXPECT_TRUE(w.missing(U'\u4e2d'));
  EXPECT_FALSE(w.note(U'\u4e2d'));
  EXPECT_FALSE(w.note(U'\u0142'));
  EXPECT_FALSE(w.pending());
}

TEST(GlyphWantsTest, FiveThousandChineseCharactersKeepTheAtlasUnderItsBoundOldestOut) {
  // The names of a Chinese office drawn at a dozen sizes on a display at 150 %, with a card
  // whose largest texture is 8192 pixels wide and whose first fonts take a quarter of that.
  std::vector<float> sizes;
  for (float points : {11.5f, 12.5f, 13.0f, 13.5f, 14.0f, 14.5f, 15.0f, 16.0f, 17.0f, 19.0f, 21.0f, 22.0f}) {
    sizes.push_back(points * 1.5f);
  }
  const std::uint32_t max_side = 8192;
  const std::uint64_t base = std::uint64_t{4096} * 2048;
  const std::uint64_t budget = extra_glyph_budget(max_side, base);
  ASSERT_LT(budget + base, std::uint64_t{4096} * max_side);
  GlyphWants w;
  w.set_capacity(extra_glyph_capacity(sizes, budget, GlyphWants::kDefaultCapacity));
  ASSERT_GT(w.capacity(), 100u);
  std::vector<char32_t> wanted;
  for (char32_t c = 0x4E00; wanted.size() < 5000; c += 3) wanted.push_back(c);
  for (std::size_t at = 0; at < wanted.size(); at += 250) {
    // A settling a second: what the texts wanted since, all of it found.
    for (std::size_t i = at; i < at + 250; ++i) EXPECT_TRUE(w.note(wanted[i]));
    w.settle(w.take(), {});
    std::uint64_t area = 0;
    for (float px : sizes) area += extra_glyph_area(px) * w.found().size();
    ASSERT_LE(w.found().size(), w.capacity());
    ASSERT_LE(area, budget);
  }
  // The newest stay; the oldest went, and are asked for again when a text needs them.
  EXPECT_TRUE(w.found().contains(wanted.back()));
  EXPECT_FALSE(w.found().contains(wanted.front()));
  EXPECT_TRUE(w.note(wanted.front()));
  // A lower capacity lets the oldest go at once.
  w.set_capacity(10);
  EXPECT_EQ(w.found().size(), 10u);
  EXPECT_TRUE(w.found().contains(wanted.back()));
}

TEST(GlyphWantsTest, TheCapacityFollowsTheSizesAndTheCardsTexture) {
  const std::vector<float> one{14};
  const std::vector<float> three{14, 21, 28};
  // 14 pixels: a 16 x 32 cell with the padding and the horizontal oversampling.
  EXPECT_EQ(extra_glyph_area(14), 16u * 32u);
  EXPECT_EQ(extra_glyph_area(20), 22u * 22u);
  EXPECT_EQ(extra_glyph_capacity(one, 16 * 32 * 100, 5000), 100u);
  EXPECT_EQ(extra_glyph_capacity(one, 16 * 32 * 100, 40), 40u);
  EXPECT_LT(extra_glyph_capacity(three, 16 * 32 * 100, 5000), 100u);
  EXPECT_EQ(extra_glyph_capacity({}, 0, 40), 40u);
  // A card of 4096 pixels whose first fonts take the half it allows: no room for more.
  EXPECT_EQ(extra_glyph_budget(4096, std::uint64_t{4096} * 2048), 0u);
  EXPECT_EQ(extra_glyph_budget(16384, 0), std::uint64_t{4096} * 8192);
}

TEST(GlyphWantsTest, ACharacterNoFontHasIsNeverAskedForAgainWhateverTheirNumber) {
  GlyphWants w;
  std::set<char32_t> unassigned;
  for (char32_t c = 0x0870; c < 0x0870 + 20000; ++c) unassigned.insert(c);
  for (char32_t c : unassigned) w.note(c);
  w.settle({}, w.take());
  for (char32_t c : unassigned) ASSERT_FALSE(w.note(c));
  EXPECT_FALSE(w.pending());
}

TEST(PrivateUseTest, OutsideTextsLoseThePrivateUseCodePointsAndKeepTheRest) {
  struct Case {
    std::string in;
    std::string out;
  };
  const Case cases[] = {
      {"\uEA18 IT support", " IT support"},
      {"Anna \uE7F4\uE8C8", "Anna "},
      {"\uF8FF end", " end"},
      {"plane 15 \U000F0041 and 16 \U0010FFFD", "plane 15  and 16 "},
      {"\u4e2d\u6587 \uFFFD \uFF21", "\u4e2d\u6587 \uFFFD \uFF21"},  // the rest of EF and EE stays
      {"\uE000x\uEFFF", "x"},
      {"plain", "plain"},
      {"", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(without_private_use(c.in), c.out) << c.in;
  EXPECT_TRUE(is_private_use(icon::kShield));
  for (char32_t c : icon_glyphs()) EXPECT_TRUE(is_private_use(c));
  EXPECT_FALSE(is_private_use(U'\uF900'));
}

TEST(FontFileTest, OnlyFontFilesAreHandedToTheToolkit) {
  struct Case {
    std::string bytes;
    bool font;
  };
  const Case cases[] = {
      {std::string("\x00\x01\x00\x00", 4) + std::string(12, '\0'), true},
      {"OTTO" + std::string(12, '\0'), true},
      {"ttcf" + std::string(12, '\0'), true},
      {"true" + std::string(12, '\0'), true},
      {"MZ" + std::string(14, '\0'), false},  // a bitmap font (.fon) is a program file
      {"ttcf", false},                         // too short to be any font
      {"", false},
  };
  for (const Case& c : cases) EXPECT_EQ(looks_like_font(c.bytes), c.font) << c.bytes.substr(0, 4);
}

}  // namespace
}  // namespace tndl::app::gui

// Character maps read from font files made here: the formats the toolkit reads, collections,
// the record it takes, maps that lie about their size, and the index of several files; and which
// files of Windows' font lists a window reads, elevated or not.

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <fstream>
#include <map>

#include "tndl/app/gui/portable/font_map.hpp"
#include "tndl/proto/testing/scratch_dir.hpp"

namespace tndl::app::gui {
namespace {

void put16(std::string& b, std::uint32_t v) {
  b.push_back(static_cast<char>((v >> 8) & 0xFF));
  b.push_back(static_cast<char>(v & 0xFF));
}
void put32(std::string& b, std::uint32_t v) {
  put16(b, v >> 16);
  put16(b, v & 0xFFFF);
}

// A format 4 subtable of segments (first, last, delta), each mapped through its delta.
std::string format4(const std::vector<std::array<std::uint32_t, 3>>& segments) {
  auto segs = segments;
  segs.push_back({0xFFFF, 0xFFFF, 1});
  std::string t;
  put16(t, 4);
  put16(t, static_cast<std::uint32_t>(16 + segs.size() * 8));
  put16(t, 0);
  put16(t, static_cast<std::uint32_t>(segs.size() * 2));
  put16(t, 0);
  put16(t, 0);
  put16(t, 0);
  for (const auto& s : segs) put16(t, s[1]);
  put16(t, 0);
  for (const auto& s : segs) put16(t, s[0]);
  for (const auto& s : segs) put16(t, s[2]);
  for (std::size_t i = 0; i < segs.size(); ++i) put16(t, 0);
  return t;
}

// A format 12 subtable of groups (first, last, first glyph).
std::string format12(const std::vector<std::array<std::uint32_t, 3>>& groups) {
  std::string t;
  put16(t, 12);
  put16(t, 0);
  put32(t, static_cast<std::uint32_t>(16 + groups.size() * 12));
  put32(t, 0);
  put32(t, static_cast<std::uint32_t>(groups.size()));
  for (const auto& g : groups) {
    put32(t, g[0]);
    put32(t, g[1]);
    put32(t, g[2]);
  }
  return t;
}

struct Record {
  std::uint16_t platform;
  std::uint16_t encoding;
  std::string subtable;
};

// A font of one table, its character map with these records; `cmap_at` is where the map
// starts in the file (with the font's own start).
std::string font(const std::vector<Record>& records, std::uint32_t tag = 0x00010000, std::size_t font_at = 0,
                 std::optional<std::uint32_t> map_length = std::nullopt) {
  std::string map;
  put16(map, 0);
  put16(map, static_cast<std::uint32_t>(records.size()));
  std::uint32_t at = static_cast<std::uint32_t>(4 + records.size() * 8);
  for (const Record& r : records) {
    put16(map, r.platform);
    put16(map, r.encoding);
    put32(map, at);
    at += static_cast<std::uint32_t>(r.subtable.size());
  }
  for (const Record& r : records) map += r.subtable;
  std::string f(font_at, '\0');
  put32(f, tag);
  put16(f, 1);
  put16(f, 16);
  put16(f, 0);
  put16(f, 0);
  put32(f, 0x636D6170);
  put32(f, 0);
  put32(f, static_cast<std::uint32_t>(font_at + 12 + 16));
  put32(f, map_length.value_or(static_cast<std::uint32_t>(map.size())));
  return f + map;
}

std::vector<char32_t> covered(const FontCoverage& c) {
  std::vector<char32_t> out;
  for (std::size_t i = 0; i < c.size(); ++i) {
    if (c.test(i)) out.push_back(static_cast<char32_t>(i));
  }
  return out;
}

TEST(FontMapTest, TheCharactersOfEachFormatTheToolkitReads) {
  // 0x41..0x43 mapped to glyphs 1..3; 0x4E2D to glyph 0 (the missing glyph: not had).
  const std::string seg4 = format4({{0x41, 0x43, static_cast<std::uint32_t>(0x10000 - 0x40)},
                                    {0x4E2D, 0x4E2D, static_cast<std::uint32_t>(0x10000 - 0x4E2D)},
                                    {0x4E2E, 0x4E2F, 7}});
  const auto c4 = font_coverage(font({{3, 1, seg4}}));
  ASSERT_TRUE(c4);
  EXPECT_EQ(covered(*c4), (std::vector<char32_t>{0x41, 0x42, 0x43, 0x4E2E, 0x4E2F}));
  // Format 12 groups, cut at the 16 bits the toolkit draws.
  const auto c12 = font_coverage(font({{3, 10, format12({{0x3042, 0x3044, 5}, {0xFFFE, 0x10005, 9}})}}));
  ASSERT_TRUE(c12);
  EXPECT_EQ(covered(*c12), (std::vector<char32_t>{0x3042, 0x3043, 0x3044, 0xFFFE, 0xFFFF}));
  // The first group starting at glyph 0 lacks its first character.
  const auto zero = font_coverage(font({{0, 3, format12({{0x5000, 0x5001, 0}})}}));
  ASSERT_TRUE(zero);
  EXPECT_EQ(covered(*zero), (std::vector<char32_t>{0x5001}));
}

TEST(FontMapTest, TheLastUnicodeRecordIsTheOneReadAndOthersAreNot) {
  const std::string latin = format4({{0x41, 0x41, 5}});
  const std::string kana = format4({{0x3042, 0x3042, 5}});
  const std::string mac = format4({{0x61, 0x61, 5}});
  struct Case {
    const char* name;
    std::vector<Record> records;
    std::vector<char32_t> chars;
  };
  const Case cases[] = {
      {"Windows BMP then full", {{3, 1, latin}, {3, 10, kana}}, {0x3042}},
      {"full then BMP", {{3, 10, kana}, {3, 1, latin}}, {0x41}},
      {"a Macintosh record after is not read", {{3, 1, latin}, {1, 0, mac}}, {0x41}},
      {"symbol encoding is not read", {{3, 0, mac}}, {}},
  };
  for (const Case& c : cases) {
    const auto got = font_coverage(font(c.records));
    ASSERT_TRUE(got) << c.name;
    EXPECT_EQ(covered(*got), c.chars) << c.name;
  }
}

TEST(FontMapTest, ACollectionIsReadAtItsFirstFontAndOtherBytesAreNoFont) {
  std::string ttc;
  ttc += "ttcf";
  put32(ttc, 0x00010000);
  put32(ttc, 1);
  put32(ttc, 16);
  const std::string inner = font({{3, 1, format4({{0xAC00, 0xAC01, 3}})}}, 0x00010000, 16);
  ttc += inner.substr(16);
  const auto c = font_coverage(ttc);
  ASSERT_TRUE(c);
  EXPECT_EQ(covered(*c), (std::vector<char32_t>{0xAC00, 0xAC01}));

  const std::string good = font({{3, 1, format4({{0x41, 0x41, 5}})}});
  struct Case {
    const char* name;
    std::string bytes;
  };
  const Case refused[] = {
      {"empty", ""},
      {"a program file", "MZ" + std::string(64, '\0')},
      {"a map longer than the file", font({{3, 1, format4({{0x41, 0x41, 5}})}}, 0x00010000, 0, 4096)},
      {"a map beyond 16 MiB", font({{3, 1, format4({{0x41, 0x41, 5}})}}, 0x00010000, 0, 17u << 20)},
      {"cut in its table list", good.substr(0, 20)},
      {"an empty collection", std::string("ttcf") + std::string(12, '\0')},
  };
  for (const Case& r : refused) EXPECT_FALSE(font_coverage(r.bytes)) << r.name;
}

TEST(FontIndexTest, EachCharacterGoesToTheFirstFileThatHasItAndOnlyTheMapsAreRead) {
  testing::ScratchDir dir;
  const auto write = [&](const char* name, const std::string& bytes) {
    const auto p = dir.path() / name;
    std::ofstream(p, std::ios::binary) << bytes;
    return p;
  };
  // A large file whose map is at its start: only the map is read.
  std::string big = font({{3, 1, format4({{0x4E2D, 0x4E2E, 3}})}});
  big += std::string(8u << 20, 'x');
  const auto cjk = write("cjk.ttc", big);
  const auto latin = write("latin.ttf", font({{3, 1, format4({{0x41, 0x42, 3}, {0x4E2E, 0x4E2E, 3}})}}));
  const auto broken = write("broken.ttf", "not a font at all");
  std::size_t bytes_read = 0;
  const auto counted = font_coverage([&](std::uint64_t offset, std::span<std::uint8_t> out) {
    bytes_read += out.size();
    if (offset > big.size() || big.size() - offset < out.size()) return false;
    std::copy_n(big.data() + offset, out.size(), out.data());
    return true;
  });
  ASSERT_TRUE(counted);
  EXPECT_LT(bytes_read, 1024u);
  const auto index = FontIndex::build({broken, latin, dir.path() / "gone.ttf", cjk});
  EXPECT_EQ(index.files_indexed(), 2u);
  ASSERT_TRUE(index.file_for(0x41));
  EXPECT_EQ(*index.file_for(0x41), latin);
  ASSERT_TRUE(index.file_for(0x4E2E));
  EXPECT_EQ(*index.file_for(0x4E2E), latin);  // the earlier file of the list
  ASSERT_TRUE(index.file_for(0x4E2D));
  EXPECT_EQ(*index.file_for(0x4E2D), cjk);
  EXPECT_EQ(index.file_for(0x3042), nullptr);
  EXPECT_EQ(index.file_for(0x1F600), nullptr);

  std::map<std::filesystem::path, int> reads;
  (void)FontIndex::build({latin, cjk, latin}, [&](const std::filesystem::path& p) {
    ++reads[p];
    return font_file_coverage(p);
  });
  EXPECT_EQ(reads[latin], 2);
  EXPECT_EQ(reads[cjk], 1);
}

// The entries of Windows' two font lists that a window reads. Elevated, the toolkit's parser gets
// only what only administrators may have put in place: the machine's list, and only files right
// in the Windows Fonts folder, however the entry spells its path.
TEST(FontListTest, ElevatedOnlyTheMachinesFilesRightInTheFontsFolderAreRead) {
  const std::wstring_view folder = L"C:\\Windows\\Fonts";
  const std::wstring arial = L"C:\\Windows\\Fonts\\arial.ttf";
  using enum FontList;
  struct Case {
    const wchar_t* entry;
    FontList list;
    std::optional<std::wstring> elevated;  // what an elevated app reads
    std::optional<std::wstring> plain;     // what an app without elevation reads
  };
  const Case cases[] = {
      // The machine's fonts in the folder, however written.
      {L"arial.ttf", machine, arial, arial},
      {L"C:\\Windows\\Fonts\\arial.ttf", machine, arial, arial},
      {L"c:\\WINDOWS\\fonts\\Arial.TTF", machine, L"C:\\Windows\\Fonts\\Arial.TTF", L"c:\\WINDOWS\\fonts\\Arial.TTF"},
      {L"C:/Windows//Fonts/./arial.ttf", machine, arial, L"C:/Windows//Fonts/./arial.ttf"},
      {L"C:\\Windows\\Fonts\\sub\\..\\arial.ttf", machine, arial, L"C:\\Windows\\Fonts\\sub\\..\\arial.ttf"},
      {L"\\\\?\\C:\\Windows\\Fonts\\arial.ttf", machine, arial, L"\\\\?\\C:\\Windows\\Fonts\\arial.ttf"},
      {L"msgothic.ttc", machine, L"C:\\Windows\\Fonts\\msgothic.ttc", L"C:\\Windows\\Fonts\\msgothic.ttc"},
      // The user's list names any file the user's programs chose, in the folder or not.
      {L"mine.ttf", user, std::nullopt, L"C:\\Windows\\Fonts\\mine.ttf"},
      {L"C:\\Windows\\Fonts\\arial.ttf", user, std::nullopt, arial},
      {L"C:\\Users\\me\\AppData\\Local\\Microsoft\\Windows\\Fonts\\mine.otf", user, std::nullopt,
       L"C:\\Users\\me\\AppData\\Local\\Microsoft\\Windows\\Fonts\\mine.otf"},
      // Machine entries that lead out of the folder, or into it by another name.
      {L"..\\..\\Users\\me\\evil.ttf", machine, std::nullopt, L"C:\\Windows\\Fonts\\..\\..\\Users\\me\\evil.ttf"},
      {L"C:\\Windows\\Fonts\\..\\..\\Users\\me\\evil.ttf", machine, std::nullopt,
       L"C:\\Windows\\Fonts\\..\\..\\Users\\me\\evil.ttf"},
      {L"\\\\?\\C:\\Windows\\Fonts\\..\\evil.ttf", machine, std::nullopt, L"\\\\?\\C:\\Windows\\Fonts\\..\\evil.ttf"},
      {L"C:\\Program Files\\App\\font.ttf", machine, std::nullopt, L"C:\\Program Files\\App\\font.ttf"},
      {L"C:\\Windows\\Fonts\\sub\\a.ttf", machine, std::nullopt, L"C:\\Windows\\Fonts\\sub\\a.ttf"},
      {L"C:\\WINDOW~1\\Fonts\\a.ttf", machine, std::nullopt, L"C:\\WINDOW~1\\Fonts\\a.ttf"},
      {L"D:\\Windows\\Fonts\\a.ttf", machine, std::nullopt, L"D:\\Windows\\Fonts\\a.ttf"},
      {L"\\\\server\\share\\a.ttf", machine, std::nullopt, L"\\\\server\\share\\a.ttf"},
      {L"C:\\Windows\\Fonts", machine, std::nullopt, std::nullopt},
      // Fonts the toolkit cannot read are never listed.
      {L"sserife.fon", machine, std::nullopt, std::nullopt},
      {L"modern.fon", user, std::nullopt, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::filesystem::path(c.entry).string() + (c.list == user ? " (user's list)" : ""));
    EXPECT_EQ(listed_font_file(c.entry, c.list, true, folder), c.elevated);
    EXPECT_EQ(listed_font_file(c.entry, c.list, false, folder), c.plain);
  }
  // The folder's name may end with a separator, and its drive's root is a folder too.
  EXPECT_EQ(listed_font_file(L"arial.ttf", machine, true, L"C:\\Windows\\Fonts\\"), L"C:\\Windows\\Fonts\\arial.ttf");
  EXPECT_EQ(font_name_in(L"D:\\", L"D:\\a.ttf"), L"a.ttf");
  EXPECT_EQ(font_name_in(L"C:\\Windows\\Fonts", L"Fonts\\a.ttf"), std::nullopt);
}

// Elevated, a font file is opened by its name in the held fonts folder: a link put there in place
// of a font is not followed to the file it names.
TEST(FontListTest, AFontInTheHeldFolderIsReadOnlyWhenItIsNoLink) {
  testing::ScratchDir dir;
  const auto fonts = dir.path() / "Fonts";
  std::filesystem::create_directories(fonts);
  std::ofstream(fonts / "real.ttf", std::ios::binary) << font({{3, 1, format4({{0x41, 0x42, 3}})}});
  std::ofstream(dir.path() / "elsewhere.ttf", std::ios::binary) << font({{3, 1, format4({{0x43, 0x43, 3}})}});
  auto held = HeldFolder::open(fonts);
  ASSERT_TRUE(held) << held.error().text();
  const auto real = font_file_coverage_in(*held, "real.ttf");
  ASSERT_TRUE(real);
  EXPECT_EQ(covered(*real), (std::vector<char32_t>{0x41, 0x42}));
  EXPECT_FALSE(font_file_coverage_in(*held, "gone.ttf"));
  std::error_code ec;
  std::filesystem::create_symlink(dir.path() / "elsewhere.ttf", fonts / "link.ttf", ec);
  if (ec) GTEST_SKIP() << "this system makes no symbolic link: " << ec.message();
  EXPECT_FALSE(font_file_coverage_in(*held, "link.ttf"));
}

}  // namespace
}  // namespace tndl::app::gui

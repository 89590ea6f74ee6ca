#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tndl/proto/base/utf8.hpp"

namespace tndl {
namespace {

std::vector<char32_t> chars(std::string_view s) {
  std::vector<char32_t> out;
  for (std::size_t i = 0; i < s.size();) out.push_back(next_utf8_char(s, i));
  return out;
}

TEST(Utf8Test, EveryBrokenByteIsOneReplacementCharacter) {
  struct Case {
    std::string text;
    bool valid;
    std::vector<char32_t> chars;
  };
  const Case cases[] = {
      {"a\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80", true, {'a', 0xE9, 0x20AC, 0x1F600}},
      {"\xEF\xBF\xBD", true, {0xFFFD}},                 // a real U+FFFD is fine
      {"\xC0\xA0", false, {0xFFFD, 0xFFFD}},            // over-long space: not white space
      {"\xED\xA0\x80", false, {0xFFFD, 0xFFFD, 0xFFFD}},  // a surrogate
      {"\xF4\x90\x80\x80", false, {0xFFFD, 0xFFFD, 0xFFFD, 0xFFFD}},  // above U+10FFFF
      {"\xE2\x82", false, {0xFFFD, 0xFFFD}},            // cut short
      {"\xFF" "a", false, {0xFFFD, 'a'}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(is_valid_utf8(c.text), c.valid) << c.text;
    EXPECT_EQ(chars(c.text), c.chars) << c.text;
  }
}

TEST(Utf8Test, EncodesWhatItDecodes) {
  for (char32_t cp : {char32_t{0x24}, char32_t{0x7FF}, char32_t{0x800}, char32_t{0xFFFF}, char32_t{0x10000},
                      char32_t{0x10FFFF}}) {
    std::string s;
    append_utf8(s, cp);
    EXPECT_TRUE(is_valid_utf8(s));
    EXPECT_EQ(chars(s), std::vector<char32_t>{cp});
  }
}

TEST(Utf8Test, TrimsUnicodeWhiteSpaceOnly) {
  EXPECT_EQ(trim_unicode_white_space("\xE3\x80\x80 x y\t\xC2\xA0"), "x y");
  EXPECT_EQ(trim_unicode_white_space(" \t\n"), "");
  EXPECT_EQ(trim_unicode_white_space("\xC0\xA0x"), "\xC0\xA0x");  // a broken byte is no space
}

}  // namespace
}  // namespace tndl

#include <gtest/gtest.h>

#include "tndl/core/settings/names.hpp"

namespace tndl {
namespace {

std::string repeat(std::string_view piece, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += piece;
  return out;
}

TEST(NamesTest, PeerNamesLoseControlsAndStopAt64Characters) {
  struct Case {
    std::string in;
    std::string out;
  };
  const std::string seventy(70, 'x');
  const Case cases[] = {
      {"PC-02", "PC-02"},
      {"evil\n2026-12-12 10:00:00.000 INFO  engine    forged", "evil2026-12-12 10:00:00.000 INFO  engine    forged"},
      {std::string("a\0b", 3), "ab"},
      {"\x7f" "tab\there\xc2\x85", "tabhere"},  // DEL, tab and U+0085 are controls
      {seventy, std::string(64, 'x')},
      {"", "a new PC"},
      {" \t ", "a new PC"},
      {"\x01\x02", "a new PC"},
      {"  spaced  ", "  spaced  "},  // not trimmed
      {std::string(63, 'y') + "\xc3\xa9\xc3\xa9", std::string(63, 'y') + "\xc3\xa9"},  // counts characters
      // ...and never more bytes than a cell of the desk holds, cut between characters: 40
      // four-byte characters are 160 bytes.
      {repeat("\xf0\x9f\x98\x80", 40), repeat("\xf0\x9f\x98\x80", 32)},
      {"x" + repeat("\xe2\x82\xac", 50), "x" + repeat("\xe2\x82\xac", 42)},  // 127 bytes, not 130
  };
  // One string reused through the table, as the engine does: nothing of a longer name before
  // may remain.
  std::string reused;
  for (const auto& c : cases) {
    EXPECT_EQ(clean_peer_name(c.in), c.out) << c.in;
    clean_peer_name_into(c.in, reused);
    EXPECT_EQ(reused, c.out) << c.in;
  }
}

TEST(NamesTest, PhoneNamesAreTrimmedAndStopAt40Characters) {
  EXPECT_EQ(clean_name("  Anna's phone \n"), "Anna's phone");
  EXPECT_EQ(clean_name(std::string(50, 'p')), std::string(40, 'p'));
  EXPECT_EQ(clean_name("\xe3\x80\x80 x \xc2\xa0"), "x");  // ideographic and no-break spaces
  EXPECT_EQ(clean_name(" \t"), "");
}

TEST(NamesTest, BytesThatAreNotUtf8BecomeReplacementCharacters) {
  EXPECT_EQ(strip_control_chars("a\xff" "b"), "a\xef\xbf\xbd" "b");
  EXPECT_EQ(first_chars("\xc3\xa9\xc3\xa9x", 2), "\xc3\xa9\xc3\xa9");
  EXPECT_EQ(first_bytes("\xc3\xa9\xc3\xa9x", 3), "\xc3\xa9");
  EXPECT_EQ(first_bytes("ab\xff", 4), "ab");  // the replacement character takes 3 bytes
  EXPECT_EQ(first_bytes("ab\xff", 5), "ab\xef\xbf\xbd");
}

}  // namespace
}  // namespace tndl

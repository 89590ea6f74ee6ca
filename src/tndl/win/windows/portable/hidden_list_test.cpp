// The lines of the list of hidden windows: the six numbers every reader understands and the
// words that say whose window it was.
// Runs natively and under Wine.

#include <gtest/gtest.h>

#include "tndl/win/windows/portable/hidden_list.hpp"

namespace tndl::win {
namespace {

TEST(HiddenLineTest, NumbersAreTakenAndOtherTokensSkipped) {
  using V = std::vector<std::int64_t>;
  struct Case {
    std::string line;
    V numbers;
  };
  const Case cases[] = {
      {"123 -8 0 0 0 0 x", V{123, -8, 0, 0, 0, 0}},
      {"  +7\t-0  12a 1.5 - + --3 ", V{7, 0}},
      {"9223372036854775807 -9223372036854775808", V{INT64_MAX, INT64_MIN}},
      {"9223372036854775808 -9223372036854775809", V{}},  // overflow
      {"1\xC2\xA0" "2\xE3\x80\x80" "3", V{1, 2, 3}},       // Unicode white space separates
      {"4\xE2\x80\x8B" "5", V{}},                           // a zero-width space does not
      {"", V{}},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_hidden_line(c.line), c.numbers) << c.line;
}

TEST(HiddenListTest, ALineCountsWithExactlySixNumbers) {
  const std::string text =
      "123 -8 0 0 0 0 x\n"
      "1 2 3 4 5\n"          // five numbers
      "1 2 3 4 5 6 7\n"      // seven
      "55 524288 2 9 9 9\r\n"  // a third number of 2: not layered
      "66 -1 1 16711935 300 2\n"  // alpha 300 keeps its low 8 bits
      "77 0 1 -1 0 4294967298";  // colour key and flags keep their low 32 bits
  const auto entries = parse_hidden_list(text);
  ASSERT_TRUE(entries);
  ASSERT_EQ(entries->size(), 4u);
  EXPECT_EQ((*entries)[0], (HiddenListEntry{123, -8, std::nullopt, std::nullopt}));
  EXPECT_EQ((*entries)[1], (HiddenListEntry{55, 524288, std::nullopt, std::nullopt}));
  EXPECT_EQ((*entries)[2].layered, (LayeredAttributes{16711935, 44, 2}));
  EXPECT_EQ((*entries)[3].layered, (LayeredAttributes{0xFFFFFFFF, 0, 2}));
}

TEST(HiddenListTest, TextThatIsNotUtf8IsNoList) {
  EXPECT_FALSE(parse_hidden_list("1 2 3 4 5 6\n\xFF\n").has_value());
  EXPECT_TRUE(parse_hidden_list("").has_value());
}

TEST(HiddenListTest, LinesRoundTripWithTheOwnerWords) {
  const HiddenListEntry plain{-42, 0x40000, LayeredAttributes{0x00FF00FF, 255, 3}, std::nullopt};
  EXPECT_EQ(format_hidden_line(plain), "-42 262144 1 16711935 255 3\n");

  const HiddenListEntry owned{1311180, 256, std::nullopt,
                              WindowIdentity{4242, 133580000000000000ull, "Notepad \xC3\xA9"}};
  const std::string line = format_hidden_line(owned);
  EXPECT_EQ(line, "1311180 256 0 0 0 0 process=4242:133580000000000000 class=4e6f746570616420c3a9\n");
  // A reader of the six numbers alone still counts the line.
  EXPECT_EQ(parse_hidden_line(line).size(), 6u);
  const auto back = parse_hidden_list(format_hidden_line(plain) + line);
  ASSERT_TRUE(back);
  ASSERT_EQ(back->size(), 2u);
  EXPECT_EQ((*back)[0], plain);
  EXPECT_EQ((*back)[1], owned);
}

TEST(HiddenListTest, DamagedOwnerWordsLeaveTheEntryWithoutAnOwner) {
  for (const char* words : {"process=4242:1", "class=41", "process=42 class=41", "process=x:1 class=41",
                            "process=4294967296:1 class=41", "process=1:1 class=4", "process=1:1 class=4G",
                            "process=1:1 class=ff"}) {
    const auto entries = parse_hidden_list(std::string("5 6 0 0 0 0 ") + words);
    ASSERT_TRUE(entries);
    ASSERT_EQ(entries->size(), 1u) << words;
    EXPECT_FALSE((*entries)[0].identity.has_value()) << words;
  }
}

// An elevated app takes from the user's list only windows that the user's own programs could
// restyle: none of a program above the user's level, nor one whose level it cannot tell.
TEST(HiddenListTest, AnElevatedAppRestylesOnlyWindowsAtTheUsersLevel) {
  constexpr std::uint32_t kMedium = 0x2000;
  constexpr std::uint32_t kHigh = 0x3000;
  struct Case {
    std::optional<std::uint32_t> user;
    std::optional<std::uint32_t> window;
    bool restyled;
  };
  const Case cases[] = {
      {std::nullopt, kHigh, true},  {std::nullopt, std::nullopt, true}, {kMedium, kMedium, true},
      {kMedium, 0x1000, true},      {kMedium, kHigh, false},            {kMedium, 0x4000, false},
      {kMedium, std::nullopt, false}, {kHigh, kHigh, true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(may_restyle_from_list(c.user, c.window), c.restyled)
        << c.user.value_or(0) << " " << c.window.value_or(0);
  }
}

}  // namespace
}  // namespace tndl::win

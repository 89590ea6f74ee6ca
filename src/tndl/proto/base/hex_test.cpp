#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "tndl/proto/base/hex.hpp"

namespace tndl {
namespace {

using Bytes = std::vector<std::uint8_t>;

TEST(HexTest, StringIsTwoLowerCaseDigitsPerByteInOrder) {
  EXPECT_EQ(hex_string(Bytes{0x00, 0xAB, 0x10}), "00ab10");
  EXPECT_EQ(hex_string(Bytes{}), "");
  EXPECT_EQ(hex_string(Bytes{0x0F, 0xF0, 0xFF, 0x01}), "0ff0ff01");
}

TEST(HexTest, DecodeTable) {
  struct Case {
    std::string text;
    std::optional<Bytes> bytes;
  };
  const Case cases[] = {
      {"00AB10", Bytes{0x00, 0xAB, 0x10}},
      {"00ab10", Bytes{0x00, 0xAB, 0x10}},
      {"aBcD", Bytes{0xAB, 0xCD}},
      {"", Bytes{}},
      {"abc", std::nullopt},        // odd length
      {"0", std::nullopt},
      {"zz", std::nullopt},
      {"0g", std::nullopt},
      {"g0", std::nullopt},
      {"00 1", std::nullopt},       // a space is not a digit
      {"+1", std::nullopt},
      {"0x", std::nullopt},
      {"\xc3\xa9", std::nullopt},   // a pair that is not plain ASCII
      {std::string("0\0", 2), std::nullopt},
      {"/0", std::nullopt},         // the characters just outside the digit ranges
      {":0", std::nullopt},
      {"@0", std::nullopt},
      {"G0", std::nullopt},
      {"`0", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(hex_decode(c.text), c.bytes) << "text: " << c.text;
  }
}

TEST(HexTest, EveryByteRoundTrips) {
  Bytes all(256);
  for (int i = 0; i < 256; ++i) all[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(i);
  const std::string text = hex_string(all);
  ASSERT_EQ(text.size(), 512u);
  EXPECT_EQ(text.substr(0, 8), "00010203");
  EXPECT_EQ(text.substr(504), "fcfdfeff");
  EXPECT_EQ(hex_decode(text), all);
}

}  // namespace
}  // namespace tndl

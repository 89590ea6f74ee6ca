// A typed password: one buffer, edited in place, wiped whole when the text is taken out.

#include <gtest/gtest.h>

#include <algorithm>

#include "tndl/app/gui/portable/secret_text.hpp"

namespace tndl::app::gui {
namespace {

bool all_zero(SecretText& s) { return std::all_of(s.data(), s.data() + s.buffer_size(), [](char c) { return c == 0; }); }

TEST(SecretTextTest, TakingTheTextWipesTheWholeBufferAndMovingItCopiesNothing) {
  SecretText s(16);
  char* const buffer = s.data();
  s.assign("a long old password");  // cut to 16
  EXPECT_EQ(s.view(), "a long old passw");
  s.assign("hunter22");  // shorter: nothing of the longer one stays behind it
  EXPECT_EQ(s.view(), "hunter22");
  EXPECT_TRUE(std::all_of(s.data() + 8, s.data() + s.buffer_size(), [](char c) { return c == 0; }));
  std::string taken = s.take();
  EXPECT_EQ(taken, "hunter22");
  EXPECT_TRUE(s.empty());
  EXPECT_TRUE(all_zero(s));
  EXPECT_EQ(s.data(), buffer);  // the same buffer all along
  // A short password moves on without a copy left in the string it leaves.
  const char* bytes = taken.data();
  std::string moved = std::move(taken);
  EXPECT_EQ(moved.data(), bytes);
  EXPECT_EQ(s.take(), "");
}

TEST(SecretTextTest, AssignNeverCutsACharacterInHalf) {
  SecretText s(5);
  s.assign("abcd\u00e9f");  // "é" takes bytes 5 and 6: it does not fit
  EXPECT_EQ(s.view(), "abcd");
  s.assign("\u00e9\u00e9\u00e9");
  EXPECT_EQ(s.view(), "\u00e9\u00e9");
  s.wipe();
  EXPECT_TRUE(all_zero(s));
}

}  // namespace
}  // namespace tndl::app::gui

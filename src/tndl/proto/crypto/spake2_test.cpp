#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "tndl/proto/crypto/spake2.hpp"

namespace tndl {
namespace {

std::vector<std::uint8_t> unhex(std::string_view h) {
  std::vector<std::uint8_t> out;
  for (std::size_t i = 0; i + 1 < h.size(); i += 2) out.push_back(static_cast<std::uint8_t>(std::stoi(std::string(h.substr(i, 2)), nullptr, 16)));
  return out;
}

template <std::size_t N>
std::array<std::uint8_t, N> unhex_array(std::string_view h) {
  auto v = unhex(h);
  std::array<std::uint8_t, N> a{};
  std::copy(v.begin(), v.end(), a.begin());
  return a;
}

std::span<const std::uint8_t> text(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// Made with a separate big-integer implementation of the curve arithmetic, so that the
// split of points into prime-order and small-order parts is checked against a plain
// multiplication of whole points. The password scalar is 5 modulo 8, so S's small-order
// part shows in both messages.
TEST(Spake2Test, MatchesKnownAnswers) {
  const auto pw = unhex_array<32>("3d17a42167cf8525d81ee63183cc75a985a8729dd8be3a5203467b13d4ba9204");
  EXPECT_EQ(spake2_password_scalar(text("123456")), pw);

  auto a = spake2_start_with_scalar(text("123456"),
      unhex_array<32>("b5f2c9a2a6feb72dff78095409c5c2f298038d8a4dad512bbf128e6d7de68e03"));
  auto b = spake2_start_with_scalar(text("123456"),
      unhex_array<32>("528f420380a1d8be47bf764345b93cef3f1cdb5c53089ad05068efa451d95004"));
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->message(), unhex_array<33>("53904584f3e4530c57bb0a3069475e27b88005311e023a08007babca61ed763842"));
  EXPECT_EQ(b->message(), unhex_array<33>("533ccd6d5d1ba66b12c96ed96cd58794bf830b9205065fc14fb6b119e71a93c333"));
  const auto key = unhex_array<32>("1fda09dce496baee706190f1b7a92974eb4e36aa936fdece3a83389ac2e60db7");
  auto ka = a->finish(b->message());
  auto kb = b->finish(a->message());
  ASSERT_TRUE(ka && kb);
  EXPECT_EQ(*ka, key);
  EXPECT_EQ(*kb, key);
}

TEST(Spake2Test, SameCodeAgreesAndOneWrongDigitDoesNot) {
  auto a = spake2_start(text("048213"));
  auto b = spake2_start(text("048213"));
  auto c = spake2_start(text("048214"));
  ASSERT_TRUE(a && b && c);
  // Each side's message depends only on its own secret and the code.
  EXPECT_NE(a->message(), b->message());
  EXPECT_EQ(*a->finish(b->message()), *b->finish(a->message()));
  EXPECT_NE(*a->finish(c->message()), *c->finish(a->message()));
}

TEST(Spake2Test, RefusesMessagesThatAreNotPoints) {
  auto a = spake2_start(text("111111"));
  ASSERT_TRUE(a);
  auto good = a->message();
  auto wrong_side = good;
  wrong_side[0] = 0x41;
  EXPECT_FALSE(a->finish(wrong_side));
  EXPECT_FALSE(a->finish(std::span(good).first(32)));
  std::vector<std::uint8_t> longer(good.begin(), good.end());
  longer.push_back(0);
  EXPECT_FALSE(a->finish(longer));

  // y = 2^255 - 19 + 1 encodes 1 again, but not canonically.
  auto noncanonical = unhex_array<33>("53eeffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f");
  EXPECT_FALSE(a->finish(noncanonical));
  // The identity with the sign bit set (x would be "negative zero").
  auto negative_zero = unhex_array<33>("530100000000000000000000000000000000000000000000000000000000000080");
  EXPECT_FALSE(a->finish(negative_zero));
  // y = 2 has no x on the curve.
  auto off_curve = unhex_array<33>("530200000000000000000000000000000000000000000000000000000000000000");
  EXPECT_FALSE(a->finish(off_curve));
}

TEST(Spake2Test, MultipliesPointsWithASmallOrderPart) {
  // A point of order 2 (0, -1): an odd scalar keeps it, an even one gives the identity.
  const auto order2 = unhex_array<32>("ecffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f");
  const Point25519 identity = {1};
  EXPECT_EQ(ed25519_mul_any(Scalar25519{3}, order2), order2);
  EXPECT_EQ(ed25519_mul_any(Scalar25519{4}, order2), identity);
  EXPECT_EQ(ed25519_mul_any(Scalar25519{0}, order2), identity);
}

}  // namespace
}  // namespace tndl

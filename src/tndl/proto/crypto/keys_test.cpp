#include "tndl/proto/crypto/keys.hpp"

#include <gtest/gtest.h>

#include <set>

#include "tndl/proto/testing/test_bytes.hpp"

namespace tndl {
namespace {

using testing::as_bytes;
using testing::Bytes;
using testing::to_hex;

TEST(KeysTest, KeyWritings) {
  struct Case {
    std::string text;
    std::optional<std::string> canonical;
  };
  const Case cases[] = {
      {"ABCD-EFGH-JKMN-PQRS", "ABCD-EFGH-JKMN-PQRS"},
      {"abcd efgh jkmn pqrs\t", "ABCD-EFGH-JKMN-PQRS"},
      {"abcd-EFGH-jkmn-PQRS", "ABCD-EFGH-JKMN-PQRS"},
      {"ABCDEFGHJKMNPQRS", "ABCD-EFGH-JKMN-PQRS"},
      {"A-B-C-D-E-F-G-H-J-K-M-N-P-Q-R-S", "ABCD-EFGH-JKMN-PQRS"},
      {"--ABCDEF-GHJKMNPQRS--", "ABCD-EFGH-JKMN-PQRS"},
      {" \t ABCD\tEFGH JKMN  PQRS ", "ABCD-EFGH-JKMN-PQRS"},
      {"oOiI-lL00-1111-VWXY", "0011-1100-1111-VWXY"},
      {"0123-4567-89ab-cdez", "0123-4567-89AB-CDEZ"},
      // Invalid: symbols outside the alphabet, other white space, wrong counts, non-ASCII.
      {"ABCD-EFGH-JKMN-PQRU", std::nullopt},
      {"abcd-efgh-jkmn-pqru", std::nullopt},
      {"ABCD-EFGH-JKMN-PQRS\n", std::nullopt},
      {"ABCD-EFGH\r\nJKMN-PQRS", std::nullopt},
      {"ABCD.EFGH.JKMN.PQRS", std::nullopt},
      {"ABCD_EFGH_JKMN_PQRS", std::nullopt},
      {"ABCD-EFGH-JKMN-PQR\xEF\xBC\xB3", std::nullopt},  // a full-width S
      {"ABCD-EFGH-JKMN-PQRS\xC2\xA0", std::nullopt},     // a no-break space
      {"ABCD-EFGH-JKMN-PQR\xFF", std::nullopt},          // not UTF-8
      {std::string("ABCD-EFGH-JKMN-PQR\0S", 20), std::nullopt},
      {"ABCD-EFGH-JKMN-PQR", std::nullopt},    // 15 symbols
      {"ABCD-EFGH-JKMN-PQRST", std::nullopt},  // 17 symbols
      {"ABCD-EFGH-JKMN-PQRS-ABCD-EFGH-JKMN-PQRS", std::nullopt},
      {"", std::nullopt},
      {" - \t", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(parse_office_key(c.text), c.canonical) << '"' << c.text << '"';
    EXPECT_EQ(keyset_from_key_text(c.text).has_value(), c.canonical.has_value()) << '"' << c.text << '"';
  }
}

TEST(KeysTest, GroupsOfFour) {
  const std::pair<std::string, std::string> cases[] = {
      {"", ""},
      {"ABC", "ABC"},
      {"ABCD", "ABCD"},
      {"ABCDE", "ABCD-E"},
      {"ABCDEFGH", "ABCD-EFGH"},
      {"0123456789ABCDEFGH", "0123-4567-89AB-CDEF-GH"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(group_key_symbols(in), want) << in;
}

TEST(KeysTest, GeneratedKeysAreCanonicalAndVaried) {
  std::set<std::string> keys;
  std::set<char> symbols_seen;
  for (int i = 0; i < 300; ++i) {
    const std::string k = generate_office_key();
    ASSERT_EQ(k.size(), 19u) << k;
    EXPECT_EQ(k[4], '-');
    EXPECT_EQ(k[9], '-');
    EXPECT_EQ(k[14], '-');
    EXPECT_EQ(parse_office_key(k), k);
    for (char c : k) {
      if (c != '-') symbols_seen.insert(c);
    }
    keys.insert(k);
  }
  EXPECT_EQ(keys.size(), 300u);
  // 4800 draws leave no symbol of 32 out unless the draw is broken.
  EXPECT_EQ(symbols_seen.size(), kKeyAlphabet.size());
}

// Values computed with an independent BLAKE2s: they pin the derivation that every PC of an
// office must agree on.
TEST(KeysTest, KeySetOfAKeyText) {
  auto ks = keyset_from_key_text("abcd efgh jkmn pqrs");
  ASSERT_TRUE(ks);
  EXPECT_EQ(to_hex(ks->psk), "ab0d6b6c0dd6012fb3b5a7e16b17c74e26d0bc8c085c570b759acd69eab2c060");
  EXPECT_EQ(to_hex(ks->beacon_key), "819a52b49973af61f959ba39a92b43644563f3c8d0973b3f93c1120289028117");
  EXPECT_EQ(ks->label, "3608-AEA4");
  EXPECT_EQ(to_hex(derive_key("Tandrel v1 noise psk", as_bytes("ABCD-EFGH-JKMN-PQRS"))), to_hex(ks->psk));

  // Leading zeros of the fingerprint stay.
  auto eights = keyset_from_key_text("8888888888888888");
  ASSERT_TRUE(eights);
  EXPECT_EQ(eights->label, "00AF-C2B4");
}

TEST(KeysTest, WritingsOfOneKeyGiveOneKeySet) {
  auto a = keyset_from_key_text("1100-ABCD-EFGH-JKMN");
  ASSERT_TRUE(a);
  for (const char* other : {"iLoO abcd efgh jkmn", "ILOOABCDEFGHJKMN\t", "1-1-0-0-ABCDEFGH-JKMN", "lioo-ABCD-efgh-JKMN"}) {
    auto b = keyset_from_key_text(other);
    ASSERT_TRUE(b) << other;
    EXPECT_EQ(*b, *a) << other;
  }
  auto different = keyset_from_key_text("1100-ABCD-EFGH-JKMP");
  ASSERT_TRUE(different);
  EXPECT_NE(different->psk, a->psk);
  EXPECT_NE(different->beacon_key, a->beacon_key);
  EXPECT_NE(a->psk, a->beacon_key);

  for (int i = 0; i < 50; ++i) {
    auto ks = keyset_from_key_text(generate_office_key());
    ASSERT_TRUE(ks);
    ASSERT_EQ(ks->label.size(), 9u);
    for (std::size_t j = 0; j < 9; ++j) {
      const char c = ks->label[j];
      if (j == 4) {
        EXPECT_EQ(c, '-');
      } else {
        EXPECT_TRUE((c >= '0' && c <= '9') || (c >= 'A' && c <= 'F')) << ks->label;
      }
    }
  }
}

TEST(KeysTest, KeySetOfAPairingSecret) {
  Bytes secret(32);
  for (std::size_t i = 0; i < 32; ++i) secret[i] = static_cast<std::uint8_t>(i);
  const KeySet ks = keyset_from_pairing_secret(secret);
  EXPECT_EQ(ks.label, "pairing");
  EXPECT_EQ(to_hex(ks.psk), "48ad646ff4fc1f74df383f58e15346004685d4f75284b95409bfe24b7237f5e3");
  EXPECT_EQ(to_hex(ks.beacon_key), "15391f8b4a22ed5d0bcd2e1db755131512f84f894dd99b06291fa847bd6a5555");

  const KeySet empty = keyset_from_pairing_secret({});
  EXPECT_EQ(empty.label, "pairing");
  EXPECT_NE(empty.psk, ks.psk);
}

TEST(KeysTest, FingerprintOfAStaticKey) {
  std::array<std::uint8_t, 32> nine{};
  nine[0] = 9;
  EXPECT_EQ(key_fingerprint(nine), "0E25-5BDE");
  std::array<std::uint8_t, 32> eights{};
  eights.fill(8);
  EXPECT_EQ(key_fingerprint(eights), "0078-7054");
}

TEST(KeysTest, StaticKeyPairs) {
  auto a = generate_static_keypair();
  auto b = generate_static_keypair();
  ASSERT_TRUE(a && b);
  EXPECT_NE(a->private_key, b->private_key);
  EXPECT_NE(a->public_key, b->public_key);
  auto pub = x25519_public_key(a->private_key);
  ASSERT_TRUE(pub);
  EXPECT_EQ(*pub, a->public_key);

  // The pair works in the relay handshake: the responder learns the initiator's key.
  NoiseConfig ic{NoisePattern::IK, true, {}, a->private_key, b->public_key, std::nullopt, std::nullopt};
  NoiseConfig rc{NoisePattern::IK, false, {}, b->private_key, std::nullopt, std::nullopt, std::nullopt};
  auto i = HandshakeState::create(ic);
  auto r = HandshakeState::create(rc);
  ASSERT_TRUE(i && r);
  Bytes m(200), p(200);
  auto n = i->write_message({}, m);
  ASSERT_TRUE(n);
  ASSERT_TRUE(r->read_message(std::span(m).first(*n), p));
  EXPECT_EQ(r->remote_static(), a->public_key);
}

}  // namespace
}  // namespace tndl

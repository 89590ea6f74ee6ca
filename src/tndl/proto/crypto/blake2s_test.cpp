#include "tndl/proto/crypto/blake2s.hpp"

#include <gtest/gtest.h>

#include "tndl/proto/testing/test_bytes.hpp"

namespace tndl {
namespace {

using testing::as_bytes;
using testing::Bytes;
using testing::from_hex;
using testing::to_hex;

struct Kat {
  Bytes in;
  Bytes key;
  std::string out;
};

std::vector<Kat> load_kats() {
  std::vector<Kat> kats;
  auto j = testing::read_test_json("blake2s-kat.json");
  if (!j.is_array()) return kats;
  for (const auto& e : j) {
    EXPECT_EQ(e.at("hash").get<std::string>(), "blake2s");
    kats.push_back({from_hex(e.at("in").get<std::string>()), from_hex(e.at("key").get<std::string>()),
                    e.at("out").get<std::string>()});
  }
  return kats;
}

TEST(Blake2sTest, KnownAnswersOneShot) {
  auto kats = load_kats();
  ASSERT_GE(kats.size(), 200u);  // every length, plain and keyed
  for (const auto& k : kats) {
    Blake2sDigest out{};
    ASSERT_TRUE(blake2s(out, k.in, k.key)) << k.in.size();
    EXPECT_EQ(to_hex(out), k.out) << "input " << k.in.size() << " bytes, key " << k.key.size();
    if (k.key.empty()) {
      EXPECT_EQ(to_hex(blake2s_256(k.in)), k.out);
    }
  }
}

// Input fed in pieces that straddle the 64-byte block in every way must hash the same, and a
// copy taken half-way must go on independently.
TEST(Blake2sTest, KnownAnswersPieceByPiece) {
  for (const auto& k : load_kats()) {
    const std::span<const std::uint8_t> in(k.in);
    const std::size_t half = in.size() / 2;
    for (std::size_t piece : {1u, 3u, 63u, 64u, 65u}) {
      auto h = Blake2s::create(32, k.key);
      ASSERT_TRUE(h);
      auto feed = [&](std::span<const std::uint8_t> part) {
        for (std::size_t off = 0; off < part.size(); off += piece) {
          h->update(part.subspan(off, std::min(piece, part.size() - off)));
        }
      };
      feed(in.first(half));
      Blake2s copy = *h;
      feed(in.subspan(half));
      copy.update(in.subspan(half));
      Blake2sDigest a{}, b{};
      ASSERT_TRUE(h->final(a));
      ASSERT_TRUE(copy.final(b));
      EXPECT_EQ(to_hex(a), k.out) << "input " << in.size() << " in pieces of " << piece;
      EXPECT_EQ(to_hex(b), k.out) << "copy, input " << in.size() << " in pieces of " << piece;
    }
  }
}

// Digest lengths below 32 change the parameter block: these were computed with an
// independent BLAKE2s implementation.
TEST(Blake2sTest, ShortDigestsAreNotPrefixes) {
  struct Case {
    std::size_t out_len;
    Bytes in;
    Bytes key;
    std::string want;
  };
  Bytes hundred(100), k32(32);
  for (std::size_t i = 0; i < 100; ++i) hundred[i] = static_cast<std::uint8_t>(i);
  for (std::size_t i = 0; i < 32; ++i) k32[i] = static_cast<std::uint8_t>(i);
  const Case cases[] = {
      {16, Bytes{'a', 'b', 'c'}, {}, "aa4938119b1dc7b87cbad0ffd200d0ae"},
      {1, Bytes{'a', 'b', 'c'}, {}, "0d"},
      {20, hundred, k32, "f9ff6e065032d6ca3e903cbc98a3ae855792878e"},
      {31, Bytes{'T', 'a', 'n', 'd', 'r', 'e', 'l'}, Bytes{'k'},
       "a9db1ed3798cad9c619a75d87a0a6279bcb3f01315f20c9b533538511d1284"},
  };
  for (const auto& c : cases) {
    Bytes out(c.out_len);
    ASSERT_TRUE(blake2s(out, c.in, c.key));
    EXPECT_EQ(to_hex(out), c.want) << c.out_len;
  }
  Blake2sDigest full = blake2s_256(as_bytes("abc"));
  EXPECT_NE(to_hex(std::span(full).first(16)), "aa4938119b1dc7b87cbad0ffd200d0ae");
}

TEST(Blake2sTest, RefusesBadParameters) {
  Bytes in{1, 2, 3};
  Bytes empty_out;
  Bytes long_out(33);
  Bytes out(32);
  Bytes long_key(33, 7);
  EXPECT_EQ(blake2s(empty_out, in).error().kind(), ErrorKind::InvalidInput);
  EXPECT_EQ(blake2s(long_out, in).error().kind(), ErrorKind::InvalidInput);
  EXPECT_EQ(blake2s(out, in, long_key).error().kind(), ErrorKind::InvalidInput);
  EXPECT_FALSE(Blake2s::create(0));
  EXPECT_FALSE(Blake2s::create(33));

  auto h = Blake2s::create(16);
  ASSERT_TRUE(h);
  EXPECT_FALSE(h->final(out)) << "32 bytes of room for a 16-byte digest";
  ASSERT_TRUE(h->final(std::span(out).first(16)));
  EXPECT_FALSE(h->final(std::span(out).first(16))) << "a finished hash cannot finish again";
}

TEST(Blake2sTest, HmacKnownAnswers) {
  auto range = [](std::size_t n) {
    Bytes b(n);
    for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<std::uint8_t>(i);
    return b;
  };
  struct Case {
    const char* what;
    Bytes key;
    Bytes data;
    std::string want;
  };
  // Computed with an independent HMAC over BLAKE2s (block 64).
  const Case cases[] = {
      {"empty key and data", {}, {}, "eaf4bb25938f4d20e72656bbbc7a9bf63c0c18537333c35bdb67db1402661acd"},
      {"32-byte key", range(32), Bytes{'h', 'e', 'l', 'l', 'o'},
       "ca3386d2021b8c299b42476827e7e729b48255da7aee060261072790ea0fc3fa"},
      {"key of one block", range(64), range(200),
       "690ee478866a3698f0ed2e87e8b25fcb63e56f6c2e6baa69acec75b6d645d1ae"},
      {"key one byte over a block is hashed", range(65), Bytes{'h', 'e', 'l', 'l', 'o'},
       "2901280d4b79fc1fde66beb3a6ad5e2be300f013e7b8bc84d87f459b3f0037af"},
      {"100-byte key", Bytes(100, 0xaa), Bytes(as_bytes("Test Using Larger Than Block-Size Key").begin(),
                                                as_bytes("Test Using Larger Than Block-Size Key").end()),
       "5701a0c602dec0c38dc0b998dc6c47cda63b86e145e3ed5e227028dc500b2779"},
  };
  for (const auto& c : cases) EXPECT_EQ(to_hex(hmac_blake2s(c.key, c.data)), c.want) << c.what;
}

TEST(Blake2sTest, HkdfKnownAnswersAndAliasing) {
  Bytes ck(32), ikm(32);
  for (std::size_t i = 0; i < 32; ++i) {
    ck[i] = static_cast<std::uint8_t>(i);
    ikm[i] = static_cast<std::uint8_t>(100 + i);
  }
  Blake2sDigest o1{}, o2{}, o3{};
  hkdf_blake2s(ck, ikm, o1, o2, o3);
  EXPECT_EQ(to_hex(o1), "e3b7e038799447459d13f6cc03b71555c0b32ee93354ebe4526ec98bc53b20a4");
  EXPECT_EQ(to_hex(o2), "ca06d8e46b509266c7c0594805ffb9c256348a33c642381348f047e452d239e2");
  EXPECT_EQ(to_hex(o3), "5ee952936bec1473c13db1cc92b8d8ba5ad2df7c77f07478731d48aa5530a000");

  Blake2sDigest t1{}, t2{};
  hkdf_blake2s(ck, ikm, t1, t2);
  EXPECT_EQ(t1, o1);
  EXPECT_EQ(t2, o2);

  // The chaining key is replaced in place, as the handshake does with it.
  Blake2sDigest chain{};
  std::copy(ck.begin(), ck.end(), chain.begin());
  Blake2sDigest key{};
  hkdf_blake2s(chain, {}, chain, key);
  EXPECT_EQ(to_hex(chain), "7a38c34bf2b8738d7374ca77c44ecb309a11d2b2528304fa86052c365e722624");
  EXPECT_EQ(to_hex(key), "1a17621f346abdc520746a9fb64d8eb03231d674fc15687537b0780fd9c060fd");
}

}  // namespace
}  // namespace tndl

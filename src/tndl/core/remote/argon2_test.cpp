#include "tndl/core/remote/argon2.hpp"

#include <gtest/gtest.h>
#include <sodium.h>

#include <string>
#include <vector>

#include "tndl/proto/base/hex.hpp"
#include "tndl/proto/crypto/sodium.hpp"

#if TNDL_ARGON2_REFERENCE
#include <argon2.h>
#endif

namespace tndl {
namespace {

std::vector<std::uint8_t> filled(std::size_t n, std::uint8_t b) { return std::vector<std::uint8_t>(n, b); }

// The published test vectors of the three kinds: 32 KiB, 3 passes, 4 lanes, with a secret and
// associated data, version 19.
TEST(Argon2Test, PublishedVectorsOfTheThreeKinds) {
  struct Case {
    Argon2Kind kind;
    const char* tag;
  };
  const Case cases[] = {
      {Argon2Kind::D, "512b391b6f1162975371d30919734294f868e3be3984f3c1a13a4db9fabe4acb"},
      {Argon2Kind::I, "c814d9d1dc7f37aa13f0d77f2494bda1c8de6b016dd388d29952a4c4672b6ce8"},
      {Argon2Kind::Id, "0d640df58d78766c08c037a34a8b53c9d01ef0452d75b65eb52520e96b01e659"},
  };
  for (const auto& c : cases) {
    Argon2Params p;
    p.kind = c.kind;
    p.version = 0x13;
    p.memory_kib = 32;
    p.passes = 3;
    p.lanes = 4;
    p.salt = filled(16, 0x02);
    p.secret = filled(8, 0x03);
    p.data = filled(12, 0x04);
    std::vector<std::uint8_t> tag(32);
    ASSERT_TRUE(argon2_hash(p, filled(32, 0x01), tag));
    EXPECT_EQ(hex_string(tag), c.tag) << static_cast<int>(c.kind);
  }
}

// Strings of both versions and of more lanes than one, as the reference tool writes them.
TEST(Argon2Test, PhcStringsOfBothVersionsVerify) {
  const char* good[] = {
      "$argon2i$m=65536,t=2,p=1$c29tZXNhbHQ$9sTbSlTio3Biev89thdrlKKiCaYsjjYVJxGAL3swxpQ",
      "$argon2i$v=19$m=65536,t=2,p=1$c29tZXNhbHQ$wWKIMhR9lyDFvRz9YTZweHKfbftvj+qf+YFY4NeBbtA",
      "$argon2i$v=19$m=65536,t=2,p=4$c29tZXNhbHQ$RdescudvJCsgt3ub+b+dWRWJTmaaJObG",
  };
  for (const char* phc : good) EXPECT_TRUE(verify_argon2_phc(phc, "password")) << phc;
  EXPECT_FALSE(verify_argon2_phc(good[0], "passwore"));
}

// What the crypto library writes (Argon2id and Argon2i of version 19) verifies here, and a
// changed password, salt or hash does not.
TEST(Argon2Test, StringsOfTheCryptoLibraryVerify) {
  ASSERT_TRUE(sodium_ready());
  const std::string password = "p\xC3\xA4sswort \xF0\x9F\x94\x91";
  struct Case {
    int alg;
    unsigned long long ops;
    std::size_t mem;
  };
  const Case cases[] = {{crypto_pwhash_ALG_ARGON2ID13, 2, 19456u * 1024u},
                        {crypto_pwhash_ALG_ARGON2ID13, 1, 8u * 1024u},
                        {crypto_pwhash_ALG_ARGON2I13, 3, 64u * 1024u}};
  for (const auto& c : cases) {
    char out[crypto_pwhash_STRBYTES];
    ASSERT_EQ(crypto_pwhash_str_alg(out, password.data(), password.size(), c.ops, c.mem, c.alg), 0);
    const std::string phc(out);
    EXPECT_TRUE(verify_argon2_phc(phc, password)) << phc;
    EXPECT_FALSE(verify_argon2_phc(phc, password + "x")) << phc;
    EXPECT_FALSE(verify_argon2_phc(phc, "")) << phc;
    std::string changed = phc;
    changed[changed.size() - 5] = changed[changed.size() - 5] == 'A' ? 'B' : 'A';
    EXPECT_FALSE(verify_argon2_phc(changed, password)) << changed;
  }
}

#if TNDL_ARGON2_REFERENCE
// The reference library's tag of the same computation.
std::vector<std::uint8_t> reference_tag(const Argon2Params& p, std::span<const std::uint8_t> password,
                                        std::size_t tag_len) {
  std::vector<std::uint8_t> tag(tag_len);
  std::vector<std::uint8_t> pwd(password.begin(), password.end());
  std::vector<std::uint8_t> salt = p.salt;
  std::vector<std::uint8_t> secret = p.secret;
  std::vector<std::uint8_t> data = p.data;
  argon2_context ctx{};
  ctx.out = tag.data();
  ctx.outlen = static_cast<std::uint32_t>(tag.size());
  ctx.pwd = pwd.data();
  ctx.pwdlen = static_cast<std::uint32_t>(pwd.size());
  ctx.salt = salt.data();
  ctx.saltlen = static_cast<std::uint32_t>(salt.size());
  ctx.secret = secret.empty() ? nullptr : secret.data();
  ctx.secretlen = static_cast<std::uint32_t>(secret.size());
  ctx.ad = data.empty() ? nullptr : data.data();
  ctx.adlen = static_cast<std::uint32_t>(data.size());
  ctx.t_cost = p.passes;
  ctx.m_cost = p.memory_kib;
  ctx.lanes = p.lanes;
  ctx.threads = 1;
  ctx.version = p.version;
  ctx.flags = ARGON2_DEFAULT_FLAGS;
  const int rc = argon2_ctx(&ctx, static_cast<argon2_type>(p.kind));
  EXPECT_EQ(rc, ARGON2_OK) << argon2_error_message(rc);
  return tag;
}

// Every kind in both versions against the reference library, over the shapes where the
// computation branches: one lane and several, memory that is no multiple of four lanes' worth
// (rounded down) or the least allowed, one pass and more (the second pass differs by version),
// tags of the single BLAKE2b and of the chained long hash, empty and long passwords, with and
// without a secret and associated data.
TEST(Argon2Test, SameTagsAsTheReferenceLibrary) {
  struct Shape {
    std::uint32_t memory_kib, passes, lanes;
    std::size_t tag, password, salt, secret, data;
  };
  const Shape shapes[] = {
      {8, 1, 1, 32, 8, 16, 0, 0},     {37, 2, 2, 4, 0, 8, 0, 0},     {64, 3, 4, 64, 32, 16, 8, 12},
      {256, 2, 1, 65, 1, 32, 0, 5},   {100, 1, 3, 130, 200, 9, 3, 0}, {1024, 4, 1, 33, 17, 16, 0, 0},
  };
  for (const Argon2Kind kind : {Argon2Kind::D, Argon2Kind::I, Argon2Kind::Id}) {
    for (const std::uint32_t version : {0x10u, 0x13u}) {
      for (const Shape& s : shapes) {
        Argon2Params p;
        p.kind = kind;
        p.version = version;
        p.memory_kib = s.memory_kib;
        p.passes = s.passes;
        p.lanes = s.lanes;
        p.salt = filled(s.salt, 0x5A);
        p.secret = filled(s.secret, 0xC3);
        p.data = filled(s.data, 0x17);
        std::vector<std::uint8_t> password(s.password);
        for (std::size_t i = 0; i < password.size(); ++i) password[i] = static_cast<std::uint8_t>(i * 7 + 1);
        std::vector<std::uint8_t> tag(s.tag);
        ASSERT_TRUE(argon2_hash(p, password, tag));
        EXPECT_EQ(hex_string(tag), hex_string(reference_tag(p, password, s.tag)))
            << "kind " << static_cast<int>(kind) << " version " << version << " m=" << s.memory_kib
            << " t=" << s.passes << " p=" << s.lanes << " tag " << s.tag;
      }
    }
  }
}

// What the reference library writes as a PHC string, for every kind and both versions, is
// accepted with the right password only; a version-16 string without its "v=" part too.
TEST(Argon2Test, PhcStringsOfTheReferenceLibraryVerify) {
  const std::string password = "correct horse";
  const std::string salt = "saltsaltsalt";
  for (const argon2_type type : {Argon2_d, Argon2_i, Argon2_id}) {
    for (const std::uint32_t version : {0x10u, 0x13u}) {
      for (const std::uint32_t lanes : {1u, 2u}) {
        char encoded[256];
        std::uint8_t raw[32];
        ASSERT_EQ(::argon2_hash(2, 64, lanes, password.data(), password.size(), salt.data(), salt.size(), raw,
                                sizeof raw, encoded, sizeof encoded, type, version),
                  ARGON2_OK);
        const std::string phc(encoded);
        EXPECT_TRUE(verify_argon2_phc(phc, password)) << phc;
        EXPECT_FALSE(verify_argon2_phc(phc, password + " ")) << phc;
        EXPECT_FALSE(verify_argon2_phc(phc, "")) << phc;
        if (version == 0x10) {
          std::string old = phc;
          old.erase(old.find("v=16$"), 5);
          EXPECT_TRUE(verify_argon2_phc(old, password)) << old;
        }
      }
    }
  }
}
#endif

TEST(Argon2Test, AnythingButAnArgon2PhcStringIsNoMatch) {
  const std::string salt = "c29tZXNhbHQ";
  const std::string hash = "wWKIMhR9lyDFvRz9YTZweHKfbftvj+qf+YFY4NeBbtA";
  const std::string refused[] = {
      "",
      "password",
      "$argon2x$v=19$m=65536,t=2,p=1$" + salt + "$" + hash,    // no such kind
      "$argon2i$v=18$m=65536,t=2,p=1$" + salt + "$" + hash,    // no such version
      "$argon2i$v=19$t=2,m=65536,p=1$" + salt + "$" + hash,    // cost out of order
      "$argon2i$v=19$m=65536,t=2$" + salt + "$" + hash,        // a cost missing
      "$argon2i$v=19$m=65536,t=2,p=1,x=1$" + salt + "$" + hash,
      "$argon2i$v=19$m=065536,t=2,p=1$" + salt + "$" + hash,   // a leading zero
      "$argon2i$v=19$m=65536,t=0,p=1$" + salt + "$" + hash,    // no pass
      "$argon2i$v=19$m=7,t=2,p=1$" + salt + "$" + hash,        // less than 8 KiB a lane
      "$argon2i$v=19$m=2097152,t=2,p=1$" + salt + "$" + hash,  // more memory than this PC gives
      "$argon2i$v=19$m=65536,t=2,p=1$c29tZQ$" + hash,          // a salt of 5 bytes
      "$argon2i$v=19$m=65536,t=2,p=1$" + salt + "$AAAA",       // a hash of 3 bytes
      "$argon2i$v=19$m=65536,t=2,p=1$" + salt + "=$" + hash,   // padding
      "$argon2i$v=19$m=65536,t=2,p=1$" + salt + "$" + hash + "$",
      "argon2i$v=19$m=65536,t=2,p=1$" + salt + "$" + hash,
      "$argon2i$v=19$m=65536,t=2,p=1$" + salt + "$" + hash.substr(0, hash.size() - 1) + "B",  // stray bits
  };
  for (const auto& phc : refused) {
    EXPECT_FALSE(parse_argon2_phc(phc).has_value()) << phc;
    EXPECT_FALSE(verify_argon2_phc(phc, "password")) << phc;
  }
  auto parsed = parse_argon2_phc("$argon2d$m=16,t=1,p=2$" + salt + "$" + hash);
  ASSERT_TRUE(parsed);
  EXPECT_EQ(parsed->params.kind, Argon2Kind::D);
  EXPECT_EQ(parsed->params.version, 16u);
  EXPECT_EQ(parsed->params.memory_kib, 16u);
  EXPECT_EQ(parsed->params.passes, 1u);
  EXPECT_EQ(parsed->params.lanes, 2u);
  EXPECT_EQ(std::string(parsed->params.salt.begin(), parsed->params.salt.end()), "somesalt");
  EXPECT_EQ(parsed->hash.size(), 32u);
}

}  // namespace
}  // namespace tndl

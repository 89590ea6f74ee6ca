#include "tndl/proto/crypto/noise.hpp"

#include <gtest/gtest.h>
#include <sodium.h>

#include <algorithm>
#include <limits>

#include "tndl/proto/testing/test_bytes.hpp"

namespace tndl {
namespace {

using testing::as_bytes;
using testing::Bytes;
using testing::from_hex;
using testing::to_hex;

NoiseKey key_from_hex(std::string_view hex) {
  NoiseKey k{};
  Bytes b = from_hex(hex);
  EXPECT_EQ(b.size(), k.size()) << hex;
  std::copy_n(b.begin(), std::min(b.size(), k.size()), k.begin());
  return k;
}

NoiseKey filled(std::uint8_t v) {
  NoiseKey k;
  k.fill(v);
  return k;
}

NoiseKey public_of(const NoiseKey& priv) {
  auto pub = x25519_public_key(priv);
  EXPECT_TRUE(pub);
  return pub ? *pub : NoiseKey{};
}

// ---- the published vectors ----

struct Vector {
  std::string name;
  NoisePattern pattern = NoisePattern::NNpsk0;
  Bytes init_prologue;
  Bytes resp_prologue;
  std::optional<NoiseKey> init_static, resp_static, init_psk, resp_psk, init_remote_static;
  NoiseKey init_ephemeral{}, resp_ephemeral{};
  std::optional<std::string> handshake_hash;
  std::vector<std::pair<Bytes, Bytes>> messages;  // payload, ciphertext
};

std::optional<NoiseKey> optional_key(const nlohmann::json& j, const char* field) {
  if (!j.contains(field)) return std::nullopt;
  return key_from_hex(j.at(field).get<std::string>());
}

std::optional<NoiseKey> first_psk(const nlohmann::json& j, const char* field) {
  if (!j.contains(field) || j.at(field).empty()) return std::nullopt;
  return key_from_hex(j.at(field).at(0).get<std::string>());
}

NoisePattern pattern_of(const std::string& name) {
  if (name == noise_protocol_name(NoisePattern::IK)) return NoisePattern::IK;
  EXPECT_EQ(name, noise_protocol_name(NoisePattern::NNpsk0));
  return NoisePattern::NNpsk0;
}

std::vector<Vector> load_vectors() {
  std::vector<Vector> out;
  auto all = testing::read_test_json("noise-vectors.json");
  if (!all.is_array()) return out;
  for (std::size_t i = 0; i < all.size(); ++i) {
    const auto& j = all[i];
    Vector v;
    v.name = "vector " + std::to_string(i);
    if (j.contains("protocol_name")) {  // the shape with init_* and resp_* fields
      v.pattern = pattern_of(j.at("protocol_name").get<std::string>());
      v.init_prologue = from_hex(j.value("init_prologue", ""));
      v.resp_prologue = from_hex(j.value("resp_prologue", ""));
      v.init_static = optional_key(j, "init_static");
      v.resp_static = optional_key(j, "resp_static");
      v.init_remote_static = optional_key(j, "init_remote_static");
      v.init_psk = first_psk(j, "init_psks");
      v.resp_psk = first_psk(j, "resp_psks");
      v.init_ephemeral = key_from_hex(j.at("init_ephemeral").get<std::string>());
      v.resp_ephemeral = key_from_hex(j.at("resp_ephemeral").get<std::string>());
      if (j.contains("handshake_hash")) v.handshake_hash = j.at("handshake_hash").get<std::string>();
      for (const auto& m : j.at("messages")) {
        v.messages.emplace_back(from_hex(m.at("payload").get<std::string>()),
                                from_hex(m.at("ciphertext").get<std::string>()));
      }
    } else {  // key=value blocks
      v.pattern = pattern_of(j.at("handshake").get<std::string>());
      v.init_prologue = v.resp_prologue = from_hex(j.value("prologue", ""));
      v.init_static = optional_key(j, "init_static");
      v.resp_static = optional_key(j, "resp_static");
      v.init_psk = v.resp_psk = optional_key(j, "preshared_key");
      v.init_ephemeral = key_from_hex(j.at("gen_init_ephemeral").get<std::string>());
      v.resp_ephemeral = key_from_hex(j.at("gen_resp_ephemeral").get<std::string>());
      if (j.contains("handshake_hash")) v.handshake_hash = j.at("handshake_hash").get<std::string>();
      for (int n = 0; j.contains("msg_" + std::to_string(n) + "_payload"); ++n) {
        const std::string p = "msg_" + std::to_string(n) + "_";
        v.messages.emplace_back(from_hex(j.at(p + "payload").get<std::string>()),
                                from_hex(j.at(p + "ciphertext").get<std::string>()));
      }
    }
    if (v.pattern == NoisePattern::IK && v.resp_static) {
      // The initiator knows the responder's public key in advance.
      const NoiseKey derived = public_of(*v.resp_static);
      if (v.init_remote_static) {
        EXPECT_EQ(*v.init_remote_static, derived) << v.name;
      }
      v.init_remote_static = derived;
    }
    out.push_back(std::move(v));
  }
  return out;
}

TEST(NoiseVectorTest, EveryVectorReproduced) {
  auto vectors = load_vectors();
  ASSERT_EQ(vectors.size(), 11u);
  for (const auto& v : vectors) {
    SCOPED_TRACE(v.name);
    NoiseConfig ic{v.pattern, true, v.init_prologue, v.init_static, v.init_remote_static, v.init_psk,
                   v.init_ephemeral};
    NoiseConfig rc{v.pattern, false, v.resp_prologue, v.resp_static, std::nullopt, v.resp_psk,
                   v.resp_ephemeral};
    auto init = HandshakeState::create(ic);
    auto resp = HandshakeState::create(rc);
    ASSERT_TRUE(init) << init.error().text();
    ASSERT_TRUE(resp) << resp.error().text();
    std::optional<TransportState> ti, tr;
    Bytes buf(kNoiseMaxMessage), plain(kNoiseMaxMessage);
    ASSERT_GE(v.messages.size(), 3u);
    for (std::size_t i = 0; i < v.messages.size(); ++i) {
      SCOPED_TRACE("message " + std::to_string(i));
      const auto& [payload, ciphertext] = v.messages[i];
      const bool from_initiator = i % 2 == 0;
      if (i < 2) {
        auto& writer = from_initiator ? *init : *resp;
        auto& reader = from_initiator ? *resp : *init;
        auto n = writer.write_message(payload, buf);
        ASSERT_TRUE(n) << n.error().text();
        EXPECT_EQ(to_hex(std::span(buf).first(*n)), to_hex(ciphertext));
        auto p = reader.read_message(ciphertext, plain);
        ASSERT_TRUE(p) << p.error().text();
        EXPECT_EQ(to_hex(std::span(plain).first(*p)), to_hex(payload));
        if (i == 1) {
          ASSERT_TRUE(init->is_finished());
          ASSERT_TRUE(resp->is_finished());
          EXPECT_EQ(init->handshake_hash(), resp->handshake_hash());
          if (v.handshake_hash) {
            EXPECT_EQ(to_hex(init->handshake_hash()), *v.handshake_hash);
          }
          if (v.pattern == NoisePattern::IK) {
            EXPECT_EQ(resp->remote_static(), public_of(*v.init_static));
            EXPECT_EQ(init->remote_static(), v.init_remote_static);
          } else {
            EXPECT_FALSE(init->remote_static());
            EXPECT_FALSE(resp->remote_static());
          }
          auto a = init->into_transport();
          auto b = resp->into_transport();
          ASSERT_TRUE(a && b);
          ti.emplace(std::move(*a));
          tr.emplace(std::move(*b));
        }
      } else {
        auto& sender = from_initiator ? ti->send() : tr->send();
        auto& receiver = from_initiator ? tr->receive() : ti->receive();
        auto n = sender.encrypt({}, payload, buf);
        ASSERT_TRUE(n) << n.error().text();
        EXPECT_EQ(to_hex(std::span(buf).first(*n)), to_hex(ciphertext));
        auto p = receiver.decrypt({}, ciphertext, plain);
        ASSERT_TRUE(p) << p.error().text();
        EXPECT_EQ(to_hex(std::span(plain).first(*p)), to_hex(payload));
      }
    }
  }
}

// ---- handshakes between two sides of this code ----

const NoiseKey kPskA = filled(0xa1);
const NoiseKey kPskB = filled(0xb2);
const NoiseKey kInitEphemeral = key_from_hex("202122232425262728292a2b2c2d2e2f303132333435363738393a3b3c3d3e3f");
const NoiseKey kRespEphemeral = key_from_hex("4142434445464748494a4b4c4d4e4f505152535455565758595a5b5c5d5e5f60");
const NoiseKey kInitStatic = key_from_hex("000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f");
const NoiseKey kRespStatic = key_from_hex("0102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f20");
const Bytes kPrologue(as_bytes("Tandrel/1").begin(), as_bytes("Tandrel/1").end());

NoiseConfig nn(bool initiator, const NoiseKey& psk, bool fixed = true) {
  NoiseConfig c;
  c.pattern = NoisePattern::NNpsk0;
  c.initiator = initiator;
  c.prologue = kPrologue;
  c.psk = psk;
  if (fixed) c.fixed_ephemeral_private = initiator ? kInitEphemeral : kRespEphemeral;
  return c;
}

NoiseConfig ik(bool initiator, const NoiseKey& local_static, std::optional<NoiseKey> remote, bool fixed = true) {
  NoiseConfig c;
  c.pattern = NoisePattern::IK;
  c.initiator = initiator;
  c.prologue = kPrologue;
  c.local_static_private = local_static;
  c.remote_static_public = remote;
  if (fixed) c.fixed_ephemeral_private = initiator ? kInitEphemeral : kRespEphemeral;
  return c;
}

NoiseConfig ik_init() { return ik(true, kInitStatic, public_of(kRespStatic)); }
NoiseConfig ik_resp() { return ik(false, kRespStatic, std::nullopt); }

HandshakeState make(const NoiseConfig& c) {
  auto hs = HandshakeState::create(c);
  if (!hs) {
    ADD_FAILURE() << hs.error().text();
    std::abort();
  }
  return std::move(*hs);
}

Bytes write(HandshakeState& hs, std::span<const std::uint8_t> payload = {}) {
  Bytes out(kNoiseMaxMessage);
  auto n = hs.write_message(payload, out);
  EXPECT_TRUE(n) << n.error().text();
  out.resize(n ? *n : 0);
  return out;
}

Result<std::size_t> read(HandshakeState& hs, std::span<const std::uint8_t> msg) {
  Bytes payload(kNoiseMaxMessage);
  return hs.read_message(msg, payload);
}

struct Pair {
  TransportState init;
  TransportState resp;
};

// Runs a whole handshake; a failure fails the test and yields none.
std::optional<Pair> connect(const NoiseConfig& ic, const NoiseConfig& rc) {
  HandshakeState i = make(ic);
  HandshakeState r = make(rc);
  Bytes m0 = write(i);
  if (auto n = read(r, m0); !n) {
    ADD_FAILURE() << n.error().text();
    return std::nullopt;
  }
  Bytes m1 = write(r);
  if (auto n = read(i, m1); !n) {
    ADD_FAILURE() << n.error().text();
    return std::nullopt;
  }
  EXPECT_EQ(i.handshake_hash(), r.handshake_hash());
  auto ti = i.into_transport();
  auto tr = r.into_transport();
  if (!ti || !tr) {
    ADD_FAILURE() << "into_transport failed";
    return std::nullopt;
  }
  return Pair{std::move(*ti), std::move(*tr)};
}

// Sends `size` bytes each way, encrypting in place as a channel may, and checks they arrive.
void exchange(Pair& p, std::size_t size) {
  for (int dir = 0; dir < 2; ++dir) {
    CipherState& tx = dir == 0 ? p.init.send() : p.resp.send();
    CipherState& rx = dir == 0 ? p.resp.receive() : p.init.receive();
    Bytes msg(size);
    for (std::size_t i = 0; i < size; ++i) msg[i] = static_cast<std::uint8_t>(i * 7 + dir);
    Bytes buf(size + kNoiseTagLen);
    std::copy(msg.begin(), msg.end(), buf.begin());
    auto n = tx.encrypt({}, std::span(buf).first(size), buf);
    ASSERT_TRUE(n);
    ASSERT_EQ(*n, size + kNoiseTagLen);
    Bytes out(size);
    auto m = rx.decrypt({}, buf, out);
    ASSERT_TRUE(m) << m.error().text();
    EXPECT_EQ(out, msg);
  }
}

TEST(NoiseHandshakeTest, BothPatternsCarryDataWithRandomKeys) {
  auto a = connect(nn(true, kPskA, false), nn(false, kPskA, false));
  ASSERT_TRUE(a);
  exchange(*a, 0);
  exchange(*a, 60001);  // a full fragment with its flag byte
  exchange(*a, 1);

  auto is = generate_keypair();
  auto rs = generate_keypair();
  ASSERT_TRUE(is && rs);
  EXPECT_NE(is->private_key, rs->private_key);
  HandshakeState i = make(ik(true, is->private_key, rs->public_key, false));
  HandshakeState r = make(ik(false, rs->private_key, std::nullopt, false));
  const Bytes hello{'h', 'i'};
  Bytes m0 = write(i, hello);
  Bytes payload(100);
  auto n = r.read_message(m0, payload);
  ASSERT_TRUE(n);
  EXPECT_EQ(Bytes(payload.begin(), payload.begin() + static_cast<long>(*n)), hello);
  EXPECT_EQ(r.remote_static(), is->public_key);
  Bytes m1 = write(r);
  ASSERT_TRUE(read(i, m1));
  EXPECT_EQ(i.remote_static(), rs->public_key);
  auto ti = i.into_transport();
  auto tr = r.into_transport();
  ASSERT_TRUE(ti && tr);
  Pair p{std::move(*ti), std::move(*tr)};
  exchange(p, 60001);
}

// Every single-bit change of a handshake message makes its reader refuse it.
TEST(NoiseTamperTest, FlippedBitInEachHandshakeMessage) {
  struct Case {
    const char* name;
    NoiseConfig init, resp;
  };
  const Case cases[] = {{"NNpsk0", nn(true, kPskA), nn(false, kPskA)}, {"IK", ik_init(), ik_resp()}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // With fixed ephemeral keys every run writes the same bytes.
    HandshakeState i0 = make(c.init);
    HandshakeState r0 = make(c.resp);
    const Bytes m0 = write(i0, as_bytes("payload"));
    ASSERT_TRUE(read(r0, m0));
    const Bytes m1 = write(r0, as_bytes("answer"));
    ASSERT_TRUE(read(i0, m1));

    for (std::size_t b = 0; b < m0.size(); ++b) {
      Bytes bad = m0;
      bad[b] ^= static_cast<std::uint8_t>(1u << (b % 8));
      HandshakeState r = make(c.resp);
      auto n = read(r, bad);
      ASSERT_FALSE(n) << "message 0, byte " << b;
      EXPECT_EQ(n.error().kind(), ErrorKind::InvalidData);
      EXPECT_FALSE(r.is_finished());
    }
    for (std::size_t b = 0; b < m1.size(); ++b) {
      Bytes bad = m1;
      bad[b] ^= static_cast<std::uint8_t>(1u << (b % 8));
      HandshakeState i = make(c.init);
      ASSERT_EQ(write(i, as_bytes("payload")), m0);
      auto n = read(i, bad);
      ASSERT_FALSE(n) << "message 1, byte " << b;
      EXPECT_EQ(n.error().kind(), ErrorKind::InvalidData);
      EXPECT_FALSE(i.is_finished());
      EXPECT_FALSE(i.into_transport());
    }
  }
}

TEST(NoiseTamperTest, TruncatedHandshakeMessages) {
  HandshakeState i = make(nn(true, kPskA));
  const Bytes m0 = write(i);
  ASSERT_EQ(m0.size(), 48u);  // ephemeral key and the tag of the empty payload
  struct Case {
    std::size_t len;
    const char* text;
  };
  const Case cases[] = {{0, "noise: message too short"},
                        {31, "noise: message too short"},
                        {47, "noise: message too short"},
                        {48, nullptr}};
  for (const auto& c : cases) {
    HandshakeState r = make(nn(false, kPskA));
    auto n = read(r, std::span(m0).first(c.len));
    if (c.text) {
      ASSERT_FALSE(n) << c.len;
      EXPECT_EQ(n.error().text(), c.text);
    } else {
      EXPECT_TRUE(n) << c.len;
    }
  }
  // A longer message would carry a payload; cutting one of its bytes breaks the tag.
  HandshakeState i2 = make(nn(true, kPskA));
  const Bytes with_payload = write(i2, as_bytes("abc"));
  HandshakeState r2 = make(nn(false, kPskA));
  auto n = read(r2, std::span(with_payload).first(with_payload.size() - 1));
  ASSERT_FALSE(n);
  EXPECT_EQ(n.error().text(), "noise: decryption failed");
}

TEST(NoiseTamperTest, TransportMessagesFlippedTruncatedReplayedReordered) {
  auto p = connect(nn(true, kPskA), nn(false, kPskA));
  ASSERT_TRUE(p);
  CipherState& tx = p->init.send();
  CipherState& rx = p->resp.receive();
  Bytes c0(64), c1(64), out(64);
  ASSERT_TRUE(tx.encrypt({}, as_bytes("first message"), c0));
  c0.resize(13 + kNoiseTagLen);
  ASSERT_TRUE(tx.encrypt({}, as_bytes("second message"), c1));
  c1.resize(14 + kNoiseTagLen);

  // A flipped bit anywhere, a cut tag, a frame too short for a tag: refused, nonce kept.
  for (std::size_t b = 0; b < c0.size(); ++b) {
    Bytes bad = c0;
    bad[b] ^= static_cast<std::uint8_t>(1u << (b % 8));
    auto n = rx.decrypt({}, bad, out);
    ASSERT_FALSE(n) << b;
    EXPECT_EQ(n.error().text(), "noise: decryption failed");
  }
  EXPECT_EQ(rx.decrypt({}, std::span(c0).first(c0.size() - 1), out).error().text(), "noise: decryption failed");
  EXPECT_EQ(rx.decrypt({}, std::span(c0).first(15), out).error().text(), "noise: message too short");
  EXPECT_EQ(rx.decrypt({}, {}, out).error().text(), "noise: message too short");
  // Reordered: the second message cannot come first.
  EXPECT_EQ(rx.decrypt({}, c1, out).error().text(), "noise: decryption failed");
  EXPECT_EQ(rx.nonce(), 0u);

  auto n = rx.decrypt({}, c0, out);
  ASSERT_TRUE(n);
  EXPECT_EQ(std::string(out.begin(), out.begin() + static_cast<long>(*n)), "first message");
  // Replayed: the same message again is refused.
  EXPECT_EQ(rx.decrypt({}, c0, out).error().text(), "noise: decryption failed");
  n = rx.decrypt({}, c1, out);
  ASSERT_TRUE(n);
  EXPECT_EQ(std::string(out.begin(), out.begin() + static_cast<long>(*n)), "second message");
  // The other direction has its own key: a message cannot be reflected back to its sender.
  EXPECT_FALSE(p->init.receive().decrypt({}, c0, out));
}

// A wrong key on one side fails the handshake on both ends.
TEST(NoiseTamperTest, WrongPskOnOneSide) {
  HandshakeState init_a = make(nn(true, kPskA));
  HandshakeState resp_b = make(nn(false, kPskB));
  const Bytes m0 = write(init_a);
  auto n = read(resp_b, m0);
  ASSERT_FALSE(n);
  EXPECT_EQ(n.error().text(), "noise: decryption failed");
  EXPECT_EQ(n.error().kind(), ErrorKind::InvalidData);

  // The reply of a responder holding psk B does not satisfy an initiator holding psk A.
  HandshakeState init_b = make(nn(true, kPskB));
  HandshakeState resp_b2 = make(nn(false, kPskB));
  ASSERT_TRUE(read(resp_b2, write(init_b)));
  const Bytes reply_b = write(resp_b2);
  n = read(init_a, reply_b);
  ASSERT_FALSE(n);
  EXPECT_EQ(n.error().text(), "noise: decryption failed");
  // A failed side stays failed.
  EXPECT_EQ(read(init_a, reply_b).error().text(), "noise: handshake already failed");
}

TEST(NoiseTamperTest, WrongResponderStaticKeyForIK) {
  const NoiseKey other = key_from_hex("9999999999999999999999999999999999999999999999999999999999999999");
  HandshakeState i = make(ik(true, kInitStatic, public_of(other)));
  HandshakeState r = make(ik_resp());
  auto n = read(r, write(i));
  ASSERT_FALSE(n);
  EXPECT_EQ(n.error().text(), "noise: decryption failed");
  EXPECT_FALSE(r.remote_static());
}

// X25519 maps a public key of small order to all zeros; such an ephemeral key is refused
// wherever it is read.
TEST(NoiseTamperTest, SmallOrderEphemeralKeysRefused) {
  const std::string small_order[] = {
      "0000000000000000000000000000000000000000000000000000000000000000",
      "0100000000000000000000000000000000000000000000000000000000000000",
      "e0eb7a7c3b41b8ae1656e3faf19fc46ada098deb9c32b1fd866205165f49b800",
      "5f9c95bca3508c24b1d0b1559c83ef5b04445cc4581c8e86d8224eddd09f1157",
      "ecffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f",
  };
  struct Case {
    const char* name;
    NoiseConfig init, resp;
  };
  const Case cases[] = {{"NNpsk0", nn(true, kPskA), nn(false, kPskA)}, {"IK", ik_init(), ik_resp()}};
  for (const auto& c : cases) {
    for (const auto& hex : small_order) {
      SCOPED_TRACE(std::string(c.name) + " " + hex);
      const Bytes point = from_hex(hex);
      // In the initiator's message, read by the responder.
      HandshakeState i = make(c.init);
      Bytes m0 = write(i);
      std::copy(point.begin(), point.end(), m0.begin());
      HandshakeState r = make(c.resp);
      auto n = read(r, m0);
      ASSERT_FALSE(n);
      EXPECT_EQ(n.error().text(), "noise: invalid public key");

      // In the responder's answer, read by the initiator.
      HandshakeState i2 = make(c.init);
      HandshakeState r2 = make(c.resp);
      ASSERT_TRUE(read(r2, write(i2)));
      Bytes m1 = write(r2);
      std::copy(point.begin(), point.end(), m1.begin());
      n = read(i2, m1);
      ASSERT_FALSE(n);
      EXPECT_EQ(n.error().text(), "noise: invalid public key");
    }
  }
}

// ---- cipher state ----

TEST(NoiseCipherTest, NonceLayoutMatchesRawChaChaPoly) {
  const NoiseKey k = filled(0x42);
  CipherState cs(k);
  cs.set_nonce(0x0102030405060708ull);
  Bytes out(64);
  const auto ad = as_bytes("ad");
  auto n = cs.encrypt(ad, as_bytes("mouse moved"), out);
  ASSERT_TRUE(n);
  EXPECT_EQ(cs.nonce(), 0x0102030405060709ull);

  const std::uint8_t nonce[12] = {0, 0, 0, 0, 8, 7, 6, 5, 4, 3, 2, 1};
  Bytes raw(64);
  unsigned long long len = 0;
  const auto pt = as_bytes("mouse moved");
  crypto_aead_chacha20poly1305_ietf_encrypt(raw.data(), &len, pt.data(), pt.size(), ad.data(), ad.size(),
                                            nullptr, nonce, k.data());
  ASSERT_EQ(len, *n);
  EXPECT_EQ(to_hex(std::span(out).first(*n)), to_hex(std::span(raw).first(len)));
}

TEST(NoiseCipherTest, LastNonceIsNeverUsed) {
  const NoiseKey k = filled(7);
  CipherState tx(k), rx(k);
  const std::uint64_t max = std::numeric_limits<std::uint64_t>::max();
  tx.set_nonce(max - 1);
  rx.set_nonce(max - 1);
  Bytes c(32), p(32);
  auto n = tx.encrypt({}, as_bytes("x"), c);
  ASSERT_TRUE(n);
  ASSERT_TRUE(rx.decrypt({}, std::span(c).first(*n), p));
  EXPECT_EQ(tx.nonce(), max);
  EXPECT_EQ(tx.encrypt({}, as_bytes("x"), c).error().text(), "noise: nonce exhausted");
  EXPECT_EQ(rx.decrypt({}, std::span(c).first(*n), p).error().text(), "noise: nonce exhausted");
  EXPECT_EQ(tx.nonce(), max);
}

// Sealing or opening at a given nonce is what the counter would do there, leaves the counter
// where it is, and refuses the last nonce as the counter does.
TEST(NoiseCipherTest, WorkAtAGivenNonceLeavesTheCounter) {
  const NoiseKey k = filled(9);
  CipherState tx(k), rx(k), counted(k);
  counted.set_nonce(41);
  Bytes by_counter(64), at(64), plain(64);
  auto n = counted.encrypt(as_bytes("ad"), as_bytes("fragment"), by_counter);
  ASSERT_TRUE(n);
  auto m = tx.encrypt_at(41, as_bytes("ad"), as_bytes("fragment"), at);
  ASSERT_TRUE(m);
  EXPECT_EQ(to_hex(std::span(at).first(*m)), to_hex(std::span(by_counter).first(*n)));
  EXPECT_EQ(tx.nonce(), 0u);

  EXPECT_EQ(rx.peek_first_byte_at(41, std::span(at).first(*m)), std::uint8_t{'f'});
  EXPECT_FALSE(rx.decrypt_at(40, as_bytes("ad"), std::span(at).first(*m), plain));
  auto opened = rx.decrypt_at(41, as_bytes("ad"), std::span(at).first(*m), plain);
  ASSERT_TRUE(opened);
  EXPECT_EQ(std::string(plain.begin(), plain.begin() + static_cast<std::ptrdiff_t>(*opened)), "fragment");
  EXPECT_EQ(rx.nonce(), 0u);

  const std::uint64_t max = std::numeric_limits<std::uint64_t>::max();
  EXPECT_EQ(tx.encrypt_at(max, {}, as_bytes("x"), at).error().text(), "noise: nonce exhausted");
  EXPECT_EQ(rx.decrypt_at(max, {}, std::span(at).first(*m), plain).error().text(), "noise: nonce exhausted");
}

// A split opening gives the bytes a whole one gives, for lengths around the stream's 64-byte
// blocks, and writes nothing of a message whose tag fails or that it is told not to write.
TEST(NoiseCipherTest, ASplitOpeningGivesWhatAWholeOneGivesAndWritesNothingUnchecked) {
  const NoiseKey k = filled(9);
  CipherState tx(k), rx(k);
  for (const std::size_t length : {1u, 2u, 63u, 64u, 65u, 66u, 127u, 128u, 129u, 1000u, 60001u, 65519u}) {
    SCOPED_TRACE(length);
    Bytes plain(length);
    for (std::size_t i = 0; i < length; ++i) plain[i] = static_cast<std::uint8_t>(i * 31 + length);
    Bytes sealed(length + kNoiseTagLen);
    ASSERT_TRUE(tx.encrypt_at(77, as_bytes("ad"), plain, sealed));
    std::uint8_t first = 0xEE;
    Bytes rest(length - 1, 0xEE);
    auto opened = rx.decrypt_split_at(77, as_bytes("ad"), sealed, first, rest);
    ASSERT_TRUE(opened) << opened.error().text();
    EXPECT_EQ(*opened, length);
    EXPECT_EQ(first, plain[0]);
    EXPECT_TRUE(std::equal(rest.begin(), rest.end(), plain.begin() + 1));

    // Refused before a byte is written: a flipped bit anywhere, another nonce, other data.
    const auto untouched = [&](std::string_view why) {
      EXPECT_EQ(first, 0xEE) << why;
      EXPECT_TRUE(std::all_of(rest.begin(), rest.end(), [](std::uint8_t b) { return b == 0xEE; })) << why;
    };
    first = 0xEE;
    std::fill(rest.begin(), rest.end(), 0xEE);
    Bytes bad = sealed;
    bad[length / 2] ^= 1;
    EXPECT_EQ(rx.decrypt_split_at(77, as_bytes("ad"), bad, first, rest).error().text(), "noise: decryption failed");
    untouched("flipped bit");
    EXPECT_FALSE(rx.decrypt_split_at(78, as_bytes("ad"), sealed, first, rest));
    untouched("other nonce");
    EXPECT_FALSE(rx.decrypt_split_at(77, as_bytes("da"), sealed, first, rest));
    untouched("other data");
    bool asked = false;
    auto held = rx.decrypt_split_at(77, as_bytes("ad"), sealed, first, rest, [&] {
      asked = true;
      return false;
    });
    ASSERT_TRUE(held);
    EXPECT_EQ(*held, CipherState::kNotWritten);
    EXPECT_TRUE(asked);
    untouched("told not to write");
    asked = false;
    EXPECT_FALSE(rx.decrypt_split_at(77, as_bytes("ad"), bad, first, rest, [&] { return asked = true; }));
    EXPECT_FALSE(asked) << "asked to write before the tag was checked";
    if (length > 1) {
      EXPECT_EQ(rx.decrypt_split_at(77, as_bytes("ad"), sealed, first, std::span(rest).first(length - 2)).error().text(),
                "noise: output buffer too small");
    }
  }
  std::uint8_t first = 0;
  Bytes none;
  EXPECT_EQ(rx.decrypt_split_at(1, {}, Bytes(kNoiseTagLen), first, none).error().text(), "noise: message too short");
  EXPECT_EQ(rx.nonce(), 0u);
}

TEST(NoiseCipherTest, SizeLimitsAndBuffers) {
  const NoiseKey k = filled(9);
  CipherState tx(k), rx(k);
  Bytes big(kNoiseMaxMessage + 1), out(kNoiseMaxMessage + 1);
  // 65519 bytes of plaintext make exactly the largest message.
  auto n = tx.encrypt({}, std::span(big).first(kNoiseMaxPlaintext), out);
  ASSERT_TRUE(n);
  EXPECT_EQ(*n, kNoiseMaxMessage);
  Bytes plain(kNoiseMaxPlaintext);
  EXPECT_TRUE(rx.decrypt({}, std::span(out).first(*n), plain));

  EXPECT_EQ(tx.encrypt({}, std::span(big).first(kNoiseMaxPlaintext + 1), out).error().text(),
            "noise: message too large");
  EXPECT_EQ(rx.decrypt({}, std::span(big).first(kNoiseMaxMessage + 1), out).error().text(),
            "noise: message too large");
  EXPECT_EQ(tx.encrypt({}, std::span(big).first(10), std::span(out).first(25)).error().text(),
            "noise: output buffer too small");
  EXPECT_EQ(rx.decrypt({}, std::span(big).first(26), std::span(out).first(9)).error().text(),
            "noise: output buffer too small");
  EXPECT_EQ(tx.nonce(), 1u);
  EXPECT_EQ(rx.nonce(), 1u);

  CipherState unkeyed;
  EXPECT_EQ(unkeyed.encrypt({}, std::span(big).first(1), out).error().text(), "noise: no key");
  // A moved-from state has no key left to use.
  CipherState moved = std::move(tx);
  EXPECT_TRUE(moved.has_key());
  EXPECT_EQ(moved.nonce(), 1u);
  EXPECT_FALSE(tx.has_key());  // NOLINT(bugprone-use-after-move)
  EXPECT_EQ(tx.encrypt({}, std::span(big).first(1), out).error().text(), "noise: no key");
}

// ---- handshake misuse ----

TEST(NoiseHandshakeTest, HandshakeMessageSizeLimits) {
  // The first NNpsk0 message adds 48 bytes to its payload.
  Bytes payload(kNoiseMaxMessage), out(kNoiseMaxMessage + 64);
  HandshakeState i = make(nn(true, kPskA));
  auto n = i.write_message(std::span(payload).first(kNoiseMaxMessage - 47), out);
  ASSERT_FALSE(n);
  EXPECT_EQ(n.error().text(), "noise: message too large");
  n = i.write_message(std::span(payload).first(10), std::span(out).first(57));
  ASSERT_FALSE(n);
  EXPECT_EQ(n.error().text(), "noise: output buffer too small");
  // Refusals before anything was written leave the state usable.
  n = i.write_message(std::span(payload).first(kNoiseMaxMessage - 48), out);
  ASSERT_TRUE(n);
  EXPECT_EQ(*n, kNoiseMaxMessage);

  HandshakeState r = make(nn(false, kPskA));
  Bytes plain(kNoiseMaxMessage);
  EXPECT_EQ(r.read_message(std::span(out).first(kNoiseMaxMessage + 1), plain).error().text(),
            "noise: message too large");
  EXPECT_EQ(r.read_message(std::span(out).first(*n), std::span(plain).first(100)).error().text(),
            "noise: output buffer too small");
  auto p = r.read_message(std::span(out).first(*n), plain);
  ASSERT_TRUE(p);
  EXPECT_EQ(*p, kNoiseMaxMessage - 48);
}

TEST(NoiseHandshakeTest, StepsOutOfOrderAreRefused) {
  HandshakeState i = make(nn(true, kPskA));
  HandshakeState r = make(nn(false, kPskA));
  Bytes buf(200), plain(200);
  EXPECT_EQ(r.write_message({}, buf).error().text(), "noise: not this side's turn to write");
  EXPECT_EQ(i.read_message(buf, plain).error().text(), "noise: not this side's turn to read");
  EXPECT_EQ(i.into_transport().error().text(), "noise: handshake not finished");
  ASSERT_TRUE(read(r, write(i)));
  ASSERT_TRUE(read(i, write(r)));
  EXPECT_TRUE(i.is_finished());
  EXPECT_EQ(i.write_message({}, buf).error().text(), "noise: handshake already finished");
  ASSERT_TRUE(i.into_transport());
  EXPECT_EQ(i.into_transport().error().text(), "noise: handshake state already used");
}

TEST(NoiseHandshakeTest, ConfigMustFitThePattern) {
  const NoiseKey s = kInitStatic;
  const NoiseKey rs = public_of(kRespStatic);
  auto with = [](NoiseConfig c, auto change) {
    change(c);
    return c;
  };
  struct Case {
    const char* what;
    NoiseConfig config;
    const char* text;
  };
  const Case cases[] = {
      {"NNpsk0 without psk", with(nn(true, kPskA), [](NoiseConfig& c) { c.psk.reset(); }),
       "noise: missing pre-shared key"},
      {"NNpsk0 with a static key", with(nn(false, kPskA), [&](NoiseConfig& c) { c.local_static_private = s; }),
       "noise: NNpsk0 takes no static keys"},
      {"IK without a local key", with(ik_init(), [](NoiseConfig& c) { c.local_static_private.reset(); }),
       "noise: missing local static key"},
      {"IK initiator without the responder's key",
       with(ik_init(), [](NoiseConfig& c) { c.remote_static_public.reset(); }), "noise: missing remote static key"},
      {"IK responder given a remote key", with(ik_resp(), [&](NoiseConfig& c) { c.remote_static_public = rs; }),
       "noise: an IK responder learns the remote static key from the handshake"},
      {"IK with a psk", with(ik_init(), [](NoiseConfig& c) { c.psk = kPskA; }), "noise: IK takes no pre-shared key"},
  };
  for (const auto& c : cases) {
    auto hs = HandshakeState::create(c.config);
    ASSERT_FALSE(hs) << c.what;
    EXPECT_EQ(hs.error().text(), c.text) << c.what;
    EXPECT_EQ(hs.error().kind(), ErrorKind::InvalidData) << c.what;
  }
}

}  // namespace
}  // namespace tndl

#include "tndl/proto/wire/beacon.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "tndl/proto/testing/test_bytes.hpp"

namespace tndl {
namespace {

using testing::from_hex;

KeySet key_with_byte(std::uint8_t first) {
  KeySet k;
  k.label = "TEST-KEY";
  for (std::size_t i = 0; i < k.beacon_key.size(); ++i) k.beacon_key[i] = static_cast<std::uint8_t>(first + i);
  return k;
}

Beacon sample_beacon() {
  Beacon b;
  b.protocol = 13;
  b.node = NodeId{0x0102030405060708ull};
  b.name = "PC-1";
  b.tcp_port = 47322;
  b.role = Role::Main;
  b.main_epoch = 300;
  b.screens = {Rect{0, 0, 1920, 1080}, Rect{-1280, 0, 1280, 1024}};
  b.version = "0.9.4";
  b.fingerprint = "ABCD-1234";
  return b;
}

// A datagram from a hand-made body: the tag, the body, and a MAC made with `keys`.
Bytes seal(const BeaconTag& tag, const Bytes& body, const KeySet& keys) {
  Bytes out;
  out.reserve(tag.size() + body.size() + 16);
  for (auto b : tag) out.push_back(b);
  for (auto b : body) out.push_back(b);
  const BeaconMac mac = beacon_mac(keys, out);
  for (auto b : mac) out.push_back(b);
  return out;
}

Bytes body_of(const Beacon& b) { return encode_value(b); }

// ----- The datagram and its MAC ------------------------------------------------------------

// Worked out independently: the compact encoding by hand and keyed BLAKE2s-128 from another
// BLAKE2s implementation.
const char* const kSampleDatagram =
    "544e444c"                                                  // "TNDL"
    "0d"                                                        // protocol 13
    "888e98a8c0e0808101"                                        // node
    "04" "50432d31"                                             // "PC-1"
    "daf102"                                                    // tcp port 47322
    "00"                                                        // Main
    "ac02"                                                      // main epoch 300
    "02" "0000801ef010" "ff130080148010"                        // two screens, zigzag
    "05" "302e392e34"                                           // "0.9.4"
    "09" "414243442d31323334"                                   // "ABCD-1234"
    "081973508bbc6f55cb75c20b3a933d7a";                         // MAC

TEST(BeaconDatagramTest, KnownDatagramWithItsMac) {
  const KeySet k = key_with_byte(0);  // beacon key 00 01 02 ... 1f
  const Bytes expected = from_hex(kSampleDatagram);
  EXPECT_EQ(encode_beacon(kOfficeBeaconTag, sample_beacon(), k), expected);

  auto parsed = parse_beacon(kOfficeBeaconTag, expected, k);
  ASSERT_TRUE(parsed.has_value());
  EXPECT_EQ(parsed->beacon, sample_beacon());
  EXPECT_TRUE(parsed->matched);

  const std::span<const std::uint8_t> all(expected);
  const BeaconMac mac = beacon_mac(k, all.first(all.size() - 16));
  EXPECT_TRUE(std::equal(mac.begin(), mac.end(), all.end() - 16));
}

TEST(BeaconDatagramTest, KeyMatchedOtherKeyNotMatchedNoKeyNotMatched) {
  const KeySet k = key_with_byte(1);
  const KeySet l = key_with_byte(2);
  const Bytes d = encode_beacon(kOfficeBeaconTag, sample_beacon(), k);

  auto with_k = parse_beacon(kOfficeBeaconTag, d, k);
  auto with_l = parse_beacon(kOfficeBeaconTag, d, l);
  auto without = parse_beacon(kOfficeBeaconTag, d, std::nullopt);
  ASSERT_TRUE(with_k && with_l && without);
  EXPECT_TRUE(with_k->matched);
  EXPECT_FALSE(with_l->matched);
  EXPECT_FALSE(without->matched);
  // The beacon is delivered whatever the MAC says.
  EXPECT_EQ(with_l->beacon, sample_beacon());
  EXPECT_EQ(without->beacon, sample_beacon());
}

TEST(BeaconDatagramTest, WithoutAKeyTheMacIsSixteenZeroBytes) {
  Beacon b = sample_beacon();
  b.fingerprint.clear();
  const Bytes d = encode_beacon(kOfficeBeaconTag, b, std::nullopt);
  ASSERT_GE(d.size(), 16u);
  EXPECT_EQ(Bytes(d.end() - 16, d.end()), Bytes(16, 0));
  Bytes tag_and_body(kOfficeBeaconTag.begin(), kOfficeBeaconTag.end());
  const Bytes body = body_of(b);
  tag_and_body.insert(tag_and_body.end(), body.begin(), body.end());
  EXPECT_EQ(Bytes(d.begin(), d.end() - 16), tag_and_body);
  auto parsed = parse_beacon(kOfficeBeaconTag, d, key_with_byte(3));
  ASSERT_TRUE(parsed.has_value());
  EXPECT_FALSE(parsed->matched);
  EXPECT_EQ(parsed->beacon, b);
}

// The discovery thread reads and writes every beacon into the same buffers: a smaller beacon
// after a larger one must leave nothing of it, and a keyless one no match.
TEST(BeaconDatagramTest, BuffersReusedFromALargerBeaconHoldOnlyTheNextOne) {
  const KeySet k = key_with_byte(5);
  Beacon large = sample_beacon();
  large.name = std::string(60, 'n');
  large.version = "0.9.4-a-long-build-label";
  large.screens.push_back(Rect{1920, 0, 2560, 1440});
  Beacon small = sample_beacon();
  small.name = "B";
  small.screens.clear();
  small.version.clear();
  small.fingerprint.clear();

  Bytes datagram;
  ParsedBeacon parsed;
  encode_beacon_into(datagram, kOfficeBeaconTag, large, k);
  EXPECT_EQ(datagram, encode_beacon(kOfficeBeaconTag, large, k));
  ASSERT_TRUE(parse_beacon_into(parsed, kOfficeBeaconTag, datagram, k));
  EXPECT_EQ(parsed, (ParsedBeacon{large, true}));

  encode_beacon_into(datagram, kOfficeBeaconTag, small, std::nullopt);
  EXPECT_EQ(datagram, encode_beacon(kOfficeBeaconTag, small, std::nullopt));
  ASSERT_TRUE(parse_beacon_into(parsed, kOfficeBeaconTag, datagram, k));
  EXPECT_EQ(parsed, (ParsedBeacon{small, false}));
  EXPECT_FALSE(parse_beacon_into(parsed, kPhoneBeaconTag, datagram, k));
}

TEST(BeaconMacTest, VerifyNeedsExactlySixteenRightBytes) {
  const KeySet k = key_with_byte(7);
  const Bytes data = from_hex("544e444c0102030405");
  const BeaconMac mac = beacon_mac(k, data);
  EXPECT_TRUE(verify_beacon_mac(k, data, mac));

  // Every single-bit change, in every byte, is caught.
  for (std::size_t i = 0; i < mac.size(); ++i) {
    for (int bit = 0; bit < 8; ++bit) {
      BeaconMac bad = mac;
      bad[i] ^= static_cast<std::uint8_t>(1u << bit);
      EXPECT_FALSE(verify_beacon_mac(k, data, bad)) << "byte " << i << " bit " << bit;
    }
  }
  // Not 16 bytes: a prefix or an extension of the right MAC is still wrong.
  const Bytes right(mac.begin(), mac.end());
  Bytes longer = right;
  longer.push_back(0);
  EXPECT_FALSE(verify_beacon_mac(k, data, std::span<const std::uint8_t>(right).first(15)));
  EXPECT_FALSE(verify_beacon_mac(k, data, longer));
  EXPECT_FALSE(verify_beacon_mac(k, data, {}));
  // Another key or other data.
  EXPECT_FALSE(verify_beacon_mac(key_with_byte(8), data, mac));
  EXPECT_FALSE(verify_beacon_mac(k, from_hex("544e444c0102030406"), mac));
}

TEST(BeaconDatagramTest, FlippedBitsOfTheTagDropAndOfTheMacUnmatch) {
  const KeySet k = key_with_byte(9);
  const Bytes d = encode_beacon(kOfficeBeaconTag, sample_beacon(), k);
  for (std::size_t i = 0; i < d.size(); ++i) {
    for (int bit = 0; bit < 8; ++bit) {
      Bytes bad = d;
      bad[i] ^= static_cast<std::uint8_t>(1u << bit);
      auto parsed = parse_beacon(kOfficeBeaconTag, bad, k);
      if (i < 4) {
        EXPECT_FALSE(parsed.has_value()) << "tag byte " << i << " bit " << bit;
      } else if (i >= d.size() - 16) {
        ASSERT_TRUE(parsed.has_value()) << "mac byte " << i << " bit " << bit;
        EXPECT_FALSE(parsed->matched);
        EXPECT_EQ(parsed->beacon, sample_beacon());
      } else if (parsed) {
        // A changed body may still decode, but never with a matching MAC.
        EXPECT_FALSE(parsed->matched) << "body byte " << i << " bit " << bit;
      }
    }
  }
}

TEST(BeaconDatagramTest, OnlyTheExpectedTagIsRead) {
  const KeySet k = key_with_byte(10);
  const Bytes office = encode_beacon(kOfficeBeaconTag, sample_beacon(), k);
  const Bytes phone = encode_beacon(kPhoneBeaconTag, sample_beacon(), k);
  EXPECT_EQ(Bytes(phone.begin(), phone.begin() + 4), from_hex("544e4450"));  // "TNDP"
  EXPECT_FALSE(parse_beacon(kOfficeBeaconTag, phone, k).has_value());
  EXPECT_FALSE(parse_beacon(kPhoneBeaconTag, office, k).has_value());
  auto p = parse_beacon(kPhoneBeaconTag, phone, k);
  ASSERT_TRUE(p.has_value());
  EXPECT_TRUE(p->matched);
  // The tag is sealed too: the two datagrams differ in their MACs.
  EXPECT_NE(Bytes(office.end() - 16, office.end()), Bytes(phone.end() - 16, phone.end()));
}

// ----- Sizes -------------------------------------------------------------------------------

TEST(BeaconSizeTest, TwentyOneToFourThousandNinetySixBytes) {
  const struct {
    std::size_t size;
    bool accepted;
  } cases[] = {{0, false}, {16, false}, {20, false}, {21, true}, {100, true}, {4096, true}, {4097, false},
               {4160, false}, {65507, false}};
  for (const auto& c : cases) EXPECT_EQ(beacon_size_accepted(c.size), c.accepted) << c.size;
}

TEST(BeaconSizeTest, LargestDatagramParsesOneMoreByteDrops) {
  const KeySet k = key_with_byte(11);
  // Bytes left in the body after the last field are ignored, so padding reaches any size.
  auto padded_to = [&](std::size_t total) {
    Bytes body = body_of(sample_beacon());
    body.resize(total - 4 - 16, 0xAB);
    return seal(kOfficeBeaconTag, body, k);
  };
  const Bytes largest = padded_to(4096);
  ASSERT_EQ(largest.size(), 4096u);
  auto parsed = parse_beacon(kOfficeBeaconTag, largest, k);
  ASSERT_TRUE(parsed.has_value());
  EXPECT_TRUE(parsed->matched);
  EXPECT_EQ(parsed->beacon, sample_beacon());

  const Bytes too_large = padded_to(4097);
  ASSERT_EQ(too_large.size(), 4097u);
  EXPECT_FALSE(parse_beacon(kOfficeBeaconTag, too_large, k).has_value());
}

TEST(BeaconSizeTest, ShortDatagramsDrop) {
  const KeySet k = key_with_byte(12);
  const Bytes d = encode_beacon(kOfficeBeaconTag, sample_beacon(), k);
  // 20 bytes: a tag and a MAC with an empty body; 21: a one-byte body, which cannot hold a beacon.
  EXPECT_FALSE(parse_beacon(kOfficeBeaconTag, seal(kOfficeBeaconTag, {}, k), k).has_value());
  EXPECT_FALSE(parse_beacon(kOfficeBeaconTag, seal(kOfficeBeaconTag, {0x0D}, k), k).has_value());
  // Every shorter piece of a real datagram either drops or is not matched.
  for (std::size_t n = 0; n < d.size(); ++n) {
    auto parsed = parse_beacon(kOfficeBeaconTag, std::span<const std::uint8_t>(d).first(n), k);
    if (parsed) {
      EXPECT_FALSE(parsed->matched) << n;
    }
  }
}

// ----- Damaged bodies ----------------------------------------------------------------------

TEST(BeaconBodyTest, DecodingErrorsDrop) {
  const KeySet k = key_with_byte(13);
  // protocol, node, name "A", tcp port, then the role byte: everything up to the role.
  const Bytes head = from_hex("0d01" "0141" "01");
  // main epoch 0, no screens, version "v", fingerprint "".
  const Bytes tail = from_hex("00" "00" "0176" "00");
  auto join = [](std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
  };
  const Bytes good = join({head, from_hex("01"), tail});
  ASSERT_TRUE(parse_beacon(kOfficeBeaconTag, seal(kOfficeBeaconTag, good, k), k).has_value());

  const struct {
    const char* what;
    Bytes body;
  } cases[] = {
      {"role index 2", join({head, from_hex("02"), tail})},
      {"role index over-long 128", join({head, from_hex("8001"), tail})},
      {"name not UTF-8", join({from_hex("0d01" "01ff" "01" "00"), tail})},
      {"protocol varint over 16 bits", join({from_hex("ffff04" "01" "0141" "01" "00"), tail})},
      {"node varint never ends", from_hex("0d" "ffffffffffffffffffff01")},
      // The MAC follows the body, so these lengths would fit in the datagram but not in the body.
      {"name runs into the MAC", join({from_hex("0d01" "10" "41")})},
      {"fingerprint runs into the MAC", join({head, from_hex("01"), from_hex("00" "00" "0176" "0f")})},
      {"screens count beyond the body", join({head, from_hex("01"), from_hex("00" "8080808080808001")})},
      {"body ends before the last field", join({head, from_hex("01"), from_hex("00" "00" "0176")})},
  };
  for (const auto& c : cases) {
    EXPECT_FALSE(parse_beacon(kOfficeBeaconTag, seal(kOfficeBeaconTag, c.body, k), k).has_value()) << c.what;
  }
}

TEST(BeaconBodyTest, NamesArriveAsTheyWereSent) {
  const KeySet k = key_with_byte(14);
  Beacon b = sample_beacon();
  b.name = "evil\x1b[2J\r\nname\xE2\x80\xAE";  // control characters and a direction override
  b.fingerprint.clear();
  b.screens.clear();
  b.node = NodeId{~0ull};
  b.main_epoch = ~0ull;
  b.protocol = 65535;
  b.tcp_port = 65535;
  b.role = Role::Client;
  auto parsed = parse_beacon(kOfficeBeaconTag, encode_beacon(kOfficeBeaconTag, b, k), k);
  ASSERT_TRUE(parsed.has_value());
  EXPECT_EQ(parsed->beacon, b);
  EXPECT_TRUE(parsed->matched);
}

// ----- Phone copies ------------------------------------------------------------------------

TEST(PhoneBeaconsTest, OneSealedCopyPerPhoneInOrderAfterWhatIsThere) {
  const KeySet office = key_with_byte(20);
  const std::vector<KeySet> phones = {key_with_byte(21), key_with_byte(22)};
  const Beacon b = sample_beacon();

  std::vector<Bytes> datagrams = {encode_beacon(kOfficeBeaconTag, b, office)};
  phone_beacons(datagrams, phones, b);
  ASSERT_EQ(datagrams.size(), 3u);
  EXPECT_EQ(datagrams[0], encode_beacon(kOfficeBeaconTag, b, office));
  for (std::size_t i = 0; i < phones.size(); ++i) {
    const Bytes& d = datagrams[i + 1];
    EXPECT_EQ(d, encode_beacon(kPhoneBeaconTag, b, phones[i]));
    auto own = parse_beacon(kPhoneBeaconTag, d, phones[i]);
    auto other = parse_beacon(kPhoneBeaconTag, d, phones[1 - i]);
    auto as_office = parse_beacon(kPhoneBeaconTag, d, office);
    ASSERT_TRUE(own && other && as_office);
    EXPECT_TRUE(own->matched) << i;
    EXPECT_FALSE(other->matched) << i;
    EXPECT_FALSE(as_office->matched) << i;
    EXPECT_EQ(own->beacon, b);
  }

  std::vector<Bytes> none;
  phone_beacons(none, {}, b);
  EXPECT_TRUE(none.empty());
}

}  // namespace
}  // namespace tndl

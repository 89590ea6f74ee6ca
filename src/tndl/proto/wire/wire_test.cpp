#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "tndl/proto/wire/wire.hpp"

namespace tndl {
namespace {

using B = std::vector<std::uint8_t>;

B write_with(auto&& fn) {
  B out;
  Writer w(out);
  fn(w);
  // The counting writer must agree with what was written.
  Writer counter;
  fn(counter);
  EXPECT_EQ(counter.size(), out.size());
  EXPECT_EQ(w.size(), out.size());
  return out;
}

// ----- Varints and i32 -------------------------------------------------------------------

TEST(WireVarintTest, WritesTheShortestForm) {
  struct Case {
    const char* what;
    B bytes;
    B expected;
  };
  const Case cases[] = {
      {"u16 0", write_with([](Writer& w) { w.u16(0); }), {0x00}},
      {"u16 127", write_with([](Writer& w) { w.u16(127); }), {0x7F}},
      {"u16 128", write_with([](Writer& w) { w.u16(128); }), {0x80, 0x01}},
      {"u16 300", write_with([](Writer& w) { w.u16(300); }), {0xAC, 0x02}},
      {"u16 65535", write_with([](Writer& w) { w.u16(65535); }), {0xFF, 0xFF, 0x03}},
      {"u32 max", write_with([](Writer& w) { w.u32(0xFFFFFFFFu); }), {0xFF, 0xFF, 0xFF, 0xFF, 0x0F}},
      {"u64 2^63", write_with([](Writer& w) { w.u64(1ull << 63); }),
       {0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x01}},
      {"u64 max", write_with([](Writer& w) { w.u64(~0ull); }),
       {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x01}},
      {"i32 0", write_with([](Writer& w) { w.i32(0); }), {0x00}},
      {"i32 -1", write_with([](Writer& w) { w.i32(-1); }), {0x01}},
      {"i32 1", write_with([](Writer& w) { w.i32(1); }), {0x02}},
      {"i32 -2", write_with([](Writer& w) { w.i32(-2); }), {0x03}},
      {"i32 64", write_with([](Writer& w) { w.i32(64); }), {0x80, 0x01}},
      {"i32 -8192", write_with([](Writer& w) { w.i32(-8192); }), {0xFF, 0x7F}},
      {"i32 max", write_with([](Writer& w) { w.i32(std::numeric_limits<std::int32_t>::max()); }),
       {0xFE, 0xFF, 0xFF, 0xFF, 0x0F}},
      {"i32 min", write_with([](Writer& w) { w.i32(std::numeric_limits<std::int32_t>::min()); }),
       {0xFF, 0xFF, 0xFF, 0xFF, 0x0F}},
  };
  for (const auto& c : cases) EXPECT_EQ(c.bytes, c.expected) << c.what;
}

TEST(WireVarintTest, ReadsValuesAndOverLongForms) {
  EXPECT_EQ(*Reader(B{0xFF, 0xFF, 0x03}).u16(), 65535);
  EXPECT_EQ(*Reader(B{0x80, 0x00}).u16(), 0);
  EXPECT_EQ(*Reader(B{0x80, 0x80, 0x00}).u16(), 0);
  EXPECT_EQ(*Reader(B{0xFF, 0xFF, 0xFF, 0xFF, 0x0F}).u32(), 0xFFFFFFFFu);
  EXPECT_EQ(*Reader(B{0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x01}).u64(), 1ull << 63);
  EXPECT_EQ(*Reader(B{0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x01}).u64(), ~0ull);
  EXPECT_EQ(*Reader(B{0x03}).i32(), -2);
  EXPECT_EQ(*Reader(B{0xFF, 0xFF, 0xFF, 0xFF, 0x0F}).i32(), std::numeric_limits<std::int32_t>::min());
  EXPECT_EQ(*Reader(B{0xFE, 0xFF, 0xFF, 0xFF, 0x0F}).i32(), std::numeric_limits<std::int32_t>::max());

  // A value is read from the front; the rest stays for the next read.
  const B two{0xAC, 0x02, 0x7F};
  Reader r(two);
  EXPECT_EQ(*r.u32(), 300u);
  EXPECT_EQ(r.remaining(), 1u);
  EXPECT_EQ(*r.u8(), 0x7F);
}

TEST(WireVarintTest, RejectsBadAndUnfinishedVarints) {
  struct Case {
    const char* what;
    DecodeResult<std::uint64_t> got;
    DecodeErrorKind kind;
  };
  auto u16 = [](B b) -> DecodeResult<std::uint64_t> {
    auto v = Reader(b).u16();
    if (!v) return unexpected<DecodeError>(v.error());
    return *v;
  };
  auto u32 = [](B b) -> DecodeResult<std::uint64_t> {
    auto v = Reader(b).u32();
    if (!v) return unexpected<DecodeError>(v.error());
    return *v;
  };
  auto u64 = [](B b) { return Reader(b).u64(); };
  const Case cases[] = {
      {"u16 third byte 4", u16({0xFF, 0xFF, 0x04}), DecodeErrorKind::BadVarint},
      {"u16 third byte continues", u16({0x80, 0x80, 0x80}), DecodeErrorKind::BadVarint},
      {"u32 fifth byte 0x10", u32({0xFF, 0xFF, 0xFF, 0xFF, 0x10}), DecodeErrorKind::BadVarint},
      {"u32 fifth byte continues", u32({0x80, 0x80, 0x80, 0x80, 0x81}), DecodeErrorKind::BadVarint},
      {"u64 tenth byte 2", u64({0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x02}),
       DecodeErrorKind::BadVarint},
      {"u64 eleven bytes", u64({0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x00}),
       DecodeErrorKind::BadVarint},
      {"empty", u64({}), DecodeErrorKind::UnexpectedEnd},
      {"unfinished", u64({0x80}), DecodeErrorKind::UnexpectedEnd},
      {"unfinished u16", u16({0xFF, 0xFF}), DecodeErrorKind::UnexpectedEnd},
  };
  for (const auto& c : cases) {
    ASSERT_FALSE(c.got.has_value()) << c.what;
    EXPECT_EQ(c.got.error().kind, c.kind) << c.what;
  }
}

// ----- Other primitives ------------------------------------------------------------------

TEST(WirePrimitiveTest, BoolsAndOptionMarkersAcceptOnlyZeroAndOne) {
  EXPECT_EQ(*Reader(B{0}).boolean(), false);
  EXPECT_EQ(*Reader(B{1}).boolean(), true);
  EXPECT_EQ(Reader(B{2}).boolean().error().kind, DecodeErrorKind::BadBool);
  EXPECT_EQ(Reader(B{0xFF}).boolean().error().kind, DecodeErrorKind::BadBool);
  EXPECT_EQ(*Reader(B{0}).option_marker(), false);
  EXPECT_EQ(*Reader(B{1}).option_marker(), true);
  EXPECT_EQ(Reader(B{2}).option_marker().error().kind, DecodeErrorKind::BadOption);
  EXPECT_EQ(Reader(B{}).boolean().error().kind, DecodeErrorKind::UnexpectedEnd);
  EXPECT_EQ(Reader(B{}).u8().error().kind, DecodeErrorKind::UnexpectedEnd);
}

TEST(WirePrimitiveTest, StringsCarryTheirByteLengthAndMustBeUtf8) {
  const B hello = write_with([](Writer& w) { w.string("h\xC3\xA9"); });
  EXPECT_EQ(hello, (B{0x03, 'h', 0xC3, 0xA9}));
  EXPECT_EQ(*Reader(hello).string(), "h\xC3\xA9");
  EXPECT_EQ(write_with([](Writer& w) { w.string(""); }), B{0x00});

  struct Case {
    const char* what;
    B bytes;
    DecodeErrorKind kind;
  };
  B long_claim{0xE8, 0x07};  // 1000
  long_claim.resize(long_claim.size() + 10, 'a');
  const Case cases[] = {
      {"length 1000 with 10 bytes left", long_claim, DecodeErrorKind::UnexpectedEnd},
      {"length past the end", {0x02, 'a'}, DecodeErrorKind::UnexpectedEnd},
      {"byte 0xFF", {0x01, 0xFF}, DecodeErrorKind::BadUtf8},
      {"over-long slash", {0x02, 0xC0, 0xAF}, DecodeErrorKind::BadUtf8},
      {"surrogate", {0x03, 0xED, 0xA0, 0x80}, DecodeErrorKind::BadUtf8},
      {"cut in a character", {0x01, 0xC3}, DecodeErrorKind::BadUtf8},
      {"huge length", {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x01},
       DecodeErrorKind::UnexpectedEnd},
  };
  for (const auto& c : cases) {
    auto got = Reader(c.bytes).string();
    ASSERT_FALSE(got.has_value()) << c.what;
    EXPECT_EQ(got.error().kind, c.kind) << c.what;
  }
}

TEST(WirePrimitiveTest, ByteStringsAndFixedArrays) {
  const B data{1, 2, 3};
  const B encoded = write_with([&](Writer& w) { w.bytes(data); });
  EXPECT_EQ(encoded, (B{0x03, 1, 2, 3}));
  EXPECT_EQ(*Reader(encoded).bytes(), data);
  EXPECT_EQ(Reader(B{0x04, 1, 2, 3}).bytes().error().kind, DecodeErrorKind::UnexpectedEnd);

  // byte[N] has no length on the wire.
  const std::array<std::uint8_t, 6> mac{0, 0x1A, 0x2B, 0x3C, 0x4D, 0x5E};
  EXPECT_EQ(encode_value(mac), B(mac.begin(), mac.end()));
  using Mac = std::array<std::uint8_t, 6>;
  EXPECT_EQ(*decode_value<Mac>(B(mac.begin(), mac.end())), mac);
  EXPECT_EQ(decode_value<Mac>(B{1, 2, 3, 4, 5}).error().kind, DecodeErrorKind::UnexpectedEnd);
}

TEST(WirePrimitiveTest, VariantIndexMustExist) {
  EXPECT_EQ(*Reader(B{0x02}).variant_index(3), 2u);
  EXPECT_EQ(Reader(B{0x03}).variant_index(3).error().kind, DecodeErrorKind::UnknownVariant);
  EXPECT_EQ(Reader(B{0x80, 0x01}).variant_index(3).error().kind, DecodeErrorKind::UnknownVariant);
  EXPECT_EQ(*decode_value<Role>(B{0x01}), Role::Client);
  EXPECT_EQ(decode_value<Role>(B{0x02}).error().kind, DecodeErrorKind::UnknownVariant);
}

// ----- Errors ----------------------------------------------------------------------------

TEST(DecodeErrorTest, EveryKindHasItsFixedText) {
  struct Case {
    DecodeErrorKind kind;
    const char* text;
  };
  const Case cases[] = {
      {DecodeErrorKind::UnexpectedEnd, "Hit the end of buffer, expected more data"},
      {DecodeErrorKind::BadVarint, "A varint did not end within the bytes its type allows"},
      {DecodeErrorKind::BadBool, "Found a bool that wasn't 0 or 1"},
      {DecodeErrorKind::BadUtf8, "Tried to parse invalid utf-8"},
      {DecodeErrorKind::BadOption, "The marker of an optional value was neither 0 nor 1"},
      {DecodeErrorKind::UnknownVariant, "Deserialization failed: unknown variant"},
  };
  for (const auto& c : cases) {
    const DecodeError e{c.kind};
    EXPECT_STREQ(e.text(), c.text);
    EXPECT_EQ(fmt::format("{}", e), c.text);
    const Error err = e.to_error();
    EXPECT_EQ(err.kind(), ErrorKind::InvalidData);
    EXPECT_EQ(err.text(), c.text);
  }
}

// ----- Lists and whole values ------------------------------------------------------------

TEST(WireListTest, ReservesOnlyWhatTheInputCanFill) {
  struct Case {
    std::uint64_t count;
    std::size_t left;
    std::size_t item_size;
    std::size_t reserve;
  };
  const Case cases[] = {
      {0, 0, 16, 0},
      {5, 5, 16, 5},
      {6, 5, 16, 0},                            // more items than bytes: nothing up front
      {1ull << 40, 5, 16, 0},                   // hostile count
      {3'000'000, 3'000'000, 16, 65'536},       // capped at 1 MiB of items
      {3'000'000, 3'000'000, 1, 1'048'576},
      {100, 1000, 2'000'000, 0},                // an item bigger than the cap
  };
  for (const auto& c : cases) {
    EXPECT_EQ(list_reserve_count(c.count, c.left, c.item_size), c.reserve)
        << c.count << " items of " << c.item_size << " bytes, " << c.left << " bytes left";
  }
}

TEST(WireListTest, HostileCountFailsAfterReadingWhatIsThere) {
  // A count of 2^40 followed by five bytes: one Rect of four one-byte fields, then a lone byte.
  B bytes = write_with([](Writer& w) { w.count(1ull << 40); });
  bytes.insert(bytes.end(), {0x02, 0x04, 0x06, 0x08, 0x0A});
  Reader r(bytes);
  std::vector<Rect> rects;
  auto st = wire_read(r, rects);
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().kind, DecodeErrorKind::UnexpectedEnd);
  EXPECT_EQ(r.remaining(), 0u);
  EXPECT_LT(rects.capacity(), 16u);
}

TEST(WireListTest, CountsLengthsAndPairsAreWrittenAsTheyAre) {
  using Places = std::vector<std::pair<std::int32_t, std::int32_t>>;
  const Places places{{-1, 1}, {64, 0}};
  const B encoded = encode_value(places);
  EXPECT_EQ(encoded, (B{0x02, 0x01, 0x02, 0x80, 0x01, 0x00}));
  EXPECT_EQ(*decode_value<Places>(encoded), places);

  const std::optional<std::string> absent;
  EXPECT_EQ(encode_value(absent), B{0x00});
  EXPECT_EQ(encode_value(std::optional<std::string>("a")), (B{0x01, 0x01, 'a'}));
  EXPECT_EQ(decode_value<std::optional<std::string>>(B{0x02}).error().kind,
            DecodeErrorKind::BadOption);
}

TEST(WireRecordTest, DeskRecordsUseTheirFieldOrder) {
  const Rect rect{-1, 2, 1920, 1080};
  EXPECT_EQ(encode_value(rect), (B{0x01, 0x04, 0x80, 0x1E, 0xF0, 0x10}));

  const Layout layout{{Cell{NodeId{300}, "A", {Rect{0, 0, 1, 1}}, {Point{-1, 2}}}}, NodeId{300}, 7};
  const B encoded = encode_value(layout);
  const B expected{0x01,                          // one cell
                   0xAC, 0x02, 0x01, 'A',         // node 300, name "A"
                   0x01, 0x00, 0x00, 0x02, 0x02,  // one screen (0, 0, 1, 1)
                   0x01, 0x01, 0x04,              // one place (-1, 2)
                   0xAC, 0x02, 0x07};             // main 300, epoch 7
  EXPECT_EQ(encoded, expected);
  EXPECT_EQ(*decode_value<Layout>(encoded), layout);

  // Trailing bytes after a value are not read.
  B longer = encoded;
  longer.push_back(0xFF);
  EXPECT_EQ(*decode_value<Layout>(longer), layout);
  // Every cut of the encoding runs out inside a value.
  for (std::size_t n = 0; n < encoded.size(); ++n) {
    auto got = decode_value<Layout>(std::span(encoded.data(), n));
    ASSERT_FALSE(got.has_value()) << n;
    EXPECT_EQ(got.error().kind, DecodeErrorKind::UnexpectedEnd) << n;
  }
}

}  // namespace
}  // namespace tndl

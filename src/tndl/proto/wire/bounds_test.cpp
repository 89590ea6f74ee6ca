// The bounds a received clipboard message is brought within before anything keeps it.

#include <gtest/gtest.h>

#include "tndl/proto/wire/bounds.hpp"

namespace tndl {
namespace {

FilePicture picture(std::uint16_t w, std::uint16_t h, std::size_t bytes) {
  return FilePicture{w, h, Bytes(bytes, 0x7F)};
}

TEST(BoundsTest, AFilePictureIsInBoundsOnlyAsAPcMakesIt) {
  struct Case {
    FilePicture picture;
    bool in_bounds;
  };
  const Case cases[] = {
      {picture(256, 256, 256 * 256 * 4), true},  // the largest picture a PC makes
      {picture(96, 64, 96 * 64 * 4), true},
      {picture(2, 2, 15), true},  // too few bytes: shown without a picture, but small
      {picture(0, 0, 0), true},
      {picture(257, 1, 257 * 4), false},
      {picture(1, 257, 257 * 4), false},
      {picture(65535, 65535, 0), false},
      {picture(2, 2, 17), false},  // more bytes than its pixels hold
      {picture(0, 0, 1), false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(file_picture_in_bounds(c.picture), c.in_bounds)
        << c.picture.width << "x" << c.picture.height << ", " << c.picture.pixels.size() << " bytes";
  }
}

TEST(BoundsTest, AClipboardTextLargerThanACopyRefusesTheOfferWhole) {
  Msg at_bound = Msg::Clipboard{ClipOffer{1, NodeId{}, std::nullopt, 1, ClipContent::Text{std::string(kMaxClipTextBytes, 'a')}}};
  EXPECT_EQ(bound_received(at_bound), std::nullopt);
  EXPECT_EQ(std::get<ClipContent::Text>(at_bound.get_if<Msg::Clipboard>()->offer.content).text.size(), kMaxClipTextBytes);

  Msg over = Msg::Clipboard{ClipOffer{1, NodeId{}, std::nullopt, 1, ClipContent::Text{std::string(kMaxClipTextBytes + 1, 'a')}}};
  EXPECT_EQ(bound_received(over),
            "a clipboard text of 16777217 bytes is larger than a copy may be (16777216 bytes)");
}

}  // namespace
}  // namespace tndl

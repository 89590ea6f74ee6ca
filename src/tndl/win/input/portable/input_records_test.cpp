// The input records that play an InjectInput into Windows: absolute coordinates, buttons,
// wheel, keys by scan code or virtual key, and texts as UTF-16 units.
// Runs natively and under Wine.

#include <gtest/gtest.h>

#include "tndl/win/input/portable/hook_logic.hpp"
#include "tndl/win/input/portable/input_records.hpp"

namespace tndl::win {
namespace {

using namespace input_flag;

constexpr VirtualDesk kDesk{0, 0, 1920, 1080};

InputRecord only_record(const InjectInput& input, const VirtualDesk& desk = kDesk) {
  const auto records = input_to_send_inputs(input, desk);
  EXPECT_EQ(records.size(), 1u);
  return records.empty() ? InputRecord{} : records[0];
}

TEST(NormalizeTest, PixelsToTheRangeOfAbsoluteMoves) {
  struct Case {
    std::int32_t v;
    std::int32_t origin;
    std::int32_t size;
    std::uint16_t expected;
  };
  const Case cases[] = {
      {960, 0, 1920, 32768},
      {1919, 0, 1920, 65502},  // the last column: the largest value that still maps to it
      {1920, 0, 1920, 65502},  // beyond the desktop: its last column
      {0, 0, 1920, 0},
      {-50, 0, 1920, 0},        // left of the desktop
      {-1280, -1280, 3200, 0},  // a desktop that starts left of the primary monitor
      {0, -1280, 3200, 26215},
      {5, 0, 1, 0},             // a desktop one pixel wide
      {5, 0, 0, 0},             // a size below 1 counts as 1
      {2, 0, 3, 43691},
      {65535, 0, 65536, 65535},  // never beyond 65535
  };
  for (const auto& c : cases) {
    EXPECT_EQ(normalize_axis(c.v, c.origin, c.size), c.expected) << c.v << " in " << c.origin << "+" << c.size;
  }
  // Each normalised column maps back to the column it came from (Windows takes v * size / 65536).
  for (std::int32_t v = 0; v < 1920; ++v) {
    EXPECT_EQ(std::int64_t{normalize_axis(v, 0, 1920)} * 1920 / 65536, v);
  }
}

TEST(InputRecordTest, MovesButtonsAndWheel) {
  const InputRecord move = only_record(InjectInput::MoveAbs{960, 1079});
  EXPECT_EQ(move.type, InputRecord::Type::Mouse);
  EXPECT_EQ(move.flags, 0xC001u);
  EXPECT_EQ(move.dx, 32768);
  EXPECT_EQ(move.dy, 65476);
  EXPECT_EQ(move.extra, kInjectTag);

  struct Case {
    MouseButton button;
    bool down;
    std::uint32_t flags;
    std::uint32_t data;
  };
  const Case cases[] = {
      {MouseButton::Left, true, 0x0002, 0},    {MouseButton::Left, false, 0x0004, 0},
      {MouseButton::Right, true, 0x0008, 0},   {MouseButton::Right, false, 0x0010, 0},
      {MouseButton::Middle, true, 0x0020, 0},  {MouseButton::Middle, false, 0x0040, 0},
      {MouseButton::X1, true, 0x0080, 1},      {MouseButton::X1, false, 0x0100, 1},
      {MouseButton::X2, true, 0x0080, 2},      {MouseButton::X2, false, 0x0100, 2},
  };
  for (const auto& c : cases) {
    const InputRecord r = only_record(InjectInput::Button{c.button, c.down});
    EXPECT_EQ(r.flags, c.flags);
    EXPECT_EQ(r.mouse_data, c.data);
    EXPECT_EQ(r.dx, 0);
    EXPECT_EQ(r.extra, kInjectTag);
  }
  const InputRecord down = only_record(InjectInput::Wheel{-120, false});
  EXPECT_EQ(down.flags, kWheel);
  EXPECT_EQ(static_cast<std::int32_t>(down.mouse_data), -120);
  EXPECT_EQ(only_record(InjectInput::Wheel{240, true}).flags, kHWheel);
}

TEST(InputRecordTest, KeysGoByScanCodeExceptPacketsPauseNumLockAndKeysWithoutOne) {
  struct Case {
    KeyEvent key;
    std::uint16_t vk;
    std::uint16_t scan;
    std::uint32_t flags;
  };
  const Case cases[] = {
      {{0x1E, 0x41, false, false}, 0, 0x1E, kKeyScanCode},
      {{0x1E, 0x41, false, true}, 0, 0x1E, kKeyScanCode | kKeyUp},
      {{0x4B, 0x25, true, false}, 0, 0x4B, kKeyScanCode | kKeyExtended},
      {{0x45, 0x90, true, false}, 0x90, 0x45, kKeyExtended},  // NumLock with a scan code
      {{0x45, 0x13, false, true}, 0x13, 0x45, kKeyUp},        // Pause
      {{0, 0xAD, true, false}, 0xAD, 0, kKeyExtended},        // no scan code
      {{0x00E9, 0xE7, false, false}, 0, 0x00E9, kKeyUnicode},  // a UTF-16 unit
      {{0x00E9, 0xE7, true, true}, 0, 0x00E9, kKeyUnicode | kKeyUp},
  };
  for (const auto& c : cases) {
    const InputRecord r = only_record(InjectInput::Key{c.key});
    EXPECT_EQ(r.type, InputRecord::Type::Keyboard);
    EXPECT_EQ(r.vk, c.vk) << c.key.vk;
    EXPECT_EQ(r.scan, c.scan) << c.key.vk;
    EXPECT_EQ(r.flags, c.flags) << c.key.vk;
    EXPECT_EQ(r.extra, kInjectTag);
  }
}

TEST(InputRecordTest, TextsAsPairsOfUnicodeRecordsPerUtf16Unit) {
  EXPECT_TRUE(input_to_send_inputs(InjectInput::Text{""}, kDesk).empty());
  const auto e_acute = text_to_unicode_inputs("\xC3\xA9");
  ASSERT_EQ(e_acute.size(), 2u);
  EXPECT_EQ(e_acute[0], (InputRecord{InputRecord::Type::Keyboard, 0, 0, 0, 0, 0xE9, kKeyUnicode, kInjectTag}));
  EXPECT_EQ(e_acute[1].flags, kKeyUnicode | kKeyUp);

  const auto emoji = text_to_unicode_inputs("\xF0\x9F\x98\x80");  // U+1F600: two surrogates
  ASSERT_EQ(emoji.size(), 4u);
  EXPECT_EQ(emoji[0].scan, 0xD83D);
  EXPECT_EQ(emoji[1].scan, 0xD83D);
  EXPECT_EQ(emoji[2].scan, 0xDE00);
  EXPECT_EQ(emoji[3].flags, kKeyUnicode | kKeyUp);

  const auto mixed = input_to_send_inputs(InjectInput::Text{"a\nb"}, kDesk);
  ASSERT_EQ(mixed.size(), 6u);
  EXPECT_EQ(mixed[2].scan, '\n');
  // A byte that is no UTF-8 types the replacement character rather than a broken unit.
  const auto broken = text_to_unicode_inputs("\xFF");
  ASSERT_EQ(broken.size(), 2u);
  EXPECT_EQ(broken[0].scan, 0xFFFD);
}

}  // namespace
}  // namespace tndl::win

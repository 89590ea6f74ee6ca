#pragma once
// The Windows input records that play one InjectInput into this PC: an absolute move scaled to
// 0 .. 65535 over the virtual desktop, a button, a wheel step, a key by scan code (or by
// virtual key for Unicode packets, Pause and NumLock), or a text typed as UTF-16 units. Every
// record carries this program's tag, so that its own hooks let it through. The records are
// built here as plain values; inject.cpp turns them into INPUT structures for SendInput.

#include <cstdint>
#include <string_view>
#include <vector>

#include "tndl/core/contracts/platform.hpp"

namespace tndl::win {

// One INPUT record of 64-bit Windows: a mouse record (type 0) or a keyboard record (type 1).
// The fields of the other kind stay 0; the time is always 0 and `extra` is the tag.
struct InputRecord {
  enum class Type : std::uint32_t { Mouse = 0, Keyboard = 1 };
  Type type = Type::Mouse;
  std::int32_t dx = 0;
  std::int32_t dy = 0;
  std::uint32_t mouse_data = 0;
  std::uint16_t vk = 0;
  std::uint16_t scan = 0;
  std::uint32_t flags = 0;
  std::uint64_t extra = 0;
  friend bool operator==(const InputRecord&, const InputRecord&) = default;
};

namespace input_flag {
inline constexpr std::uint32_t kMove = 0x0001;
inline constexpr std::uint32_t kLeftDown = 0x0002;
inline constexpr std::uint32_t kLeftUp = 0x0004;
inline constexpr std::uint32_t kRightDown = 0x0008;
inline constexpr std::uint32_t kRightUp = 0x0010;
inline constexpr std::uint32_t kMiddleDown = 0x0020;
inline constexpr std::uint32_t kMiddleUp = 0x0040;
inline constexpr std::uint32_t kXDown = 0x0080;
inline constexpr std::uint32_t kXUp = 0x0100;
inline constexpr std::uint32_t kWheel = 0x0800;
inline constexpr std::uint32_t kHWheel = 0x1000;
inline constexpr std::uint32_t kVirtualDesk = 0x4000;
inline constexpr std::uint32_t kAbsolute = 0x8000;
inline constexpr std::uint32_t kKeyExtended = 0x0001;
inline constexpr std::uint32_t kKeyUp = 0x0002;
inline constexpr std::uint32_t kKeyUnicode = 0x0004;
inline constexpr std::uint32_t kKeyScanCode = 0x0008;
}  // namespace input_flag

// The bounding rectangle of all monitors (SM_XVIRTUALSCREEN ... SM_CYVIRTUALSCREEN).
struct VirtualDesk {
  std::int32_t x = 0;
  std::int32_t y = 0;
  std::int32_t w = 1;
  std::int32_t h = 1;
};

// One axis of an absolute move: the coordinate relative to the desktop's origin, limited to
// 0 .. size - 1 (a size below 1 counts as 1), times 65536 divided by the size rounded up,
// at most 65535.
std::uint16_t normalize_axis(std::int32_t coordinate, std::int32_t origin, std::int32_t size);

// The records of one input action; an empty text gives none.
std::vector<InputRecord> input_to_send_inputs(const InjectInput& input, const VirtualDesk& desk);

// A text as Unicode key presses and releases, two records per UTF-16 unit.
std::vector<InputRecord> text_to_unicode_inputs(std::string_view text);

// A left-button press or release at the cursor.
InputRecord left_button_record(bool down);

}  // namespace tndl::win

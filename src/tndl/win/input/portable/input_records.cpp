#include "tndl/win/input/portable/input_records.hpp"

#include <algorithm>
#include <type_traits>

#include "tndl/proto/base/utf8.hpp"
#include "tndl/win/input/portable/hook_logic.hpp"

namespace tndl::win {
namespace {

constexpr std::uint16_t kVkPacket = 0xE7;
constexpr std::uint16_t kVkPause = 0x13;
constexpr std::uint16_t kVkNumLock = 0x90;

InputRecord mouse_record(std::uint32_t flags, std::uint32_t data = 0) {
  InputRecord r;
  r.type = InputRecord::Type::Mouse;
  r.flags = flags;
  r.mouse_data = data;
  r.extra = kInjectTag;
  return r;
}

InputRecord key_record(std::uint16_t vk, std::uint16_t scan, std::uint32_t flags) {
  InputRecord r;
  r.type = InputRecord::Type::Keyboard;
  r.vk = vk;
  r.scan = scan;
  r.flags = flags;
  r.extra = kInjectTag;
  return r;
}

InputRecord key_event_record(const KeyEvent& k) {
  using namespace input_flag;
  const std::uint32_t up = k.up ? kKeyUp : 0;
  if (k.vk == kVkPacket) return key_record(0, k.scan, kKeyUnicode | up);
  const std::uint32_t extended = k.extended ? kKeyExtended : 0;
  // Pause, NumLock and keys without a scan code go by virtual key; all others by scan code,
  // so that the other PC's keyboard layout decides what they type.
  if (k.vk == kVkPause || k.vk == kVkNumLock || k.scan == 0) return key_record(k.vk, k.scan, extended | up);
  return key_record(0, k.scan, kKeyScanCode | extended | up);
}

InputRecord button_record(MouseButton button, bool down) {
  using namespace input_flag;
  switch (button) {
    case MouseButton::Left:
      return mouse_record(down ? kLeftDown : kLeftUp);
    case MouseButton::Right:
      return mouse_record(down ? kRightDown : kRightUp);
    case MouseButton::Middle:
      return mouse_record(down ? kMiddleDown : kMiddleUp);
    case MouseButton::X1:
      return mouse_record(down ? kXDown : kXUp, 1);
    case MouseButton::X2:
      return mouse_record(down ? kXDown : kXUp, 2);
  }
  return mouse_record(down ? kLeftDown : kLeftUp);
}

}  // namespace

std::uint16_t normalize_axis(std::int32_t coordinate, std::int32_t origin, std::int32_t size) {
  const std::int64_t n = std::max<std::int64_t>(size, 1);
  const std::int64_t v = std::clamp<std::int64_t>(std::int64_t{coordinate} - origin, 0, n - 1);
  const std::int64_t scaled = (v * 65536 + n - 1) / n;
  return static_cast<std::uint16_t>(std::min<std::int64_t>(scaled, 65535));
}

std::vector<InputRecord> text_to_unicode_inputs(std::string_view text) {
  std::vector<InputRecord> out;
  std::size_t i = 0;
  auto add_unit = [&](std::uint16_t unit) {
    out.push_back(key_record(0, unit, input_flag::kKeyUnicode));
    out.push_back(key_record(0, unit, input_flag::kKeyUnicode | input_flag::kKeyUp));
  };
  while (i < text.size()) {
    const char32_t c = next_utf8_char(text, i);
    if (c >= 0x10000) {
      const char32_t v = c - 0x10000;
      add_unit(static_cast<std::uint16_t>(0xD800 + (v >> 10)));
      add_unit(static_cast<std::uint16_t>(0xDC00 + (v & 0x3FF)));
    } else {
      add_unit(static_cast<std::uint16_t>(c));
    }
  }
  return out;
}

std::vector<InputRecord> input_to_send_inputs(const InjectInput& input, const VirtualDesk& desk) {
  return std::visit(
      [&](const auto& v) -> std::vector<InputRecord> {
        using V = std::decay_t<decltype(v)>;
        using namespace input_flag;
        if constexpr (std::is_same_v<V, InjectInput::MoveAbs>) {
          InputRecord r = mouse_record(kMove | kVirtualDesk | kAbsolute);
          r.dx = normalize_axis(v.x, desk.x, desk.w);
          r.dy = normalize_axis(v.y, desk.y, desk.h);
          return {r};
        } else if constexpr (std::is_same_v<V, InjectInput::Button>) {
          return {button_record(v.button, v.down)};
        } else if constexpr (std::is_same_v<V, InjectInput::Wheel>) {
          return {mouse_record(v.horizontal ? kHWheel : kWheel, static_cast<std::uint32_t>(v.delta))};
        } else if constexpr (std::is_same_v<V, InjectInput::Key>) {
          return {key_event_record(v.event)};
        } else {
          return text_to_unicode_inputs(v.text);
        }
      },
      static_cast<const InjectInput::variant&>(input));
}

InputRecord left_button_record(bool down) { return button_record(MouseButton::Left, down); }

}  // namespace tndl::win

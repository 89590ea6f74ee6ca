#include "tndl/win/inject/inject.hpp"

#include <windows.h>

#include <algorithm>
#include <vector>

#include "tndl/win/link/link.hpp"

namespace tndl::win {
namespace {

static_assert(sizeof(INPUT) == 40, "the records travel as the 40-byte INPUT of 64-bit Windows");

INPUT to_native(const InputRecord& r) {
  INPUT in{};
  if (r.type == InputRecord::Type::Mouse) {
    in.type = INPUT_MOUSE;
    in.mi.dx = r.dx;
    in.mi.dy = r.dy;
    in.mi.mouseData = r.mouse_data;
    in.mi.dwFlags = r.flags;
    in.mi.time = 0;
    in.mi.dwExtraInfo = static_cast<ULONG_PTR>(r.extra);
  } else {
    in.type = INPUT_KEYBOARD;
    in.ki.wVk = r.vk;
    in.ki.wScan = r.scan;
    in.ki.dwFlags = r.flags;
    in.ki.time = 0;
    in.ki.dwExtraInfo = static_cast<ULONG_PTR>(r.extra);
  }
  return in;
}

}  // namespace

VirtualDesk virtual_desk() {
  VirtualDesk d;
  d.x = GetSystemMetrics(SM_XVIRTUALSCREEN);
  d.y = GetSystemMetrics(SM_YVIRTUALSCREEN);
  d.w = std::max(1, GetSystemMetrics(SM_CXVIRTUALSCREEN));
  d.h = std::max(1, GetSystemMetrics(SM_CYVIRTUALSCREEN));
  return d;
}

void deliver_inputs(std::span<const InputRecord> records) {
  if (records.empty()) return;
  // While the secure desktop (lock screen, sign-in, elevation prompt) has the input, only the
  // agent, which runs on it, can play the records.
  if (send_input_via_agent(records)) return;
  std::vector<INPUT> native;
  native.reserve(records.size());
  for (const auto& r : records) native.push_back(to_native(r));
  SendInput(static_cast<UINT>(native.size()), native.data(), sizeof(INPUT));
}

void send_input(const InjectInput& input) {
  const auto records = input_to_send_inputs(input, virtual_desk());
  deliver_inputs(records);
}

void press_left_button() {
  const InputRecord r = left_button_record(true);
  deliver_inputs({&r, 1});
}

void press_left_button_at(std::int32_t x, std::int32_t y) {
  auto records = input_to_send_inputs(InjectInput::MoveAbs{x, y}, virtual_desk());
  records.push_back(left_button_record(true));
  deliver_inputs(records);
}

void release_left_button_input() {
  const InputRecord r = left_button_record(false);
  deliver_inputs({&r, 1});
}

}  // namespace tndl::win

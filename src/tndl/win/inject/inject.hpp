#pragma once
// Plays input into this PC: the input a main PC sends to this one, and the left-button
// presses and releases that carry window and file drags across PCs. Every record carries this
// program's tag, so that its own input hooks let it through.

#include <cstdint>
#include <span>

#include "tndl/core/contracts/platform.hpp"
#include "tndl/win/input/portable/input_records.hpp"

namespace tndl::win {

// The bounding rectangle of all monitors now, each size at least 1.
VirtualDesk virtual_desk();

// Converts the action and delivers it; nothing is reported back.
void send_input(const InjectInput& input);
// One left-button press at the cursor.
void press_left_button();
// A move to (x, y) and a left-button press, as one batch.
void press_left_button_at(std::int32_t x, std::int32_t y);
// One left-button release (Platform::release_left_button).
void release_left_button_input();

// Delivers a batch of records: to the agent while the secure desktop has the input and the
// agent takes them, else in one SendInput call; an empty batch does nothing.
void deliver_inputs(std::span<const InputRecord> records);

}  // namespace tndl::win

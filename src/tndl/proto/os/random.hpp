#pragma once
// Random bytes from the operating system's cryptographic source: the system-preferred
// generator, and the older system generator if that fails.

#include <cstddef>
#include <cstdint>
#include <span>

#include "tndl/proto/base/error.hpp"

namespace tndl {

Status os_random(std::span<std::uint8_t> out);

// Fills `out` or ends the process: a PC that cannot draw random numbers cannot make keys,
// ids or codes, and must not go on with predictable ones.
void os_random_or_die(std::span<std::uint8_t> out);

std::uint64_t random_u64();
std::uint32_t random_u32();
// A number drawn uniformly from 0 .. bound - 1 (bound > 0), without modulo bias.
std::uint32_t random_below(std::uint32_t bound);

}  // namespace tndl

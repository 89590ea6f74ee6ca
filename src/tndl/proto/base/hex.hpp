#pragma once
// Byte strings as lower-case hexadecimal text and back: sealed keys and other byte values
// are kept in the settings file in this form.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace tndl {

// Two lower-case digits per byte, high nibble first, no separators.
std::string hex_string(std::span<const std::uint8_t> bytes);

// The bytes of a text of hexadecimal digit pairs (upper or lower case); none when the length
// is odd or any pair is not two hexadecimal digits. The empty text gives no bytes.
std::optional<std::vector<std::uint8_t>> hex_decode(std::string_view text);

}  // namespace tndl

#pragma once
// The few registry values setup reads and writes, all under HKEY_LOCAL_MACHINE: reads and the
// uninstall entry in the 64-bit view, the delete-at-restart list as it is.

#include <windows.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "tndl/proto/base/error.hpp"

namespace tndl::win {

struct RegValue {
  DWORD type = 0;
  std::vector<std::uint8_t> bytes;
};
// A value of a key of HKLM in the 64-bit view; none when the key or value is missing.
std::optional<RegValue> read_reg_value(std::string_view key, std::string_view name);
// A REG_SZ up to its first NUL; none for another type, invalid UTF-16 or an empty text.
std::optional<std::string> read_reg_string(std::string_view key, std::string_view name);
// A REG_DWORD of exactly 4 bytes.
std::optional<std::uint32_t> read_reg_dword(std::string_view key, std::string_view name);
// The UTF-16 units of a REG_MULTI_SZ value (no view flag).
std::optional<std::u16string> read_reg_multi_sz(std::string_view key, std::string_view name);

struct RegSetting {
  std::string name;
  std::variant<std::string, std::uint32_t> value;  // REG_SZ or REG_DWORD
};
// Creates or opens the key (64-bit view) and sets the values in order; values set before a
// failure stay.
Status write_reg_values(std::string_view key, const std::vector<RegSetting>& values);
// Deletes the key (64-bit view); a failure is ignored.
void delete_reg_key(std::string_view key);
// Writes the units as REG_MULTI_SZ, or deletes the value when they are empty (no view flag);
// failures are ignored.
void replace_reg_multi_sz(std::string_view key, std::string_view name, const std::u16string& units);

}  // namespace tndl::win

#pragma once
// The settings file of an elevated app, which code of the same user without elevation must not
// change (see portable/integrity_logic.hpp): the mandatory level of this process, the label of
// a file, a file made with the high label, and the settings file guard of this process.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string_view>

#include "tndl/core/settings/config.hpp"
#include "tndl/proto/base/error.hpp"
#include "tndl/win/base/portable/integrity_logic.hpp"

namespace tndl::win {

// The mandatory level of this process's token (the last part of its label's SID); medium
// (0x2000) when it cannot be read.
std::uint32_t process_integrity_level();

// The mandatory label of the file itself (never of what a link leads to); none when it has
// none or it cannot be read.
std::optional<FileLabel> file_label(const std::filesystem::path& path);

// Makes the file, which must not exist yet, with the high label that forbids writing from
// below, and writes the bytes to it.
Status write_new_high_label_file(const std::filesystem::path& path, std::string_view bytes);

// The guard of this process's settings saves: at high level or above, each save makes the
// file with the high label; below, a file with a label above this process's level is not
// saved over (settings_label_refusal).
SettingsFileGuard process_settings_file_guard();

// Sets process_settings_file_guard for every save of this process, and logs once why the
// settings at `settings_file` will not be saved when that is so.
void guard_settings_file(const std::filesystem::path& settings_file);

}  // namespace tndl::win

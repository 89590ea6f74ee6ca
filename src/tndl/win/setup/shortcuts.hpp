#pragma once
// The shortcuts setup writes: the common Start-menu programs folder, the public desktop, and
// shell links to the program file; and the other known folders setup's rules take from the
// system.

#include <filesystem>
#include <optional>
#include <string_view>

#include "tndl/proto/base/error.hpp"

namespace tndl::win {

// FOLDERID_CommonPrograms and FOLDERID_PublicDesktop; none when Windows cannot tell them.
std::optional<std::filesystem::path> common_programs_folder();
std::optional<std::filesystem::path> public_desktop_folder();
// FOLDERID_Public and FOLDERID_ProgramFiles (of this 64-bit program: the 64-bit folder); none
// when Windows cannot tell them.
std::optional<std::filesystem::path> public_folder();
std::optional<std::filesystem::path> program_files_folder();
// A shell link at `link` to the program file, started in its folder, with the description
// and the program's first icon; an existing link is replaced.
Status create_shortcut(const std::filesystem::path& link, const std::filesystem::path& program,
                       std::string_view description);

}  // namespace tndl::win

#pragma once
// Where a per-user path of a Store package really lives: Windows redirects the package's
// writes below %LOCALAPPDATA% and %APPDATA% into the package's own storage. Nothing here
// calls Windows.

#include <filesystem>
#include <optional>
#include <string_view>

namespace tndl::win {

// The path inside the package's storage ("LOCALAPPDATA"\Packages\{family}\LocalCache) that
// stands for `path`: below %LOCALAPPDATA% in its "Local" folder, below %APPDATA% in its
// "Roaming" folder (the folders compared component by component, %LOCALAPPDATA% first);
// `path` unchanged when it lies below neither, or without %LOCALAPPDATA%.
std::filesystem::path package_path(const std::filesystem::path& path, std::string_view family,
                                   const std::optional<std::filesystem::path>& local_app_data,
                                   const std::optional<std::filesystem::path>& app_data);

// Whether a package family name read from Windows can be used: 1 to 1024 UTF-16 units.
bool usable_family_length(std::size_t units);

}  // namespace tndl::win

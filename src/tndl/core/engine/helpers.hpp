#pragma once
// Small helpers of the engine: the file names of paths, and the phone list without one phone.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "tndl/proto/wire/msg.hpp"

namespace tndl {

// The file name of each path (its last normal component), in order; paths without one are
// skipped. Characters that are not valid Unicode are replaced.
std::vector<std::string> file_names_of(const std::vector<std::filesystem::path>& paths);

// The last component of a path as text: a backslash for a root, "." and ".." as they are, a
// drive or network prefix as written, otherwise the name; none for a path without components.
std::optional<std::string> last_component_text(const std::filesystem::path& path);

// The phone list without every entry of `id`, in order.
std::vector<PhoneEntry> phones_without(const std::vector<PhoneEntry>& phones, std::uint64_t id);

}  // namespace tndl

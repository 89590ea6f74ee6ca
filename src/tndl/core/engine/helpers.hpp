#pragma once
// Small helpers of the engine that the update, transfer and streaming code use too.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tndl/proto/wire/msg.hpp"

namespace tndl {

// The pieces of a version text between separators, each as its decimal value (a leading "+"
// allowed); a piece that is empty, is not a decimal number or does not fit 64 bits is 0.
std::vector<std::uint64_t> version_parts(std::string_view text, char separator = '.');

// The arguments to start this program with again: those after the program path, without any
// "--after-update", and without "--join" and the office key after it.
std::vector<std::string> restart_arguments(const std::vector<std::string>& argv);

// The file name of each path (its last normal component), in order; paths without one are
// skipped. Characters that are not valid Unicode are replaced.
std::vector<std::string> file_names_of(const std::vector<std::filesystem::path>& paths);

// The last component of a path as text: a backslash for a root, "." and ".." as they are, a
// drive or network prefix as written, otherwise the name; none for a path without components.
std::optional<std::string> last_component_text(const std::filesystem::path& path);

// The phone list without every entry of `id`, in order.
std::vector<PhoneEntry> phones_without(const std::vector<PhoneEntry>& phones, std::uint64_t id);

}  // namespace tndl

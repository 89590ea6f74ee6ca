#include "tndl/win/link/portable/peer_path.hpp"

#include <vector>

namespace tndl::win {
namespace {

bool is_separator(char c) { return c == '\\' || c == '/'; }

std::vector<std::string_view> path_parts(std::string_view path) {
  std::vector<std::string_view> parts;
  std::size_t at = 0;
  while (at < path.size()) {
    while (at < path.size() && is_separator(path[at])) ++at;
    std::size_t end = at;
    while (end < path.size() && !is_separator(path[end])) ++end;
    if (end > at) parts.push_back(path.substr(at, end - at));
    at = end;
  }
  return parts;
}

bool program_file_name(const std::optional<std::string>& name) {
  return name && name->starts_with("tandrel") && name->ends_with(".exe");
}

}  // namespace

std::pair<std::optional<std::string>, std::optional<std::string>> split_exe_path(std::string_view path) {
  std::size_t cut = path.size();
  while (cut > 0 && !is_separator(path[cut - 1])) --cut;
  std::optional<std::string> name;
  if (cut < path.size()) name = std::string(path.substr(cut));
  std::optional<std::string> folder;
  if (cut > 0) {
    std::string_view parent = path.substr(0, cut);
    // A root keeps its separator ("C:\"), any other folder drops it.
    while (parent.size() > 1 && is_separator(parent.back()) && !parent.ends_with(":\\") && !parent.ends_with(":/")) {
      parent.remove_suffix(1);
    }
    folder = std::string(parent);
  }
  return {std::move(folder), std::move(name)};
}

bool same_folder_path(std::string_view a, std::string_view b) {
  // A path that begins with a separator is rooted; "\dir" and "dir" are not one folder.
  if (a.empty() || b.empty()) return a.empty() && b.empty();
  if (is_separator(a.front()) != is_separator(b.front())) return false;
  return path_parts(a) == path_parts(b);
}

bool same_program_folder(std::string_view own_path, std::string_view peer_path) {
  const auto [own_folder, own_name] = split_exe_path(own_path);
  const auto [peer_folder, peer_name] = split_exe_path(peer_path);
  if (!own_folder || !peer_folder || !same_folder_path(*own_folder, *peer_folder)) return false;
  return program_file_name(own_name) && program_file_name(peer_name);
}

}  // namespace tndl::win

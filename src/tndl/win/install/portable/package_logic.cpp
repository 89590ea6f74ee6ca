#include "tndl/win/install/portable/package_logic.hpp"

#include "tndl/proto/files/fs.hpp"

namespace tndl::win {
namespace {

// The rest of `path` below `folder`, when `path` is `folder` or lies below it.
std::optional<std::filesystem::path> below(const std::filesystem::path& path, const std::filesystem::path& folder) {
  auto p = path.begin();
  for (const auto& part : folder) {
    // A separator at the end of the folder's text adds an empty last component.
    if (part.empty()) continue;
    if (p == path.end() || *p != part) return std::nullopt;
    ++p;
  }
  std::filesystem::path rest;
  for (; p != path.end(); ++p) {
    if (!p->empty()) rest /= *p;
  }
  return rest;
}

}  // namespace

std::filesystem::path package_path(const std::filesystem::path& path, std::string_view family,
                                   const std::optional<std::filesystem::path>& local_app_data,
                                   const std::optional<std::filesystem::path>& app_data) {
  if (!local_app_data || local_app_data->empty()) return path;
  const std::filesystem::path storage = *local_app_data / "Packages" / path_from_utf8(family) / "LocalCache";
  const std::pair<const std::optional<std::filesystem::path>*, const char*> pairs[] = {{&local_app_data, "Local"},
                                                                                        {&app_data, "Roaming"}};
  for (const auto& [folder, word] : pairs) {
    if (!*folder || (*folder)->empty()) continue;
    if (auto rest = below(path, **folder)) {
      std::filesystem::path out = storage / word;
      if (!rest->empty()) out /= *rest;
      return out;
    }
  }
  return path;
}

bool usable_family_length(std::size_t units) { return units >= 1 && units <= 1024; }

}  // namespace tndl::win

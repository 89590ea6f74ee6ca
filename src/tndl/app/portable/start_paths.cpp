#include "tndl/app/portable/start_paths.hpp"

#include <fmt/format.h>

#include "tndl/proto/files/fs.hpp"

namespace tndl::app {

std::string folder_suffix(std::uint16_t instance) {
  return instance == 0 ? std::string() : fmt::format("-{}", instance);
}

std::filesystem::path data_folder(const CliOptions& options, const std::optional<std::filesystem::path>& appdata) {
  if (options.config_dir) return path_from_utf8(*options.config_dir);
  const std::filesystem::path base = appdata.value_or(std::filesystem::path("."));
  return base / path_from_utf8("Tandrel" + folder_suffix(options.instance));
}

std::string settings_place_name(const CliOptions& options, const std::filesystem::path& data) {
  if (!options.config_dir) return fmt::format("instance {}", options.instance);
  std::error_code ec;
  std::filesystem::path absolute = std::filesystem::absolute(data, ec);
  if (ec) absolute = data;
  return "folder " + path_to_utf8(absolute.lexically_normal()).value_or(absolute.generic_string());
}

std::string log_file_name(const CliOptions& options) {
  if (options.screen || options.modes) return "screen.log";
  if (options.dnd_helper) return "dnd-helper.log";
  if (options.power || options.probe || options.send || !options.wake.empty() || options.push_update) {
    return "tools.log";
  }
  return "tndl.log";
}

std::string default_pc_name(const std::string& computer_name, std::uint16_t instance) {
  if (instance == 0) return computer_name;
  return fmt::format("{} #{}", computer_name, instance);
}

std::filesystem::path default_receive_folder(const std::optional<std::filesystem::path>& user_profile,
                                             std::uint16_t instance) {
  const std::filesystem::path base = user_profile.value_or(std::filesystem::path("."));
  return base / "Downloads" / path_from_utf8("Tandrel" + folder_suffix(instance));
}

std::filesystem::path clipboard_folder(const std::filesystem::path& temp, std::uint16_t instance) {
  return temp / "Tandrel" / path_from_utf8("clipboard" + folder_suffix(instance));
}

}  // namespace tndl::app

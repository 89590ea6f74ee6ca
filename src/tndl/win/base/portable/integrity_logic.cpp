#include "tndl/win/base/portable/integrity_logic.hpp"

namespace tndl::win {

std::optional<std::string> settings_label_refusal(std::uint32_t process_level, const std::optional<FileLabel>& label) {
  if (!label || !label->no_write_up || label->level <= process_level) return std::nullopt;
  return std::string(kSettingsNeedElevation);
}

}  // namespace tndl::win

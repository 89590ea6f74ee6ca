#pragma once
// Who may save the settings file. An elevated app serves what its settings say (phone keys,
// remote access, the receive folder), and code of the same user without elevation must not be
// able to change that: the elevated app writes the file with a high mandatory label that
// forbids writing from below ("no write up"), so that only elevated code can change it, in
// the same place and format. A copy of the program without elevation still reads it, but
// leaves it as it is and says why.

#include <cstdint>
#include <optional>
#include <string>

namespace tndl::win {

// The mandatory level of high integrity (elevated processes), as the last part of its SID.
inline constexpr std::uint32_t kHighIntegrityRid = 0x3000;

// The label the elevated app gives the settings file, as SDDL: high, no write up.
inline constexpr const char* kSettingsFileLabelSddl = "S:(ML;;NW;;;HI)";

// A file's mandatory label: its level (the last part of the label's SID) and whether it
// forbids writing from below.
struct FileLabel {
  std::uint32_t level = 0;
  bool no_write_up = false;
};

// The plain text a copy without elevation gives for not saving.
inline constexpr const char* kSettingsNeedElevation =
    "the settings were saved by Tandrel running as administrator, and only Tandrel running as administrator may "
    "change them: what is changed now is kept until Tandrel ends, but not saved";

// Why a process may not save the settings file that carries `label` (none when the file has
// no label or could not be read): a file that only processes of a higher level than this one
// may write.
std::optional<std::string> settings_label_refusal(std::uint32_t process_level, const std::optional<FileLabel>& label);

}  // namespace tndl::win

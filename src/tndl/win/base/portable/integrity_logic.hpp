#pragma once
// Who may save the settings file, and what the elevated app takes from it. An elevated app
// serves what its settings say (phone keys, remote access, the receive folder), and code of
// the same user without elevation must not be able to change that: the elevated app writes
// the file with a high mandatory label that forbids writing from below ("no write up"), so
// that only elevated code can change it, in the same place and format. A copy of the program
// without elevation still reads it, but leaves it as it is and says why.
//
// The label is on the file only: its folder is the user's, so code without elevation can move
// the labelled file away and leave one of its own, without a label, or put back a labelled file
// the elevated app wrote earlier. So the elevated app also keeps a record of what it last wrote
// (a digest of the file's bytes) where only administrators may write, and trusts a file only
// when the record says it wrote that file, or when it never recorded one at the instance's
// usual place (its first elevated start: a file of an earlier version, or of a user who never
// ran it elevated); a labelled file also while the record cannot be read. A folder named on the
// command line may be any folder, one a program of the user filled included: a place there
// that was never recorded is not trusted. Beside the record it keeps a copy of the settings it
// wrote last, from which a file it does not trust takes the office key, the remote-access key
// and the manual PCs.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tndl/proto/base/error.hpp"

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

// What the record of the elevated app's last write says of the settings file found at start.
enum class SettingsRecordState : std::uint8_t {
  None,        // nothing recorded for these settings yet
  Matches,     // the file's bytes are those last recorded
  Differs,     // a record exists, and the file is not what it recorded
  Unreadable,  // the record's place or the record itself cannot be read or trusted
};

// What the record says when it could not be read, by the kind of the error. The folder of the
// records is one that standard users may make in the machine's program data folder: one that
// another account made first, a link, or a record file with other names holds nothing the
// elevated app wrote (PermissionDenied), so the file found is not one it recorded (Differs),
// and an older labelled file put back is not trusted while such a folder stands; the next save
// moves that folder aside and makes it anew. Any other failure (a record damaged, the folder
// unknown) leaves the record Unreadable.
SettingsRecordState unread_record_state(ErrorKind why);

// What the elevated app does with the settings file it found at start.
struct SettingsFileTrust {
  // It trusts the file: it serves the phone keys, remote access and receive folder of the file,
  // and takes its office key, remote-access key and manual PCs.
  bool far_access = true;
  bool record = false;  // it records the file's digest now, as one it trusts
  // It does not trust the file because nothing was ever recorded for its place, which is not
  // the instance's usual one.
  bool unrecorded_place = false;
};

// The elevated app's decision on a file with `label` (none: no label, or unreadable) and what
// its record says, at the instance's usual place (`usual_place`) or at a folder named on the
// command line: a file with the high label that forbids writing from below was written by
// elevated code, but one the record says is not what it wrote last is an older one put back;
// an unlabelled file is trusted only as the record allows. Nothing recorded is the first
// elevated start at the usual place; elsewhere it counts as a file that differs (a folder of
// the command line may be one a program of the user filled, with a labelled file moved there).
SettingsFileTrust settings_file_trust(const std::optional<FileLabel>& label, SettingsRecordState record,
                                      bool usual_place);

// The line the elevated app logs when it does not trust the file.
inline constexpr const char* kSettingsFileReplaced =
    "settings: the settings file was replaced by a program without administrator rights; phones, remote access, "
    "the receive folder, unsigned updates, the office key, the remote-access key and the manual PCs are not taken "
    "from it";
// The line instead when it does not trust the file because its place, a folder named on the
// command line, was never recorded.
inline constexpr const char* kSettingsPlaceUnrecorded =
    "settings: Tandrel running as administrator never saved settings in this folder; phones, remote access, the "
    "receive folder, unsigned updates, the office key, the remote-access key and the manual PCs are not taken from "
    "the file found there";
// And then one of these: where those keys and addresses come from instead.
inline constexpr const char* kSettingsKeysFromCopy =
    "settings: the office key, the remote-access key and the manual PCs are those Tandrel running as administrator "
    "saved last";
inline constexpr const char* kSettingsKeysUnset =
    "settings: Tandrel running as administrator kept no settings of its own to take them from: this PC has no office "
    "key, remote-access key or manual PCs until they are set again";

// The records of the elevated app's writes, one per settings place, as kept in one file: a
// line per place, "<place digest> <file digest>", each 64 lower-case hexadecimal digits, the
// place written last first. At most kSettingsRecordsKept places are kept.
inline constexpr std::size_t kSettingsRecordsKept = 64;

struct SettingsRecord {
  std::string place;   // the digest of the place's name
  std::string digest;  // the digest of the file's bytes
  friend bool operator==(const SettingsRecord&, const SettingsRecord&) = default;
};

// The records of the file's text; none when the text is not in the form above.
std::optional<std::vector<SettingsRecord>> parse_settings_records(std::string_view text);
std::string settings_records_text(const std::vector<SettingsRecord>& records);

// The digest (64 lower-case hexadecimal digits) of a settings place's name or of a file's bytes.
std::string settings_digest(std::string_view bytes);

// What the records say of the file whose bytes have `file_digest`, at the place `place`.
SettingsRecordState settings_record_state(const std::vector<SettingsRecord>& records, std::string_view place,
                                          std::string_view file_digest);

// The records with `place` now at `file_digest`, first; the oldest dropped beyond the cap.
std::vector<SettingsRecord> with_settings_record(std::vector<SettingsRecord> records, std::string place,
                                                 std::string file_digest);

}  // namespace tndl::win

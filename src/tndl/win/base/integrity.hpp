#pragma once
// The settings file of an elevated app, which code of the same user without elevation must not
// change (see portable/integrity_logic.hpp): the mandatory level of this process, the label of
// a file, a file made with the high label, the record of what the elevated app wrote, and the
// settings file guard of this process.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tndl/core/settings/config.hpp"
#include "tndl/proto/base/error.hpp"
#include "tndl/proto/files/file.hpp"
#include "tndl/win/base/portable/integrity_logic.hpp"

namespace tndl::win {

// The mandatory level of this process's token (the last part of its label's SID); medium
// (0x2000) when it cannot be read.
std::uint32_t process_integrity_level();

// The mandatory label of the file of the user's places at `path` (reached as door.hpp says,
// never through a link); none when it has none or it cannot be read.
std::optional<FileLabel> file_label(const std::filesystem::path& path);

// Gives the open file, just made, the high label that forbids writing from below. The file was
// made with the user's own rights (the door); the label is set through its handle with this
// process's, as only a process at the high level may.
Status label_high(File& file);

// Where the elevated app keeps the records of its settings writes: a folder that only SYSTEM
// and the administrators may write, made so when it is missing, and a file in it. A folder or
// file that is a link, or that an account other than the trusted owners owns (code without
// elevation can make the folder first), is not read or written; a write moves such a folder
// aside and makes it anew.
struct SettingsRecordPlace {
  std::filesystem::path folder;
  std::vector<std::string> trusted_owners;  // SIDs as text
  // The owner (SID text) of an opened folder or file of the place (a HANDLE); the system's
  // answer when empty. Tests stand in with it for a folder of another account, which a file
  // system that keeps no owners cannot make.
  std::function<std::optional<std::string>(void* entry)> owner_of{};
};

// "<ProgramData>\Tandrel" of the machine, owned by SYSTEM or the Administrators group (or,
// where the file system keeps no owner of a file, by this process's account). (A
// registry key of the user, even one that carries the high label, would not do: its parent is
// the user's, and a key moves with its parent when that is renamed.)
std::optional<SettingsRecordPlace> system_settings_record_place();

// The records kept at the place: none recorded when the file is not there yet; an error when
// the folder or the file cannot be read or is not trusted, or the file is not in its form.
Result<std::vector<SettingsRecord>> read_settings_records(const SettingsRecordPlace& where);

// Records `bytes` as the settings last written at the settings place named `place_name`, and
// keeps a copy of them at the record place (the copies of places whose records are dropped go).
// A record folder found there that is not trusted (code without elevation made it first) is
// moved aside beside it, under a random name, and made anew; the log says so.
Status record_settings_write(const SettingsRecordPlace& where, std::string_view place_name, std::string_view bytes);

// The copy of the settings last recorded for the place named `place_name`; none when there is
// none; an error when the folder or the copy cannot be read or is not trusted.
Result<std::optional<std::string>> read_kept_settings(const SettingsRecordPlace& where, std::string_view place_name);

// The label of the settings file at `path`, when the file holds exactly `bytes` (read from the
// same opening of the file, reached as door.hpp says); none when it has no label, holds other
// bytes or cannot be read.
std::optional<FileLabel> settings_file_label_if(const std::filesystem::path& path, std::string_view bytes);

// The guard of this process's settings saves and loads. At high level or above, each save
// makes the file with the high label and records what it wrote at `records` under
// `place_name`, with a copy, and a load trusts the file only as settings_file_trust allows
// (`usual_place`: the place is the instance's usual one, not a folder named on the command
// line): from a file it does not trust it takes no far-access settings, and the office key, the
// remote-access key and the manual PCs of the copy (none without one), logging which; a file
// it trusts is copied when the copy is not that file. A record that is not to be trusted counts
// as one that differs (unread_record_state). Below high level, a file with a label above this
// process's level is not saved over (settings_label_refusal), and loads are as they were.
SettingsFileGuard process_settings_file_guard(std::string place_name, bool usual_place,
                                              std::optional<SettingsRecordPlace> records);

// Sets process_settings_file_guard for every save and load of this process, with the system's
// record place, and logs once why the settings at `settings_file` will not be saved when that
// is so. `place_name` names where the settings are (the same on each start that uses them),
// so that the record of one settings place is not taken for another's; `usual_place` says
// whether that is the instance's usual place.
void guard_settings_file(const std::filesystem::path& settings_file, std::string place_name, bool usual_place);

}  // namespace tndl::win

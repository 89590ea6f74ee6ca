#include "tndl/win/base/integrity.hpp"

#include <windows.h>
#include <aclapi.h>

#include <algorithm>
#include <chrono>
#include <thread>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "tndl/proto/base/log.hpp"
#include "tndl/proto/files/door.hpp"
#include "tndl/proto/files/fs.hpp"
#include "tndl/proto/os/random.hpp"
#include "tndl/win/base/known_folders.hpp"
#include "tndl/win/base/security.hpp"
#include "tndl/win/base/win_util.hpp"

namespace tndl::win {
namespace {

constexpr LogTarget kIntegrityLog{"tndl_win::settings"};
constexpr std::uint32_t kMediumIntegrityRid = 0x2000;

constexpr const char* kSystemSidText = "S-1-5-18";
constexpr const char* kAdministratorsSidText = "S-1-5-32-544";
// The record folder: owned by the Administrators group, a protected list that lets only SYSTEM
// and the administrators in, inherited by the record file, which is owned by that group too.
constexpr const wchar_t* kRecordFolderSddl = L"O:BAD:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)";
constexpr const wchar_t* kRecordFileSddl = L"O:BA";
constexpr const wchar_t* kRecordFileName = L"settings-records";
// A record file is a few kilobytes; anything far larger is not one.
constexpr DWORD kRecordFileMax = 64 * 1024;
// The copy of a place's settings saved last is "settings-<place digest>" beside the records.
constexpr std::string_view kKeptPrefix = "settings-";
// A settings file is far smaller than this.
constexpr DWORD kKeptFileMax = 16 * 1024 * 1024;
// Another elevated process of the program may hold the record file for a moment.
constexpr int kRecordOpenTries = 80;
constexpr auto kRecordOpenPause = std::chrono::milliseconds(25);

std::uint32_t last_sub_authority(PSID sid) {
  if (sid == nullptr || !IsValidSid(sid)) return 0;
  const UCHAR count = *GetSidSubAuthorityCount(sid);
  if (count == 0) return 0;
  return *GetSidSubAuthority(sid, count - 1u);
}

std::optional<FileLabel> label_of(HANDLE file) {
  PACL sacl = nullptr;
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  if (GetSecurityInfo(file, SE_FILE_OBJECT, LABEL_SECURITY_INFORMATION, nullptr, nullptr, nullptr, &sacl,
                      &descriptor) != ERROR_SUCCESS) {
    return std::nullopt;
  }
  Unique<HLOCAL, local_free> free_descriptor(descriptor);
  if (sacl == nullptr) return std::nullopt;
  ACL_SIZE_INFORMATION info{};
  if (!GetAclInformation(sacl, &info, sizeof info, AclSizeInformation)) return std::nullopt;
  for (DWORD i = 0; i < info.AceCount; ++i) {
    void* ace = nullptr;
    if (!GetAce(sacl, i, &ace)) continue;
    if (static_cast<const ACE_HEADER*>(ace)->AceType != SYSTEM_MANDATORY_LABEL_ACE_TYPE) continue;
    auto* label = static_cast<SYSTEM_MANDATORY_LABEL_ACE*>(ace);
    return FileLabel{last_sub_authority(&label->SidStart), (label->Mask & SYSTEM_MANDATORY_LABEL_NO_WRITE_UP) != 0};
  }
  return std::nullopt;
}

// The entry itself, never what a link leads to; retried while another process holds it. Held
// for longer than the tries take, it is TimedOut: only a refusal of this process's rights (an
// entry another account made and keeps to itself) is PermissionDenied.
Result<UniqueHandle> open_entry(const std::filesystem::path& path, DWORD access, DWORD share, DWORD disposition,
                                SECURITY_ATTRIBUTES* security = nullptr) {
  for (int attempt = 1;; ++attempt) {
    HANDLE raw = CreateFileW(path.c_str(), access, share, security, disposition,
                             FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    if (raw != INVALID_HANDLE_VALUE) return UniqueHandle(raw);
    const DWORD code = GetLastError();
    if (code != ERROR_SHARING_VIOLATION) return fail(error_of(code));
    if (attempt == kRecordOpenTries) return fail(Error(ErrorKind::TimedOut, error_of(code).text()));
    std::this_thread::sleep_for(kRecordOpenPause);
  }
}

// Why an opened record folder or file is not to be trusted: a link, a file with more names
// than one, or an owner that is not trusted.
std::optional<std::string> untrusted_entry(HANDLE entry, const SettingsRecordPlace& where) {
  BY_HANDLE_FILE_INFORMATION info{};
  if (!GetFileInformationByHandle(entry, &info)) return "its information cannot be read";
  if ((info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0) return "it is a link";
  if ((info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) == 0 && info.nNumberOfLinks != 1) return "it has other names";
  const auto owner = where.owner_of ? where.owner_of(entry) : object_owner(entry, SE_FILE_OBJECT);
  if (!owner) return "its owner cannot be read";
  if (std::find(where.trusted_owners.begin(), where.trusted_owners.end(), *owner) == where.trusted_owners.end()) {
    return fmt::format("it is owned by {}", *owner);
  }
  return std::nullopt;
}

Status trusted_or_fail(HANDLE entry, const SettingsRecordPlace& where, const std::filesystem::path& path) {
  if (auto why = untrusted_entry(entry, where)) {
    return fail(Error(ErrorKind::PermissionDenied, fmt::format("{} cannot be trusted: {}", path_display(path), *why)));
  }
  return {};
}

// Checks the record folder; NotFound when it is not there.
Status check_record_folder(const SettingsRecordPlace& where) {
  auto folder = open_entry(where.folder, READ_CONTROL | FILE_READ_ATTRIBUTES,
                           FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, OPEN_EXISTING);
  if (!folder) return fail(folder.error());
  return trusted_or_fail(folder->get(), where, where.folder);
}

// The whole file, of at most `most` bytes; `what` names it in the errors.
Result<std::string> read_whole(HANDLE file, DWORD most = kRecordFileMax, std::string_view what = "the record file") {
  LARGE_INTEGER size{};
  if (!GetFileSizeEx(file, &size)) return fail(last_error());
  if (size.QuadPart > most) return fail(ErrorKind::InvalidData, fmt::format("{} is too large", what));
  std::string text(static_cast<std::size_t>(size.QuadPart), '\0');
  DWORD got = 0;
  if (!text.empty() && (!ReadFile(file, text.data(), static_cast<DWORD>(text.size()), &got, nullptr) ||
                        got != text.size())) {
    return fail(ErrorKind::InvalidData, fmt::format("{} cannot be read whole", what));
  }
  return text;
}

std::filesystem::path kept_settings_path(const SettingsRecordPlace& where, std::string_view place_digest) {
  return where.folder / path_from_utf8(fmt::format("{}{}", kKeptPrefix, place_digest));
}

// Writes `bytes` as the copy of the settings saved last at the place whose name has the digest
// `place_digest`: a new file in the record folder, then renamed over the old copy, so that the
// copy is whole or the one before. The folder has been checked.
Status write_kept_settings(const SettingsRecordPlace& where, std::string_view place_digest, std::string_view bytes) {
  auto security = sddl_security(kRecordFileSddl);
  if (!security) return fail(security.error());
  SECURITY_ATTRIBUTES sa = security->attributes();
  const std::filesystem::path path = kept_settings_path(where, place_digest);
  std::filesystem::path fresh = path;
  fresh += L".new";
  {
    auto file = open_entry(fresh, GENERIC_WRITE | READ_CONTROL, 0, CREATE_ALWAYS, &sa);
    if (!file) return fail(file.error());
    if (auto trusted = trusted_or_fail(file->get(), where, fresh); !trusted) return trusted;
    std::size_t done = 0;
    while (done < bytes.size()) {
      DWORD put = 0;
      const auto want = static_cast<DWORD>(std::min<std::size_t>(bytes.size() - done, 1u << 20));
      if (!WriteFile(file->get(), bytes.data() + done, want, &put, nullptr) || put == 0) return fail(last_error());
      done += put;
    }
    if (!FlushFileBuffers(file->get())) return fail(last_error());
  }
  if (!MoveFileExW(fresh.c_str(), path.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
    return fail(last_error());
  }
  return {};
}

// Makes the record folder when it is missing. Standard users may make folders in the machine's
// program data folder: one found there that is not to be trusted (made first by another
// account, a link, one the elevated app may not even open) would fail every record, so it is
// moved aside beside it, under a name nobody can have taken first, and made anew, as the agent
// folder is. The link itself is moved, never what it leads to.
Status ensure_record_folder(const SettingsRecordPlace& where) {
  auto security = sddl_security(kRecordFolderSddl);
  if (!security) return fail(security.error());
  SECURITY_ATTRIBUTES sa = security->attributes();
  if (!CreateDirectoryW(where.folder.c_str(), &sa) && GetLastError() != ERROR_ALREADY_EXISTS) return fail(last_error());
  auto checked = check_record_folder(where);
  if (checked || checked.error().kind() != ErrorKind::PermissionDenied) return checked;
  std::filesystem::path aside = where.folder;
  aside += path_from_utf8(fmt::format(".untrusted-{:016x}", random_u64()));
  if (!MoveFileExW(where.folder.c_str(), aside.c_str(), 0)) {
    return fail(Error(ErrorKind::PermissionDenied,
                      fmt::format("{}, and it cannot be moved aside: {}", checked.error().text(), last_error())));
  }
  kIntegrityLog.warn("settings: {}; it was moved to {} and made anew", checked.error().text(), path_display(aside));
  // Made again by someone else meanwhile: that one is checked as any other.
  if (!CreateDirectoryW(where.folder.c_str(), &sa) && GetLastError() != ERROR_ALREADY_EXISTS) return fail(last_error());
  return check_record_folder(where);
}

Result<std::vector<SettingsRecord>> parsed_records(std::string_view text) {
  auto records = parse_settings_records(text);
  if (!records) return fail(ErrorKind::InvalidData, "the record file is not in its form");
  return std::move(*records);
}

// Whether the file system in `folder` keeps the owner a process gives what it makes: a folder
// made there under a name nobody can have taken first, owned by the Administrators group,
// reads back so. (Where it does not, an owner says nothing of who made a folder.)
bool keeps_owners(const std::filesystem::path& folder) {
  const std::filesystem::path probe = folder / path_from_utf8(fmt::format("Tandrel-owner-{:016x}", random_u64()));
  auto security = sddl_security(kRecordFolderSddl);
  if (!security) return true;
  SECURITY_ATTRIBUTES sa = security->attributes();
  if (!CreateDirectoryW(probe.c_str(), &sa)) return true;
  std::optional<std::string> owner;
  {
    HANDLE raw = CreateFileW(probe.c_str(), READ_CONTROL, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                             nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    if (raw != INVALID_HANDLE_VALUE) {
      UniqueHandle entry(raw);
      owner = object_owner(entry.get(), SE_FILE_OBJECT);
    }
  }
  RemoveDirectoryW(probe.c_str());
  return !owner || *owner == kAdministratorsSidText;
}

}  // namespace

std::uint32_t process_integrity_level() {
  HANDLE raw = nullptr;
  if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &raw)) return kMediumIntegrityRid;
  UniqueHandle token(raw);
  DWORD size = 0;
  GetTokenInformation(token.get(), TokenIntegrityLevel, nullptr, 0, &size);
  if (size == 0) return kMediumIntegrityRid;
  std::vector<std::uint8_t> buffer(size);
  if (!GetTokenInformation(token.get(), TokenIntegrityLevel, buffer.data(), size, &size)) return kMediumIntegrityRid;
  const auto* label = reinterpret_cast<const TOKEN_MANDATORY_LABEL*>(buffer.data());
  return last_sub_authority(label->Label.Sid);
}

std::optional<FileLabel> file_label(const std::filesystem::path& path) {
  auto folder = open_user_folder(path.parent_path(), false);
  if (!folder) return std::nullopt;
  auto file = folder->open_read(path.filename());
  if (!file) return std::nullopt;
  return label_of(static_cast<HANDLE>(file->os_handle()));
}

std::optional<FileLabel> settings_file_label_if(const std::filesystem::path& path, std::string_view bytes) {
  // The bytes and the label come through one handle: the label read after the bytes is that of
  // the file they came from, whatever has the name meanwhile.
  auto folder = open_user_folder(path.parent_path(), false);
  if (!folder) return std::nullopt;
  auto file = folder->open_read(path.filename());
  if (!file) return std::nullopt;
  std::string held(bytes.size() + 1, '\0');
  auto got = file->read_full(std::span(reinterpret_cast<std::uint8_t*>(held.data()), held.size()));
  if (!got || *got != bytes.size()) return std::nullopt;
  held.resize(*got);
  if (held != bytes) return std::nullopt;
  return label_of(static_cast<HANDLE>(file->os_handle()));
}

Status label_high(File& file) {
  auto security = sddl_security(to_wide(kSettingsFileLabelSddl));
  if (!security) return fail(security.error());
  PACL sacl = nullptr;
  BOOL present = FALSE;
  BOOL defaulted = FALSE;
  if (!GetSecurityDescriptorSacl(security->attributes().lpSecurityDescriptor, &present, &sacl, &defaulted) ||
      !present || sacl == nullptr) {
    return fail(last_error());
  }
  const DWORD set = SetSecurityInfo(static_cast<HANDLE>(file.os_handle()), SE_FILE_OBJECT, LABEL_SECURITY_INFORMATION,
                                    nullptr, nullptr, nullptr, sacl);
  if (set != ERROR_SUCCESS) return fail(error_of(set));
  return {};
}

std::optional<SettingsRecordPlace> system_settings_record_place() {
  auto data = program_data_folder();
  if (!data) return std::nullopt;
  SettingsRecordPlace place{*data / L"Tandrel", {kSystemSidText, kAdministratorsSidText}};
  // Where the file system keeps no owners (every folder reads back as its user's), the
  // folder's owner cannot tell the elevated app's folder from another: its own account is
  // then the owner of what it made itself.
  if (!keeps_owners(*data)) {
    if (auto me = process_account_sid()) place.trusted_owners.push_back(std::move(*me));
  }
  return place;
}

Result<std::vector<SettingsRecord>> read_settings_records(const SettingsRecordPlace& where) {
  if (auto folder = check_record_folder(where); !folder) {
    if (folder.error().kind() == ErrorKind::NotFound) return std::vector<SettingsRecord>{};
    return fail(folder.error());
  }
  const std::filesystem::path path = where.folder / kRecordFileName;
  auto file = open_entry(path, GENERIC_READ | READ_CONTROL, FILE_SHARE_READ, OPEN_EXISTING);
  if (!file) {
    if (file.error().kind() == ErrorKind::NotFound) return std::vector<SettingsRecord>{};
    return fail(file.error());
  }
  if (auto trusted = trusted_or_fail(file->get(), where, path); !trusted) return fail(trusted.error());
  auto text = read_whole(file->get());
  if (!text) return fail(text.error());
  return parsed_records(*text);
}

Status record_settings_write(const SettingsRecordPlace& where, std::string_view place_name, std::string_view bytes) {
  if (auto folder = ensure_record_folder(where); !folder) return folder;

  auto security = sddl_security(kRecordFileSddl);
  if (!security) return fail(security.error());
  SECURITY_ATTRIBUTES sa = security->attributes();
  const std::filesystem::path path = where.folder / kRecordFileName;
  // Held alone from the read to the write, so that two elevated processes of the program
  // recording at once do not lose one another's record.
  auto file = open_entry(path, GENERIC_READ | GENERIC_WRITE | READ_CONTROL, 0, OPEN_ALWAYS, &sa);
  if (!file) return fail(file.error());
  if (auto trusted = trusted_or_fail(file->get(), where, path); !trusted) return trusted;
  auto text = read_whole(file->get());
  if (!text) return fail(text.error());
  // A record file that is not in its form was damaged: it is made anew with this record.
  const std::vector<SettingsRecord> before = parse_settings_records(*text).value_or(std::vector<SettingsRecord>{});
  const std::string place = settings_digest(place_name);
  // The copy first: a record is never newer than the copy beside it.
  if (auto kept = write_kept_settings(where, place, bytes); !kept) return kept;
  std::vector<SettingsRecord> records = with_settings_record(before, place, settings_digest(bytes));
  const std::string next = settings_records_text(records);
  LARGE_INTEGER start{};
  DWORD put = 0;
  if (!SetFilePointerEx(file->get(), start, nullptr, FILE_BEGIN) ||
      !WriteFile(file->get(), next.data(), static_cast<DWORD>(next.size()), &put, nullptr) || put != next.size() ||
      !SetEndOfFile(file->get()) || !FlushFileBuffers(file->get())) {
    return fail(last_error());
  }
  // The copies of places whose records were dropped go with them.
  for (const SettingsRecord& old : before) {
    const bool kept = std::any_of(records.begin(), records.end(), [&](const SettingsRecord& r) { return r.place == old.place; });
    if (!kept) DeleteFileW(kept_settings_path(where, old.place).c_str());
  }
  return {};
}

Result<std::optional<std::string>> read_kept_settings(const SettingsRecordPlace& where, std::string_view place_name) {
  if (auto folder = check_record_folder(where); !folder) {
    if (folder.error().kind() == ErrorKind::NotFound) return std::optional<std::string>();
    return fail(folder.error());
  }
  const std::filesystem::path path = kept_settings_path(where, settings_digest(place_name));
  auto file = open_entry(path, GENERIC_READ | READ_CONTROL, FILE_SHARE_READ, OPEN_EXISTING);
  if (!file) {
    if (file.error().kind() == ErrorKind::NotFound) return std::optional<std::string>();
    return fail(file.error());
  }
  if (auto trusted = trusted_or_fail(file->get(), where, path); !trusted) return fail(trusted.error());
  auto text = read_whole(file->get(), kKeptFileMax, "the copy of the settings");
  if (!text) return fail(text.error());
  return std::optional<std::string>(std::move(*text));
}

SettingsFileGuard process_settings_file_guard(std::string place_name, bool usual_place,
                                              std::optional<SettingsRecordPlace> records) {
  const std::uint32_t level = process_integrity_level();
  SettingsFileGuard guard;
  if (level < kHighIntegrityRid) {
    guard.refusal = [level](const std::filesystem::path& path) { return settings_label_refusal(level, file_label(path)); };
    return guard;
  }
  guard.label_new = label_high;
  auto record = [place_name, records](std::string_view bytes) {
    if (!records) {
      kIntegrityLog.warn("settings: cannot record what was saved (the machine's program data folder is unknown)");
      return;
    }
    if (auto st = record_settings_write(*records, place_name, bytes); !st) {
      kIntegrityLog.warn("settings: cannot record what was saved ({})", st.error());
    }
  };
  guard.saved = [record](const std::filesystem::path&, std::string_view bytes) { record(bytes); };
  // The copy of what was saved last here; none without one, or when it cannot be read.
  auto kept = [place_name, records]() -> std::optional<std::string> {
    if (!records) return std::nullopt;
    auto read = read_kept_settings(*records, place_name);
    if (!read) {
      kIntegrityLog.warn("settings: cannot read the copy of the settings saved last ({})", read.error());
      return std::nullopt;
    }
    return std::move(*read);
  };
  guard.far_access_refusal = [place_name, usual_place, records, record, kept](
                                 const std::filesystem::path& path,
                                 std::string_view bytes) -> std::optional<std::string> {
    SettingsRecordState state = SettingsRecordState::Unreadable;
    if (records) {
      if (auto read = read_settings_records(*records)) {
        state = settings_record_state(*read, settings_digest(place_name), settings_digest(bytes));
      } else {
        kIntegrityLog.warn("settings: cannot read the record of the settings saved last ({})", read.error());
        state = unread_record_state(read.error().kind());
      }
    }
    const SettingsFileTrust trust = settings_file_trust(settings_file_label_if(path, bytes), state, usual_place);
    // A trusted file recorded by an earlier version has no copy yet: it gets one now.
    if (trust.record || (trust.far_access && records && kept() != bytes)) record(bytes);
    if (trust.far_access) return std::nullopt;
    return std::string(trust.unrecorded_place ? kSettingsPlaceUnrecorded : kSettingsFileReplaced);
  };
  guard.saved_last = [kept]() -> std::optional<Config> {
    std::optional<Config> last;
    if (auto bytes = kept()) {
      if (auto parsed = config_from_json(*bytes)) {
        last = std::move(*parsed);
      } else {
        kIntegrityLog.warn("settings: the copy of the settings saved last is damaged ({})", parsed.error());
      }
    }
    if (last) {
      kIntegrityLog.info("{}", kSettingsKeysFromCopy);
    } else {
      kIntegrityLog.warn("{}", kSettingsKeysUnset);
    }
    return last;
  };
  return guard;
}

void guard_settings_file(const std::filesystem::path& settings_file, std::string place_name, bool usual_place) {
  set_settings_file_guard(
      process_settings_file_guard(std::move(place_name), usual_place, system_settings_record_place()));
  if (auto refused = tndl::settings_save_refusal(settings_file)) kIntegrityLog.warn("settings: {}", *refused);
}

}  // namespace tndl::win

#include "tndl/win/base/portable/integrity_logic.hpp"

#include <algorithm>
#include <span>

#include "tndl/proto/base/hex.hpp"
#include "tndl/proto/crypto/blake2s.hpp"

namespace tndl::win {
namespace {

constexpr std::size_t kDigestDigits = 64;

bool is_digest(std::string_view text) {
  return text.size() == kDigestDigits &&
         std::all_of(text.begin(), text.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

}  // namespace

std::optional<std::string> settings_label_refusal(std::uint32_t process_level, const std::optional<FileLabel>& label) {
  if (!label || !label->no_write_up || label->level <= process_level) return std::nullopt;
  return std::string(kSettingsNeedElevation);
}

SettingsRecordState unread_record_state(ErrorKind why) {
  return why == ErrorKind::PermissionDenied ? SettingsRecordState::Differs : SettingsRecordState::Unreadable;
}

SettingsFileTrust settings_file_trust(const std::optional<FileLabel>& label, SettingsRecordState record,
                                      bool usual_place) {
  if (record == SettingsRecordState::None && !usual_place) return SettingsFileTrust{false, false, true};
  const bool labelled = label && label->no_write_up && label->level >= kHighIntegrityRid;
  if (labelled) {
    // A labelled file that is not the one recorded last is an older one put back.
    if (record == SettingsRecordState::Differs) return SettingsFileTrust{false, false};
    return SettingsFileTrust{true, record != SettingsRecordState::Matches};
  }
  switch (record) {
    case SettingsRecordState::None: return SettingsFileTrust{true, true};
    case SettingsRecordState::Matches: return SettingsFileTrust{true, false};
    case SettingsRecordState::Differs:
    case SettingsRecordState::Unreadable: break;
  }
  return SettingsFileTrust{false, false};
}

std::optional<std::vector<SettingsRecord>> parse_settings_records(std::string_view text) {
  std::vector<SettingsRecord> records;
  while (!text.empty()) {
    const std::size_t end = text.find('\n');
    if (end == std::string_view::npos) return std::nullopt;
    const std::string_view line = text.substr(0, end);
    text.remove_prefix(end + 1);
    if (line.size() != 2 * kDigestDigits + 1 || line[kDigestDigits] != ' ') return std::nullopt;
    const std::string_view place = line.substr(0, kDigestDigits);
    const std::string_view digest = line.substr(kDigestDigits + 1);
    if (!is_digest(place) || !is_digest(digest)) return std::nullopt;
    if (std::any_of(records.begin(), records.end(), [&](const SettingsRecord& r) { return r.place == place; })) {
      return std::nullopt;
    }
    if (records.size() == kSettingsRecordsKept) return std::nullopt;
    records.push_back(SettingsRecord{std::string(place), std::string(digest)});
  }
  return records;
}

std::string settings_records_text(const std::vector<SettingsRecord>& records) {
  std::string text;
  for (const SettingsRecord& r : records) text += r.place + ' ' + r.digest + '\n';
  return text;
}

std::string settings_digest(std::string_view bytes) {
  const Blake2sDigest digest = blake2s_256(std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
  return hex_string(digest);
}

SettingsRecordState settings_record_state(const std::vector<SettingsRecord>& records, std::string_view place,
                                          std::string_view file_digest) {
  for (const SettingsRecord& r : records) {
    if (r.place == place) return r.digest == file_digest ? SettingsRecordState::Matches : SettingsRecordState::Differs;
  }
  return SettingsRecordState::None;
}

std::vector<SettingsRecord> with_settings_record(std::vector<SettingsRecord> records, std::string place,
                                                 std::string file_digest) {
  std::erase_if(records, [&](const SettingsRecord& r) { return r.place == place; });
  records.insert(records.begin(), SettingsRecord{std::move(place), std::move(file_digest)});
  if (records.size() > kSettingsRecordsKept) records.resize(kSettingsRecordsKept);
  return records;
}

}  // namespace tndl::win

#include "tndl/win/base/integrity.hpp"

#include <windows.h>
#include <aclapi.h>
#include <sddl.h>

#include <algorithm>
#include <vector>

#include "tndl/proto/base/log.hpp"
#include "tndl/win/base/win_util.hpp"

namespace tndl::win {
namespace {

constexpr LogTarget kIntegrityLog{"tndl_win::settings"};
constexpr std::uint32_t kMediumIntegrityRid = 0x2000;

std::uint32_t last_sub_authority(PSID sid) {
  if (sid == nullptr || !IsValidSid(sid)) return 0;
  const UCHAR count = *GetSidSubAuthorityCount(sid);
  if (count == 0) return 0;
  return *GetSidSubAuthority(sid, count - 1u);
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
  HANDLE raw = CreateFileW(path.c_str(), READ_CONTROL, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                           OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (raw == INVALID_HANDLE_VALUE) return std::nullopt;
  UniqueHandle file(raw);
  PACL sacl = nullptr;
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  if (GetSecurityInfo(file.get(), SE_FILE_OBJECT, LABEL_SECURITY_INFORMATION, nullptr, nullptr, nullptr, &sacl,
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

Status write_new_high_label_file(const std::filesystem::path& path, std::string_view bytes) {
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  if (!ConvertStringSecurityDescriptorToSecurityDescriptorW(to_wide(kSettingsFileLabelSddl).c_str(), SDDL_REVISION_1,
                                                            &descriptor, nullptr)) {
    return fail(last_error());
  }
  Unique<HLOCAL, local_free> free_descriptor(descriptor);
  SECURITY_ATTRIBUTES sa{sizeof(SECURITY_ATTRIBUTES), descriptor, FALSE};
  HANDLE raw = CreateFileW(path.c_str(), GENERIC_WRITE, 0, &sa, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (raw == INVALID_HANDLE_VALUE) return fail(last_error());
  UniqueHandle file(raw);
  std::size_t done = 0;
  Status result;
  while (done < bytes.size()) {
    DWORD put = 0;
    const auto want = static_cast<DWORD>(std::min<std::size_t>(bytes.size() - done, 1u << 20));
    if (!WriteFile(file.get(), bytes.data() + done, want, &put, nullptr) || put == 0) {
      result = fail(last_error());
      break;
    }
    done += put;
  }
  if (result && !FlushFileBuffers(file.get())) result = fail(last_error());
  if (!result) {
    file.reset();
    DeleteFileW(path.c_str());
  }
  return result;
}

SettingsFileGuard process_settings_file_guard() {
  const std::uint32_t level = process_integrity_level();
  SettingsFileGuard guard;
  if (level >= kHighIntegrityRid) {
    guard.write_new = write_new_high_label_file;
  } else {
    guard.refusal = [level](const std::filesystem::path& path) { return settings_label_refusal(level, file_label(path)); };
  }
  return guard;
}

void guard_settings_file(const std::filesystem::path& settings_file) {
  set_settings_file_guard(process_settings_file_guard());
  if (auto refused = tndl::settings_save_refusal(settings_file)) kIntegrityLog.warn("settings: {}", *refused);
}

}  // namespace tndl::win

#include "tndl/win/agent/folder.hpp"

#include <windows.h>
#include <aclapi.h>
#include <sddl.h>

#include <mutex>
#include <utility>

#include <fmt/format.h>

#include "tndl/proto/os/fs.hpp"
#include "tndl/proto/os/process.hpp"
#include "tndl/win/agent/pipe.hpp"
#include "tndl/win/agent/portable/folder_trust.hpp"
#include "tndl/win/system/win_util.hpp"

namespace tndl::win {
namespace {

std::mutex g_notice_mu;
std::optional<std::string> g_notice;

std::optional<std::string> sid_text(PSID sid) {
  LPWSTR text = nullptr;
  if (sid == nullptr || !ConvertSidToStringSidW(sid, &text)) return std::nullopt;
  Unique<HLOCAL, local_free> owner(text);
  return from_wide_lossy(text);
}

// The owner of the file or folder itself, never of what a link leads to.
std::optional<std::string> owner_of(const std::filesystem::path& path) {
  UniqueHandle file(CreateFileW(path.c_str(), READ_CONTROL, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT,
                                nullptr));
  if (file.get() == INVALID_HANDLE_VALUE) {
    file.release();
    return std::nullopt;
  }
  PSID owner = nullptr;
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  if (GetSecurityInfo(file.get(), SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION, &owner, nullptr, nullptr, nullptr,
                      &descriptor) != ERROR_SUCCESS) {
    return std::nullopt;
  }
  Unique<HLOCAL, local_free> free_descriptor(descriptor);
  return sid_text(owner);
}

// The folder and everything below it, without going through links.
void collect_entries(const std::filesystem::path& folder, const std::string& relative,
                     std::vector<FolderEntryFacts>& out) {
  WIN32_FIND_DATAW found{};
  HANDLE find = FindFirstFileExW((folder / L"*").c_str(), FindExInfoBasic, &found, FindExSearchNameMatch, nullptr, 0);
  if (find == INVALID_HANDLE_VALUE) return;
  do {
    const std::wstring name = found.cFileName;
    if (name == L"." || name == L"..") continue;
    const std::filesystem::path path = folder / name;
    const std::string rel = relative.empty() ? from_wide_lossy(name) : relative + "\\" + from_wide_lossy(name);
    const bool link = (found.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0;
    out.push_back(FolderEntryFacts{rel, link ? std::nullopt : owner_of(path), link});
    if (!link && (found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0) collect_entries(path, rel, out);
  } while (FindNextFileW(find, &found));
  FindClose(find);
}

Status make_protected_folder(const std::filesystem::path& folder) {
  auto security = agent_security_attributes(kAgentFolderSddl);
  if (!security) return fail(security.error());
  SECURITY_ATTRIBUTES sa = security->attributes();
  if (!CreateDirectoryW(folder.c_str(), &sa)) return fail(last_error());
  return {};
}

// Moves the untrusted folder (the link itself, when it is one) out of the way.
Result<std::filesystem::path> put_aside(const std::filesystem::path& folder) {
  const std::string name = from_wide_lossy(folder.filename().native());
  Error last;
  for (unsigned attempt = 1; attempt <= 100; ++attempt) {
    const std::filesystem::path aside = folder.parent_path() / path_from_utf8(untrusted_folder_name(name, attempt));
    if (MoveFileExW(folder.c_str(), aside.c_str(), 0)) return aside;
    last = last_error();
    if (last.os_code() != ERROR_ALREADY_EXISTS && last.os_code() != ERROR_FILE_EXISTS) break;
  }
  return fail(last);
}

}  // namespace

std::filesystem::path agent_folder() {
  auto exe = current_executable();
  if (!exe || !exe->has_parent_path() || exe->parent_path().empty()) return std::filesystem::path("agent");
  return exe->parent_path() / "agent";
}

Result<std::filesystem::path> ensure_agent_folder() {
  return agent_folder_detail::ensure_agent_folder_at(agent_folder(), agent_folder_detail::default_trusted_owners());
}

std::optional<std::string> take_agent_folder_notice() {
  std::lock_guard lock(g_notice_mu);
  return std::exchange(g_notice, std::nullopt);
}

std::optional<FileIdentity> file_identity(const std::filesystem::path& path) {
  WIN32_FILE_ATTRIBUTE_DATA data{};
  if (!GetFileAttributesExW(path.c_str(), GetFileExInfoStandard, &data)) return std::nullopt;
  return FileIdentity{std::uint64_t{data.nFileSizeHigh} << 32 | data.nFileSizeLow,
                      std::uint64_t{data.ftLastWriteTime.dwHighDateTime} << 32 | data.ftLastWriteTime.dwLowDateTime};
}

bool app_is_running() {
  UniqueHandle mutex(OpenMutexW(SYNCHRONIZE, FALSE, L"Local\\Tandrel-0"));
  return static_cast<bool>(mutex);
}

namespace agent_folder_detail {

std::vector<std::string> default_trusted_owners() {
  std::vector<std::string> owners = {kSystemSid, kAdministratorsSid};
  HANDLE raw = nullptr;
  if (OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &raw)) {
    UniqueHandle token(raw);
    DWORD size = 0;
    GetTokenInformation(token.get(), TokenUser, nullptr, 0, &size);
    std::vector<std::uint8_t> buffer(size);
    if (size != 0 && GetTokenInformation(token.get(), TokenUser, buffer.data(), size, &size)) {
      if (auto me = sid_text(reinterpret_cast<TOKEN_USER*>(buffer.data())->User.Sid)) owners.push_back(*me);
    }
  }
  return owners;
}

Result<std::filesystem::path> ensure_agent_folder_at(const std::filesystem::path& folder,
                                                     const std::vector<std::string>& trusted_owners) {
  const DWORD attributes = GetFileAttributesW(folder.c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES) {
    if (auto st = make_protected_folder(folder); !st) return fail(st.error());
  } else {
    std::vector<FolderEntryFacts> entries;
    const bool link = (attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0;
    entries.push_back(FolderEntryFacts{"", link ? std::nullopt : owner_of(folder), link});
    if (!link) collect_entries(folder, "", entries);
    if (auto reason = untrusted_folder_reason(entries, trusted_owners)) {
      auto aside = put_aside(folder);
      if (!aside) {
        return fail(Error(ErrorKind::PermissionDenied,
                          fmt::format("the agent folder {} cannot be trusted ({}) and cannot be put aside: {}",
                                      path_display(folder), *reason, aside.error())));
      }
      if (auto st = make_protected_folder(folder); !st) return fail(st.error());
      std::lock_guard lock(g_notice_mu);
      g_notice = fmt::format("agent: the agent folder could not be trusted ({}); it was moved to {} and made anew",
                             *reason, path_display(*aside));
    }
  }
  const std::filesystem::path logs = folder / "logs";
  if (!CreateDirectoryW(logs.c_str(), nullptr)) {
    const Error error = last_error();
    const DWORD now = GetFileAttributesW(logs.c_str());
    if (now == INVALID_FILE_ATTRIBUTES || (now & FILE_ATTRIBUTE_DIRECTORY) == 0) return fail(error);
  }
  return folder;
}

}  // namespace agent_folder_detail

}  // namespace tndl::win

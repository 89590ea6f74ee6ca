#include "tndl/win/agent/folder.hpp"

#include <windows.h>
#include <aclapi.h>

#include <algorithm>
#include <cwchar>
#include <mutex>
#include <utility>

#include <fmt/format.h>

#include "tndl/proto/files/door.hpp"
#include "tndl/proto/files/fs.hpp"
#include "tndl/proto/os/process.hpp"
#include "tndl/proto/os/random.hpp"
#include "tndl/win/base/security.hpp"
#include "tndl/win/base/win_util.hpp"
#include "tndl/win/link/pipe.hpp"

namespace tndl::win {
namespace {

std::mutex g_notice_mu;
std::optional<std::string> g_notice;

void set_folder_notice(std::string text) {
  std::lock_guard lock(g_notice_mu);
  g_notice = std::move(text);
}

bool process_is_system() {
  static const bool system = process_account_sid() == std::optional<std::string>(kSystemSid);
  return system;
}

// The entry itself, never what a link leads to, opened for its security.
UniqueHandle open_entry(const std::filesystem::path& path, DWORD access) {
  HANDLE raw = CreateFileW(path.c_str(), access, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                           OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  return UniqueHandle(raw == INVALID_HANDLE_VALUE ? nullptr : raw);
}

bool is_deny_ace(BYTE type) {
  return type == ACCESS_DENIED_ACE_TYPE || type == ACCESS_DENIED_OBJECT_ACE_TYPE ||
         type == ACCESS_DENIED_CALLBACK_ACE_TYPE || type == ACCESS_DENIED_CALLBACK_OBJECT_ACE_TYPE;
}

// The entries of an access list as the trust check reads them. An entry whose account sits
// elsewhere in its layout (object entries) counts as one for an unknown account.
AccessFacts access_facts(const SECURITY_DESCRIPTOR_CONTROL control, BOOL present, PACL dacl) {
  AccessFacts facts;
  facts.is_protected = (control & SE_DACL_PROTECTED) != 0;
  if (!present || dacl == nullptr) {
    facts.null_list = true;
    return facts;
  }
  ACL_SIZE_INFORMATION info{};
  if (!GetAclInformation(dacl, &info, sizeof info, AclSizeInformation)) {
    facts.null_list = true;
    return facts;
  }
  for (DWORD i = 0; i < info.AceCount; ++i) {
    void* raw = nullptr;
    if (!GetAce(dacl, i, &raw)) {
      facts.entries.push_back(AceFacts{true, "?", 0xFFFFFFFF});
      continue;
    }
    const auto* header = static_cast<const ACE_HEADER*>(raw);
    AceFacts ace;
    ace.allows = !is_deny_ace(header->AceType);
    if (header->AceType == ACCESS_ALLOWED_ACE_TYPE || header->AceType == ACCESS_DENIED_ACE_TYPE ||
        header->AceType == ACCESS_ALLOWED_CALLBACK_ACE_TYPE || header->AceType == ACCESS_DENIED_CALLBACK_ACE_TYPE) {
      const auto* basic = static_cast<const ACCESS_ALLOWED_ACE*>(raw);
      ace.mask = basic->Mask;
      ace.sid = sid_text(const_cast<DWORD*>(&basic->SidStart)).value_or("?");
    } else {
      ace.mask = 0xFFFFFFFF;
      ace.sid = "?";
    }
    facts.entries.push_back(std::move(ace));
  }
  return facts;
}

agent_folder_detail::EntrySecurity read_entry_security(const std::filesystem::path& path) {
  agent_folder_detail::EntrySecurity out;
  UniqueHandle entry = open_entry(path, READ_CONTROL);
  if (!entry) return out;
  PSID owner = nullptr;
  PACL dacl = nullptr;
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  if (GetSecurityInfo(entry.get(), SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION, &owner,
                      nullptr, &dacl, nullptr, &descriptor) != ERROR_SUCCESS) {
    return out;
  }
  Unique<HLOCAL, local_free> free_descriptor(descriptor);
  out.owner = sid_text(owner);
  SECURITY_DESCRIPTOR_CONTROL control = 0;
  DWORD revision = 0;
  BOOL present = FALSE;
  BOOL defaulted = FALSE;
  PACL listed = nullptr;
  if (GetSecurityDescriptorControl(descriptor, &control, &revision) &&
      GetSecurityDescriptorDacl(descriptor, &present, &listed, &defaulted)) {
    out.access = access_facts(control, present, listed);
  }
  return out;
}

Status narrow_entry(const std::filesystem::path& path) {
  auto security = sddl_security(to_wide(kAgentFolderDacl));
  if (!security) return fail(security.error());
  BOOL present = FALSE;
  BOOL defaulted = FALSE;
  PACL dacl = nullptr;
  if (!GetSecurityDescriptorDacl(security->descriptor(), &present, &dacl, &defaulted)) return fail(last_error());
  UniqueHandle entry = open_entry(path, READ_CONTROL | WRITE_DAC);
  if (!entry) return fail(last_error());
  const DWORD result = SetSecurityInfo(entry.get(), SE_FILE_OBJECT,
                                       DACL_SECURITY_INFORMATION | PROTECTED_DACL_SECURITY_INFORMATION, nullptr,
                                       nullptr, dacl, nullptr);
  if (result != ERROR_SUCCESS) return fail(Error::os(static_cast<int>(result)));
  return {};
}

// The folder and everything below it, without going through links.
void collect_entries(const std::filesystem::path& folder, const std::string& relative,
                     const agent_folder_detail::AgentFolderRules& rules, std::vector<FolderEntryFacts>& out) {
  WIN32_FIND_DATAW found{};
  HANDLE find = FindFirstFileExW((folder / L"*").c_str(), FindExInfoBasic, &found, FindExSearchNameMatch, nullptr, 0);
  if (find == INVALID_HANDLE_VALUE) return;
  do {
    const std::wstring name = found.cFileName;
    if (name == L"." || name == L"..") continue;
    const std::filesystem::path path = folder / name;
    const std::string rel = relative.empty() ? from_wide_lossy(name) : relative + "\\" + from_wide_lossy(name);
    const bool link = (found.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0;
    FolderEntryFacts facts{rel, std::nullopt, link, std::nullopt};
    if (!link) {
      auto security = rules.read_security(path);
      facts.owner = std::move(security.owner);
      facts.access = std::move(security.access);
    }
    out.push_back(std::move(facts));
    if (!link && (found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0) collect_entries(path, rel, rules, out);
  } while (FindNextFileW(find, &found));
  FindClose(find);
}

// A folder made with the descriptor of the SDDL text.
Status make_with_sddl(const std::filesystem::path& path, const std::string& sddl) {
  auto security = sddl_security(to_wide(sddl));
  if (!security) return fail(security.error());
  SECURITY_ATTRIBUTES sa = security->attributes();
  if (!CreateDirectoryW(path.c_str(), &sa)) return fail(last_error());
  return {};
}

// Moves the untrusted folder (the link itself, when it is one) out of the program's folder,
// under a name no other account can have taken first.
Result<std::filesystem::path> move_out(const std::filesystem::path& folder, const std::filesystem::path& quarantine) {
  const std::filesystem::path target = quarantine / path_from_utf8(untrusted_folder_name(random_u64()));
  if (!MoveFileExW(folder.c_str(), target.c_str(), 0)) return fail(last_error());
  return target;
}

std::optional<std::filesystem::path> volume_root(const std::filesystem::path& path) {
  wchar_t buffer[MAX_PATH + 1] = {};
  if (!GetVolumePathNameW(path.c_str(), buffer, MAX_PATH + 1)) return std::nullopt;
  return std::filesystem::path(std::wstring(buffer, wcsnlen(buffer, MAX_PATH + 1)));
}

bool same_volume_text(const std::filesystem::path& a, const std::filesystem::path& b) {
  std::wstring x = a.native();
  std::wstring y = b.native();
  while (!x.empty() && (x.back() == L'\\' || x.back() == L'/')) x.pop_back();
  while (!y.empty() && (y.back() == L'\\' || y.back() == L'/')) y.pop_back();
  return CompareStringOrdinal(x.c_str(), static_cast<int>(x.size()), y.c_str(), static_cast<int>(y.size()), TRUE) ==
         CSTR_EQUAL;
}

// Where the untrusted folder goes: the quarantine, unless the folder is on another volume
// (a folder is moved only within its volume), and then the root of its own volume.
std::filesystem::path aside_place(const std::filesystem::path& folder,
                                  const agent_folder_detail::AgentFolderRules& rules) {
  if (!rules.volume_of) return rules.quarantine;
  const auto own = rules.volume_of(folder);
  const auto quarantine = rules.volume_of(rules.quarantine);
  if (own && quarantine && !same_volume_text(*own, *quarantine)) return *own;
  return rules.quarantine;
}

std::string entry_name(const std::string& relative) {
  return relative.empty() ? std::string("the folder") : fmt::format("\"{}\"", relative);
}

std::filesystem::path system_temp_folder() {
  wchar_t buffer[MAX_PATH + 1] = {};
  const UINT n = GetSystemWindowsDirectoryW(buffer, MAX_PATH + 1);
  const std::filesystem::path windows =
      n > 0 && n <= MAX_PATH ? std::filesystem::path(std::wstring(buffer, n)) : std::filesystem::path(L"C:\\Windows");
  return windows / L"Temp";
}

}  // namespace

std::filesystem::path agent_folder() {
  auto exe = current_executable();
  if (!exe || !exe->has_parent_path() || exe->parent_path().empty()) return std::filesystem::path("agent");
  return exe->parent_path() / "agent";
}

Result<std::filesystem::path> ensure_agent_folder(AgentFolderUser user) {
  const ProgramFolderRights rights("the agent folder");
  if (!rights.status()) return fail(rights.status().error());
  return agent_folder_detail::ensure_agent_folder_at(agent_folder(), agent_folder_detail::system_agent_folder_rules(user));
}

std::optional<std::string> take_agent_folder_notice() {
  std::lock_guard lock(g_notice_mu);
  return std::exchange(g_notice, std::nullopt);
}

Status write_agent_file(const std::filesystem::path& path, std::string_view bytes) {
  const ProgramFolderRights rights("the agent folder");
  if (!rights.status()) return fail(rights.status().error());
  std::filesystem::path tmp = path;
  tmp += L".tmp";
  // A file that exists keeps its descriptor when it is opened again: the temporary file is
  // made new, so that it has the owner asked for.
  DeleteFileW(tmp.c_str());
  auto security = sddl_security(to_wide(agent_item_sddl(process_is_system())));
  if (!security) return fail(security.error());
  SECURITY_ATTRIBUTES sa = security->attributes();
  {
    HANDLE raw = CreateFileW(tmp.c_str(), GENERIC_WRITE, 0, &sa, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (raw == INVALID_HANDLE_VALUE) return fail(last_error());
    UniqueHandle file(raw);
    std::size_t done = 0;
    while (done < bytes.size()) {
      DWORD put = 0;
      const auto want = static_cast<DWORD>(std::min<std::size_t>(bytes.size() - done, 1u << 20));
      if (!WriteFile(file.get(), bytes.data() + done, want, &put, nullptr) || put == 0) {
        const Error error = last_error();
        file.reset();
        DeleteFileW(tmp.c_str());
        return fail(error);
      }
      done += put;
    }
    if (!FlushFileBuffers(file.get())) {
      const Error error = last_error();
      file.reset();
      DeleteFileW(tmp.c_str());
      return fail(error);
    }
  }
  if (!MoveFileExW(tmp.c_str(), path.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
    const Error error = last_error();
    DeleteFileW(tmp.c_str());
    return fail(error);
  }
  return {};
}

Result<std::wstring> publish_agent_pipe_name(const std::filesystem::path& folder, std::uint32_t session) {
  const std::string name = agent_pipe_name_text(session, random_u64());
  if (auto st = write_agent_file(folder / agent_pipe_name_file_name(session), name); !st) return fail(st.error());
  return to_wide(name);
}

std::optional<FileIdentity> file_identity(const std::filesystem::path& path) {
  const ProgramFolderRights rights("the program folder");
  if (!rights.status()) return std::nullopt;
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

AgentFolderRules system_agent_folder_rules(AgentFolderUser user) {
  AgentFolderRules rules;
  rules.trusted_owners = {kSystemSid, kAdministratorsSid};
  if (user == AgentFolderUser::AgentRole) {
    if (auto me = process_account_sid(); me && *me != kSystemSid) rules.trusted_owners.push_back(*me);
  }
  rules.quarantine = system_temp_folder();
  rules.volume_of = volume_root;
  rules.read_security = read_entry_security;
  rules.narrow = narrow_entry;
  return rules;
}

Result<std::filesystem::path> ensure_agent_folder_at(const std::filesystem::path& folder,
                                                     const AgentFolderRules& rules) {
  const DWORD attributes = GetFileAttributesW(folder.c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES) {
    if (auto st = make_with_sddl(folder, agent_folder_sddl(process_is_system())); !st) return fail(st.error());
  } else {
    std::vector<FolderEntryFacts> entries;
    const bool link = (attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0;
    FolderEntryFacts itself{"", std::nullopt, link, std::nullopt};
    if (!link) {
      auto security = rules.read_security(folder);
      itself.owner = std::move(security.owner);
      itself.access = std::move(security.access);
    }
    entries.push_back(std::move(itself));
    if (!link) collect_entries(folder, "", rules, entries);
    if (auto reason = untrusted_folder_reason(entries, rules.trusted_owners)) {
      auto moved = move_out(folder, aside_place(folder, rules));
      if (!moved) {
        return fail(Error(ErrorKind::PermissionDenied,
                          fmt::format("the agent folder {} cannot be trusted ({}) and cannot be moved out of the "
                                      "program's folder: {}",
                                      path_display(folder), *reason, moved.error())));
      }
      if (auto st = make_with_sddl(folder, agent_folder_sddl(process_is_system())); !st) return fail(st.error());
      set_folder_notice(fmt::format("agent: the agent folder could not be trusted ({}); it was moved to {} and made anew",
                                    *reason, path_display(*moved)));
    } else if (const auto wide = entries_to_narrow(entries); !wide.empty()) {
      // Its owners are trusted, but its list lets other accounts read the keys of the copy.
      for (const std::string& relative : wide) {
        const std::filesystem::path path = relative.empty() ? folder : folder / path_from_utf8(relative);
        if (auto st = rules.narrow(path); !st) {
          return fail(Error(ErrorKind::PermissionDenied,
                            fmt::format("the agent folder {} lets other accounts in ({}) and its access list cannot "
                                        "be narrowed: {}",
                                        path_display(folder), entry_name(relative), st.error())));
        }
      }
      const std::string more = wide.size() > 1 ? fmt::format(" and {} more", wide.size() - 1) : std::string();
      set_folder_notice(fmt::format(
          "agent: the agent folder let other accounts in ({}{}); only SYSTEM and the administrators may use it again",
          entry_name(wide.front()), more));
    }
  }
  const std::filesystem::path logs = folder / "logs";
  if (auto st = make_with_sddl(logs, agent_item_sddl(process_is_system())); !st) {
    const DWORD now = GetFileAttributesW(logs.c_str());
    if (now == INVALID_FILE_ATTRIBUTES || (now & FILE_ATTRIBUTE_DIRECTORY) == 0) return fail(st.error());
  }
  return folder;
}

}  // namespace agent_folder_detail

}  // namespace tndl::win

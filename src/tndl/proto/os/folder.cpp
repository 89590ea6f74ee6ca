#include "tndl/proto/os/folder.hpp"

#include <cstddef>
#include <memory>
#include <string>
#include <system_error>
#include <utility>

#ifdef _WIN32
#include <windows.h>
#include <aclapi.h>
#include <winternl.h>
#else
#include <cerrno>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace tndl {

#ifdef _WIN32
namespace {

struct CloseToken {
  void operator()(HANDLE h) const { CloseHandle(h); }
};
using OwnedToken = std::unique_ptr<void, CloseToken>;

struct FreeLocal {
  void operator()(void* p) const { LocalFree(p); }
};

// The folder's path as the file system names it, links resolved: "\\?\C:\…" or "\\?\UNC\…".
Result<std::filesystem::path> final_path_of(HANDLE h) {
  std::wstring buffer(MAX_PATH, L'\0');
  for (int tries = 0; tries < 3; ++tries) {
    const DWORD n = GetFinalPathNameByHandleW(h, buffer.data(), static_cast<DWORD>(buffer.size()),
                                              FILE_NAME_NORMALIZED | VOLUME_NAME_DOS);
    if (n == 0) return fail(Error::last_os());
    if (n < buffer.size()) {
      buffer.resize(n);
      return std::filesystem::path(std::move(buffer));
    }
    buffer.assign(n + 1, L'\0');
  }
  return fail(std::string("the folder's path keeps changing"));
}

// Opening an item relative to a folder's handle needs the native call; it is looked up once.
using NtCreateFileCall = NTSTATUS(NTAPI*)(PHANDLE, ACCESS_MASK, POBJECT_ATTRIBUTES, PIO_STATUS_BLOCK, PLARGE_INTEGER,
                                          ULONG, ULONG, ULONG, ULONG, PVOID, ULONG);
using NtStatusToErrorCall = ULONG(NTAPI*)(NTSTATUS);
struct NativeFileCalls {
  NtCreateFileCall create = nullptr;
  NtStatusToErrorCall to_error = nullptr;
};
const NativeFileCalls& native_file_calls() {
  static const NativeFileCalls calls = [] {
    NativeFileCalls c;
    if (HMODULE ntdll = GetModuleHandleW(L"ntdll.dll")) {
      c.create = reinterpret_cast<NtCreateFileCall>(reinterpret_cast<void*>(GetProcAddress(ntdll, "NtCreateFile")));
      c.to_error =
          reinterpret_cast<NtStatusToErrorCall>(reinterpret_cast<void*>(GetProcAddress(ntdll, "RtlNtStatusToDosError")));
    }
    return c;
  }();
  return calls;
}

constexpr ULONG kOpenExisting = 0x1;          // FILE_OPEN
constexpr ULONG kFolderOnly = 0x1;            // FILE_DIRECTORY_FILE
constexpr ULONG kWaitForIo = 0x20;            // FILE_SYNCHRONOUS_IO_NONALERT
constexpr ULONG kTheLinkItself = 0x00200000;  // FILE_OPEN_REPARSE_POINT
constexpr ULONG kCaseInsensitive = 0x40;      // OBJ_CASE_INSENSITIVE

// Opens the entry `name` of the folder `parent` itself, a link as the link.
Result<HANDLE> open_relative(HANDLE parent, const std::filesystem::path& name, ACCESS_MASK access, ULONG share,
                             ULONG options) {
  const auto& calls = native_file_calls();
  if (calls.create == nullptr || calls.to_error == nullptr) return fail(ErrorKind::Unsupported, "no NtCreateFile");
  const std::wstring& text = name.native();
  if (text.empty() || text == L"." || text == L".." || text.find_first_of(L"\\/:") != std::wstring::npos ||
      text.size() > 32767) {
    return fail(Error::invalid_input("not one name"));
  }
  UNICODE_STRING object_name{};
  object_name.Buffer = const_cast<PWSTR>(text.c_str());
  object_name.Length = static_cast<USHORT>(text.size() * sizeof(wchar_t));
  object_name.MaximumLength = object_name.Length;
  OBJECT_ATTRIBUTES attributes{};
  attributes.Length = sizeof attributes;
  attributes.RootDirectory = parent;
  attributes.ObjectName = &object_name;
  attributes.Attributes = kCaseInsensitive;
  IO_STATUS_BLOCK io{};
  HANDLE h = nullptr;
  const NTSTATUS status = calls.create(&h, access | SYNCHRONIZE, &attributes, &io, nullptr, 0, share, kOpenExisting,
                                       options | kTheLinkItself | kWaitForIo, nullptr, 0);
  if (status < 0) return fail(Error::os(static_cast<int>(calls.to_error(status))));
  return h;
}

}  // namespace

Result<bool> folder_detail::token_may_create_in(void* token, void* descriptor) {
  GENERIC_MAPPING mapping{FILE_GENERIC_READ, FILE_GENERIC_WRITE, FILE_GENERIC_EXECUTE, FILE_ALL_ACCESS};
  PRIVILEGE_SET privileges{};
  DWORD privileges_size = sizeof privileges;
  DWORD granted = 0;
  BOOL allowed = FALSE;
  if (!AccessCheck(static_cast<PSECURITY_DESCRIPTOR>(descriptor), static_cast<HANDLE>(token),
                   FILE_ADD_FILE | FILE_ADD_SUBDIRECTORY, &mapping, &privileges, &privileges_size, &granted,
                   &allowed)) {
    return fail(Error::last_os());
  }
  return allowed != FALSE;
}
#endif

Result<HeldFolder> HeldFolder::open(const std::filesystem::path& path) {
  HeldFolder held;
#ifdef _WIN32
  // No one may delete or rename the folder while it is held: a folder with an open handle
  // below it cannot be renamed either, so no link can take the place of any folder on the way.
  HANDLE h = CreateFileW(path.c_str(), FILE_LIST_DIRECTORY | FILE_READ_ATTRIBUTES | READ_CONTROL | SYNCHRONIZE,
                         FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS,
                         nullptr);
  if (h == INVALID_HANDLE_VALUE) return fail(Error::last_os());
  held.handle_ = h;
  BY_HANDLE_FILE_INFORMATION info{};
  if (!GetFileInformationByHandle(h, &info)) return fail(Error::last_os());
  if ((info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) == 0) return fail(ErrorKind::InvalidInput, "not a folder");
  auto final = final_path_of(h);
  if (!final) return fail(std::move(final).error());
  held.path_ = std::move(*final);
#else
  int fd;
  do {
    fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return fail(Error::last_os());
  held.handle_ = fd;
  std::error_code ec;
  held.path_ = std::filesystem::canonical(path, ec);
  if (ec) return fail(Error::os(ec.value()));
#endif
  return held;
}

HeldFolder::HeldFolder(HeldFolder&& other) noexcept
    : handle_(std::exchange(other.handle_, kNone)), path_(std::move(other.path_)) {}

HeldFolder& HeldFolder::operator=(HeldFolder&& other) noexcept {
  if (this != &other) {
    close();
    handle_ = std::exchange(other.handle_, kNone);
    path_ = std::move(other.path_);
  }
  return *this;
}

HeldFolder::~HeldFolder() { close(); }

bool HeldFolder::is_open() const { return handle_ != kNone; }

void HeldFolder::close() noexcept {
  if (handle_ == kNone) return;
#ifdef _WIN32
  CloseHandle(handle_);
#else
  ::close(handle_);
#endif
  handle_ = kNone;
}

Result<HeldFolder> HeldFolder::open_folder(const std::filesystem::path& name) const {
  if (!is_open()) return fail(ErrorKind::InvalidInput, "no folder held");
  HeldFolder child;
#ifdef _WIN32
  auto h = open_relative(handle_, name, FILE_LIST_DIRECTORY | FILE_READ_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE,
                         kFolderOnly);
  if (!h) {
    if (h.error().os_code() == ERROR_DIRECTORY) return fail(ErrorKind::InvalidInput, "not a folder");
    return fail(std::move(h).error());
  }
  child.handle_ = *h;
  BY_HANDLE_FILE_INFORMATION info{};
  if (!GetFileInformationByHandle(*h, &info)) return fail(Error::last_os());
  // A junction or a folder link is opened as itself: it is refused from its own handle.
  if ((info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0) {
    return fail(ErrorKind::PermissionDenied, "a link: not followed");
  }
#else
  int fd;
  do {
    fd = ::openat(handle_, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) {
    const int error = errno;
    struct stat st {};
    if (error != ENOENT && ::fstatat(handle_, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
      if (S_ISLNK(st.st_mode)) return fail(ErrorKind::PermissionDenied, "a link: not followed");
      if (!S_ISDIR(st.st_mode)) return fail(ErrorKind::InvalidInput, "not a folder");
    }
    return fail(Error::os(error));
  }
  child.handle_ = fd;
#endif
  child.path_ = path_ / name;
  return child;
}

Result<std::vector<HeldFolder::Entry>> HeldFolder::list() const {
  if (!is_open()) return fail(ErrorKind::InvalidInput, "no folder held");
  std::vector<Entry> out;
#ifdef _WIN32
  constexpr std::size_t kListBytes = 64 * 1024;
  auto buffer = std::make_unique<std::uint64_t[]>(kListBytes / sizeof(std::uint64_t));  // aligned for the entries
  for (;;) {
    if (!GetFileInformationByHandleEx(handle_, FileIdBothDirectoryInfo, buffer.get(), kListBytes)) {
      if (GetLastError() == ERROR_NO_MORE_FILES) break;
      return fail(Error::last_os());
    }
    const auto* at = reinterpret_cast<const std::byte*>(buffer.get());
    for (;;) {
      const auto* e = reinterpret_cast<const FILE_ID_BOTH_DIR_INFO*>(at);
      std::wstring name(e->FileName, e->FileNameLength / sizeof(wchar_t));
      if (name != L"." && name != L"..") {
        out.push_back(Entry{std::filesystem::path(std::move(name)), (e->FileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0,
                            (e->FileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0});
      }
      if (e->NextEntryOffset == 0) break;
      at += e->NextEntryOffset;
    }
  }
#else
  const int fd = ::dup(handle_);
  if (fd < 0) return fail(Error::last_os());
  DIR* dir = ::fdopendir(fd);
  if (dir == nullptr) {
    const Error e = Error::last_os();
    ::close(fd);
    return fail(e);
  }
  ::rewinddir(dir);
  for (;;) {
    errno = 0;
    const dirent* d = ::readdir(dir);
    if (d == nullptr) {
      const int error = errno;
      ::closedir(dir);
      if (error != 0) return fail(Error::os(error));
      break;
    }
    const std::string name = d->d_name;
    if (name == "." || name == "..") continue;
    struct stat st {};
    if (::fstatat(handle_, d->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;  // gone meanwhile
    out.push_back(Entry{std::filesystem::path(name), S_ISDIR(st.st_mode), S_ISLNK(st.st_mode)});
  }
#endif
  return out;
}

Status HeldFolder::remove(const std::filesystem::path& name) const {
  if (!is_open()) return fail(ErrorKind::InvalidInput, "no folder held");
#ifdef _WIN32
  auto h = open_relative(handle_, name, DELETE | FILE_READ_ATTRIBUTES,
                         FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, 0);
  if (!h) return fail(std::move(h).error());
  FILE_DISPOSITION_INFO disposition{};
  disposition.DeleteFile = TRUE;
  const BOOL ok = SetFileInformationByHandle(*h, FileDispositionInfo, &disposition, sizeof disposition);
  Error e = ok ? Error() : Error::last_os();
  CloseHandle(*h);
  if (!ok) return fail(std::move(e));
#else
  struct stat st {};
  if (::fstatat(handle_, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return fail(Error::last_os());
  if (::unlinkat(handle_, name.c_str(), S_ISDIR(st.st_mode) ? AT_REMOVEDIR : 0) != 0) return fail(Error::last_os());
#endif
  return {};
}

bool runs_elevated() {
#ifdef _WIN32
  HANDLE raw = nullptr;
  if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &raw)) return false;
  OwnedToken process(raw);
  TOKEN_ELEVATION_TYPE type = TokenElevationTypeDefault;
  DWORD size = 0;
  if (!GetTokenInformation(process.get(), TokenElevationType, &type, sizeof type, &size)) return false;
  return type == TokenElevationTypeFull;
#else
  return false;
#endif
}

Result<bool> HeldFolder::user_may_create_in() const {
  if (!is_open()) return fail(ErrorKind::InvalidInput, "no folder held");
#ifdef _WIN32
  HANDLE raw = nullptr;
  if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &raw)) return fail(Error::last_os());
  OwnedToken process(raw);
  TOKEN_ELEVATION_TYPE type = TokenElevationTypeDefault;
  DWORD size = 0;
  if (!GetTokenInformation(process.get(), TokenElevationType, &type, sizeof type, &size)) {
    return fail(Error::last_os());
  }
  // Without a split token (no elevation, or an account that is never filtered) the process's
  // rights are the user's everyday ones: the system's own checks on each write suffice.
  if (type != TokenElevationTypeFull) return true;
  TOKEN_LINKED_TOKEN linked{};
  if (!GetTokenInformation(process.get(), TokenLinkedToken, &linked, sizeof linked, &size)) {
    return fail(Error::last_os());
  }
  OwnedToken user(linked.LinkedToken);
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  const DWORD got = GetSecurityInfo(handle_, SE_FILE_OBJECT,
                                    OWNER_SECURITY_INFORMATION | GROUP_SECURITY_INFORMATION |
                                        DACL_SECURITY_INFORMATION | LABEL_SECURITY_INFORMATION,
                                    nullptr, nullptr, nullptr, nullptr, &descriptor);
  if (got != ERROR_SUCCESS) return fail(Error::os(static_cast<int>(got)));
  std::unique_ptr<void, FreeLocal> owned_descriptor(descriptor);
  return folder_detail::token_may_create_in(user.get(), descriptor);
#else
  return true;
#endif
}

}  // namespace tndl

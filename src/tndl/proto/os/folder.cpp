#include "tndl/proto/os/folder.hpp"

#include <algorithm>
#include <cstddef>
#include <cstring>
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
using NtSetInformationFileCall = NTSTATUS(NTAPI*)(HANDLE, PIO_STATUS_BLOCK, PVOID, ULONG, ULONG);
struct NativeFileCalls {
  NtCreateFileCall create = nullptr;
  NtStatusToErrorCall to_error = nullptr;
  NtSetInformationFileCall set_information = nullptr;
};
const NativeFileCalls& native_file_calls() {
  static const NativeFileCalls calls = [] {
    NativeFileCalls c;
    if (HMODULE ntdll = GetModuleHandleW(L"ntdll.dll")) {
      c.create = reinterpret_cast<NtCreateFileCall>(reinterpret_cast<void*>(GetProcAddress(ntdll, "NtCreateFile")));
      c.to_error =
          reinterpret_cast<NtStatusToErrorCall>(reinterpret_cast<void*>(GetProcAddress(ntdll, "RtlNtStatusToDosError")));
      c.set_information = reinterpret_cast<NtSetInformationFileCall>(
          reinterpret_cast<void*>(GetProcAddress(ntdll, "NtSetInformationFile")));
    }
    return c;
  }();
  return calls;
}

constexpr ULONG kOpenExisting = 0x1;          // FILE_OPEN
constexpr ULONG kCreateNew = 0x2;             // FILE_CREATE
constexpr ULONG kFolderOnly = 0x1;            // FILE_DIRECTORY_FILE
constexpr ULONG kPastTheCache = 0x8;          // FILE_NO_INTERMEDIATE_BUFFERING
constexpr ULONG kFileOnly = 0x40;             // FILE_NON_DIRECTORY_FILE
constexpr ULONG kRenameInformation = 10;      // FileRenameInformation

// The rename request of the native call (FILE_RENAME_INFORMATION): the new name is taken
// relative to the folder handle it carries.
struct RenameInformation {
  BOOLEAN replace_if_exists;
  HANDLE root_directory;
  ULONG file_name_length;
  WCHAR file_name[1];
};
constexpr ULONG kWaitForIo = 0x20;            // FILE_SYNCHRONOUS_IO_NONALERT
constexpr ULONG kTheLinkItself = 0x00200000;  // FILE_OPEN_REPARSE_POINT
constexpr ULONG kCaseInsensitive = 0x40;      // OBJ_CASE_INSENSITIVE

// Opens the entry `name` of the folder `parent` itself, a link as the link; with kCreateNew,
// makes it, and fails when anything has that name.
Result<HANDLE> open_relative(HANDLE parent, const std::filesystem::path& name, ACCESS_MASK access, ULONG share,
                             ULONG options, ULONG disposition = kOpenExisting) {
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
  const NTSTATUS status = calls.create(&h, access | SYNCHRONIZE, &attributes, &io, nullptr, FILE_ATTRIBUTE_NORMAL, share,
                                       disposition, options | kTheLinkItself | kWaitForIo, nullptr, 0);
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

Result<HeldFolder> HeldFolder::make_folder(const std::filesystem::path& name) const {
  if (!is_open()) return fail(ErrorKind::InvalidInput, "no folder held");
  HeldFolder child;
#ifdef _WIN32
  auto h = open_relative(handle_, name, FILE_LIST_DIRECTORY | FILE_READ_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE,
                         kFolderOnly, kCreateNew);
  if (!h) return fail(std::move(h).error());
  child.handle_ = *h;
#else
  if (::mkdirat(handle_, name.c_str(), 0777) != 0) return fail(Error::last_os());
  // Whatever has the name by now is opened only when it is a folder, never through a link.
  auto opened = open_folder(name);
  if (!opened) return opened;
  child = std::move(*opened);
#endif
  child.path_ = path_ / name;
  return child;
}

Result<File> HeldFolder::create_file(const std::filesystem::path& name, bool direct) const {
  if (!is_open()) return fail(ErrorKind::InvalidInput, "no folder held");
#ifdef _WIN32
  const auto create = [&](ULONG past_the_cache) {
    return open_relative(handle_, name, GENERIC_WRITE | DELETE | FILE_READ_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_DELETE,
                         kFileOnly | past_the_cache, kCreateNew);
  };
  auto h = direct ? create(kPastTheCache) : create(0);
  if (!h && direct && h.error().kind() != ErrorKind::AlreadyExists) {
    // Nothing was made: the file goes through the cache, as every file may.
    direct = false;
    h = create(0);
  }
  if (!h) return fail(std::move(h).error());
  File file(*h);
#else
  int fd;
  do {
    fd = ::openat(handle_, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return fail(Error::last_os());
  File file(fd);
#endif
  if (direct) file.go_direct(path_ / name);
  return file;
}

Result<File> HeldFolder::open_reserved(const std::filesystem::path& name, bool direct) const {
  if (!is_open()) return fail(ErrorKind::InvalidInput, "no folder held");
#ifdef _WIN32
  const auto open = [&](ULONG past_the_cache) {
    return open_relative(handle_, name, GENERIC_WRITE | DELETE | FILE_READ_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_DELETE,
                         kFileOnly | past_the_cache);
  };
  auto h = direct ? open(kPastTheCache) : open(0);
  if (!h && direct) {
    direct = false;
    h = open(0);
  }
  if (!h) return fail(std::move(h).error());
  return File::take_reserved(*h, direct, path_ / name);
#else
  int fd;
  do {
    fd = ::openat(handle_, name.c_str(), O_WRONLY | O_NOFOLLOW | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) {
    if (errno == ELOOP) return fail(ErrorKind::PermissionDenied, "not the file reserved for it");
    return fail(Error::last_os());
  }
  return File::take_reserved(fd, direct, path_ / name);
#endif
}

bool HeldFolder::has(const std::filesystem::path& name) const {
  if (!is_open()) return false;
#ifdef _WIN32
  auto h = open_relative(handle_, name, FILE_READ_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, 0);
  if (h) {
    CloseHandle(*h);
    return true;
  }
  // Anything but a missing name (a file being deleted, one this user may not open) is there.
  const int code = h.error().os_code();
  return code != ERROR_FILE_NOT_FOUND && code != ERROR_PATH_NOT_FOUND;
#else
  struct stat st {};
  return ::fstatat(handle_, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 || errno != ENOENT;
#endif
}

Status HeldFolder::rename_new(const std::filesystem::path& from, const std::filesystem::path& to) const {
  if (!is_open()) return fail(ErrorKind::InvalidInput, "no folder held");
#ifdef _WIN32
  const auto& calls = native_file_calls();
  if (calls.set_information == nullptr) return fail(ErrorKind::Unsupported, "no NtSetInformationFile");
  const std::wstring& target = to.native();
  if (target.empty() || target.find_first_of(L"\\/:") != std::wstring::npos || target.size() > 32767) {
    return fail(Error::invalid_input("not one name"));
  }
  auto h = open_relative(handle_, from, DELETE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, 0);
  if (!h) return fail(std::move(h).error());
  // The system takes no less than the whole structure, whose name field holds one character
  // and its padding: a name of one character is shorter than that.
  const std::size_t bytes =
      std::max(offsetof(RenameInformation, file_name) + target.size() * sizeof(wchar_t), sizeof(RenameInformation));
  std::vector<std::uint64_t> buffer((bytes + sizeof(std::uint64_t) - 1) / sizeof(std::uint64_t) + 1);
  auto* info = reinterpret_cast<RenameInformation*>(buffer.data());
  info->replace_if_exists = FALSE;
  info->root_directory = handle_;
  info->file_name_length = static_cast<ULONG>(target.size() * sizeof(wchar_t));
  std::memcpy(info->file_name, target.data(), info->file_name_length);
  IO_STATUS_BLOCK io{};
  const NTSTATUS status = calls.set_information(*h, &io, info, static_cast<ULONG>(bytes), kRenameInformation);
  CloseHandle(*h);
  if (status < 0) return fail(Error::os(static_cast<int>(calls.to_error(status))));
#else
  if (::renameat2(handle_, from.c_str(), handle_, to.c_str(), RENAME_NOREPLACE) == 0) return {};
  if (errno != EINVAL && errno != ENOSYS) return fail(Error::last_os());
  // A file system without the no-replace rename: a hard link takes the name only while it
  // is free, then the old name goes.
  if (::linkat(handle_, from.c_str(), handle_, to.c_str(), 0) != 0) return fail(Error::last_os());
  if (::unlinkat(handle_, from.c_str(), 0) != 0) {
    Error e = Error::last_os();
    (void)::unlinkat(handle_, to.c_str(), 0);
    return fail(std::move(e));
  }
#endif
  return {};
}

Result<HeldFolder::Identity> HeldFolder::identity() const {
  if (!is_open()) return fail(ErrorKind::InvalidInput, "no folder held");
#ifdef _WIN32
  BY_HANDLE_FILE_INFORMATION info{};
  if (!GetFileInformationByHandle(handle_, &info)) return fail(Error::last_os());
  return Identity{info.dwVolumeSerialNumber,
                  (static_cast<std::uint64_t>(info.nFileIndexHigh) << 32) | info.nFileIndexLow};
#else
  struct stat st {};
  if (::fstat(handle_, &st) != 0) return fail(Error::last_os());
  return Identity{static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino)};
#endif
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

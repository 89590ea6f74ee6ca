#include "tndl/proto/files/folder.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstring>
#include <iterator>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>

#include <fmt/format.h>

#include "tndl/proto/files/door.hpp"
#include "tndl/proto/os/process.hpp"
#include "tndl/proto/os/random.hpp"

#ifdef _WIN32
#include <windows.h>
#include <aclapi.h>
#include <sddl.h>
#include <winternl.h>
#else
#include <cerrno>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>
#endif

namespace tndl {

namespace {

// The rights a handle's operations take: the process's own only for a handle opened by a path
// under OwnRights (or from such a handle), and only while an OwnRights lives on the thread; the
// user's for everything of a user's place, whatever lives on the thread.
RightsPlace place_of(bool own) { return own ? RightsPlace::named : RightsPlace::user; }

}  // namespace

#ifdef _WIN32
namespace {

struct CloseToken {
  void operator()(HANDLE h) const { CloseHandle(h); }
};
using OwnedToken = std::unique_ptr<void, CloseToken>;

struct FreeLocal {
  void operator()(void* p) const { LocalFree(p); }
};

std::atomic<bool> g_refuse_dos_paths{false};

// The folder's path as the file system names it, links resolved, with its volume named as `volume`
// asks (VOLUME_NAME_DOS, VOLUME_NAME_GUID).
Result<std::filesystem::path> final_path_as(HANDLE h, DWORD volume) {
  // As the system answers for a volume that has no drive letter and is mounted in no folder of one.
  if (volume == VOLUME_NAME_DOS && g_refuse_dos_paths.load()) return fail(Error::os(ERROR_PATH_NOT_FOUND));
  std::wstring buffer(MAX_PATH, L'\0');
  for (int tries = 0; tries < 3; ++tries) {
    const DWORD n =
        GetFinalPathNameByHandleW(h, buffer.data(), static_cast<DWORD>(buffer.size()), FILE_NAME_NORMALIZED | volume);
    if (n == 0) return fail(Error::last_os());
    if (n < buffer.size()) {
      buffer.resize(n);
      return std::filesystem::path(std::move(buffer));
    }
    buffer.assign(n + 1, L'\0');
  }
  return fail(std::string("the folder's path keeps changing"));
}

// The folder's path as the file system names it, links resolved: "\\?\C:\…" or "\\?\UNC\…"; on a
// volume that has no drive letter (one mounted in a folder only), which has no such path,
// "\\?\Volume{…}\…".
Result<std::filesystem::path> final_path_of(HANDLE h) {
  auto dos = final_path_as(h, VOLUME_NAME_DOS);
  if (dos) return dos;
  auto guid = final_path_as(h, VOLUME_NAME_GUID);
  if (guid) return guid;
  return dos;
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
// makes it (with the security `descriptor` when one is given), and fails when anything has that
// name.
Result<HANDLE> open_relative(RightsPlace place, HANDLE parent, const std::filesystem::path& name, ACCESS_MASK access,
                             ULONG share, ULONG options, ULONG disposition = kOpenExisting,
                             const void* descriptor = nullptr) {
  const UserRights rights(place);
  if (!rights.status()) return fail(rights.status().error());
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
  attributes.SecurityDescriptor = const_cast<void*>(descriptor);
  // A pipe's server could only learn who opens it, never act as this process (see
  // file_detail::kIdentifyOnly): nothing below a folder of a disk is a pipe, yet every open of
  // this layer says so.
  SECURITY_QUALITY_OF_SERVICE quality{sizeof quality, SecurityIdentification, SECURITY_STATIC_TRACKING, FALSE};
  attributes.SecurityQualityOfService = &quality;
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


namespace {

#ifdef _WIN32
constexpr ULONG kOpenOrMake = 0x3;  // FILE_OPEN_IF

// A time of the file system (100 ns steps since 1601) on the library's file clock.
std::filesystem::file_time_type file_time_of(std::int64_t ticks) {
  using namespace std::chrono;
  constexpr std::int64_t kTicksTo1970 = 116444736000000000LL;
  const duration<std::int64_t, std::ratio<1, 10'000'000>> since_1970(ticks - kTicksTo1970);
  return file_clock::from_sys(sys_time<system_clock::duration>(duration_cast<system_clock::duration>(since_1970)));
}

Result<BY_HANDLE_FILE_INFORMATION> information_of(HANDLE h) {
  BY_HANDLE_FILE_INFORMATION info{};
  if (!GetFileInformationByHandle(h, &info)) return fail(Error::last_os());
  return info;
}
#else
std::filesystem::file_time_type file_time_of(const struct timespec& t) {
  using namespace std::chrono;
  const auto since_1970 = seconds(t.tv_sec) + nanoseconds(t.tv_nsec);
  return file_clock::from_sys(sys_time<system_clock::duration>(duration_cast<system_clock::duration>(since_1970)));
}

// One entry of a folder opened relative to it, never through a link: ELOOP (a link there) is
// told as one.
Result<int> open_at(int folder, const std::filesystem::path& name, int flags, mode_t mode = 0) {
  int fd;
  do {
    fd = ::openat(folder, name.c_str(), flags | O_NOFOLLOW | O_CLOEXEC, mode);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) {
    if (errno == ELOOP) return fail(ErrorKind::PermissionDenied, "a link: not followed");
    return fail(Error::last_os());
  }
  return fd;
}
#endif

#ifndef _WIN32
// Renames the entry `from` of the folder `folder` to `to` in it only while `to` is free.
Status rename_at_free(int folder, const char* from, const char* to) {
  if (::renameat2(folder, from, folder, to, RENAME_NOREPLACE) == 0) return {};
  if (errno != EINVAL && errno != ENOSYS) return fail(Error::last_os());
  // A file system without the no-replace rename: a hard link takes the name only while it is
  // free, then the old name goes.
  if (::linkat(folder, from, folder, to, 0) != 0) return fail(Error::last_os());
  if (::unlinkat(folder, from, 0) != 0) {
    Error e = Error::last_os();
    (void)::unlinkat(folder, to, 0);
    return fail(std::move(e));
  }
  return {};
}
#endif

constexpr const char* kLinkRefused = "a link: not followed";
constexpr const char* kMoreNames = "a file with more names than one: not written";

bool valid_name(const std::filesystem::path& name) {
  const auto& text = name.native();
  return !text.empty() && name.filename() == name && name != "." && name != "..";
}

// Whether two paths of a folder are one text, separators at the end aside (the system compares
// names without regard to letter case on Windows).
bool same_folder_text(std::basic_string_view<std::filesystem::path::value_type> a,
                      std::basic_string_view<std::filesystem::path::value_type> b) {
  using Char = std::filesystem::path::value_type;
  const auto trimmed = [](std::basic_string_view<Char> text) {
    while (text.size() > 1 && (text.back() == Char('\\') || text.back() == Char('/'))) text.remove_suffix(1);
    return text;
  };
  a = trimmed(a);
  b = trimmed(b);
#ifdef _WIN32
  return CompareStringOrdinal(a.data(), static_cast<int>(a.size()), b.data(), static_cast<int>(b.size()), TRUE) ==
         CSTR_EQUAL;
#else
  return a == b;
#endif
}

}  // namespace

namespace {
std::mutex g_removal_seam_mu;
std::function<void(const std::filesystem::path&)> g_removal_seam;
}  // namespace

void folder_detail::set_before_removal(std::function<void(const std::filesystem::path&)> hook) {
  std::lock_guard lock(g_removal_seam_mu);
  g_removal_seam = std::move(hook);
}

void folder_detail::before_removal(const std::filesystem::path& name) {
  std::function<void(const std::filesystem::path&)> hook;
  {
    std::lock_guard lock(g_removal_seam_mu);
    hook = g_removal_seam;
  }
  if (hook) hook(name);
}

namespace {
std::mutex g_look_seam_mu;
std::atomic<bool> g_look_seam_set{false};
std::function<int(const std::filesystem::path&, const std::filesystem::path&)> g_look_seam;

// The failure a test has a look at `name` in `folder` give; 0: none, the system is asked.
int look_failure(const std::filesystem::path& folder, const std::filesystem::path& name) {
  if (!g_look_seam_set.load(std::memory_order_acquire)) return 0;
  std::function<int(const std::filesystem::path&, const std::filesystem::path&)> hook;
  {
    std::lock_guard lock(g_look_seam_mu);
    hook = g_look_seam;
  }
  return hook ? hook(folder, name) : 0;
}
}  // namespace

void folder_detail::set_look_failure(
    std::function<int(const std::filesystem::path& folder, const std::filesystem::path& name)> hook) {
  std::lock_guard lock(g_look_seam_mu);
  g_look_seam_set.store(static_cast<bool>(hook), std::memory_order_release);
  g_look_seam = std::move(hook);
}

std::optional<bool> folder_detail::there_by_error(int code) {
  switch (code) {
#ifdef _WIN32
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
      return false;
    case ERROR_ACCESS_DENIED:
    case ERROR_SHARING_VIOLATION:
    case ERROR_DELETE_PENDING:
      return true;
#else
    case ENOENT:
      return false;
    case EACCES:
    case EPERM:
    case EOVERFLOW:  // an item too large for what the call could tell of it
      return true;
#endif
    default:
      // Only an answer that speaks of the name itself counts: a look that failed otherwise (a
      // drive gone, a share that does not answer) says nothing of it, and taking every such
      // name for taken would have a receive try one numbered name after another in vain.
      return std::nullopt;
  }
}

void folder_detail::refuse_dos_paths(bool refuse) {
#ifdef _WIN32
  g_refuse_dos_paths.store(refuse);
#else
  (void)refuse;
#endif
}

Result<HeldFolder> HeldFolder::open(const std::filesystem::path& path) { return open(FullPath::of(path)); }

Result<HeldFolder> HeldFolder::open(const FullPath& full) {
  const std::filesystem::path& path = full.path();
  // The caller names the folder: under OwnRights it is one only administrators may change, and
  // the hold keeps that for what is done in it.
  const UserRights rights(RightsPlace::named);
  if (!rights.status()) return fail(rights.status().error());
  HeldFolder held;
  held.own_ = own_rights_live();
#ifdef _WIN32
  // No one may delete or rename the folder while it is held: a folder with an open handle
  // below it cannot be renamed either, so no link can take the place of any folder on the way.
  HANDLE h = CreateFileW(path.c_str(), FILE_LIST_DIRECTORY | FILE_READ_ATTRIBUTES | READ_CONTROL | SYNCHRONIZE,
                         FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                         FILE_FLAG_BACKUP_SEMANTICS | file_detail::kIdentifyOnly, nullptr);
  if (h == INVALID_HANDLE_VALUE) return fail(Error::last_os());
  held.handle_ = h;
  // A pipe, a console or a device named as a folder is refused before anything is asked of it.
  if (!file_detail::on_a_disk(h)) return fail(file_detail::not_on_a_disk());
  BY_HANDLE_FILE_INFORMATION info{};
  if (!GetFileInformationByHandle(h, &info)) return fail(Error::last_os());
  // The system's own answer for a file where a folder is named.
  if ((info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) == 0) return fail(Error::os(ERROR_DIRECTORY));
  auto final = final_path_of(h);
  if (!final) return fail(std::move(final).error());
  held.path_ = std::move(*final);
  held.reached_without_link_ = same_folder_text(path.native(), held.path_.native());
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
  // The path as named, with "." and ".." taken as the system takes them on Windows.
  held.reached_without_link_ = same_folder_text(path.lexically_normal().native(), held.path_.native());
#endif
  return held;
}

HeldFolder::HeldFolder(HeldFolder&& other) noexcept
    : handle_(std::exchange(other.handle_, kNone)),
      path_(std::move(other.path_)),
      own_(std::exchange(other.own_, false)),
      reached_without_link_(std::exchange(other.reached_without_link_, false)) {}

HeldFolder& HeldFolder::operator=(HeldFolder&& other) noexcept {
  if (this != &other) {
    close();
    handle_ = std::exchange(other.handle_, kNone);
    path_ = std::move(other.path_);
    own_ = std::exchange(other.own_, false);
    reached_without_link_ = std::exchange(other.reached_without_link_, false);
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
  const UserRights rights(place_of(own_));
  if (!rights.status()) return fail(rights.status().error());
  HeldFolder child;
#ifdef _WIN32
  auto h = open_relative(place_of(own_), handle_, name, FILE_LIST_DIRECTORY | FILE_READ_ATTRIBUTES | READ_CONTROL,
                         FILE_SHARE_READ | FILE_SHARE_WRITE,
                         kFolderOnly);
  if (!h) {
    if (h.error().os_code() == ERROR_DIRECTORY) return fail(ErrorKind::InvalidInput, "not a folder");
    return fail(std::move(h).error());
  }
  child.handle_ = *h;
  BY_HANDLE_FILE_INFORMATION info{};
  if (!GetFileInformationByHandle(*h, &info)) return fail(Error::last_os());
  // A junction or a folder link is opened as itself: it is refused from its own handle.
  if ((info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0) return fail(ErrorKind::PermissionDenied, kLinkRefused);
#else
  int fd;
  do {
    fd = ::openat(handle_, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) {
    const int error = errno;
    struct stat st {};
    if (error != ENOENT && ::fstatat(handle_, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
      if (S_ISLNK(st.st_mode)) return fail(ErrorKind::PermissionDenied, kLinkRefused);
      if (!S_ISDIR(st.st_mode)) return fail(ErrorKind::InvalidInput, "not a folder");
    }
    return fail(Error::os(error));
  }
  child.handle_ = fd;
#endif
  child.path_ = path_ / name;
  child.own_ = own_;
  child.reached_without_link_ = reached_without_link_;
  return child;
}

Result<std::vector<HeldFolder::Entry>> HeldFolder::list() const {
  if (!is_open()) return fail(ErrorKind::InvalidInput, "no folder held");
  const UserRights rights(place_of(own_));
  if (!rights.status()) return fail(rights.status().error());
  std::vector<Entry> out;
#ifdef _WIN32
  constexpr std::size_t kListBytes = 64 * 1024;
  auto buffer = std::make_unique<std::uint64_t[]>(kListBytes / sizeof(std::uint64_t));  // aligned for the entries
  // Listed from its start, also when the handle listed it before.
  FILE_INFO_BY_HANDLE_CLASS what = FileIdBothDirectoryRestartInfo;
  for (;;) {
    if (!GetFileInformationByHandleEx(handle_, what, buffer.get(), kListBytes)) {
      if (GetLastError() == ERROR_NO_MORE_FILES) break;
      return fail(Error::last_os());
    }
    what = FileIdBothDirectoryInfo;
    const auto* at = reinterpret_cast<const std::byte*>(buffer.get());
    for (;;) {
      const auto* e = reinterpret_cast<const FILE_ID_BOTH_DIR_INFO*>(at);
      std::wstring name(e->FileName, e->FileNameLength / sizeof(wchar_t));
      if (name != L"." && name != L"..") {
        out.push_back(Entry{std::filesystem::path(std::move(name)), (e->FileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0,
                            (e->FileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0,
                            file_time_of(e->LastWriteTime.QuadPart)});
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
    out.push_back(Entry{std::filesystem::path(name), S_ISDIR(st.st_mode), S_ISLNK(st.st_mode), file_time_of(st.st_mtim)});
  }
#endif
  return out;
}

Result<ItemInfo> HeldFolder::info(const std::filesystem::path& name) const {
  if (!is_open()) return fail(ErrorKind::InvalidInput, "no folder held");
  if (!valid_name(name)) return fail(Error::invalid_input("not one name"));
  const UserRights rights(place_of(own_));
  if (!rights.status()) return fail(rights.status().error());
  ItemInfo out;
#ifdef _WIN32
  auto h = open_relative(place_of(own_), handle_, name, FILE_READ_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, 0);
  if (!h) {
    const int code = h.error().os_code();
    if (code == ERROR_FILE_NOT_FOUND || code == ERROR_PATH_NOT_FOUND) return out;
    return fail(std::move(h).error());
  }
  auto info = information_of(*h);
  CloseHandle(*h);
  if (!info) return fail(std::move(info).error());
  if ((info->dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0) {
    out.type = std::filesystem::file_type::symlink;
  } else if ((info->dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
    out.type = std::filesystem::file_type::directory;
  } else {
    out.type = std::filesystem::file_type::regular;
    out.size = (static_cast<std::uint64_t>(info->nFileSizeHigh) << 32) | info->nFileSizeLow;
  }
#else
  struct stat st {};
  if (::fstatat(handle_, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    if (errno == ENOENT) return out;
    return fail(Error::last_os());
  }
  if (S_ISLNK(st.st_mode)) out.type = std::filesystem::file_type::symlink;
  else if (S_ISDIR(st.st_mode)) out.type = std::filesystem::file_type::directory;
  else if (S_ISREG(st.st_mode)) out.type = std::filesystem::file_type::regular;
  else out.type = std::filesystem::file_type::unknown;
  if (out.type == std::filesystem::file_type::regular) out.size = static_cast<std::uint64_t>(st.st_size);
#endif
  return out;
}

#ifdef _WIN32
namespace {
// Deletes the item that `h` (open with DELETE) is open on, and closes `h`.
Status delete_and_close(HANDLE h) {
  FILE_DISPOSITION_INFO disposition{};
  disposition.DeleteFile = TRUE;
  const BOOL ok = SetFileInformationByHandle(h, FileDispositionInfo, &disposition, sizeof disposition);
  Error e = ok ? Error() : Error::last_os();
  CloseHandle(h);
  if (!ok) return fail(std::move(e));
  return {};
}
}  // namespace
#endif

Status HeldFolder::remove(const std::filesystem::path& name, std::optional<ItemIdentity> only) const {
  if (!is_open()) return fail(ErrorKind::InvalidInput, "no folder held");
  const UserRights rights(place_of(own_));
  if (!rights.status()) return fail(rights.status().error());
  constexpr const char* kNotThatItem = "another item has the name: left as it is";
#ifdef _WIN32
  // Deleted through the handle it was checked by: whatever has the name later is not touched.
  auto h = open_relative(place_of(own_), handle_, name, DELETE | FILE_READ_ATTRIBUTES,
                         FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, 0);
  if (!h) return fail(std::move(h).error());
  if (only) {
    auto info = information_of(*h);
    const bool same = info && info->dwVolumeSerialNumber == only->volume &&
                      ((static_cast<std::uint64_t>(info->nFileIndexHigh) << 32) | info->nFileIndexLow) == only->index;
    if (!same) {
      CloseHandle(*h);
      return fail(ErrorKind::PermissionDenied, kNotThatItem);
    }
  }
  folder_detail::before_removal(name);
  if (auto st = delete_and_close(*h); !st) return st;
#else
  struct stat st {};
  if (::fstatat(handle_, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return fail(Error::last_os());
  if (!only) {
    folder_detail::before_removal(name);
    if (::unlinkat(handle_, name.c_str(), S_ISDIR(st.st_mode) ? AT_REMOVEDIR : 0) != 0) return fail(Error::last_os());
    return {};
  }
  const auto is_it = [&](const struct stat& s) {
    return static_cast<std::uint64_t>(s.st_dev) == only->volume && static_cast<std::uint64_t>(s.st_ino) == only->index;
  };
  if (!is_it(st)) return fail(ErrorKind::PermissionDenied, kNotThatItem);
  // The system deletes by name only, and the name may have been given to another item since it
  // was checked: whatever has it is first taken aside, in one step, under a name of this removal's
  // own, and checked there; only the very item checked is deleted, and anything else gets its
  // name back.
  const std::string aside = fmt::format(".tndl-removing-{:016x}", random_u64());
  if (auto moved = rename_at_free(handle_, name.c_str(), aside.c_str()); !moved) return moved;
  const auto put_back = [&] { (void)rename_at_free(handle_, aside.c_str(), name.c_str()); };
  if (::fstatat(handle_, aside.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !is_it(st)) {
    put_back();
    return fail(ErrorKind::PermissionDenied, kNotThatItem);
  }
  folder_detail::before_removal(name);
  if (::unlinkat(handle_, aside.c_str(), S_ISDIR(st.st_mode) ? AT_REMOVEDIR : 0) != 0) {
    const Error e = Error::last_os();
    put_back();
    return fail(e);
  }
#endif
  return {};
}

Result<HeldFolder> HeldFolder::make_folder(const std::filesystem::path& name) const {
  if (!is_open()) return fail(ErrorKind::InvalidInput, "no folder held");
  const UserRights rights(place_of(own_));
  if (!rights.status()) return fail(rights.status().error());
  HeldFolder child;
#ifdef _WIN32
  auto h = open_relative(place_of(own_), handle_, name, FILE_LIST_DIRECTORY | FILE_READ_ATTRIBUTES | READ_CONTROL,
                         FILE_SHARE_READ | FILE_SHARE_WRITE,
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
  child.own_ = own_;
  child.reached_without_link_ = reached_without_link_;
  return child;
}

Result<File> HeldFolder::create_file(const std::filesystem::path& name, bool direct, bool labelled,
                                     const void* descriptor) const {
  if (!is_open()) return fail(ErrorKind::InvalidInput, "no folder held");
  const UserRights rights(place_of(own_));
  if (!rights.status()) return fail(rights.status().error());
#ifdef _WIN32
  // Asked for only where it is needed: a share may let its users make files but not change
  // their security.
  const ACCESS_MASK security = labelled ? READ_CONTROL | WRITE_OWNER : 0;
  const auto create = [&](ULONG past_the_cache) {
    return open_relative(place_of(own_), handle_, name, GENERIC_WRITE | DELETE | FILE_READ_ATTRIBUTES | security,
                         FILE_SHARE_READ | FILE_SHARE_DELETE, kFileOnly | past_the_cache, kCreateNew, descriptor);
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
  (void)labelled;
  (void)descriptor;
  auto fd = open_at(handle_, name, O_WRONLY | O_CREAT | O_EXCL, 0666);
  if (!fd) return fail(std::move(fd).error());
  File file(*fd);
#endif
  file.own_ = own_;
  if (direct) file.go_direct(path_ / name);
  return file;
}

Result<File> HeldFolder::open_reserved(const std::filesystem::path& name, bool direct,
                                       std::optional<ItemIdentity> reserved) const {
  if (!is_open()) return fail(ErrorKind::InvalidInput, "no folder held");
  const UserRights rights(place_of(own_));
  if (!rights.status()) return fail(rights.status().error());
#ifdef _WIN32
  const auto open = [&](ULONG past_the_cache) {
    return open_relative(place_of(own_), handle_, name, GENERIC_WRITE | DELETE | FILE_READ_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_DELETE,
                         kFileOnly | past_the_cache);
  };
  auto h = direct ? open(kPastTheCache) : open(0);
  if (!h && direct) {
    direct = false;
    h = open(0);
  }
  if (!h) return fail(std::move(h).error());
  return File::take_reserved(*h, direct, path_ / name, reserved, own_);
#else
  // Not waited on: a FIFO put in its place would hold the open until someone reads it.
  auto fd = open_at(handle_, name, O_WRONLY | O_NONBLOCK);
  if (!fd) {
    if (fd.error().kind() == ErrorKind::PermissionDenied || fd.error().os_code() == ENXIO) {
      return fail(ErrorKind::PermissionDenied, "not the file reserved for it");
    }
    return fail(std::move(fd).error());
  }
  return File::take_reserved(*fd, direct, path_ / name, reserved, own_);
#endif
}

Result<File> HeldFolder::open_read(const std::filesystem::path& name) const {
  if (!is_open()) return fail(ErrorKind::InvalidInput, "no folder held");
  const UserRights rights(place_of(own_));
  if (!rights.status()) return fail(rights.status().error());
#ifdef _WIN32
  // With its security readable too: the Windows layer reads a settings file's label from the
  // very handle its bytes came through.
  auto h = open_relative(place_of(own_), handle_, name, GENERIC_READ | READ_CONTROL,
                         FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, kFileOnly);
  if (!h) return fail(std::move(h).error());
  File file(*h);
  file.own_ = own_;
  auto info = information_of(*h);
  if (!info) return fail(std::move(info).error());
  if ((info->dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0) return fail(ErrorKind::PermissionDenied, kLinkRefused);
  return file;
#else
  // Not waited on: a pipe with the name would hold the open until someone writes to it.
  auto fd = open_at(handle_, name, O_RDONLY | O_NONBLOCK);
  if (!fd) {
    if (fd.error().os_code() == ENXIO) return fail(file_detail::not_on_a_disk());  // a socket
    return fail(std::move(fd).error());
  }
  File file(*fd);
  file.own_ = own_;
  struct stat st {};
  if (::fstat(*fd, &st) != 0) return fail(Error::last_os());
  if (S_ISDIR(st.st_mode)) return fail(Error::os(EISDIR));
  if (!S_ISREG(st.st_mode)) return fail(file_detail::not_on_a_disk());
  const int flags = ::fcntl(*fd, F_GETFL);
  if (flags < 0 || ::fcntl(*fd, F_SETFL, flags & ~O_NONBLOCK) != 0) return fail(Error::last_os());
  return file;
#endif
}

Result<std::string> HeldFolder::read(const std::filesystem::path& name, std::size_t limit) const {
  auto file = open_read(name);
  if (!file) return fail(std::move(file).error());
  std::string out;
  constexpr std::size_t kReadStep = 64 * 1024;
  for (;;) {
    const std::size_t old = out.size();
    // One byte past the limit is asked for, to tell a file that is too long.
    const std::size_t room = limit - old;
    const std::size_t want = room >= kReadStep ? kReadStep : room + 1;
    out.resize(old + want);
    auto got = file->read_full(std::span(reinterpret_cast<std::uint8_t*>(out.data() + old), want));
    if (!got) return fail(std::move(got).error());
    out.resize(old + *got);
    if (out.size() > limit) return fail(ErrorKind::InvalidData, "the file is larger than it may be");
    if (*got < want) break;
  }
  return out;
}

Result<AppendFile> HeldFolder::open_append(const std::filesystem::path& name) const {
  if (!is_open()) return fail(ErrorKind::InvalidInput, "no folder held");
  const UserRights rights(place_of(own_));
  if (!rights.status()) return fail(rights.status().error());
#ifdef _WIN32
  // Appending only: every write lands at the end. Sharing delete lets the file be renamed while
  // it is open, as the log's rotation does.
  auto h = open_relative(place_of(own_), handle_, name, FILE_APPEND_DATA | FILE_READ_ATTRIBUTES,
                         FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, kFileOnly, kOpenOrMake);
  if (!h) return fail(std::move(h).error());
  AppendFile file(*h);
  auto info = information_of(*h);
  if (!info) return fail(std::move(info).error());
  if ((info->dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0) return fail(ErrorKind::PermissionDenied, kLinkRefused);
  if (info->nNumberOfLinks != 1) return fail(ErrorKind::PermissionDenied, kMoreNames);
  return file;
#else
  // Not waited on: a FIFO put at the name would hold the open until someone reads it.
  auto fd = open_at(handle_, name, O_WRONLY | O_APPEND | O_CREAT | O_NONBLOCK, 0666);
  if (!fd) {
    if (fd.error().os_code() == ENXIO) return fail(ErrorKind::PermissionDenied, "not a file");
    return fail(std::move(fd).error());
  }
  AppendFile file(*fd);
  struct stat st {};
  if (::fstat(*fd, &st) != 0) return fail(Error::last_os());
  if (!S_ISREG(st.st_mode)) return fail(ErrorKind::PermissionDenied, "not a file");
  if (st.st_nlink != 1) return fail(ErrorKind::PermissionDenied, kMoreNames);
  const int flags = ::fcntl(*fd, F_GETFL);
  if (flags < 0 || ::fcntl(*fd, F_SETFL, flags & ~O_NONBLOCK) != 0) return fail(Error::last_os());
  return file;
#endif
}

Status HeldFolder::write_replace(const std::filesystem::path& name, const std::filesystem::path& fresh,
                                 std::string_view bytes, const std::function<Status(File&)>& before_placing,
                                 const void* descriptor) const {
  // Whatever an earlier failed write left under the new file's name goes first: a file made
  // anew carries no rights or label of an old one.
  if (auto gone = remove(fresh); !gone && gone.error().kind() != ErrorKind::NotFound) return gone;
  auto file = create_file(fresh, false, static_cast<bool>(before_placing), descriptor);
  if (!file) return fail(std::move(file).error());
  Status st = file->write_all(std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
  if (st && before_placing) st = before_placing(*file);
  file->close();
  if (!st) {
    (void)remove(fresh);
    return st;
  }
  // A failed rename leaves the new file beside the old one, which stays as it was.
  return rename_over(fresh, name);
}

namespace {

#ifdef _WIN32
// Renames the entry `from` of the folder `folder` to `to` in the same folder, replacing or not;
// with `only`, only when `from` is that item.
Status rename_relative(RightsPlace place, HANDLE folder, const std::filesystem::path& from, const std::filesystem::path& to, bool replace,
                       std::optional<ItemIdentity> only = std::nullopt) {
  const auto& calls = native_file_calls();
  if (calls.set_information == nullptr) return fail(ErrorKind::Unsupported, "no NtSetInformationFile");
  const std::wstring& target = to.native();
  if (target.empty() || target.find_first_of(L"\\/:") != std::wstring::npos || target.size() > 32767) {
    return fail(Error::invalid_input("not one name"));
  }
  auto h = open_relative(place, folder, from, DELETE | FILE_READ_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, 0);
  if (!h) return fail(std::move(h).error());
  if (only) {
    auto info = information_of(*h);
    const bool same = info && info->dwVolumeSerialNumber == only->volume &&
                      ((static_cast<std::uint64_t>(info->nFileIndexHigh) << 32) | info->nFileIndexLow) == only->index;
    if (!same) {
      CloseHandle(*h);
      return fail(ErrorKind::PermissionDenied, "another item has the name: left as it is");
    }
  }
  // The system takes no less than the whole structure, whose name field holds one character
  // and its padding: a name of one character is shorter than that.
  const std::size_t bytes =
      std::max(offsetof(RenameInformation, file_name) + target.size() * sizeof(wchar_t), sizeof(RenameInformation));
  std::vector<std::uint64_t> buffer((bytes + sizeof(std::uint64_t) - 1) / sizeof(std::uint64_t) + 1);
  auto* info = reinterpret_cast<RenameInformation*>(buffer.data());
  info->replace_if_exists = replace ? TRUE : FALSE;
  info->root_directory = folder;
  info->file_name_length = static_cast<ULONG>(target.size() * sizeof(wchar_t));
  std::memcpy(info->file_name, target.data(), info->file_name_length);
  IO_STATUS_BLOCK io{};
  // The rename is checked against the folder with the rights the thread acts with.
  const UserRights rights(place);
  if (!rights.status()) {
    CloseHandle(*h);
    return fail(rights.status().error());
  }
  const NTSTATUS status = calls.set_information(*h, &io, info, static_cast<ULONG>(bytes), kRenameInformation);
  CloseHandle(*h);
  if (status < 0) return fail(Error::os(static_cast<int>(calls.to_error(status))));
  return {};
}
#endif

}  // namespace

Status HeldFolder::rename_new(const std::filesystem::path& from, const std::filesystem::path& to,
                              std::optional<ItemIdentity> only) const {
  if (!is_open()) return fail(ErrorKind::InvalidInput, "no folder held");
  const UserRights rights(place_of(own_));
  if (!rights.status()) return fail(rights.status().error());
  if (const int code = look_failure(path_, to); code != 0) return fail(Error::os(code));
#ifdef _WIN32
  return rename_relative(place_of(own_), handle_, from, to, false, only);
#else
  if (only) {
    struct stat st {};
    if (::fstatat(handle_, from.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return fail(Error::last_os());
    if (static_cast<std::uint64_t>(st.st_dev) != only->volume || static_cast<std::uint64_t>(st.st_ino) != only->index) {
      return fail(ErrorKind::PermissionDenied, "another item has the name: left as it is");
    }
  }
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
  return {};
#endif
}

Status HeldFolder::rename_over(const std::filesystem::path& from, const std::filesystem::path& to) const {
  if (!is_open()) return fail(ErrorKind::InvalidInput, "no folder held");
  if (!valid_name(from) || !valid_name(to)) return fail(Error::invalid_input("not one name"));
  const UserRights rights(place_of(own_));
  if (!rights.status()) return fail(rights.status().error());
#ifdef _WIN32
  return rename_relative(place_of(own_), handle_, from, to, true);
#else
  // A folder at `to` is refused by the system itself (a file never replaces a folder).
  if (::renameat(handle_, from.c_str(), handle_, to.c_str()) != 0) return fail(Error::last_os());
  return {};
#endif
}

Status HeldFolder::remove_link(const std::filesystem::path& name) const {
  if (!is_open()) return fail(ErrorKind::InvalidInput, "no folder held");
  if (!valid_name(name)) return fail(Error::invalid_input("not one name"));
  const UserRights rights(place_of(own_));
  if (!rights.status()) return fail(rights.status().error());
  constexpr const char* kNoLink = "not a link: left as it is";
#ifdef _WIN32
  // Opened as itself, never followed, and deleted through the handle that shows it a link: what
  // has the name later is not touched.
  auto h = open_relative(place_of(own_), handle_, name, DELETE | FILE_READ_ATTRIBUTES,
                         FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, 0);
  if (!h) return fail(std::move(h).error());
  FILE_ATTRIBUTE_TAG_INFO tag{};
  const bool link = GetFileInformationByHandleEx(*h, FileAttributeTagInfo, &tag, sizeof tag) &&
                    (tag.FileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0;
  if (!link) {
    CloseHandle(*h);
    return fail(ErrorKind::PermissionDenied, kNoLink);
  }
  return delete_and_close(*h);
#else
  struct stat st {};
  if (::fstatat(handle_, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return fail(Error::last_os());
  if (!S_ISLNK(st.st_mode)) return fail(ErrorKind::PermissionDenied, kNoLink);
  // Only the very link looked at goes: whatever takes the name meanwhile stays.
  return remove(name, ItemIdentity{static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino)});
#endif
}

namespace {

// How one removal goes: its seam, and what it may take.
struct TreeRemoval {
  const HeldFolder::LinkSeam& seam;
  const HeldFolder::TreeLimits& limits;
};

// Removes the link `name` of `parent`; gone already is no failure.
bool remove_link_in(const HeldFolder& parent, const std::filesystem::path& name) {
  auto st = parent.remove_link(name);
  return st || st.error().kind() == ErrorKind::NotFound;
}

// Removes the entry `name` of `parent` (whose path is `path`) with everything in it, by handle:
// `link` is what the parent's own listing told of it, `only` the folder it must be.
bool remove_entry(const HeldFolder& parent, const std::filesystem::path& path, const std::filesystem::path& name,
                  bool link, const std::optional<ItemIdentity>& only, const TreeRemoval& how) {
  // Where the removal takes only a given folder, or only folders made, anything else stays.
  const bool folders_only = only.has_value() || static_cast<bool>(how.limits.folders_made);
  if (link) return !folders_only && remove_link_in(parent, name);
  auto folder = parent.open_folder(name);
  if (!folder) {
    if (folder.error().kind() == ErrorKind::NotFound) return true;
    if (folders_only) return false;
    // A link by now (it took the name once the parent was listed) goes as a link; anything else
    // (a file) goes as itself.
    if (is_link_refusal(folder.error())) return remove_link_in(parent, name);
    auto st = parent.remove(name);
    return st || st.error().kind() == ErrorKind::NotFound;
  }
  auto id = folder->identity();
  if (!id) return false;
  if (only && *id != *only) return false;
  if (how.limits.folders_made && !how.limits.folders_made(*id)) return false;
  if (how.seam.stands_for_link && how.seam.stands_for_link(*id)) {
    *folder = HeldFolder();
    return !folders_only && how.seam.remove_stand_in && how.seam.remove_stand_in(path).has_value();
  }
  if (how.seam.before_listing) how.seam.before_listing(path);
  bool all = true;
  auto entries = folder->list();
  if (!entries) all = false;
  for (const auto& entry : entries ? *entries : std::vector<HeldFolder::Entry>{}) {
    all = remove_entry(*folder, path / entry.name, entry.name, entry.link, std::nullopt, how) && all;
  }
  // The folder is let go before it is removed: held, it could not be. It goes only while its
  // name still holds it, and only once it is empty: whatever took the name meanwhile stays.
  *folder = HeldFolder();
  if (auto st = parent.remove(name, *id); !st) return st.error().kind() == ErrorKind::NotFound && all;
  return all;
}

#ifdef _WIN32
// Whether the folder's own listing shows its entry `name` as a link: Wine shows a link to a
// folder as that folder through every handle opened on it, its listing alone as what it is.
bool listed_as_link(const HeldFolder& folder, const std::filesystem::path& name) {
  auto entries = folder.list();
  if (!entries) return false;
  for (const auto& entry : *entries) {
    if (entry.link && same_folder_text(entry.name.native(), name.native())) return true;
  }
  return false;
}
#endif

}  // namespace

bool HeldFolder::remove_tree(const std::filesystem::path& name, const LinkSeam& seam, const TreeLimits& limits) const {
  if (!is_open() || !valid_name(name)) return false;
  auto what = info(name);
  if (!what) return false;
  if (what->type == std::filesystem::file_type::not_found) return true;
  bool link = what->type == std::filesystem::file_type::symlink;
#ifdef _WIN32
  // The handle opened on the entry tells a link as one, but under Wine only the listing does.
  // Where only a given folder, or only folders made, may go, the identity of the folder opened
  // decides whatever led to it, and nothing else goes: this folder (a receive folder may hold
  // thousands of entries) need not be listed then.
  if (!link && !limits.only && !limits.folders_made) link = listed_as_link(*this, name);
#endif
  return remove_entry(*this, seam.path.empty() ? path_ / name : seam.path, name, link, limits.only,
                      TreeRemoval{seam, limits});
}

std::optional<std::uint64_t> HeldFolder::free_space() const {
  if (!is_open()) return std::nullopt;
  const UserRights rights(place_of(own_));
  if (!rights.status()) return std::nullopt;
#ifdef _WIN32
  // The call wants a folder with its closing backslash (a share's root does not work without).
  std::wstring text = path_.native();
  if (!text.empty() && text.back() != L'\\') text.push_back(L'\\');
  ULARGE_INTEGER available{};
  if (!GetDiskFreeSpaceExW(text.c_str(), &available, nullptr, nullptr)) return std::nullopt;
  return static_cast<std::uint64_t>(available.QuadPart);
#else
  struct statvfs st {};
  if (::fstatvfs(handle_, &st) != 0) return std::nullopt;
  return static_cast<std::uint64_t>(st.f_bavail) * static_cast<std::uint64_t>(st.f_frsize);
#endif
}

bool HeldFolder::has(const std::filesystem::path& name) const {
  if (!is_open()) return false;
  const UserRights rights(place_of(own_));
  if (!rights.status()) return true;  // unknown: taken, so that nothing is made over it
#ifdef _WIN32
  auto h = open_relative(place_of(own_), handle_, name, FILE_READ_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, 0);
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

Result<bool> HeldFolder::holds(const std::filesystem::path& name) const {
  if (!is_open()) return fail(ErrorKind::InvalidInput, "no folder held");
  const UserRights rights(place_of(own_));
  if (!rights.status()) return fail(rights.status().error());
  Error failed;
  if (const int code = look_failure(path_, name); code != 0) {
    failed = Error::os(code);
  } else {
#ifdef _WIN32
    auto h = open_relative(place_of(own_), handle_, name, FILE_READ_ATTRIBUTES,
                           FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, 0);
    if (h) {
      CloseHandle(*h);
      return true;
    }
    failed = std::move(h).error();
#else
    struct stat st {};
    if (::fstatat(handle_, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) return true;
    failed = Error::last_os();
#endif
  }
  // Something that may not be looked at is there; a look that failed otherwise (a name the
  // system refuses, a drive gone) is an error with the system's reason.
  const auto there = folder_detail::there_by_error(failed.os_code());
  if (!there) return fail(std::move(failed));
  return *there;
}

bool is_link_refusal(const Error& error) {
  return error.kind() == ErrorKind::PermissionDenied && error.text() == kLinkRefused;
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

namespace {
std::mutex g_process_rights_mu;
std::optional<ProcessRights> g_process_rights;

std::optional<ProcessRights> process_rights_taken() {
  std::lock_guard lock(g_process_rights_mu);
  return g_process_rights;
}
}  // namespace

void folder_detail::take_process_rights(std::optional<ProcessRights> rights) {
  std::lock_guard lock(g_process_rights_mu);
  g_process_rights = rights;
}

#ifdef _WIN32
namespace {

Result<OwnedToken> process_token() {
  HANDLE raw = nullptr;
  if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY | TOKEN_DUPLICATE, &raw)) return fail(Error::last_os());
  return OwnedToken(raw);
}

Result<TOKEN_ELEVATION_TYPE> elevation_type(HANDLE token) {
  TOKEN_ELEVATION_TYPE type = TokenElevationTypeDefault;
  DWORD size = 0;
  if (!GetTokenInformation(token, TokenElevationType, &type, sizeof type, &size)) return fail(Error::last_os());
  return type;
}

// A token's variable-length information.
Result<std::unique_ptr<std::uint64_t[]>> token_info(HANDLE token, TOKEN_INFORMATION_CLASS what) {
  DWORD size = 0;
  GetTokenInformation(token, what, nullptr, 0, &size);
  if (size == 0) return fail(Error::last_os());
  auto buffer = std::make_unique<std::uint64_t[]>(size / sizeof(std::uint64_t) + 1);
  if (!GetTokenInformation(token, what, buffer.get(), size, &size)) return fail(Error::last_os());
  return buffer;
}

// What the token tells: elevated over a linked everyday token, or else more than a user's when
// it is SYSTEM's or has the Administrators group enabled (a filtered token has it for deny only).
Result<ProcessRights> token_rights(HANDLE token) {
  auto type = elevation_type(token);
  if (!type) return fail(std::move(type).error());
  if (*type == TokenElevationTypeFull) return ProcessRights::elevated;
  auto user = token_info(token, TokenUser);
  if (!user) return fail(std::move(user).error());
  if (IsWellKnownSid(reinterpret_cast<const TOKEN_USER*>(user->get())->User.Sid, WinLocalSystemSid)) {
    return ProcessRights::unfiltered;
  }
  auto groups = token_info(token, TokenGroups);
  if (!groups) return fail(std::move(groups).error());
  const auto* g = reinterpret_cast<const TOKEN_GROUPS*>(groups->get());
  for (DWORD i = 0; i < g->GroupCount; ++i) {
    if ((g->Groups[i].Attributes & SE_GROUP_ENABLED) != 0 && IsWellKnownSid(g->Groups[i].Sid, WinBuiltinAdministratorsSid)) {
      return ProcessRights::unfiltered;
    }
  }
  return ProcessRights::user;
}

// The signed-in user's everyday token, which Windows linked to this process's while it runs
// elevated over it (a split token). A process taken for an elevated one that has none (tests)
// has its own token stand for it.
Result<OwnedToken> everyday_token() {
  auto process = process_token();
  if (!process) return fail(std::move(process).error());
  auto type = elevation_type(process->get());
  if (!type) return fail(std::move(type).error());
  if (*type == TokenElevationTypeFull) {
    TOKEN_LINKED_TOKEN linked{};
    DWORD size = 0;
    if (!GetTokenInformation(process->get(), TokenLinkedToken, &linked, sizeof linked, &size)) {
      return fail(Error::last_os());
    }
    return OwnedToken(linked.LinkedToken);
  }
  HANDLE copy = nullptr;
  if (!DuplicateToken(process->get(), SecurityIdentification, &copy)) return fail(Error::last_os());
  return OwnedToken(copy);
}

// The folder's security as its handle gives it: owner, group, access list and label.
Result<std::unique_ptr<void, FreeLocal>> security_of(HANDLE folder, PSID* owner) {
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  const DWORD got = GetSecurityInfo(folder, SE_FILE_OBJECT,
                                    OWNER_SECURITY_INFORMATION | GROUP_SECURITY_INFORMATION |
                                        DACL_SECURITY_INFORMATION | LABEL_SECURITY_INFORMATION,
                                    owner, nullptr, nullptr, nullptr, &descriptor);
  if (got != ERROR_SUCCESS) return fail(Error::os(static_cast<int>(got)));
  return std::unique_ptr<void, FreeLocal>(descriptor);
}

std::optional<std::string> sid_text(PSID sid) {
  LPSTR text = nullptr;
  if (sid == nullptr || !ConvertSidToStringSidA(sid, &text)) return std::nullopt;
  std::unique_ptr<void, FreeLocal> owned_text(text);
  return std::string(text);
}

// The allowing entries of a descriptor's access list, generic rights mapped; a missing list
// (which lets everyone do everything) is one entry for everyone.
Result<std::vector<FolderAccessEntry>> allowing_entries(PSECURITY_DESCRIPTOR descriptor) {
  BOOL present = FALSE;
  BOOL defaulted = FALSE;
  PACL dacl = nullptr;
  if (!GetSecurityDescriptorDacl(descriptor, &present, &dacl, &defaulted)) return fail(Error::last_os());
  if (!present || dacl == nullptr) return std::vector<FolderAccessEntry>{{"S-1-1-0", FILE_ALL_ACCESS, false}};
  GENERIC_MAPPING mapping{FILE_GENERIC_READ, FILE_GENERIC_WRITE, FILE_GENERIC_EXECUTE, FILE_ALL_ACCESS};
  std::vector<FolderAccessEntry> out;
  for (DWORD i = 0; i < dacl->AceCount; ++i) {
    void* ace = nullptr;
    if (!GetAce(dacl, i, &ace)) return fail(Error::last_os());
    const auto* header = static_cast<const ACE_HEADER*>(ace);
    if (header->AceType != ACCESS_ALLOWED_ACE_TYPE && header->AceType != ACCESS_ALLOWED_CALLBACK_ACE_TYPE) continue;
    // Both types start with the header, the mask and the SID.
    auto* allowed = static_cast<ACCESS_ALLOWED_ACE*>(ace);
    DWORD rights = allowed->Mask;
    MapGenericMask(&rights, &mapping);
    // An entry whose SID cannot be told names someone: it counts as anyone's.
    out.push_back({sid_text(&allowed->SidStart).value_or("S-1-1-0"), rights, (header->AceFlags & INHERIT_ONLY_ACE) != 0});
  }
  return out;
}

}  // namespace
#endif

Result<ProcessRights> process_rights() {
  if (auto taken = process_rights_taken()) return *taken;
#ifdef _WIN32
  auto process = process_token();
  if (!process) return fail(std::move(process).error());
  return token_rights(process->get());
#else
  return ProcessRights::user;
#endif
}

bool runs_elevated() {
  auto rights = process_rights();
  return rights && *rights == ProcessRights::elevated;
}

bool folder_detail::token_runs_elevated() {
#ifdef _WIN32
  auto process = process_token();
  if (!process) return false;
  auto type = elevation_type(process->get());
  return type && *type == TokenElevationTypeFull;
#else
  return false;
#endif
}

Result<bool> HeldFolder::user_may_create_in() const {
  if (!is_open()) return fail(ErrorKind::InvalidInput, "no folder held");
#ifdef _WIN32
  // The folder is judged as it is held, whichever path led to it (a Downloads moved to another
  // drive with a junction leads to the folder it names): what is done in it is done relative to
  // its handle, or below its own path, never again by the path it was named by.
  // Only elevated over a split token is there an everyday token to judge by, and more rights
  // than it has to keep out: otherwise the system's own checks on each write decide.
  auto rights = process_rights();
  if (!rights) return fail(std::move(rights).error());
  if (*rights != ProcessRights::elevated) return true;
  auto user = everyday_token();
  if (!user) return fail(std::move(user).error());
  auto descriptor = security_of(handle_, nullptr);
  if (!descriptor) return fail(std::move(descriptor).error());
  return folder_detail::token_may_create_in(user->get(), descriptor->get());
#else
  return true;
#endif
}

Result<bool> HeldFolder::own_rights_fit() const {
  if (!is_open()) return fail(ErrorKind::InvalidInput, "no folder held");
  auto rights = process_rights();
  if (!rights) return fail(std::move(rights).error());
  FolderRightsFacts facts;
#ifdef _WIN32
  // What the folder tells matters only where the process's rights are more than the user's:
  // with the user's own, nothing is read.
  if (*rights != ProcessRights::user) {
    PSID owner = nullptr;
    auto descriptor = security_of(handle_, &owner);
    if (!descriptor) return fail(std::move(descriptor).error());
    facts.owner = sid_text(owner);
    if (*rights == ProcessRights::elevated) {
      auto user = everyday_token();
      if (!user) return fail(std::move(user).error());
      GENERIC_MAPPING mapping{FILE_GENERIC_READ, FILE_GENERIC_WRITE, FILE_GENERIC_EXECUTE, FILE_ALL_ACCESS};
      PRIVILEGE_SET privileges{};
      DWORD privileges_size = sizeof privileges;
      DWORD granted = 0;
      BOOL allowed = FALSE;
      if (!AccessCheck(descriptor->get(), user->get(), MAXIMUM_ALLOWED, &mapping, &privileges, &privileges_size,
                       &granted, &allowed)) {
        return fail(Error::last_os());
      }
      facts.user_granted = allowed ? granted : 0;
    } else {
      // No everyday token to ask: every user stands for it.
      auto entries = allowing_entries(descriptor->get());
      if (!entries) return fail(std::move(entries).error());
      facts.user_granted = granted_beyond_admins(*entries);
    }
  }
#endif
  return own_rights_fit_for(reached_without_link_, *rights, facts);
}

Result<std::string> HeldFolder::owner() const {
  if (!is_open()) return fail(ErrorKind::InvalidInput, "no folder held");
#ifdef _WIN32
  PSID owner = nullptr;
  auto descriptor = security_of(handle_, &owner);
  if (!descriptor) return fail(std::move(descriptor).error());
  auto text = sid_text(owner);
  if (!text) return fail(ErrorKind::PermissionDenied, "the folder's owner cannot be told");
  return std::move(*text);
#else
  struct stat st {};
  if (::fstat(handle_, &st) != 0) return fail(Error::last_os());
  return std::to_string(st.st_uid);
#endif
}

bool own_rights_fit_for(bool reached_without_link, ProcessRights process, const FolderRightsFacts& folder) {
  if (process == ProcessRights::user) return true;
  if (!reached_without_link) return false;
  return only_admins_may_change(folder);
}

bool only_admins_may_change(const FolderRightsFacts& facts) {
  // The rights by which a holder could change what the folder holds or who may: add a file or
  // a folder, delete one of them, change the access list or the owner.
  constexpr std::uint32_t kAddFile = 0x0002;         // FILE_ADD_FILE
  constexpr std::uint32_t kAddSubfolder = 0x0004;    // FILE_ADD_SUBDIRECTORY
  constexpr std::uint32_t kDeleteChild = 0x0040;     // FILE_DELETE_CHILD
  constexpr std::uint32_t kWriteDac = 0x00040000;    // WRITE_DAC
  constexpr std::uint32_t kWriteOwner = 0x00080000;  // WRITE_OWNER
  constexpr std::uint32_t kChangingRights = kAddFile | kAddSubfolder | kDeleteChild | kWriteDac | kWriteOwner;
  constexpr std::string_view kAdminOwners[] = {
      "S-1-5-18",                                                        // SYSTEM
      "S-1-5-32-544",                                                    // the Administrators group
      "S-1-5-80-956008885-3418522649-1831038044-1853292631-2271478464",  // TrustedInstaller
  };
  if (!facts.owner) return false;
  const bool admin_owner = std::find(std::begin(kAdminOwners), std::end(kAdminOwners), *facts.owner) !=
                           std::end(kAdminOwners);
  return admin_owner && (facts.user_granted & kChangingRights) == 0;
}

std::uint32_t granted_beyond_admins(const std::vector<FolderAccessEntry>& entries) {
  constexpr std::string_view kAdmins[] = {
      "S-1-5-18",                                                        // SYSTEM
      "S-1-5-32-544",                                                    // the Administrators group
      "S-1-5-80-956008885-3418522649-1831038044-1853292631-2271478464",  // TrustedInstaller
      "S-1-3-4",                                                         // OWNER RIGHTS
  };
  std::uint32_t granted = 0;
  for (const FolderAccessEntry& e : entries) {
    if (e.inherit_only) continue;
    if (std::find(std::begin(kAdmins), std::end(kAdmins), e.sid) != std::end(kAdmins)) continue;
    granted |= e.rights;
  }
  return granted;
}

bool own_rights_fit_program_folder() {
  auto exe = current_executable();
  if (!exe) return false;
  const auto parent = FullPath::of(*exe).parent();
  if (!parent) return false;
  auto folder = HeldFolder::open(*parent);
  if (!folder) return false;
  auto fit = folder->own_rights_fit();
  return fit && *fit;
}

}  // namespace tndl

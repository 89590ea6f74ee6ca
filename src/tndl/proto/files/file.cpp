#include "tndl/proto/files/file.hpp"

#include <algorithm>
#include <cstring>
#include <mutex>
#include <new>
#include <utility>

#include "tndl/proto/files/door.hpp"

#ifdef _WIN32
#include <windows.h>
#include <winternl.h>
#else
#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace tndl {

namespace {
// One system call moves at most this much, so that lengths fit every API's counter.
constexpr std::size_t kStep = 1u << 30;

std::mutex g_refusal_mu;
std::function<bool(std::uint64_t)> g_refusal;

bool direct_write_refused(std::uint64_t offset) {
  std::lock_guard lock(g_refusal_mu);
  return g_refusal && g_refusal(offset);
}
}  // namespace

void file_detail::set_direct_write_refusal(std::function<bool(std::uint64_t offset)> refuse) {
  std::lock_guard lock(g_refusal_mu);
  g_refusal = std::move(refuse);
}

Error file_detail::not_on_a_disk() { return Error::invalid_input("not a file on a disk"); }

#ifdef _WIN32
static_assert(file_detail::kIdentifyOnly == (SECURITY_SQOS_PRESENT | SECURITY_IDENTIFICATION));

bool file_detail::on_a_disk(void* h) { return GetFileType(static_cast<HANDLE>(h)) == FILE_TYPE_DISK; }

Result<void*> file_detail::disk_handle(void* h) {
  if (h == INVALID_HANDLE_VALUE) return fail(Error::last_os());
  if (on_a_disk(h)) return h;
  CloseHandle(h);
  return fail(not_on_a_disk());
}

void file_detail::CloseHandleOf::operator()(void* h) const { CloseHandle(h); }
#else
Result<int> file_detail::open_file_by_path(const std::filesystem::path& path, int flags, unsigned mode) {
  int fd;
  // Not waited on: a FIFO with the name would hold the open until someone opens its other end.
  do {
    fd = ::open(path.c_str(), flags | O_NONBLOCK | O_CLOEXEC, static_cast<mode_t>(mode));
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) {
    // A FIFO opened for writing that no one reads, a socket: nothing on a disk.
    if (errno == ENXIO || errno == ENODEV) return fail(not_on_a_disk());
    return fail(Error::last_os());
  }
  struct stat st {};
  Error refused;
  if (::fstat(fd, &st) != 0) refused = Error::last_os();
  else if (S_ISDIR(st.st_mode)) refused = Error::os(EISDIR);
  else if (!S_ISREG(st.st_mode)) refused = not_on_a_disk();
  else if (const int now = ::fcntl(fd, F_GETFL); now < 0 || ::fcntl(fd, F_SETFL, now & ~O_NONBLOCK) != 0) {
    refused = Error::last_os();
  } else {
    return fd;
  }
  ::close(fd);
  return fail(std::move(refused));
}
#endif

Result<File> File::open_read(const std::filesystem::path& path) {
  // The caller names the file: under OwnRights it is one of a place only administrators may change.
  const UserRights rights(RightsPlace::named);
  if (!rights.status()) return fail(rights.status().error());
#ifdef _WIN32
  auto h = file_detail::disk_handle(
      CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                  OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL | FILE_FLAG_SEQUENTIAL_SCAN | file_detail::kIdentifyOnly, nullptr));
#else
  auto h = file_detail::open_file_by_path(path, O_RDONLY);
#endif
  if (!h) return fail(std::move(h).error());
  File file(*h);
  file.own_ = own_rights_live();
  return file;
}

#ifdef _WIN32
namespace {
// A new file for writing with these flags and attributes; AlreadyExists when the name is taken.
Result<HANDLE> create_new_handle(const std::filesystem::path& path, DWORD flags) {
  HANDLE h = CreateFileW(path.c_str(), GENERIC_WRITE | DELETE, FILE_SHARE_READ | FILE_SHARE_DELETE, nullptr,
                         CREATE_NEW, flags | file_detail::kIdentifyOnly, nullptr);
  if (h != INVALID_HANDLE_VALUE) return file_detail::disk_handle(h);
  const DWORD code = GetLastError();
  Error e = Error::os(static_cast<int>(code));
  if (code == ERROR_FILE_EXISTS || code == ERROR_ALREADY_EXISTS) e = Error(ErrorKind::AlreadyExists, e.text());
  return fail(std::move(e));
}
}  // namespace
#endif

Result<File> File::create_new(const std::filesystem::path& path) {
  const UserRights rights(RightsPlace::named);
  if (!rights.status()) return fail(rights.status().error());
#ifdef _WIN32
  auto h = create_new_handle(path, FILE_ATTRIBUTE_NORMAL);
  if (!h) return fail(std::move(h).error());
  File file(*h);
#else
  // Made anew: a FIFO or anything else that has the name fails the open as any item does.
  int fd;
  do {
    fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return fail(Error::last_os());
  File file(fd);
#endif
  file.own_ = own_rights_live();
  return file;
}

Result<File> File::create_replace(const std::filesystem::path& path) {
  const UserRights rights(RightsPlace::named);
  if (!rights.status()) return fail(rights.status().error());
#ifdef _WIN32
  auto h = file_detail::disk_handle(CreateFileW(path.c_str(), GENERIC_WRITE, FILE_SHARE_READ, nullptr, CREATE_ALWAYS,
                                                FILE_ATTRIBUTE_NORMAL | file_detail::kIdentifyOnly, nullptr));
#else
  auto h = file_detail::open_file_by_path(path, O_WRONLY | O_CREAT | O_TRUNC, 0666);
#endif
  if (!h) return fail(std::move(h).error());
  File file(*h);
  file.own_ = own_rights_live();
  return file;
}

Result<File> File::create_new_direct(const std::filesystem::path& path) {
  const UserRights rights(RightsPlace::named);
  if (!rights.status()) return fail(rights.status().error());
#ifdef _WIN32
  auto h = create_new_handle(path, FILE_ATTRIBUTE_NORMAL | FILE_FLAG_NO_BUFFERING);
  if (h) {
    File file(*h);
    file.own_ = own_rights_live();
    file.go_direct(path);
    return file;
  }
  if (h.error().kind() == ErrorKind::AlreadyExists) return fail(std::move(h).error());
  // Nothing was made: the file goes through the cache, as every file may.
  return create_new(path);
#else
  auto file = create_new(path);
  if (!file) return file;
  file->go_direct(path);
  return file;
#endif
}

Result<File> File::open_reserved(const std::filesystem::path& path, bool direct) {
  const UserRights rights(RightsPlace::named);
  if (!rights.status()) return fail(rights.status().error());
#ifdef _WIN32
  const auto open_with = [&](DWORD flags) {
    return CreateFileW(path.c_str(), GENERIC_WRITE | DELETE, FILE_SHARE_READ | FILE_SHARE_DELETE, nullptr,
                       OPEN_EXISTING,
                       FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT | file_detail::kIdentifyOnly | flags, nullptr);
  };
  HANDLE h = direct ? open_with(FILE_FLAG_NO_BUFFERING) : INVALID_HANDLE_VALUE;
  if (h == INVALID_HANDLE_VALUE) {
    // A file system that takes no writes past its cache: the file goes through it.
    direct = false;
    h = open_with(0);
  }
  if (h == INVALID_HANDLE_VALUE) return fail(Error::last_os());
#else
  int h;
  // Not waited on: a FIFO put in its place would hold the open until someone reads it.
  do {
    h = ::open(path.c_str(), O_WRONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  } while (h < 0 && errno == EINTR);
  if (h < 0) {
    if (errno == ELOOP || errno == ENXIO) return fail(ErrorKind::PermissionDenied, "not the file reserved for it");
    return fail(Error::last_os());
  }
#endif
  return take_reserved(h, direct, path, std::nullopt, own_rights_live());
}

Result<File> File::take_reserved(Handle h, bool direct, std::filesystem::path path,
                                 std::optional<ItemIdentity> reserved, bool own) {
  File file(h);
  file.own_ = own;
#ifdef _WIN32
  BY_HANDLE_FILE_INFORMATION info{};
  if (!GetFileInformationByHandle(h, &info)) return fail(Error::last_os());
  const bool plain = (info.dwFileAttributes & (FILE_ATTRIBUTE_REPARSE_POINT | FILE_ATTRIBUTE_DIRECTORY)) == 0 &&
                     info.nNumberOfLinks == 1 && file_detail::on_a_disk(h);
  const ItemIdentity found{info.dwVolumeSerialNumber,
                           (static_cast<std::uint64_t>(info.nFileIndexHigh) << 32) | info.nFileIndexLow};
#else
  struct stat st {};
  if (::fstat(h, &st) != 0) return fail(Error::last_os());
  const bool plain = S_ISREG(st.st_mode) && st.st_nlink == 1;
  const ItemIdentity found{static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino)};
#endif
  // Checked before anything is emptied: another file that has the name by now (another
  // receive's reservation, a completed file named like a part file) is left as it is.
  if (!plain || (reserved && *reserved != found)) return fail(ErrorKind::PermissionDenied, "not the file reserved for it");
#ifndef _WIN32
  // Opened without waiting (a FIFO in its place would have held the open): written as any file.
  if (const int flags = ::fcntl(h, F_GETFL); flags < 0 || ::fcntl(h, F_SETFL, flags & ~O_NONBLOCK) != 0) {
    return fail(Error::last_os());
  }
#endif
  if (direct) file.go_direct(std::move(path));
  // Empty as it was made, whatever was put into it meanwhile.
  if (auto emptied = file.set_length(0); !emptied) return fail(std::move(emptied).error());
  return file;
}

void File::go_direct(std::filesystem::path path) {
#ifdef _WIN32
  // The handle was opened to write past the cache.
  direct_ = true;
  path_ = std::move(path);
#else
  (void)path;
  // The file is made first and then switched: a file system without direct writes refuses
  // only the switch, and the file is written through the cache.
  const int flags = ::fcntl(handle_, F_GETFL);
  if (flags >= 0 && ::fcntl(handle_, F_SETFL, flags | O_DIRECT) == 0) direct_ = true;
#endif
}

Result<ItemIdentity> File::identity() const {
  if (!is_open()) return fail(ErrorKind::InvalidInput, "no file open");
#ifdef _WIN32
  BY_HANDLE_FILE_INFORMATION info{};
  if (!GetFileInformationByHandle(handle_, &info)) return fail(Error::last_os());
  return ItemIdentity{info.dwVolumeSerialNumber,
                      (static_cast<std::uint64_t>(info.nFileIndexHigh) << 32) | info.nFileIndexLow};
#else
  struct stat st {};
  if (::fstat(handle_, &st) != 0) return fail(Error::last_os());
  return ItemIdentity{static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino)};
#endif
}

Result<ItemIdentity> item_identity(const std::filesystem::path& path) {
  const UserRights rights(RightsPlace::named);
  if (!rights.status()) return fail(rights.status().error());
  constexpr const char* kLink = "a link: not followed";
#ifdef _WIN32
  // Only the attributes are read, so that a file others hold open, even for writing, is
  // reached; a folder needs the backup flag to be opened at all.
  HANDLE h = CreateFileW(path.c_str(), FILE_READ_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                         nullptr, OPEN_EXISTING,
                         FILE_FLAG_OPEN_REPARSE_POINT | FILE_FLAG_BACKUP_SEMANTICS | file_detail::kIdentifyOnly, nullptr);
  if (h == INVALID_HANDLE_VALUE) return fail(Error::last_os());
  const File held(h);
  if (!file_detail::on_a_disk(h)) return fail(file_detail::not_on_a_disk());
  BY_HANDLE_FILE_INFORMATION info{};
  if (!GetFileInformationByHandle(h, &info)) return fail(Error::last_os());
  if ((info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0) return fail(ErrorKind::PermissionDenied, kLink);
  return ItemIdentity{info.dwVolumeSerialNumber,
                      (static_cast<std::uint64_t>(info.nFileIndexHigh) << 32) | info.nFileIndexLow};
#else
  int flags = O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK;
#ifdef O_PATH
  // Opened as a place, not for reading: a file this user may not read still has an identity,
  // and a link is opened as itself and refused below.
  flags = O_PATH | O_NOFOLLOW | O_CLOEXEC;
#endif
  int h;
  do {
    h = ::open(path.c_str(), flags);
  } while (h < 0 && errno == EINTR);
  if (h < 0) {
    if (errno == ELOOP) return fail(ErrorKind::PermissionDenied, kLink);
    return fail(Error::last_os());
  }
  const File held(h);
  struct stat st {};
  if (::fstat(h, &st) != 0) return fail(Error::last_os());
  if (S_ISLNK(st.st_mode)) return fail(ErrorKind::PermissionDenied, kLink);
  return ItemIdentity{static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino)};
#endif
}

File::File(File&& other) noexcept
    : handle_(std::exchange(other.handle_, kNone)),
      direct_(std::exchange(other.direct_, false)),
      offset_(std::exchange(other.offset_, 0)),
      path_(std::exchange(other.path_, {})),
      own_(std::exchange(other.own_, false)) {}

File& File::operator=(File&& other) noexcept {
  if (this != &other) {
    close();
    handle_ = std::exchange(other.handle_, kNone);
    direct_ = std::exchange(other.direct_, false);
    offset_ = std::exchange(other.offset_, 0);
    path_ = std::exchange(other.path_, {});
    own_ = std::exchange(other.own_, false);
  }
  return *this;
}

File::~File() { close(); }

bool File::is_open() const { return handle_ != kNone; }

void File::close() noexcept {
  if (handle_ == kNone) return;
#ifdef _WIN32
  CloseHandle(handle_);
#else
  ::close(handle_);
#endif
  handle_ = kNone;
  direct_ = false;
  offset_ = 0;
  path_.clear();
}

Result<std::size_t> File::read_full(std::span<std::uint8_t> out) {
  if (handle_ == kNone) return fail(Error(ErrorKind::NotConnected, "the file is not open"));
  std::size_t got = 0;
  while (got < out.size()) {
    const std::size_t want = std::min(out.size() - got, kStep);
#ifdef _WIN32
    DWORD n = 0;
    if (!ReadFile(handle_, out.data() + got, static_cast<DWORD>(want), &n, nullptr)) return fail(Error::last_os());
#else
    const ssize_t n = ::read(handle_, out.data() + got, want);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(Error::last_os());
    }
#endif
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  return got;
}

Result<std::size_t> File::read_at(std::uint64_t offset, std::span<std::uint8_t> out) const {
  if (handle_ == kNone) return fail(Error(ErrorKind::NotConnected, "the file is not open"));
  std::size_t got = 0;
  while (got < out.size()) {
    const std::size_t want = std::min(out.size() - got, kStep);
    const std::uint64_t at = offset + got;
#ifdef _WIN32
    // A read at a position of its own moves the handle's position: it is put back after.
    LARGE_INTEGER here{};
    LARGE_INTEGER zero{};
    if (!SetFilePointerEx(handle_, zero, &here, FILE_CURRENT)) return fail(Error::last_os());
    OVERLAPPED where{};
    where.Offset = static_cast<DWORD>(at & 0xFFFFFFFFu);
    where.OffsetHigh = static_cast<DWORD>(at >> 32);
    DWORD n = 0;
    const BOOL ok = ReadFile(handle_, out.data() + got, static_cast<DWORD>(want), &n, &where);
    const DWORD code = ok ? ERROR_SUCCESS : GetLastError();
    (void)SetFilePointerEx(handle_, here, nullptr, FILE_BEGIN);
    if (!ok && code != ERROR_HANDLE_EOF) return fail(Error::os(static_cast<int>(code)));
#else
    const ssize_t n = ::pread(handle_, out.data() + got, want, static_cast<off_t>(at));
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(Error::last_os());
    }
#endif
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  return got;
}

Status File::write_all(std::span<const std::uint8_t> data) {
  if (handle_ == kNone) return fail(Error(ErrorKind::NotConnected, "the file is not open"));
  while (!data.empty()) {
    const std::size_t want = std::min(data.size(), kStep);
    std::size_t n = 0;
    Error refused;
    bool ok = false;
#ifdef _WIN32
    if (direct_ && direct_write_refused(offset_)) {
      refused = Error::os(ERROR_INVALID_PARAMETER);
    } else {
      DWORD put = 0;
      ok = WriteFile(handle_, data.data(), static_cast<DWORD>(want), &put, nullptr) != 0;
      if (ok) n = put;
      else refused = Error::last_os();
    }
#else
    if (direct_ && direct_write_refused(offset_)) {
      refused = Error::os(EINVAL);
    } else {
      const ssize_t put = ::write(handle_, data.data(), want);
      if (put < 0 && errno == EINTR) continue;
      ok = put >= 0;
      if (ok) n = static_cast<std::size_t>(put);
      else refused = Error::last_os();
    }
#endif
    if (!ok) {
      // A file system that takes no writes past its cache may say so only when a write comes
      // (or a disk wants larger blocks than a direct file is written in): the rest of the file
      // goes through the cache, starting with these same bytes at the same place. Any other
      // fault comes again there and is the answer.
      if (!direct_) return fail(std::move(refused));
      if (auto st = leave_direct(); !st) return st;
      continue;
    }
    if (n == 0) return fail("failed to write whole buffer");
    offset_ += n;
    data = data.subspan(n);
  }
  return {};
}

Status File::leave_direct() {
#ifdef _WIN32
  // A handle made to write past the cache stays so: the file is opened again without that,
  // and only when it is still the same file (nothing put in its place meanwhile, no link
  // followed). Its first handle lets nobody else write it, so it goes first.
  BY_HANDLE_FILE_INFORMATION before{};
  if (!GetFileInformationByHandle(handle_, &before)) return fail(Error::last_os());
  const std::filesystem::path path = path_;
  const std::uint64_t offset = offset_;
  const bool own = own_;
  close();
  // The file's place is where it was opened: a user's place keeps the user's rights.
  const UserRights rights(own ? RightsPlace::named : RightsPlace::user);
  if (!rights.status()) return fail(rights.status().error());
  HANDLE h = CreateFileW(path.c_str(), GENERIC_WRITE | DELETE, FILE_SHARE_READ | FILE_SHARE_DELETE, nullptr,
                         OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT | file_detail::kIdentifyOnly,
                         nullptr);
  if (h == INVALID_HANDLE_VALUE) return fail(Error::last_os());
  BY_HANDLE_FILE_INFORMATION after{};
  const bool same = GetFileInformationByHandle(h, &after) && after.dwVolumeSerialNumber == before.dwVolumeSerialNumber &&
                    after.nFileIndexHigh == before.nFileIndexHigh && after.nFileIndexLow == before.nFileIndexLow;
  if (!same) {
    CloseHandle(h);
    return fail(Error(ErrorKind::NotFound, "the file was replaced while it was written"));
  }
  LARGE_INTEGER at{};
  at.QuadPart = static_cast<LONGLONG>(offset);
  if (!SetFilePointerEx(h, at, nullptr, FILE_BEGIN)) {
    Error e = Error::last_os();
    CloseHandle(h);
    return fail(std::move(e));
  }
  handle_ = h;
  offset_ = offset;
  own_ = own;
#else
  const int flags = ::fcntl(handle_, F_GETFL);
  if (flags < 0 || ::fcntl(handle_, F_SETFL, flags & ~O_DIRECT) != 0) return fail(Error::last_os());
  if (::lseek(handle_, static_cast<off_t>(offset_), SEEK_SET) < 0) return fail(Error::last_os());
#endif
  direct_ = false;
  path_.clear();
  return {};
}

Status File::set_length(std::uint64_t length) {
  if (handle_ == kNone) return fail(Error(ErrorKind::NotConnected, "the file is not open"));
#ifdef _WIN32
  FILE_END_OF_FILE_INFO info{};
  info.EndOfFile.QuadPart = static_cast<LONGLONG>(length);
  if (!SetFileInformationByHandle(handle_, FileEndOfFileInfo, &info, sizeof info)) return fail(Error::last_os());
#else
  // Growing, the space is taken on the disk at once where the file system can, as NTFS does
  // (a length set with ftruncate alone leaves a hole): writes into it then allocate nothing,
  // and a full disk shows here rather than halfway through the writes.
  struct stat st{};
  if (::fstat(handle_, &st) == 0 && static_cast<std::uint64_t>(st.st_size) < length) {
    int rc;
    do {
      rc = ::fallocate(handle_, 0, 0, static_cast<off_t>(length));
    } while (rc != 0 && errno == EINTR);
    if (rc == 0) return {};
    if (errno != EOPNOTSUPP && errno != ENOSYS) return fail(Error::last_os());
  }
  int rc;
  do {
    rc = ::ftruncate(handle_, static_cast<off_t>(length));
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) return fail(Error::last_os());
#endif
  return {};
}

Status File::sync() {
  if (handle_ == kNone) return fail(Error(ErrorKind::NotConnected, "the file is not open"));
#ifdef _WIN32
  if (!FlushFileBuffers(handle_)) return fail(Error::last_os());
#else
  int rc;
  do {
    rc = ::fsync(handle_);
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) return fail(Error::last_os());
#endif
  return {};
}

void BlockBuffer::FreeAligned::operator()(std::uint8_t* p) const {
  ::operator delete[](p, std::align_val_t{File::kDirectBlock});
}

BlockBuffer::BlockBuffer(std::size_t capacity)
    : memory_(static_cast<std::uint8_t*>(::operator new[](capacity, std::align_val_t{File::kDirectBlock}))),
      capacity_(capacity) {}

std::size_t BlockBuffer::append(std::span<const std::uint8_t> data) {
  const std::size_t n = std::min(data.size(), capacity_ - size_);
  if (n > 0) std::memcpy(memory_.get() + size_, data.data(), n);
  size_ += n;
  return n;
}

void BlockBuffer::pad_to(std::size_t unit) {
  const std::size_t whole = (size_ + unit - 1) / unit * unit;
  std::memset(memory_.get() + size_, 0, whole - size_);
  size_ = whole;
}

void BlockWriter::start(File file) {
  file_ = std::move(file);
  gathered_.clear();
  given_ = 0;
  // A direct file that falls back to the cache halfway is still gathered to its end.
  gathering_ = file_.direct();
  if (gathering_ && gathered_.capacity() == 0) gathered_ = BlockBuffer(kBytes);
}

Status BlockWriter::write_all(std::span<const std::uint8_t> data) {
  given_ += data.size();
  if (!gathering_) return file_.write_all(data);
  if (gathered_.empty() && reinterpret_cast<std::uintptr_t>(data.data()) % File::kDirectBlock == 0) {
    // Aligned already: the whole blocks go out without a copy.
    const std::size_t whole = data.size() / File::kDirectBlock * File::kDirectBlock;
    if (whole > 0) {
      if (auto st = file_.write_all(data.first(whole)); !st) return st;
      data = data.subspan(whole);
    }
  }
  while (!data.empty()) {
    data = data.subspan(gathered_.append(data));
    if (gathered_.size() == gathered_.capacity()) {
      if (auto st = file_.write_all(gathered_.bytes()); !st) return st;
      gathered_.clear();
    }
  }
  return {};
}

Status BlockWriter::finish() {
  if (!gathering_ || gathered_.empty()) return {};
  gathered_.pad_to(File::kDirectBlock);
  const Status st = file_.write_all(gathered_.bytes());
  gathered_.clear();
  if (!st) return st;
  return file_.set_length(given_);
}

Status File::write_download_mark() const {
  if (handle_ == kNone) return fail(Error(ErrorKind::NotConnected, "the file is not open"));
#ifdef _WIN32
  // The stream is opened relative to the file's own handle (a name that starts with ":" names
  // a stream of that file): the mark goes on this very file, whatever has its name by now.
  using NtCreateFileCall = NTSTATUS(NTAPI*)(PHANDLE, ACCESS_MASK, POBJECT_ATTRIBUTES, PIO_STATUS_BLOCK, PLARGE_INTEGER,
                                            ULONG, ULONG, ULONG, ULONG, PVOID, ULONG);
  using NtStatusToErrorCall = ULONG(NTAPI*)(NTSTATUS);
  static const auto create = [] {
    HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
    return ntdll ? reinterpret_cast<NtCreateFileCall>(reinterpret_cast<void*>(GetProcAddress(ntdll, "NtCreateFile")))
                 : nullptr;
  }();
  static const auto to_error = [] {
    HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
    return ntdll ? reinterpret_cast<NtStatusToErrorCall>(
                       reinterpret_cast<void*>(GetProcAddress(ntdll, "RtlNtStatusToDosError")))
                 : nullptr;
  }();
  if (create == nullptr || to_error == nullptr) return fail(ErrorKind::Unsupported, "no NtCreateFile");
  const UserRights rights(own_ ? RightsPlace::named : RightsPlace::user);
  if (!rights.status()) return fail(rights.status().error());
  std::wstring name = L":Zone.Identifier";
  UNICODE_STRING object_name{};
  object_name.Buffer = name.data();
  object_name.Length = static_cast<USHORT>(name.size() * sizeof(wchar_t));
  object_name.MaximumLength = object_name.Length;
  OBJECT_ATTRIBUTES attributes{};
  attributes.Length = sizeof attributes;
  attributes.RootDirectory = handle_;
  attributes.ObjectName = &object_name;
  // As every open of this layer (file_detail::kIdentifyOnly).
  SECURITY_QUALITY_OF_SERVICE quality{sizeof quality, SecurityIdentification, SECURITY_STATIC_TRACKING, FALSE};
  attributes.SecurityQualityOfService = &quality;
  IO_STATUS_BLOCK io{};
  HANDLE h = nullptr;
  constexpr ULONG kMakeOrEmpty = 0x5;        // FILE_OVERWRITE_IF
  constexpr ULONG kFileOnly = 0x40;          // FILE_NON_DIRECTORY_FILE
  constexpr ULONG kWaitForIo = 0x20;         // FILE_SYNCHRONOUS_IO_NONALERT
  const NTSTATUS status = create(&h, GENERIC_WRITE | SYNCHRONIZE, &attributes, &io, nullptr, FILE_ATTRIBUTE_NORMAL,
                                 FILE_SHARE_READ, kMakeOrEmpty, kFileOnly | kWaitForIo, nullptr, 0);
  if (status < 0) return fail(Error::os(static_cast<int>(to_error(status))));
  DWORD put = 0;
  const BOOL ok = WriteFile(h, kDownloadMark.data(), static_cast<DWORD>(kDownloadMark.size()), &put, nullptr);
  Error e = ok ? Error() : Error::last_os();
  CloseHandle(h);
  if (!ok) return fail(std::move(e));
  if (put != kDownloadMark.size()) return fail("failed to write whole buffer");
  return {};
#else
  return fail(ErrorKind::Unsupported, "this file system keeps no download mark");
#endif
}

bool in_use_by_another(const Error& error) {
#ifdef _WIN32
  return error.os_code() == ERROR_SHARING_VIOLATION || error.os_code() == ERROR_LOCK_VIOLATION;
#else
  (void)error;
  return false;
#endif
}

bool file_detail::taken_for_link(const std::optional<ReparseReport>& listed, const std::optional<ReparseReport>& opened) {
  const std::optional<ReparseReport>& told = listed ? listed : opened;
  if (!told || !told->reparse_point) return false;
  constexpr std::uint32_t kNameSurrogate = 0x20000000;  // the tag's bit that IsReparseTagNameSurrogate reads
  return told->tag == 0 || (told->tag & kNameSurrogate) != 0;
}

bool is_name_surrogate(const std::filesystem::path& path) {
  const UserRights rights(RightsPlace::named);
  // Without the user's rights nothing is looked at: it counts as a link, which is never followed.
  if (!rights.status()) return true;
#ifdef _WIN32
  // What the path reports first: its entry as its folder's listing gives it, attributes and
  // reparse tag, read without opening the item. (A name with a wildcard is no name of a file: it
  // would list another entry.)
  std::optional<file_detail::ReparseReport> listed;
  WIN32_FIND_DATAW found{};
  const bool one_name = path.filename().native().find_first_of(L"*?<>\"") == std::wstring::npos;
  HANDLE listing = one_name ? FindFirstFileExW(path.c_str(), FindExInfoBasic, &found, FindExSearchNameMatch, nullptr, 0)
                            : INVALID_HANDLE_VALUE;
  if (listing != INVALID_HANDLE_VALUE) {
    FindClose(listing);
    const bool reparse = (found.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0;
    listed = file_detail::ReparseReport{reparse, reparse ? static_cast<std::uint32_t>(found.dwReserved0) : 0};
    return file_detail::taken_for_link(listed, std::nullopt);
  }
  // No listing (a root, a folder this user may not list): the item itself is opened, never what
  // it names, as every open of this layer is (a pipe's server learns who asks and nothing more),
  // and its reparse tag read from the handle.
  std::optional<file_detail::ReparseReport> opened;
  HANDLE h = CreateFileW(path.c_str(), FILE_READ_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                         nullptr, OPEN_EXISTING,
                         FILE_FLAG_OPEN_REPARSE_POINT | FILE_FLAG_BACKUP_SEMANTICS | file_detail::kIdentifyOnly, nullptr);
  if (h != INVALID_HANDLE_VALUE) {
    FILE_ATTRIBUTE_TAG_INFO tag{};
    const BOOL got = GetFileInformationByHandleEx(h, FileAttributeTagInfo, &tag, sizeof tag);
    CloseHandle(h);
    if (got) {
      const bool reparse = (tag.FileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0;
      opened = file_detail::ReparseReport{reparse, reparse ? static_cast<std::uint32_t>(tag.ReparseTag) : 0};
    }
  }
  return file_detail::taken_for_link(listed, opened);
#else
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return false;
  return file_detail::taken_for_link(file_detail::ReparseReport{S_ISLNK(st.st_mode), 0}, std::nullopt);
#endif
}

}  // namespace tndl

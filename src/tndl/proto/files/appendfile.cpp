#include "tndl/proto/files/appendfile.hpp"

#include <algorithm>
#include <utility>

#include "tndl/proto/files/door.hpp"
#include "tndl/proto/files/file.hpp"

#ifdef _WIN32
#include <windows.h>
#else
#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace tndl {

Result<AppendFile> AppendFile::open(const std::filesystem::path& path) {
  // The caller names the file. (Nothing done with an open AppendFile takes rights again: its
  // writes and its size go through the handle alone.)
  const UserRights rights(RightsPlace::named);
  if (!rights.status()) return fail(rights.status().error());
#ifdef _WIN32
  // FILE_APPEND_DATA without FILE_WRITE_DATA makes every write land at the end of the file.
  // Sharing delete (with read and write) is what lets the log be renamed while it is open.
  HANDLE h = CreateFileW(path.c_str(), FILE_APPEND_DATA | FILE_READ_ATTRIBUTES | SYNCHRONIZE,
                         FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_ALWAYS,
                         FILE_ATTRIBUTE_NORMAL | file_detail::kIdentifyOnly, nullptr);
  if (h == INVALID_HANDLE_VALUE) return fail(Error::last_os());
  AppendFile file(h);
  if (!file_detail::on_a_disk(h)) return fail(file_detail::not_on_a_disk());
  return file;
#else
  auto fd = file_detail::open_file_by_path(path, O_WRONLY | O_APPEND | O_CREAT, 0666);
  if (!fd) return fail(std::move(fd).error());
  return AppendFile(*fd);
#endif
}

AppendFile::AppendFile(AppendFile&& other) noexcept : handle_(std::exchange(other.handle_, kNone)) {}

AppendFile& AppendFile::operator=(AppendFile&& other) noexcept {
  if (this != &other) {
    close();
    handle_ = std::exchange(other.handle_, kNone);
  }
  return *this;
}

AppendFile::~AppendFile() { close(); }

void AppendFile::close() noexcept {
  if (handle_ == kNone) return;
#ifdef _WIN32
  CloseHandle(handle_);
#else
  ::close(handle_);
#endif
  handle_ = kNone;
}

Status AppendFile::write_all(std::string_view data) {
  if (handle_ == kNone) return fail(Error(ErrorKind::NotConnected, "the file is not open"));
  while (!data.empty()) {
#ifdef _WIN32
    const DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(data.size(), 1u << 30));
    DWORD written = 0;
    if (!WriteFile(handle_, data.data(), chunk, &written, nullptr)) return fail(Error::last_os());
    if (written == 0) return fail(Error(ErrorKind::Other, "the file took no bytes"));
    data.remove_prefix(written);
#else
    const ssize_t n = ::write(handle_, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(Error::last_os());
    }
    if (n == 0) return fail(Error(ErrorKind::Other, "the file took no bytes"));
    data.remove_prefix(static_cast<std::size_t>(n));
#endif
  }
  return {};
}

Result<std::uint64_t> AppendFile::size() const {
  if (handle_ == kNone) return fail(Error(ErrorKind::NotConnected, "the file is not open"));
#ifdef _WIN32
  LARGE_INTEGER size;
  if (!GetFileSizeEx(handle_, &size)) return fail(Error::last_os());
  return static_cast<std::uint64_t>(size.QuadPart);
#else
  struct stat st;
  if (::fstat(handle_, &st) != 0) return fail(Error::last_os());
  return static_cast<std::uint64_t>(st.st_size);
#endif
}

}  // namespace tndl

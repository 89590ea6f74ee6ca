#include "tndl/proto/os/fs.hpp"

#include <cstdio>

#ifdef _WIN32
#include <windows.h>
#else
#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <unistd.h>
#endif

namespace tndl {

std::filesystem::path path_from_utf8(std::string_view text) {
  return std::filesystem::path(std::u8string(reinterpret_cast<const char8_t*>(text.data()), text.size()));
}

std::optional<std::string> path_to_utf8(const std::filesystem::path& path) {
#ifdef _WIN32
  const std::wstring& w = path.native();
  if (w.empty()) return std::string();
  int len = WideCharToMultiByte(CP_UTF8, WC_ERR_INVALID_CHARS, w.data(), static_cast<int>(w.size()),
                                nullptr, 0, nullptr, nullptr);
  if (len <= 0) return std::nullopt;
  std::string out(static_cast<std::size_t>(len), '\0');
  WideCharToMultiByte(CP_UTF8, WC_ERR_INVALID_CHARS, w.data(), static_cast<int>(w.size()), out.data(),
                      len, nullptr, nullptr);
  return out;
#else
  const std::string& s = path.native();
  if (!is_valid_utf8(s)) return std::nullopt;
  return s;
#endif
}

std::string path_display(const std::filesystem::path& path) {
  if (auto s = path_to_utf8(path)) return *s;
#ifdef _WIN32
  const std::wstring& w = path.native();
  int len = WideCharToMultiByte(CP_UTF8, 0, w.data(), static_cast<int>(w.size()), nullptr, 0, nullptr, nullptr);
  std::string out(static_cast<std::size_t>(len > 0 ? len : 0), '\0');
  if (len > 0) WideCharToMultiByte(CP_UTF8, 0, w.data(), static_cast<int>(w.size()), out.data(), len, nullptr, nullptr);
  return out;
#else
  std::string out;
  const std::string& s = path.native();
  for (std::size_t i = 0; i < s.size();) {
    const std::size_t at = i;
    const char32_t c = next_utf8_char(s, i);
    if (c == kReplacementChar && i - at == 1) {
      append_utf8(out, kReplacementChar);
    } else {
      out.append(s, at, i - at);
    }
  }
  return out;
#endif
}

namespace {

constexpr std::size_t kChunk = 64 * 1024;

#ifdef _WIN32
// Owns one file handle.
class FileHandle {
 public:
  explicit FileHandle(HANDLE h) : h_(h) {}
  ~FileHandle() {
    if (h_ != INVALID_HANDLE_VALUE) CloseHandle(h_);
  }
  FileHandle(const FileHandle&) = delete;
  FileHandle& operator=(const FileHandle&) = delete;
  HANDLE get() const { return h_; }

 private:
  HANDLE h_;
};
#else
// Owns one file descriptor.
class FileDescriptor {
 public:
  explicit FileDescriptor(int fd) : fd_(fd) {}
  ~FileDescriptor() {
    if (fd_ >= 0) ::close(fd_);
  }
  FileDescriptor(const FileDescriptor&) = delete;
  FileDescriptor& operator=(const FileDescriptor&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};
#endif

}  // namespace

Result<std::string> read_file(const std::filesystem::path& path) {
  std::string out;
#ifdef _WIN32
  FileHandle file(CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                              nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
  if (file.get() == INVALID_HANDLE_VALUE) return fail(Error::last_os());
  for (;;) {
    const std::size_t old = out.size();
    out.resize(old + kChunk);
    DWORD got = 0;
    if (!ReadFile(file.get(), out.data() + old, static_cast<DWORD>(kChunk), &got, nullptr)) {
      return fail(Error::last_os());
    }
    out.resize(old + got);
    if (got == 0) break;
  }
#else
  FileDescriptor file(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (file.get() < 0) return fail(Error::last_os());
  for (;;) {
    const std::size_t old = out.size();
    out.resize(old + kChunk);
    const ssize_t got = ::read(file.get(), out.data() + old, kChunk);
    if (got < 0) {
      out.resize(old);
      if (errno == EINTR) continue;
      return fail(Error::last_os());
    }
    out.resize(old + static_cast<std::size_t>(got));
    if (got == 0) break;
  }
#endif
  return out;
}

Status write_file(const std::filesystem::path& path, std::string_view bytes) {
#ifdef _WIN32
  FileHandle file(
      CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr));
  if (file.get() == INVALID_HANDLE_VALUE) return fail(Error::last_os());
  while (!bytes.empty()) {
    const DWORD step = static_cast<DWORD>(bytes.size() < kChunk ? bytes.size() : kChunk);
    DWORD put = 0;
    if (!WriteFile(file.get(), bytes.data(), step, &put, nullptr)) return fail(Error::last_os());
    if (put == 0) return fail("failed to write whole buffer");
    bytes.remove_prefix(put);
  }
#else
  FileDescriptor file(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666));
  if (file.get() < 0) return fail(Error::last_os());
  while (!bytes.empty()) {
    const ssize_t put = ::write(file.get(), bytes.data(), bytes.size() < kChunk ? bytes.size() : kChunk);
    if (put < 0) {
      if (errno == EINTR) continue;
      return fail(Error::last_os());
    }
    if (put == 0) return fail("failed to write whole buffer");
    bytes.remove_prefix(static_cast<std::size_t>(put));
  }
#endif
  return {};
}

Status replace_file(const std::filesystem::path& from, const std::filesystem::path& to) {
#ifdef _WIN32
  if (!MoveFileExW(from.c_str(), to.c_str(), MOVEFILE_REPLACE_EXISTING)) return fail(Error::last_os());
#else
  if (std::rename(from.c_str(), to.c_str()) != 0) return fail(Error::last_os());
#endif
  return {};
}

Status rename_new(const std::filesystem::path& from, const std::filesystem::path& to) {
#ifdef _WIN32
  // Without MOVEFILE_REPLACE_EXISTING the move fails when the name is taken in any form.
  if (!MoveFileExW(from.c_str(), to.c_str(), 0)) return fail(Error::last_os());
  return {};
#else
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return {};
  if (errno != EINVAL && errno != ENOSYS) return fail(Error::last_os());
  // A file system without the no-replace rename: a hard link takes the name only while it
  // is free, then the old name goes.
  if (::link(from.c_str(), to.c_str()) != 0) return fail(Error::last_os());
  if (::unlink(from.c_str()) != 0) {
    Error e = Error::last_os();
    (void)::unlink(to.c_str());
    return fail(std::move(e));
  }
  return {};
#endif
}

}  // namespace tndl

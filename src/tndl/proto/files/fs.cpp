#include "tndl/proto/files/fs.hpp"

#include <cstddef>
#include <cstdio>
#include <memory>
#include <system_error>

#include <fmt/format.h>

#include "tndl/proto/files/door.hpp"
#include "tndl/proto/files/file.hpp"

#ifdef _WIN32
#include <windows.h>
#else
#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <sys/stat.h>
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
#ifdef _WIN32
  if (path.native().starts_with(L"\\\\?\\")) return path_display(normal_path(path));
#endif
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

// ----- The extended-length form -------------------------------------------------------------

namespace {

constexpr std::wstring_view kExtendedPrefix = L"\\\\?\\";
constexpr std::wstring_view kExtendedUncPrefix = L"\\\\?\\UNC\\";

bool is_separator(wchar_t c) { return c == L'\\' || c == L'/'; }

#ifdef _WIN32
// "Volume{xxxxxxxx-xxxx-xxxx-xxxx-xxxxxxxxxxxx}", as the system names a volume by its GUID.
constexpr std::size_t kVolumeGuidLength = 44;
bool is_volume_guid(std::wstring_view text) {
  constexpr std::wstring_view kVolume = L"Volume{";
  if (text.size() < kVolumeGuidLength || text[kVolumeGuidLength - 1] != L'}') return false;
  const auto lower = [](wchar_t c) { return c >= L'A' && c <= L'Z' ? static_cast<wchar_t>(c - L'A' + L'a') : c; };
  for (std::size_t i = 0; i < kVolume.size(); ++i) {
    if (lower(text[i]) != lower(kVolume[i])) return false;
  }
  if (text.size() > kVolumeGuidLength && !is_separator(text[kVolumeGuidLength])) return false;
  for (std::size_t i = kVolume.size(); i + 1 < kVolumeGuidLength; ++i) {
    const std::size_t at = i - kVolume.size();
    const wchar_t c = lower(text[i]);
    const bool dash = at == 8 || at == 13 || at == 18 || at == 23;
    const bool hex = (c >= L'0' && c <= L'9') || (c >= L'a' && c <= L'f');
    if (dash ? c != L'-' : !hex) return false;
  }
  return true;
}
#endif
bool is_drive_letter(wchar_t c) { return (c >= L'A' && c <= L'Z') || (c >= L'a' && c <= L'z'); }

// The components of `rest` as the system resolves a usual path: "." dropped, ".." taking back
// the one before (never above the root), dots and spaces at a component's end cut off.
std::vector<std::wstring_view> resolved_components(std::wstring_view rest) {
  std::vector<std::wstring_view> out;
  std::size_t at = 0;
  while (at <= rest.size()) {
    std::size_t end = at;
    while (end < rest.size() && !is_separator(rest[end])) ++end;
    std::wstring_view part = rest.substr(at, end - at);
    at = end + 1;
    if (part == L"..") {
      if (!out.empty()) out.pop_back();
      continue;
    }
    while (!part.empty() && (part.back() == L'.' || part.back() == L' ')) part.remove_suffix(1);
    if (!part.empty()) out.push_back(part);
  }
  return out;
}

}  // namespace

std::optional<std::wstring> extended_path_text(std::wstring_view path) {
  if (path.starts_with(kExtendedPrefix)) return std::wstring(path);
  std::wstring out;
  std::wstring_view rest;
  if (path.size() >= 3 && is_separator(path[0]) && is_separator(path[1]) && !is_separator(path[2])) {
    // \\server\share\…: the server and the share are the root, which ".." never leaves.
    if (path[2] == L'?' || path[2] == L'.') {
      if (path.size() == 3 || is_separator(path[3])) return std::nullopt;  // another device form
    }
    std::size_t at = 2;
    std::wstring_view root[2];
    for (auto& part : root) {
      std::size_t end = at;
      while (end < path.size() && !is_separator(path[end])) ++end;
      part = path.substr(at, end - at);
      if (part.empty() || part == L"." || part == L"..") return std::nullopt;
      at = end;
      while (at < path.size() && is_separator(path[at])) ++at;
    }
    out.append(kExtendedUncPrefix).append(root[0]).append(L"\\").append(root[1]);
    rest = path.substr(at);
  } else if (path.size() >= 3 && is_drive_letter(path[0]) && path[1] == L':' && is_separator(path[2])) {
    out.append(kExtendedPrefix).append(path.substr(0, 2));
    rest = path.substr(3);
  } else {
    return std::nullopt;
  }
  const auto parts = resolved_components(rest);
  if (parts.empty()) out.push_back(L'\\');
  for (const auto part : parts) out.append(L"\\").append(part);
  return out;
}

std::wstring normal_path_text(std::wstring_view path) {
  if (path.starts_with(kExtendedUncPrefix)) return L"\\\\" + std::wstring(path.substr(kExtendedUncPrefix.size()));
  if (path.starts_with(kExtendedPrefix)) {
    const std::wstring_view rest = path.substr(kExtendedPrefix.size());
    if (rest.size() >= 2 && is_drive_letter(rest[0]) && rest[1] == L':') return std::wstring(rest);
  }
  return std::wstring(path);
}

std::wstring shell_path_text(std::wstring_view path) {
  std::wstring usual = normal_path_text(path);
  if (usual.size() <= kMaxUsualPath) return usual;
  return extended_path_text(path).value_or(std::wstring(path));
}

Result<std::filesystem::path> extended_path(const std::filesystem::path& path) {
#ifdef _WIN32
  auto text = extended_path_text(path.native());
  if (!text) return fail(Error::invalid_input(fmt::format("{} is not an absolute path", path_display(path))));
  return std::filesystem::path(std::move(*text));
#else
  if (!path.is_absolute()) return fail(Error::invalid_input(fmt::format("{} is not an absolute path", path_display(path))));
  return path;
#endif
}

std::filesystem::path normal_path(const std::filesystem::path& path) {
#ifdef _WIN32
  return std::filesystem::path(normal_path_text(path.native()));
#else
  return path;
#endif
}

std::filesystem::path shell_path(const std::filesystem::path& path) {
#ifdef _WIN32
  return std::filesystem::path(shell_path_text(path.native()));
#else
  return path;
#endif
}

std::filesystem::path extended_absolute(const std::filesystem::path& folder) {
#ifdef _WIN32
  // A drive's or a share's path, in either separator, takes the extended form as it is: the
  // library's own absolute() knows no share in "\\server\share" and would make it a folder
  // of the current drive. Only the relative forms are resolved.
  if (auto text = extended_path_text(folder.native())) return std::filesystem::path(std::move(*text));
  const std::wstring& given = folder.native();
  if (given.size() >= 2 && is_separator(given[0]) && is_separator(given[1])) return folder;  // a device path
#endif
  std::error_code ec;
  const auto absolute = std::filesystem::absolute(folder, ec);
  if (ec) return folder;
  auto extended = extended_path(absolute);
  return extended ? *extended : folder;
}

FullPath FullPath::of(const std::filesystem::path& given) { return FullPath(extended_absolute(given)); }

std::optional<FullPath> FullPath::parent() const {
  auto folder = parent_folder(path_);
  if (!folder) return std::nullopt;
  return FullPath(std::move(*folder));
}

std::optional<std::filesystem::path> parent_folder(const std::filesystem::path& path) {
#ifdef _WIN32
  const std::wstring& text = path.native();
  // How much of the text is its root, which has no parent: "\\?\UNC\server\share\",
  // "\\server\share\", "\\?\D:\", "D:\".
  std::size_t root = 0;
  const auto after_parts = [&](std::size_t at, int parts) -> std::size_t {
    for (int i = 0; i < parts; ++i) {
      while (at < text.size() && !is_separator(text[at])) ++at;
      if (i + 1 < parts) {
        if (at == text.size()) return std::wstring::npos;
        ++at;
      }
    }
    return at;
  };
  std::wstring_view view = text;
  if (view.starts_with(kExtendedUncPrefix)) {
    root = after_parts(kExtendedUncPrefix.size(), 2);
  } else if (view.starts_with(kExtendedPrefix) && is_volume_guid(view.substr(kExtendedPrefix.size()))) {
    // A volume named by its GUID ("\\?\Volume{…}\"), as one without a drive letter is.
    root = kExtendedPrefix.size() + kVolumeGuidLength;
  } else if (view.starts_with(kExtendedPrefix)) {
    root = kExtendedPrefix.size() + 2;
    if (text.size() < root || !is_drive_letter(text[kExtendedPrefix.size()]) || text[root - 1] != L':') return std::nullopt;
  } else if (text.size() >= 2 && is_separator(text[0]) && is_separator(text[1])) {
    root = after_parts(2, 2);
  } else if (text.size() >= 2 && is_drive_letter(text[0]) && text[1] == L':') {
    root = 2;
  } else {
    return std::nullopt;
  }
  if (root == std::wstring::npos) return std::nullopt;
  std::size_t end = text.size();
  while (end > root && is_separator(text[end - 1])) --end;
  if (end <= root) return std::nullopt;
  std::size_t cut = end;
  while (cut > root && !is_separator(text[cut - 1])) --cut;
  // The root keeps its closing separator: "\\?\D:" alone names the volume, not its root folder.
  if (cut <= root + 1) return std::filesystem::path(std::wstring(text.substr(0, root)) + L"\\");
  std::size_t keep = cut;
  while (keep > root + 1 && is_separator(text[keep - 1])) --keep;
  return std::filesystem::path(text.substr(0, keep));
#else
  if (!path.is_absolute() || !path.has_relative_path()) return std::nullopt;
  auto trimmed = path;
  while (trimmed.has_relative_path() && !trimmed.has_filename()) trimmed = trimmed.parent_path();
  if (!trimmed.has_relative_path()) return std::nullopt;
  return trimmed.parent_path();
#endif
}

std::filesystem::path relative_below(const std::filesystem::path& root, const std::filesystem::path& path) {
  const auto& r = root.native();
  const auto& p = path.native();
  std::size_t end = r.size();
  while (end > 0 && (r[end - 1] == std::filesystem::path::preferred_separator || r[end - 1] == '/')) --end;
  if (p.size() > end + 1 && p.compare(0, end, r, 0, end) == 0 &&
      (p[end] == std::filesystem::path::preferred_separator || p[end] == '/')) {
    return std::filesystem::path(p.substr(end + 1));
  }
  return path.lexically_relative(root);
}

Result<ItemInfo> item_info(const std::filesystem::path& path) {
  const UserRights rights(RightsPlace::named);
  if (!rights.status()) return fail(rights.status().error());
  ItemInfo info;
#ifdef _WIN32
  // The item itself is opened for its attributes alone (a link as the link, as the system's own
  // attribute call reads it), as every open of this layer is: a path the user names may be a
  // pipe of the user's, whose server then learns who asks and nothing more. A pipe is a fifo, a
  // console or another device a character device, as natively.
  DWORD attributes = 0;
  std::uint64_t size = 0;
  HANDLE h = CreateFileW(path.c_str(), FILE_READ_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                         nullptr, OPEN_EXISTING,
                         FILE_FLAG_OPEN_REPARSE_POINT | FILE_FLAG_BACKUP_SEMANTICS | file_detail::kIdentifyOnly, nullptr);
  if (h != INVALID_HANDLE_VALUE) {
    const DWORD kind = GetFileType(h);
    BY_HANDLE_FILE_INFORMATION data{};
    const BOOL got = kind == FILE_TYPE_DISK && GetFileInformationByHandle(h, &data);
    const DWORD code = got ? ERROR_SUCCESS : GetLastError();
    CloseHandle(h);
    if (kind != FILE_TYPE_DISK) {
      info.type = kind == FILE_TYPE_PIPE   ? std::filesystem::file_type::fifo
                  : kind == FILE_TYPE_CHAR ? std::filesystem::file_type::character
                                           : std::filesystem::file_type::unknown;
      return info;
    }
    if (!got) return fail(Error::os(static_cast<int>(code)));
    attributes = data.dwFileAttributes;
    size = (static_cast<std::uint64_t>(data.nFileSizeHigh) << 32) | data.nFileSizeLow;
  } else {
    const DWORD code = GetLastError();
    if (code == ERROR_FILE_NOT_FOUND || code == ERROR_PATH_NOT_FOUND) return info;
    if (code != ERROR_SHARING_VIOLATION) return fail(Error::os(static_cast<int>(code)));
    // A file the system holds for itself (the paging file): its folder's listing tells, without
    // opening it.
    WIN32_FIND_DATAW found{};
    HANDLE listing = FindFirstFileExW(path.c_str(), FindExInfoBasic, &found, FindExSearchNameMatch, nullptr, 0);
    if (listing == INVALID_HANDLE_VALUE) return fail(Error::os(static_cast<int>(code)));
    FindClose(listing);
    attributes = found.dwFileAttributes;
    size = (static_cast<std::uint64_t>(found.nFileSizeHigh) << 32) | found.nFileSizeLow;
  }
  if ((attributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
    info.type = std::filesystem::file_type::directory;
  } else {
    info.type = std::filesystem::file_type::regular;
    info.size = size;
  }
#else
  std::error_code ec;
  const auto st = std::filesystem::symlink_status(path, ec);
  if (ec && st.type() != std::filesystem::file_type::not_found) return fail(Error::os(ec.value()));
  info.type = st.type();
  if (info.type == std::filesystem::file_type::regular) {
    info.size = std::filesystem::file_size(path, ec);
    if (ec) return fail(Error::os(ec.value()));
  }
#endif
  return info;
}

bool drive_not_there(const Error& error) {
  switch (error.os_code()) {
#ifdef _WIN32
    case ERROR_NOT_READY:            // no medium in the drive, or the volume dismounted
    case ERROR_NO_MEDIA_IN_DRIVE:
    case ERROR_DEV_NOT_EXIST:        // the device was removed
    case ERROR_FILE_INVALID:         // the volume went from under an open handle
    case ERROR_BAD_NETPATH:          // no such server, or it does not answer
    case ERROR_BAD_NET_NAME:         // the server has no such share
    case ERROR_NETNAME_DELETED:      // the share went away while it was used
    case ERROR_REM_NOT_LIST:
    case ERROR_NO_NET_OR_BAD_PATH:
    case ERROR_NETWORK_UNREACHABLE:
    case ERROR_HOST_UNREACHABLE:
#else
#ifdef ENOMEDIUM
    case ENOMEDIUM:
#endif
    case ENODEV:
    case ENXIO:
    case ESTALE:  // a share's item that its server knows no more
    case EHOSTDOWN:
    case EHOSTUNREACH:
    case ENETUNREACH:
#endif
      return true;
    default:
      return false;
  }
}

Result<std::vector<std::filesystem::path>> folder_names(const std::filesystem::path& folder) {
  const UserRights rights(RightsPlace::named);
  if (!rights.status()) return fail(rights.status().error());
  std::vector<std::filesystem::path> out;
#ifdef _WIN32
  // The folder is opened, as every open of this layer is (file_detail::kIdentifyOnly), and listed
  // through its handle: a pipe or a device named as a folder is refused before it is asked.
  auto opened = file_detail::disk_handle(CreateFileW(folder.c_str(), FILE_LIST_DIRECTORY | SYNCHRONIZE,
                                                    FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                                    OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS | file_detail::kIdentifyOnly,
                                                    nullptr));
  if (!opened) return fail(std::move(opened).error());
  const file_detail::OwnedHandle held(*opened);
  HANDLE h = held.get();
  constexpr std::size_t kListBytes = 64 * 1024;
  auto buffer = std::make_unique<std::uint64_t[]>(kListBytes / sizeof(std::uint64_t));  // aligned for the entries
  FILE_INFO_BY_HANDLE_CLASS what = FileIdBothDirectoryRestartInfo;
  for (;;) {
    if (!GetFileInformationByHandleEx(h, what, buffer.get(), kListBytes)) {
      const DWORD code = GetLastError();
      if (code == ERROR_NO_MORE_FILES) break;
      // A file where a folder is named: the system's own answer for it.
      if (code == ERROR_INVALID_PARAMETER) return fail(Error::os(ERROR_DIRECTORY));
      return fail(Error::os(static_cast<int>(code)));
    }
    what = FileIdBothDirectoryInfo;
    const auto* at = reinterpret_cast<const std::byte*>(buffer.get());
    for (;;) {
      const auto* e = reinterpret_cast<const FILE_ID_BOTH_DIR_INFO*>(at);
      std::wstring name(e->FileName, e->FileNameLength / sizeof(wchar_t));
      if (name != L"." && name != L"..") out.emplace_back(std::move(name));
      if (e->NextEntryOffset == 0) break;
      at += e->NextEntryOffset;
    }
  }
#else
  std::error_code ec;
  std::filesystem::directory_iterator it(folder, ec);
  if (ec) return fail(Error::os(ec.value()));
  for (; it != std::filesystem::directory_iterator(); it.increment(ec)) {
    if (ec) return fail(Error::os(ec.value()));
    out.push_back(it->path().filename());
  }
  if (ec) return fail(Error::os(ec.value()));
#endif
  return out;
}

Result<bool> make_folder(const std::filesystem::path& path) {
  const UserRights rights(RightsPlace::named);
  if (!rights.status()) return fail(rights.status().error());
#ifdef _WIN32
  if (CreateDirectoryW(path.c_str(), nullptr)) return true;
  if (GetLastError() == ERROR_ALREADY_EXISTS) return false;
#else
  if (::mkdir(path.c_str(), 0777) == 0) return true;
  if (errno == EEXIST) return false;
#endif
  return fail(Error::last_os());
}

Status make_folders(const std::filesystem::path& path) {
  std::vector<std::filesystem::path> missing;
  for (std::filesystem::path at = path; at.has_relative_path(); at = at.parent_path()) {
    auto info = item_info(at);
    if (!info) return fail(std::move(info).error());
    if (info->type != std::filesystem::file_type::not_found) break;
    missing.push_back(at);
  }
  for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
    if (auto made = make_folder(*it); !made) return fail(std::move(made).error());
  }
  return {};
}

std::optional<std::uint64_t> free_disk_space(const std::filesystem::path& folder) {
  const UserRights rights(RightsPlace::named);
  if (!rights.status()) return std::nullopt;
#ifdef _WIN32
  // The call wants a folder with its closing backslash (a share's root does not work without).
  std::wstring text = folder.native();
  if (!text.empty() && !is_separator(text.back())) text.push_back(L'\\');
  ULARGE_INTEGER available{};
  if (!GetDiskFreeSpaceExW(text.c_str(), &available, nullptr, nullptr)) return std::nullopt;
  return static_cast<std::uint64_t>(available.QuadPart);
#else
  std::error_code ec;
  const auto space = std::filesystem::space(folder, ec);
  if (ec || space.available == static_cast<std::uintmax_t>(-1)) return std::nullopt;
  return static_cast<std::uint64_t>(space.available);
#endif
}

namespace {

constexpr std::size_t kChunk = 64 * 1024;

#ifndef _WIN32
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
  const UserRights rights(RightsPlace::named);
  if (!rights.status()) return fail(rights.status().error());
  std::string out;
#ifdef _WIN32
  auto opened = file_detail::disk_handle(CreateFileW(path.c_str(), GENERIC_READ,
                                                    FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                                    OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL | file_detail::kIdentifyOnly,
                                                    nullptr));
  if (!opened) return fail(std::move(opened).error());
  const file_detail::OwnedHandle file(*opened);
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
  auto opened = file_detail::open_file_by_path(path, O_RDONLY);
  if (!opened) return fail(std::move(opened).error());
  FileDescriptor file(*opened);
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
  const UserRights rights(RightsPlace::named);
  if (!rights.status()) return fail(rights.status().error());
#ifdef _WIN32
  auto opened = file_detail::disk_handle(CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                                                    FILE_ATTRIBUTE_NORMAL | file_detail::kIdentifyOnly, nullptr));
  if (!opened) return fail(std::move(opened).error());
  const file_detail::OwnedHandle file(*opened);
  while (!bytes.empty()) {
    const DWORD step = static_cast<DWORD>(bytes.size() < kChunk ? bytes.size() : kChunk);
    DWORD put = 0;
    if (!WriteFile(file.get(), bytes.data(), step, &put, nullptr)) return fail(Error::last_os());
    if (put == 0) return fail("failed to write whole buffer");
    bytes.remove_prefix(put);
  }
#else
  auto opened = file_detail::open_file_by_path(path, O_WRONLY | O_CREAT | O_TRUNC, 0666);
  if (!opened) return fail(std::move(opened).error());
  FileDescriptor file(*opened);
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
  const UserRights rights(RightsPlace::named);
  if (!rights.status()) return fail(rights.status().error());
#ifdef _WIN32
  if (!MoveFileExW(from.c_str(), to.c_str(), MOVEFILE_REPLACE_EXISTING)) return fail(Error::last_os());
#else
  if (std::rename(from.c_str(), to.c_str()) != 0) return fail(Error::last_os());
#endif
  return {};
}

Status rename_new(const std::filesystem::path& from, const std::filesystem::path& to) {
  const UserRights rights(RightsPlace::named);
  if (!rights.status()) return fail(rights.status().error());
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

#include "tndl/proto/process.hpp"

#include <optional>
#include <system_error>

#include "tndl/proto/thread.hpp"

#ifdef _WIN32
#include <windows.h>
#else
#include <cerrno>
#include <spawn.h>
#include <sys/wait.h>
extern char** environ;
#endif

namespace tndl {
namespace {

Status check_args(const SpawnCommand& command) {
  for (const auto& arg : command.args) {
    // A NUL would silently cut the argument (and on Windows the whole rest of the line).
    if (arg.find('\0') != std::string::npos) {
      return fail(Error::invalid_input("an argument of the program holds a NUL character"));
    }
  }
  return {};
}

#ifdef _WIN32
std::optional<std::wstring> wide_from_utf8(std::string_view text) {
  if (text.empty()) return std::wstring();
  const int len = MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, text.data(),
                                      static_cast<int>(text.size()), nullptr, 0);
  if (len <= 0) return std::nullopt;
  std::wstring out(static_cast<std::size_t>(len), L'\0');
  MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, text.data(), static_cast<int>(text.size()),
                      out.data(), len);
  return out;
}

// Inheritable copies of this process's standard handles, closed when it goes away; only
// these are handed to the child (sockets and other inheritable handles stay here).
class InheritedStdHandles {
 public:
  InheritedStdHandles() {
    const DWORD ids[3] = {STD_INPUT_HANDLE, STD_OUTPUT_HANDLE, STD_ERROR_HANDLE};
    for (int i = 0; i < 3; ++i) {
      HANDLE h = GetStdHandle(ids[i]);
      if (h == nullptr || h == INVALID_HANDLE_VALUE) continue;
      HANDLE dup = nullptr;
      if (DuplicateHandle(GetCurrentProcess(), h, GetCurrentProcess(), &dup, 0, TRUE,
                          DUPLICATE_SAME_ACCESS)) {
        handles_[i] = dup;
        list_.push_back(dup);
      }
    }
  }
  ~InheritedStdHandles() {
    if (attrs_ != nullptr) DeleteProcThreadAttributeList(attrs_);
    for (HANDLE h : list_) CloseHandle(h);
  }
  InheritedStdHandles(const InheritedStdHandles&) = delete;
  InheritedStdHandles& operator=(const InheritedStdHandles&) = delete;

  HANDLE at(int i) const { return handles_[i]; }
  // The attribute list that limits inheritance to the copies; null when there are none or
  // the list cannot be made (then nothing is inherited).
  LPPROC_THREAD_ATTRIBUTE_LIST attributes() {
    if (list_.empty()) return nullptr;
    SIZE_T size = 0;
    InitializeProcThreadAttributeList(nullptr, 1, 0, &size);
    buffer_.resize(size);
    auto* attrs = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(buffer_.data());
    if (!InitializeProcThreadAttributeList(attrs, 1, 0, &size)) return nullptr;
    attrs_ = attrs;
    if (!UpdateProcThreadAttribute(attrs, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, list_.data(),
                                   list_.size() * sizeof(HANDLE), nullptr, nullptr)) {
      return nullptr;
    }
    return attrs;
  }

 private:
  HANDLE handles_[3] = {nullptr, nullptr, nullptr};
  std::vector<HANDLE> list_;
  std::vector<char> buffer_;
  LPPROC_THREAD_ATTRIBUTE_LIST attrs_ = nullptr;
};
#endif

}  // namespace

std::string quote_windows_arg(std::string_view arg) {
  if (!arg.empty() && arg.find_first_of(" \t\n\v\"") == std::string_view::npos) return std::string(arg);
  std::string out;
  out.reserve(arg.size() + 2);
  out.push_back('"');
  std::size_t backslashes = 0;
  for (char c : arg) {
    if (c == '\\') {
      ++backslashes;
      continue;
    }
    if (c == '"') {
      // Backslashes before a quote are doubled, and one more escapes the quote itself.
      out.append(backslashes * 2 + 1, '\\');
    } else {
      out.append(backslashes, '\\');
    }
    backslashes = 0;
    out.push_back(c);
  }
  // Backslashes before the closing quote are doubled so that it stays a closing quote.
  out.append(backslashes * 2, '\\');
  out.push_back('"');
  return out;
}

Status spawn_detached(const SpawnCommand& command) {
  if (auto st = check_args(command); !st) return st;
#ifdef _WIN32
  const std::wstring& program = command.program.native();
  // The program's name is split by its own rule (everything up to the next quote, no
  // escapes), so it is always quoted and may not hold a quote.
  if (program.empty() || program.find(L'"') != std::wstring::npos || program.find(L'\0') != std::wstring::npos) {
    return fail(Error::invalid_input("the program's path cannot be passed on"));
  }
  std::wstring line = L"\"" + program + L"\"";
  for (const auto& arg : command.args) {
    auto wide = wide_from_utf8(quote_windows_arg(arg));
    if (!wide) return fail(Error::invalid_input("an argument of the program is not valid UTF-8"));
    line += L' ';
    line += *wide;
  }

  InheritedStdHandles std_handles;
  STARTUPINFOEXW si{};
  si.StartupInfo.cb = sizeof(si);
  si.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
  si.StartupInfo.hStdInput = std_handles.at(0);
  si.StartupInfo.hStdOutput = std_handles.at(1);
  si.StartupInfo.hStdError = std_handles.at(2);
  DWORD flags = 0;
  BOOL inherit = FALSE;
  if (auto* attrs = std_handles.attributes()) {
    si.lpAttributeList = attrs;
    flags |= EXTENDED_STARTUPINFO_PRESENT;
    inherit = TRUE;
  } else {
    si.StartupInfo.cb = sizeof(STARTUPINFOW);
  }
  PROCESS_INFORMATION pi{};
  if (!CreateProcessW(program.c_str(), line.data(), nullptr, nullptr, inherit, flags, nullptr,
                      nullptr, &si.StartupInfo, &pi)) {
    return fail(Error::last_os());
  }
  CloseHandle(pi.hThread);
  CloseHandle(pi.hProcess);
  return {};
#else
  const std::string& program = command.program.native();
  std::vector<char*> argv;
  argv.reserve(command.args.size() + 2);
  argv.push_back(const_cast<char*>(program.c_str()));
  for (const auto& arg : command.args) argv.push_back(const_cast<char*>(arg.c_str()));
  argv.push_back(nullptr);
  pid_t pid = 0;
  const int rc = posix_spawn(&pid, program.c_str(), nullptr, nullptr, argv.data(), environ);
  if (rc != 0) return fail(Error::os(rc));
  // Nobody waits for the child; a thread of its own collects its exit so that it does not
  // linger as a zombie. When that thread cannot start, the child is collected at our exit.
  (void)spawn_detached_thread("tndl-reap", [pid] {
    while (waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
    }
  });
  return {};
#endif
}

Result<std::filesystem::path> current_executable() {
#ifdef _WIN32
  std::wstring buf(MAX_PATH, L'\0');
  for (;;) {
    const DWORD n = GetModuleFileNameW(nullptr, buf.data(), static_cast<DWORD>(buf.size()));
    if (n == 0) return fail(Error::last_os());
    if (n < buf.size()) {
      buf.resize(n);
      return std::filesystem::path(buf);
    }
    if (buf.size() >= 32768 * 2) return fail(Error::os(ERROR_INSUFFICIENT_BUFFER));
    buf.resize(buf.size() * 2);
  }
#else
  std::error_code ec;
  auto path = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return fail(Error::os(ec.value()));
  return path;
#endif
}

}  // namespace tndl

#include "tndl/proto/os/process.hpp"

#include <algorithm>
#include <optional>
#include <string_view>
#include <system_error>
#include <utility>

#include "tndl/proto/base/utf8.hpp"
#include "tndl/proto/files/fs.hpp"
#include "tndl/proto/os/thread.hpp"

#ifdef _WIN32
#include <cwchar>

#include <windows.h>
#include <shellapi.h>
#else
#include <cerrno>
#include <fcntl.h>
#include <spawn.h>
#include <unistd.h>
#include <sys/wait.h>
#include <unistd.h>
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
  if (command.input && command.input->size() > kMaxSpawnInput) {
    return fail(Error::invalid_input("the input for the program is too long"));
  }
  for (const auto& change : command.env) {
    // A name with '=' or a NUL would set or remove another variable than the one meant.
    const bool bad_name = change.name.empty() || change.name.find_first_of(std::string_view("=\0", 2)) != std::string::npos;
    const bool bad_value = change.value && change.value->find('\0') != std::string::npos;
    if (bad_name || bad_value) {
      return fail(Error::invalid_input("an environment variable for the program cannot be passed on"));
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

// The name part of one "NAME=VALUE" entry of an environment block. A name may begin with
// '=' (the hidden per-drive folders such as "=C:"), so the separator is looked for after it.
std::wstring_view env_name(std::wstring_view entry) {
  const std::size_t eq = entry.find(L'=', 1);
  return entry.substr(0, eq == std::wstring_view::npos ? entry.size() : eq);
}

// Windows compares variable names ordinally without regard to case, and wants the block
// sorted that way.
int compare_env_names(std::wstring_view a, std::wstring_view b) {
  return CompareStringOrdinal(a.data(), static_cast<int>(a.size()), b.data(), static_cast<int>(b.size()), TRUE);
}

// This process's environment with the changes made, as the block CreateProcessW takes with
// CREATE_UNICODE_ENVIRONMENT.
std::optional<std::wstring> child_environment(const std::vector<EnvChange>& changes) {
  std::vector<std::wstring> entries;
  if (wchar_t* block = GetEnvironmentStringsW()) {
    for (const wchar_t* p = block; *p != L'\0'; p += std::wcslen(p) + 1) entries.emplace_back(p);
    FreeEnvironmentStringsW(block);
  }
  return process_detail::child_environment_block(std::move(entries), changes);
}

// Inheritable copies of this process's standard handles, closed when it goes away; only
// these are handed to the child (sockets and other inheritable handles stay here).
class InheritedStdHandles {
 public:
  // `input`, when given, is an inheritable handle that takes the place of standard input; it
  // is closed with the others.
  explicit InheritedStdHandles(HANDLE input = nullptr) {
    const DWORD ids[3] = {STD_INPUT_HANDLE, STD_OUTPUT_HANDLE, STD_ERROR_HANDLE};
    for (int i = 0; i < 3; ++i) {
      if (i == 0 && input != nullptr) {
        handles_[0] = input;
        list_.push_back(input);
        continue;
      }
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
#else
std::string_view env_name(std::string_view entry) { return entry.substr(0, entry.find('=')); }

// This process's environment with the changes made, as entries that `owned` keeps alive.
std::vector<char*> child_environment(const std::vector<EnvChange>& changes, std::vector<std::string>& owned) {
  // The last change of each name, in the order given.
  std::vector<const EnvChange*> last;
  for (const auto& change : changes) {
    std::erase_if(last, [&](const EnvChange* c) { return c->name == change.name; });
    last.push_back(&change);
  }
  std::vector<char*> envp;
  for (char** e = environ; *e != nullptr; ++e) {
    const std::string_view name = env_name(*e);
    if (std::ranges::none_of(last, [&](const EnvChange* c) { return c->name == name; })) envp.push_back(*e);
  }
  owned.reserve(last.size());
  for (const EnvChange* c : last) {
    if (c->value) owned.push_back(c->name + "=" + *c->value);
  }
  for (auto& entry : owned) envp.push_back(entry.data());
  envp.push_back(nullptr);
  return envp;
}
#endif

}  // namespace

#ifdef _WIN32
namespace process_detail {

std::optional<std::wstring> child_environment_block(std::vector<std::wstring> entries,
                                                    const std::vector<EnvChange>& changes) {
  for (const auto& change : changes) {
    auto name = wide_from_utf8(change.name);
    if (!name) return std::nullopt;
    std::erase_if(entries, [&](const std::wstring& e) { return compare_env_names(env_name(e), *name) == CSTR_EQUAL; });
    if (!change.value) continue;
    auto value = wide_from_utf8(*change.value);
    if (!value) return std::nullopt;
    entries.push_back(*name + L"=" + *value);
  }
  std::stable_sort(entries.begin(), entries.end(), [](const std::wstring& a, const std::wstring& b) {
    return compare_env_names(env_name(a), env_name(b)) == CSTR_LESS_THAN;
  });
  std::wstring out;
  for (const auto& e : entries) {
    out += e;
    out.push_back(L'\0');
  }
  // The block ends with an empty entry; an empty block is two NULs.
  if (entries.empty()) out.push_back(L'\0');
  out.push_back(L'\0');
  return out;
}

std::optional<std::wstring> this_environment_with(const std::vector<EnvChange>& changes) {
  return child_environment(changes);
}

}  // namespace process_detail
#endif

std::string quote_windows_arg(std::string_view arg, bool always) {
  if (!always && !arg.empty() && arg.find_first_of(" \t\n\v\"") == std::string_view::npos) return std::string(arg);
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

  // The input waits in a pipe whose read end becomes the child's standard input; it is small
  // enough to fit the pipe's buffer, so writing it all before the start never blocks.
  HANDLE input_read = nullptr;
  if (command.input) {
    SECURITY_ATTRIBUTES sa{};
    sa.nLength = sizeof sa;
    sa.bInheritHandle = TRUE;
    HANDLE input_write = nullptr;
    if (!CreatePipe(&input_read, &input_write, &sa, static_cast<DWORD>(2 * kMaxSpawnInput))) {
      return fail(Error::last_os());
    }
    SetHandleInformation(input_write, HANDLE_FLAG_INHERIT, 0);
    DWORD written = 0;
    const BOOL wrote = command.input->empty() ||
                       WriteFile(input_write, command.input->data(), static_cast<DWORD>(command.input->size()),
                                 &written, nullptr);
    const DWORD write_error = wrote ? 0 : GetLastError();
    CloseHandle(input_write);
    if (!wrote || (!command.input->empty() && written != command.input->size())) {
      CloseHandle(input_read);
      return fail(Error::os(static_cast<int>(write_error != 0 ? write_error : ERROR_WRITE_FAULT)));
    }
  }
  InheritedStdHandles std_handles(input_read);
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
  std::optional<std::wstring> environment;
  if (!command.env.empty()) {
    environment = child_environment(command.env);
    if (!environment) return fail(Error::invalid_input("an environment variable for the program cannot be passed on"));
    flags |= CREATE_UNICODE_ENVIRONMENT;
  }
  PROCESS_INFORMATION pi{};
  if (!CreateProcessW(program.c_str(), line.data(), nullptr, nullptr, inherit, flags,
                      environment ? environment->data() : nullptr, nullptr, &si.StartupInfo, &pi)) {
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
  std::vector<std::string> owned;
  std::vector<char*> envp;
  if (!command.env.empty()) envp = child_environment(command.env, owned);
  // The input waits in a pipe whose read end becomes the child's standard input; it fits the
  // pipe's buffer, so writing it all before the start never blocks.
  int input_fds[2] = {-1, -1};
  posix_spawn_file_actions_t actions;
  bool have_actions = false;
  const auto close_input = [&] {
    for (int& fd : input_fds) {
      if (fd >= 0) ::close(fd);
      fd = -1;
    }
    if (have_actions) posix_spawn_file_actions_destroy(&actions);
  };
  if (command.input) {
    if (::pipe2(input_fds, O_CLOEXEC) != 0) return fail(Error::last_os());
    std::size_t done = 0;
    while (done < command.input->size()) {
      const ssize_t n = ::write(input_fds[1], command.input->data() + done, command.input->size() - done);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        const Error e = Error::last_os();
        close_input();
        return fail(e);
      }
      done += static_cast<std::size_t>(n);
    }
    ::close(input_fds[1]);
    input_fds[1] = -1;
    if (const int rc = posix_spawn_file_actions_init(&actions); rc != 0) {
      close_input();
      return fail(Error::os(rc));
    }
    have_actions = true;
    if (const int rc = posix_spawn_file_actions_adddup2(&actions, input_fds[0], 0); rc != 0) {
      close_input();
      return fail(Error::os(rc));
    }
  }
  const int rc = posix_spawn(&pid, program.c_str(), have_actions ? &actions : nullptr, nullptr, argv.data(),
                             command.env.empty() ? environ : envp.data());
  close_input();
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

Result<std::vector<std::string>> current_arguments() {
  std::vector<std::string> out;
#ifdef _WIN32
  int argc = 0;
  LPWSTR* argv = CommandLineToArgvW(GetCommandLineW(), &argc);
  if (argv == nullptr) return fail(Error::last_os());
  bool valid = true;
  for (int i = 1; i < argc && valid; ++i) {
    const std::wstring_view arg(argv[i]);
    if (arg.empty()) {
      out.emplace_back();
      continue;
    }
    const int n = WideCharToMultiByte(CP_UTF8, WC_ERR_INVALID_CHARS, arg.data(), static_cast<int>(arg.size()), nullptr,
                                      0, nullptr, nullptr);
    if (n <= 0) {
      valid = false;
      break;
    }
    std::string text(static_cast<std::size_t>(n), '\0');
    WideCharToMultiByte(CP_UTF8, WC_ERR_INVALID_CHARS, arg.data(), static_cast<int>(arg.size()), text.data(), n, nullptr,
                        nullptr);
    out.push_back(std::move(text));
  }
  LocalFree(argv);
  if (!valid) return fail(Error::invalid_data("an argument of this program is not valid Unicode"));
#else
  auto bytes = read_file("/proc/self/cmdline");
  if (!bytes) return fail(bytes.error());
  std::size_t pos = 0;
  bool first = true;
  while (pos < bytes->size()) {
    std::size_t end = bytes->find('\0', pos);
    if (end == std::string::npos) end = bytes->size();
    std::string arg = bytes->substr(pos, end - pos);
    pos = end + 1;
    if (std::exchange(first, false)) continue;
    if (!is_valid_utf8(arg)) return fail(Error::invalid_data("an argument of this program is not valid Unicode"));
    out.push_back(std::move(arg));
  }
#endif
  return out;
}

std::uint32_t current_process_id() {
#ifdef _WIN32
  return static_cast<std::uint32_t>(GetCurrentProcessId());
#else
  return static_cast<std::uint32_t>(::getpid());
#endif
}

}  // namespace tndl

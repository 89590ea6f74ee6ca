#include "tndl/proto/testing/child_args.hpp"

#include <cstring>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string_view>
#include <system_error>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tndl/proto/files/fs.hpp"
#include "tndl/proto/testing/run_tests.hpp"

#ifdef _WIN32
#include <cwchar>

#include <windows.h>
#include <shellapi.h>
#else
#include <cerrno>
#include <unistd.h>
extern char** environ;
#endif

namespace tndl::testing {
namespace {

// Arguments joined, each followed by a NUL (an argument cannot hold one).
std::string join(const std::vector<std::string>& args) {
  std::string out;
  for (const auto& a : args) {
    out += a;
    out.push_back('\0');
  }
  return out;
}

std::vector<std::string> split(const std::string& data) {
  std::vector<std::string> out;
  std::size_t start = 0;
  for (std::size_t i = 0; i < data.size(); ++i) {
    if (data[i] == '\0') {
      out.push_back(data.substr(start, i - start));
      start = i + 1;
    }
  }
  return out;
}

bool write_list_file(const std::filesystem::path& path, const std::string& data) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(data.data(), static_cast<std::streamsize>(data.size()));
  return static_cast<bool>(out);
}

std::optional<std::string> read_list_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

#ifdef _WIN32
std::string utf8_from_wide(const wchar_t* w) {
  const int wlen = static_cast<int>(std::wcslen(w));
  if (wlen == 0) return {};
  const int len = WideCharToMultiByte(CP_UTF8, 0, w, wlen, nullptr, 0, nullptr, nullptr);
  std::string out(static_cast<std::size_t>(len), '\0');
  WideCharToMultiByte(CP_UTF8, 0, w, wlen, out.data(), len, nullptr, nullptr);
  return out;
}
#endif

// The process's arguments as the system splits its command line.
std::vector<std::string> system_args(int argc, char** argv) {
#ifdef _WIN32
  (void)argc;
  (void)argv;
  std::vector<std::string> out;
  int n = 0;
  wchar_t** w = CommandLineToArgvW(GetCommandLineW(), &n);
  if (w == nullptr) return out;
  for (int i = 0; i < n; ++i) out.push_back(utf8_from_wide(w[i]));
  LocalFree(w);
  return out;
#else
  return std::vector<std::string>(argv, argv + argc);
#endif
}

// The process's environment entries, in the system's order.
std::vector<std::string> system_env() {
  std::vector<std::string> out;
#ifdef _WIN32
  wchar_t* block = GetEnvironmentStringsW();
  if (block == nullptr) return out;
  for (const wchar_t* p = block; *p != L'\0'; p += std::wcslen(p) + 1) out.push_back(utf8_from_wide(p));
  FreeEnvironmentStringsW(block);
#else
  for (char** e = environ; *e != nullptr; ++e) out.emplace_back(*e);
#endif
  return out;
}

// Everything on standard input up to its end.
std::string read_all_input() {
  std::string out;
  char buf[4096];
#ifdef _WIN32
  HANDLE in = GetStdHandle(STD_INPUT_HANDLE);
  DWORD got = 0;
  while (in != nullptr && in != INVALID_HANDLE_VALUE && ReadFile(in, buf, sizeof buf, &got, nullptr) && got > 0) {
    out.append(buf, got);
  }
#else
  for (;;) {
    const ssize_t n = ::read(0, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
#endif
  return out;
}

}  // namespace

int main_with_args_dump(int argc, char** argv) {
  const bool with_input = argc >= 3 && std::strcmp(argv[1], kDumpArgsAndInputFlag) == 0;
  if (argc >= 3 && (with_input || std::strcmp(argv[1], kDumpArgsFlag) == 0)) {
    auto sys = system_args(argc, argv);
    if (sys.size() < 3) return 2;
    // The file's name from the system's split: on Windows argv holds it in the code page.
    const auto file = path_from_utf8(sys[2]);
    std::vector<std::string> crt(argv, argv + argc);
    // Leave out the program, the flag and the file name.
    sys.erase(sys.begin(), sys.begin() + std::min<std::size_t>(3, sys.size()));
    crt.erase(crt.begin(), crt.begin() + 3);
    auto tmp = file;
    tmp += ".tmp";
    auto crt_file = file;
    crt_file += ".crt";
    auto env_file = file;
    env_file += ".env";
    if (!write_list_file(crt_file, join(crt)) || !write_list_file(env_file, join(system_env())) ||
        !write_list_file(tmp, join(sys))) {
      return 3;
    }
    if (with_input) {
      auto input_file = file;
      input_file += ".in";
      if (!write_list_file(input_file, read_all_input())) return 3;
    }
    std::error_code ec;
    std::filesystem::rename(tmp, file, ec);
    return ec ? 4 : 0;
  }
  return run_tests(argc, argv);
}

std::optional<DumpedArgs> wait_for_args_dump(const std::filesystem::path& file,
                                             std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    std::error_code ec;
    if (std::filesystem::exists(file, ec)) {
      auto crt_file = file;
      crt_file += ".crt";
      auto env_file = file;
      env_file += ".env";
      auto sys = read_list_file(file);
      auto crt = read_list_file(crt_file);
      auto env = read_list_file(env_file);
      auto input_file = file;
      input_file += ".in";
      // A dump that cannot be read whole yet is read again until the deadline.
      if (sys && crt && env) return DumpedArgs{split(*sys), split(*crt), split(*env), read_list_file(input_file)};
    }
    if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

}  // namespace tndl::testing

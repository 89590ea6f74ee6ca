#include "tndl/proto/testing/run_tests.hpp"

#include <algorithm>
#include <charconv>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tndl/proto/os/thread.hpp"
#include "tndl/proto/testing/child_job.hpp"
#include "tndl/proto/wire/channel_watch.hpp"

#ifdef _WIN32
#include <windows.h>
#endif

namespace tndl::testing {
namespace {

// '*' any run of characters, '?' one character; the whole name must match.
bool glob_matches(std::string_view pattern, std::string_view name) {
  std::size_t p = 0, n = 0, star = std::string_view::npos, resume = 0;
  while (n < name.size()) {
    if (p < pattern.size() && (pattern[p] == '?' || pattern[p] == name[n])) {
      ++p, ++n;
    } else if (p < pattern.size() && pattern[p] == '*') {
      star = p++;
      resume = n;
    } else if (star != std::string_view::npos) {
      p = star + 1;
      n = ++resume;
    } else {
      return false;
    }
  }
  while (p < pattern.size() && pattern[p] == '*') ++p;
  return p == pattern.size();
}

bool any_matches(std::string_view patterns, std::string_view name) {
  for (;;) {
    const auto colon = patterns.find(':');
    if (glob_matches(patterns.substr(0, colon), name)) return true;
    if (colon == std::string_view::npos) return false;
    patterns.remove_prefix(colon + 1);
  }
}

// The file a module's tests are defined in, as the end of a path: "tndl/core/stream/video_test.cpp".
bool in_module_file(const char* file, const std::string& suffix) {
  std::string path = file ? file : "";
  std::replace(path.begin(), path.end(), '\\', '/');
  return path.size() >= suffix.size() &&
         path.compare(path.size() - suffix.size(), suffix.size(), suffix) == 0 &&
         (path.size() == suffix.size() || path[path.size() - suffix.size() - 1] == '/');
}

#ifdef _WIN32
// A crash in a test program under Wine ends with one line naming the faulting address, which
// says nothing of who called it. These print the crashing thread's name and its stack, each
// frame as its address and module+offset (the module's symbols, `x86_64-w64-mingw32-nm -C`,
// name them), before the crash goes on as it would.
void write_err(const char* text) {
  DWORD written = 0;
  WriteFile(GetStdHandle(STD_ERROR_HANDLE), text, static_cast<DWORD>(std::strlen(text)), &written, nullptr);
}

void write_frame(int n, DWORD64 pc) {
  char line[MAX_PATH + 96];
  char module[MAX_PATH] = "?";
  HMODULE mod = nullptr;
  if (GetModuleHandleExA(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                         reinterpret_cast<LPCSTR>(pc), &mod) &&
      GetModuleFileNameA(mod, module, sizeof module) == 0) {
    std::strcpy(module, "?");
  }
  const char* base = std::strrchr(module, '\\');
  std::snprintf(line, sizeof line, "  #%-2d %016llx %s+0x%llx\n", n, static_cast<unsigned long long>(pc),
                base ? base + 1 : module,
                static_cast<unsigned long long>(pc - reinterpret_cast<DWORD64>(mod)));
  write_err(line);
}

// The thread's name, when it has one, then the stack from `ctx` frame by frame.
void write_thread_and_stack(CONTEXT ctx) {
  char line[256];
  using GetDesc = HRESULT(WINAPI*)(HANDLE, PWSTR*);
  static const auto get_desc = reinterpret_cast<GetDesc>(
      reinterpret_cast<void*>(GetProcAddress(GetModuleHandleW(L"kernel32.dll"), "GetThreadDescription")));
  PWSTR desc = nullptr;
  if (get_desc != nullptr && SUCCEEDED(get_desc(GetCurrentThread(), &desc)) && desc != nullptr) {
    std::snprintf(line, sizeof line, " (%ls)", desc);
    write_err(line);
    LocalFree(desc);
  }
  write_err("\n");
  for (int n = 0; n < 48 && ctx.Rip != 0; ++n) {
    write_frame(n, ctx.Rip);
    DWORD64 image = 0;
    auto* fn = RtlLookupFunctionEntry(ctx.Rip, &image, nullptr);
    if (fn == nullptr) {  // a leaf function: the return address is at the top of the stack
      ctx.Rip = *reinterpret_cast<DWORD64*>(ctx.Rsp);
      ctx.Rsp += 8;
      continue;
    }
    void* handler_data = nullptr;
    DWORD64 frame = 0;
    RtlVirtualUnwind(UNW_FLAG_NHANDLER, image, ctx.Rip, fn, &ctx, &handler_data, &frame, nullptr);
  }
}

LONG WINAPI print_crash(EXCEPTION_POINTERS* info) {
  char line[256];
  std::snprintf(line, sizeof line, "crash: exception %08lx at %p on thread %lu",
                info->ExceptionRecord->ExceptionCode, info->ExceptionRecord->ExceptionAddress,
                GetCurrentThreadId());
  write_err(line);
  write_thread_and_stack(*info->ContextRecord);
  return EXCEPTION_CONTINUE_SEARCH;
}

// std::terminate (a joinable thread destroyed, an exception out of a noexcept function) ends
// the program through abort, which no exception filter sees: its stack is printed here.
[[noreturn]] void print_terminate() {
  char line[96];
  std::snprintf(line, sizeof line, "crash: std::terminate on thread %lu", GetCurrentThreadId());
  write_err(line);
  CONTEXT ctx{};
  RtlCaptureContext(&ctx);
  write_thread_and_stack(ctx);
  std::abort();
}
// The marks a test program leaves for scripts/wine-run.sh, in the folder the variable
// TNDL_RUN_MARKS names: "started" when its main() runs, "ended" when it ends on its own and
// has said how (GoogleTest's summary, or why no test ran). A program that ends without them
// ended before its main() or in the middle of its tests, and the script says so: a program
// killed, or one that could not start, writes nothing itself.
void leave_mark(const wchar_t* name) {
  wchar_t folder[1024];
  const DWORD n = GetEnvironmentVariableW(L"TNDL_RUN_MARKS", folder, 1024);
  if (n == 0 || n >= 1024) return;
  std::wstring path(folder, n);
  path += L"\\";
  path += name;
  HANDLE h = CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h != INVALID_HANDLE_VALUE) CloseHandle(h);
}

[[noreturn]] void hold_desktop() {
  if (GetDesktopWindow() == nullptr) {
    std::fprintf(stderr, "the desktop could not be taken (error %lu)\n", GetLastError());
    std::fflush(stderr);
    ExitProcess(1);
  }
  leave_mark(L"desktop-held");
  for (;;) Sleep(INFINITE);
}

// Installed before the test program's own static objects are made (the constructor of the
// highest priority runs first), so that a crash while they are made is told too.
struct EarlyCrashReports {
  EarlyCrashReports() {
    SetUnhandledExceptionFilter(print_crash);
    std::set_terminate(print_terminate);
  }
};
__attribute__((init_priority(101))) EarlyCrashReports g_early_crash_reports;
#endif

}  // namespace

bool gtest_filter_selects(const char* filter, const char* full_name) {
  const std::string_view f = filter ? filter : "";
  const auto dash = f.find('-');
  const std::string_view positive = f.substr(0, dash);
  const std::string_view negative = dash == std::string_view::npos ? std::string_view() : f.substr(dash + 1);
  if (!(positive.empty() ? true : any_matches(positive, full_name))) return false;
  return negative.empty() || !any_matches(negative, full_name);
}

namespace {

std::chrono::seconds test_guard_time() {
  const char* text = std::getenv(kTestGuardVariable);
  if (text == nullptr) return kTestGuard;
  char* end = nullptr;
  const long seconds = std::strtol(text, &end, 10);
  return end != text && *end == '\0' && seconds > 0 ? std::chrono::seconds(seconds) : kTestGuard;
}

// Watches the running test from a thread of its own: a test still running when its time is up
// is named on the standard error and its program ended, so that a hang says where it is
// instead of only which module ctest had to kill.
class TestGuard final : public ::testing::EmptyTestEventListener {
 public:
  TestGuard() {
    auto t = spawn_thread("tndl-test-guard", [this] { watch(); });
    if (t) thread_ = std::move(*t);
  }
  TestGuard(const TestGuard&) = delete;
  TestGuard& operator=(const TestGuard&) = delete;
  ~TestGuard() override {
    {
      std::lock_guard lock(mu_);
      stop_ = true;
    }
    cv_.notify_all();
    if (thread_.joinable()) thread_.join();
  }

  void OnTestStart(const ::testing::TestInfo& test) override {
    {
      std::lock_guard lock(mu_);
      running_ = std::string(test.test_suite_name()) + "." + test.name();
      until_ = std::chrono::steady_clock::now() + limit_;
      ++started_;
    }
    cv_.notify_all();
  }
  void OnTestEnd(const ::testing::TestInfo&) override {
    {
      std::lock_guard lock(mu_);
      running_.reset();
    }
    cv_.notify_all();
  }

 private:
  void watch() {
    std::unique_lock lock(mu_);
    while (!stop_) {
      if (!running_) {
        cv_.wait(lock);
        continue;
      }
      // Each test is known by its start's number: a test of the same name started again (a
      // repeated run) gets its own time.
      const std::uint64_t test = started_;
      const auto until = until_;
      if (cv_.wait_until(lock, until, [&] { return stop_ || !running_ || started_ != test; })) continue;
      std::fprintf(stderr, "\n%s has run for %lld s without ending: its program is ended here\n", running_->c_str(),
                   static_cast<long long>(limit_.count()));
      std::fflush(stdout);
      std::fflush(stderr);
      std::abort();
    }
  }

  const std::chrono::seconds limit_ = test_guard_time();
  std::mutex mu_;
  std::condition_variable cv_;
  std::optional<std::string> running_;
  std::uint64_t started_ = 0;
  std::chrono::steady_clock::time_point until_{};
  bool stop_ = false;
  std::thread thread_;
};

// RUN_ALL_TESTS under the guard, and the mark after it.
int run_all_tests() {
  auto& listeners = ::testing::UnitTest::GetInstance()->listeners();
  auto* guard = new TestGuard;  // the listener list owns it from here
  listeners.Append(guard);
  const int rc = RUN_ALL_TESTS();
  delete listeners.Release(guard);
#ifdef _WIN32
  leave_mark(L"ended");
#endif
  return rc;
}
}  // namespace

void watch_channel_helpers(std::chrono::milliseconds limit) {
  channel_detail::set_helper_stop_watch(limit, [](const std::string& line) {
    std::fprintf(stderr, "%s\n", line.c_str());
    std::fflush(stderr);
    std::abort();
  });
}

std::optional<TestPart> parse_test_part(std::string_view text) {
  const auto slash = text.find('/');
  if (slash == std::string_view::npos) return std::nullopt;
  const auto number = [](std::string_view digits) -> std::optional<int> {
    int value = 0;
    const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
    if (ec != std::errc{} || end != digits.data() + digits.size() || digits.empty()) return std::nullopt;
    return value;
  };
  const auto index = number(text.substr(0, slash));
  const auto count = number(text.substr(slash + 1));
  if (!index || !count || *index < 1 || *index > *count) return std::nullopt;
  return TestPart{*index, *count};
}

int run_tests(int argc, char** argv) {
#ifdef _WIN32
  if (argc == 2 && std::strcmp(argv[1], kHoldDesktopFlag) == 0) hold_desktop();
#endif
  end_children_with_this_process();
#ifdef _WIN32
  SetUnhandledExceptionFilter(print_crash);
  std::set_terminate(print_terminate);
  leave_mark(L"started");
#endif
  ::testing::InitGoogleMock(&argc, argv);
  watch_channel_helpers();
  std::string module;
  TestPart part;
  int kept = 1;
  for (int i = 1; i < argc; ++i) {
    if (std::strncmp(argv[i], kModuleFlag, std::strlen(kModuleFlag)) == 0) {
      module = argv[i] + std::strlen(kModuleFlag);
    } else if (std::strncmp(argv[i], kPartFlag, std::strlen(kPartFlag)) == 0) {
      const auto parsed = parse_test_part(argv[i] + std::strlen(kPartFlag));
      if (!parsed) {
        std::fprintf(stderr, "%s: not a part I/N with 1 <= I <= N\n", argv[i]);
#ifdef _WIN32
        leave_mark(L"ended");
#endif
        return 2;
      }
      part = *parsed;
    } else {
      argv[kept++] = argv[i];
    }
  }
  argc = kept;
  argv[argc] = nullptr;
  if (module.empty()) return run_all_tests();

  const std::string file = "tndl/" + module + "_test.cpp";
  const std::string filter = GTEST_FLAG_GET(filter);
  const auto& unit = *::testing::UnitTest::GetInstance();
  std::string selected;
  int in_module = 0;
  int position = 0;  // among the module's tests that the filter selects
  for (int s = 0; s < unit.total_test_suite_count(); ++s) {
    const auto& suite = *unit.GetTestSuite(s);
    for (int t = 0; t < suite.total_test_count(); ++t) {
      const auto& test = *suite.GetTestInfo(t);
      if (!in_module_file(test.file(), file)) continue;
      ++in_module;
      const std::string name = std::string(test.test_suite_name()) + "." + test.name();
      if (!gtest_filter_selects(filter.c_str(), name.c_str())) continue;
      if (!in_test_part(position++, part)) continue;
      if (!selected.empty()) selected += ':';
      selected += name;
    }
  }
  if (in_module == 0) {
    std::fprintf(stderr, "no test of %s is in this program\n", file.c_str());
#ifdef _WIN32
    leave_mark(L"ended");
#endif
    return 1;
  }
  // Full names hold no pattern characters, so the list selects exactly these tests; when none
  // is left, a filter that takes every test out.
  GTEST_FLAG_SET(filter, selected.empty() ? std::string("-*") : selected);
  return run_all_tests();
}

}  // namespace tndl::testing

// The processes a test program starts end with it, however it ends. Copies of this test
// program play the parts: the test starts a copy, which starts a copy of its own that waits
// for ever; the first copy is then ended from outside (as ctest's guard ends a hung test
// program), and the waiting copy must end with it.

#include <gtest/gtest.h>

#include <windows.h>

#include <optional>
#include <string>

#include "tndl/proto/files/fs.hpp"
#include "tndl/proto/testing/scratch_dir.hpp"
#include "tndl/win/base/win_util.hpp"
#include "tndl/win/testing/win_test_util.hpp"

namespace tndl::win {
namespace {

using namespace std::chrono_literals;

// The part a copy plays ("starter" or "waiter"), and the file where the starter writes the
// process id of the waiter it started.
constexpr const wchar_t* kPartVar = L"TNDL_CHILD_JOB_PART";
constexpr const wchar_t* kIdFileVar = L"TNDL_CHILD_JOB_ID_FILE";

std::wstring env_var(const wchar_t* name) {
  wchar_t value[1024];
  const DWORD n = GetEnvironmentVariableW(name, value, 1024);
  return n == 0 || n >= 1024 ? std::wstring() : std::wstring(value, n);
}

// Starts a copy of this test program that runs only the part test below, as `part`.
UniqueHandle start_copy(const wchar_t* part) {
  wchar_t exe[MAX_PATH];
  const DWORD n = GetModuleFileNameW(nullptr, exe, MAX_PATH);
  if (n == 0 || n >= MAX_PATH) return UniqueHandle();
  std::wstring line = L"\"" + std::wstring(exe, n) +
                      L"\" --tndl-module=win/base/child_job --gtest_filter=ChildJobTest.PartOfACopy";
  SetEnvironmentVariableW(kPartVar, part);
  STARTUPINFOW si{};
  si.cb = sizeof si;
  PROCESS_INFORMATION pi{};
  const BOOL started = CreateProcessW(exe, line.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si, &pi);
  SetEnvironmentVariableW(kPartVar, nullptr);
  if (!started) return UniqueHandle();
  CloseHandle(pi.hThread);
  return UniqueHandle(pi.hProcess);
}

// The part a copy plays; in the test program itself it has none.
TEST(ChildJobTest, PartOfACopy) {
  const std::wstring part = env_var(kPartVar);
  if (part.empty()) GTEST_SKIP() << "a part that only the copies started by the test below play";
  if (part == L"starter") {
    UniqueHandle waiter = start_copy(L"waiter");
    ASSERT_TRUE(waiter);
    const std::filesystem::path file(env_var(kIdFileVar));
    auto partial = file;
    partial += L".tmp";
    ASSERT_TRUE(write_file(partial, std::to_string(GetProcessId(waiter.get()))).has_value());
    ASSERT_TRUE(MoveFileExW(partial.c_str(), file.c_str(), MOVEFILE_REPLACE_EXISTING));
  }
  Sleep(INFINITE);  // until the copy is ended from outside, or its job ends it
}

TEST(ChildJobTest, WhatAKilledTestProgramStartedEndsWithIt) {
  testing::ScratchDir dir;
  const auto id_file = dir / "waiter-id";
  SetEnvironmentVariableW(kIdFileVar, id_file.c_str());
  UniqueHandle starter = start_copy(L"starter");
  SetEnvironmentVariableW(kIdFileVar, nullptr);
  ASSERT_TRUE(starter);
  std::optional<DWORD> waiter_id;
  const bool told = testing::wait_until([&] {
    auto text = read_file(id_file);
    if (text && !text->empty()) waiter_id = static_cast<DWORD>(std::stoul(*text));
    return waiter_id.has_value();
  }, 60s);
  if (!told) TerminateProcess(starter.get(), 1);
  ASSERT_TRUE(told) << "the starter copy never told the id of the copy it started";
  // The waiter still runs: its parent holds its handle, so the id names it.
  UniqueHandle waiter(OpenProcess(SYNCHRONIZE | PROCESS_TERMINATE, FALSE, *waiter_id));
  ASSERT_TRUE(waiter);

  ASSERT_TRUE(TerminateProcess(starter.get(), 9));
  const bool ended = WaitForSingleObject(waiter.get(), 60'000) == WAIT_OBJECT_0;
  if (!ended) TerminateProcess(waiter.get(), 1);  // it would hold on to this test's output
  EXPECT_TRUE(ended) << "the copy that the killed test program started lives on";
}

}  // namespace
}  // namespace tndl::win

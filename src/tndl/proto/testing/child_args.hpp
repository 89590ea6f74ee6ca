#pragma once
// Test helper for tests that start processes: the test executable itself serves as the child.
// Started as `TEST-EXE --dump-args-to FILE ARGS...`, it writes the ARGS it received and its
// environment to FILE and exits, so that the test can compare them with what it passed.

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace tndl::testing {

inline constexpr const char* kDumpArgsFlag = "--dump-args-to";
// The same, and the child also reads its standard input to its end and writes it beside.
inline constexpr const char* kDumpArgsAndInputFlag = "--dump-args-and-input-to";

// The body of main() for such a test executable: the dump when asked for, else the tests.
int main_with_args_dump(int argc, char** argv);

// What a child wrote, once FILE appears (the child moves it into place when complete);
// none when it has not appeared within `timeout`.
struct DumpedArgs {
  // The arguments as the child's system split them (on Windows: CommandLineToArgvW).
  std::vector<std::string> args;
  // The arguments as the C runtime's main() got them (on Windows the code page's form, so
  // only texts of plain ASCII can be compared).
  std::vector<std::string> crt_args;
  // The child's environment, "NAME=VALUE" entries in the order its system keeps them (on
  // Windows the process's environment block).
  std::vector<std::string> env;
  // What the child read on its standard input (only with kDumpArgsAndInputFlag).
  std::optional<std::string> input;
};
std::optional<DumpedArgs> wait_for_args_dump(const std::filesystem::path& file,
                                             std::chrono::milliseconds timeout);

}  // namespace tndl::testing

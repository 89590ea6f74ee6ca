#pragma once
// Test helper: the body of a test program's main(). A test program holds the tests of every
// *_test.cpp file of one folder (linking one program per folder instead of one per file is
// most of what a test build costs beyond compiling). ctest still runs each file's tests as a
// test of its own: it passes `--tndl-module=<module>` (e.g. `core/stream/video` for
// src/tndl/core/stream/video_test.cpp), and then only the tests defined in that file run,
// within what --gtest_filter selects. Without the flag every test of the program runs.

#include <chrono>
#include <optional>
#include <string_view>

namespace tndl::testing {

inline constexpr const char* kModuleFlag = "--tndl-module=";

// `--tndl-part=I/N` beside --tndl-module: only part I (1 to N) of the module's selected tests
// runs, every N-th in the file's order from the I-th on. A long module is registered as N
// tests of its own (cmake/component.cmake), which run at once where its tests would run one
// after another. A flag and not GoogleTest's sharding variables, which the programs a test
// starts would inherit.
inline constexpr const char* kPartFlag = "--tndl-part=";

struct TestPart {
  int index = 1;  // 1 to count
  int count = 1;
};
// "I/N" with 1 <= I <= N; none for anything else.
std::optional<TestPart> parse_test_part(std::string_view text);
// Whether the test at `position` (0 for the first selected test of the module) is in `part`.
constexpr bool in_test_part(int position, TestPart part) {
  return position % part.count == part.index - 1;
}

// `--tndl-hold-desktop`, on Windows: instead of running tests the program takes the display
// session's desktop, leaves the mark "desktop-held" (see TNDL_RUN_MARKS in
// scripts/wine-run.sh) and waits until it is ended. Under Wine the session starts one such
// holder before any test runs, so that the desktop's own process is the holder's child for
// the whole session: started by a test program it would inherit that program's standard
// error, which ctest reads until it closes, and its job, which ends it with that program.
inline constexpr const char* kHoldDesktopFlag = "--tndl-hold-desktop";

// Parses the GoogleTest and GoogleMock flags, selects the module's tests and runs them.
// A module none of whose tests is in the program fails (exit 1) instead of passing empty.
int run_tests(int argc, char** argv);

// Whether a test's full name ("Suite.Name") is selected by a --gtest_filter value: patterns
// with '*' and '?' parted by ':', and after a '-' the patterns that leave tests out.
bool gtest_filter_selects(const char* filter, const char* full_name);

// How long one test may run before its program names it and ends (a backstop against a hang,
// not a speed goal: the longest tests start whole programs, which under load takes minutes).
// The variable kTestGuardVariable, a number of seconds, sets another time.
inline constexpr std::chrono::seconds kTestGuard{300};
inline constexpr const char* kTestGuardVariable = "TNDL_TEST_GUARD_SECONDS";

// How long a channel half that goes away waits for its helper to end before the test program
// prints what the helper is doing and ends (a test that would hang there fails with the
// reason instead); run_tests sets kChannelHelperStopLimit before any test runs.
inline constexpr std::chrono::seconds kChannelHelperStopLimit{60};
void watch_channel_helpers(std::chrono::milliseconds limit = kChannelHelperStopLimit);

}  // namespace tndl::testing

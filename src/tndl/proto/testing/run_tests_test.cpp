#include "tndl/proto/testing/run_tests.hpp"

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "tndl/proto/os/process.hpp"
#include "tndl/proto/testing/scratch_dir.hpp"

namespace tndl {
namespace {

using namespace std::chrono_literals;

// Run only by the test below, in a program of its own: it never ends by itself in time, so
// only the guard can end its program.
TEST(TestGuardTest, DISABLED_AHungTest) {
  std::this_thread::sleep_for(120s);
  FAIL() << "the guard did not end this program";
}

// Runs this test program with `args` and the guard's time set to `guard`; what it wrote on its
// standard error, and whether it ended well.
struct Ran {
  bool ended_well = false;
  std::string errors;
};
Ran run_self(const std::string& args, const char* guard, const std::filesystem::path& errors_file) {
  const auto exe = current_executable();
  EXPECT_TRUE(exe.has_value());
  if (!exe) return {};
  std::string command = "\"" + exe->string() + "\" " + args + " 2>\"" + errors_file.string() + "\"";
#ifdef _WIN32
  // cmd takes the outer pair of quotes off and leaves the quoted paths inside alone.
  command = "\"" + command + "\"";
  _putenv_s(testing::kTestGuardVariable, guard);
#else
  setenv(testing::kTestGuardVariable, guard, 1);
#endif
  const int rc = std::system(command.c_str());
#ifdef _WIN32
  _putenv_s(testing::kTestGuardVariable, "");
#else
  unsetenv(testing::kTestGuardVariable);
#endif
  std::ifstream in(errors_file, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return {rc == 0, text.str()};
}

// Every test program guards each test on its own: a test that hangs is named, and its program
// ends, long before the guard around a whole module would only say that the module hung.
TEST(TestGuardTest, AHungTestIsNamedAndItsProgramEnded) {
  testing::ScratchDir dir;
  const Ran hung = run_self("--gtest_filter=TestGuardTest.DISABLED_AHungTest --gtest_also_run_disabled_tests",
                            "1", dir / "hung.txt");
  EXPECT_FALSE(hung.ended_well);
  EXPECT_NE(hung.errors.find("TestGuardTest.DISABLED_AHungTest has run for 1 s without ending: its program is ended here"),
            std::string::npos)
      << hung.errors;
  EXPECT_EQ(hung.errors.find("the guard did not end this program"), std::string::npos) << hung.errors;
}

// The guard's time is each test's own: tests that together run longer than it pass, the same
// test run again included.
TEST(TestGuardTest, ManyShortTestsTogetherLongerThanTheGuardPass) {
  testing::ScratchDir dir;
  const Ran many = run_self("--gtest_filter=TestGuardTest.DISABLED_AShortTest --gtest_also_run_disabled_tests "
                            "--gtest_repeat=3",
                            "5", dir / "many.txt");
  EXPECT_TRUE(many.ended_well) << many.errors;
  EXPECT_EQ(many.errors.find("without ending"), std::string::npos) << many.errors;
}

TEST(TestGuardTest, DISABLED_AShortTest) { std::this_thread::sleep_for(2s); }

}  // namespace
}  // namespace tndl

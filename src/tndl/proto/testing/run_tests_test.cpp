#include "tndl/proto/testing/run_tests.hpp"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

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


TEST(TestPartTest, APartIsTwoNumbersOneToTheCount) {
  struct Row {
    const char* text;
    std::optional<testing::TestPart> want;
  };
  const Row rows[] = {
      {"1/3", testing::TestPart{1, 3}}, {"3/3", testing::TestPart{3, 3}}, {"1/1", testing::TestPart{1, 1}},
      {"0/3", std::nullopt},             {"4/3", std::nullopt},             {"1/0", std::nullopt},
      {"-1/3", std::nullopt},            {"1/-3", std::nullopt},            {"a/3", std::nullopt},
      {"1/3x", std::nullopt},            {"1/", std::nullopt},              {"/3", std::nullopt},
      {"13", std::nullopt},              {"", std::nullopt},                {"1/99999999999", std::nullopt},
  };
  for (const auto& row : rows) {
    const auto got = testing::parse_test_part(row.text);
    ASSERT_EQ(got.has_value(), row.want.has_value()) << row.text;
    if (got) {
      EXPECT_EQ(got->index, row.want->index) << row.text;
      EXPECT_EQ(got->count, row.want->count) << row.text;
    }
  }
}

// Run only by the test below: each says that it ran.
TEST(TestPartTest, DISABLED_First) { std::fputs("ran First\n", stderr); }
TEST(TestPartTest, DISABLED_Second) { std::fputs("ran Second\n", stderr); }
TEST(TestPartTest, DISABLED_Third) { std::fputs("ran Third\n", stderr); }
TEST(TestPartTest, DISABLED_Fourth) { std::fputs("ran Fourth\n", stderr); }
TEST(TestPartTest, DISABLED_Fifth) { std::fputs("ran Fifth\n", stderr); }

// The parts of a module run each of its selected tests once: every N-th from the I-th.
TEST(TestPartTest, ThePartsOfAModuleRunEachOfItsTestsOnce) {
  testing::ScratchDir dir;
  const std::vector<std::vector<std::string>> want = {{"First", "Fourth"}, {"Second", "Fifth"}, {"Third"}};
  for (int i = 1; i <= 3; ++i) {
    const Ran part = run_self("--tndl-module=proto/testing/run_tests --tndl-part=" + std::to_string(i) +
                                  "/3 --gtest_filter=TestPartTest.DISABLED_* --gtest_also_run_disabled_tests",
                              "60", dir / ("part" + std::to_string(i) + ".txt"));
    EXPECT_TRUE(part.ended_well) << part.errors;
    std::vector<std::string> ran;
    std::istringstream lines(part.errors);
    for (std::string line; std::getline(lines, line);) {
      if (!line.empty() && line.back() == '\r') line.pop_back();
      if (line.starts_with("ran ")) ran.push_back(line.substr(4));
    }
    EXPECT_EQ(ran, want[i - 1]) << "part " << i << " of 3";
  }
  const Ran bad = run_self("--tndl-module=proto/testing/run_tests --tndl-part=4/3", "60", dir / "bad.txt");
  EXPECT_FALSE(bad.ended_well);
  EXPECT_NE(bad.errors.find("--tndl-part=4/3: not a part I/N with 1 <= I <= N"), std::string::npos) << bad.errors;
}

}  // namespace
}  // namespace tndl

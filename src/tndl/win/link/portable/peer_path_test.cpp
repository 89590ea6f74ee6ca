// Which program paths count as this program at the other end of the agent's pipe.
// Runs natively and under Wine.

#include <gtest/gtest.h>

#include "tndl/win/link/portable/peer_path.hpp"

namespace tndl::win {
namespace {

TEST(PeerPathTest, SplitsIntoFolderAndName) {
  using Split = std::pair<std::optional<std::string>, std::optional<std::string>>;
  struct Case {
    const char* path;
    Split expected;
  };
  const Case cases[] = {
      {R"(c:\program files\tandrel\tandrel.exe)", {R"(c:\program files\tandrel)", "tandrel.exe"}},
      {R"(c:\tandrel.exe)", {R"(c:\)", "tandrel.exe"}},
      {"c:/apps//tandrel.exe", {"c:/apps", "tandrel.exe"}},
      {"tandrel.exe", {std::nullopt, "tandrel.exe"}},
      {R"(c:\apps\)", {R"(c:\apps)", std::nullopt}},
      {"", {std::nullopt, std::nullopt}},
  };
  for (const Case& c : cases) EXPECT_EQ(split_exe_path(c.path), c.expected) << c.path;
}

TEST(PeerPathTest, OnlyTandrelProgramsOfTheSameFolderMatch) {
  constexpr const char* kOwn = R"(c:\program files\tandrel\tandrel.exe)";
  struct Case {
    const char* own;
    const char* peer;
    bool same;
  };
  const Case cases[] = {
      {kOwn, R"(c:\program files\tandrel\tandrel.exe)", true},
      {kOwn, R"(c:\program files\tandrel\tandrel.old.exe)", true},       // the copy an update leaves
      {kOwn, R"(c:\program files\tandrel\tandrel.update.exe)", true},
      {kOwn, R"(c:\program files\tandrel\\tandrel.exe)", true},          // a doubled separator
      {kOwn, "c:/program files/tandrel/tandrel.exe", true},              // the other separator
      {kOwn, R"(c:\temp\tandrel.exe)", false},                           // the same file elsewhere
      {kOwn, R"(c:\program files\tandrel\other.exe)", false},            // another program beside it
      {kOwn, R"(c:\program files\tandrel\tandrel.exe.txt)", false},
      {kOwn, R"(c:\program files\tandrel\tandre.exe)", false},
      {kOwn, R"(c:\program files\tandrel\sub\tandrel.exe)", false},
      {kOwn, R"(c:\program files\tandrelx\tandrel.exe)", false},
      {kOwn, "tandrel.exe", false},                                      // no folder
      {kOwn, "", false},
      {R"(c:\program files\tandrel\app.exe)", R"(c:\program files\tandrel\tandrel.exe)", false},  // own name
      {R"(c:\t\tandrel-link-test.exe)", R"(c:\t\tandrel.exe)", true},
  };
  for (const Case& c : cases) EXPECT_EQ(same_program_folder(c.own, c.peer), c.same) << c.own << " / " << c.peer;
}

}  // namespace
}  // namespace tndl::win

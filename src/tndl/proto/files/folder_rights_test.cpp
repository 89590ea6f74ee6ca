// Whether only administrators may change a folder, from what the system tells of it.

#include <gtest/gtest.h>

#include "tndl/proto/files/folder.hpp"

#include <algorithm>
#include <cwctype>
#include <filesystem>
#include <system_error>

#include "tndl/proto/testing/scratch_dir.hpp"

namespace tndl {
namespace {

TEST(FolderRightsTest, OnlyAdministratorsMayChangeIt) {
  constexpr const char* kUser = "S-1-5-21-1-2-3-1001";
  constexpr const char* kTrustedInstaller = "S-1-5-80-956008885-3418522649-1831038044-1853292631-2271478464";
  constexpr std::uint32_t kReadExecute = 0x1200A9;
  struct Case {
    const char* what;
    FolderRightsFacts facts;
    bool admins_only;
  };
  const Case cases[] = {
      {"an installed copy's, made by the administrators", {"S-1-5-32-544", kReadExecute}, true},
      {"owned by SYSTEM", {"S-1-5-18", kReadExecute}, true},
      {"owned by TrustedInstaller", {kTrustedInstaller, kReadExecute}, true},
      {"the user may add files", {"S-1-5-32-544", kReadExecute | 0x0002}, false},
      {"the user may add folders", {"S-1-5-32-544", kReadExecute | 0x0004}, false},
      {"the user may delete what is in it", {"S-1-5-32-544", kReadExecute | 0x0040}, false},
      {"the user may change its access list", {"S-1-5-32-544", kReadExecute | 0x00040000}, false},
      {"the user may change its owner", {"S-1-5-32-544", kReadExecute | 0x00080000}, false},
      {"the user owns it, though granted nothing more", {kUser, kReadExecute}, false},
      {"another account owns it", {"S-1-5-21-1-2-3-1002", 0}, false},
      {"an owner that cannot be read", {std::nullopt, 0}, false},
  };
  for (const Case& c : cases) EXPECT_EQ(only_admins_may_change(c.facts), c.admins_only) << c.what;
}

// Whether this process may act in a folder with its own rights: over a split token only in a
// folder reached by its own path that only administrators may change; a junction of the user's
// to the installed program's folder is refused although that folder is the administrators'.
// Without a split token the process's rights are the user's own, wherever it acts.
TEST(FolderRightsTest, OwnRightsFitOnlyAnAdministratorsFolderNamedByItsOwnPath) {
  constexpr std::uint32_t kReadExecute = 0x1200A9;
  const FolderRightsFacts admins_only{"S-1-5-32-544", kReadExecute};
  const FolderRightsFacts user_may{"S-1-5-32-544", kReadExecute | 0x0002 | 0x0004};
  struct Case {
    const char* what;
    bool reached_without_link;
    bool split_token;
    FolderRightsFacts folder;
    bool fit;
  };
  const Case cases[] = {
      {"by its own path, only administrators may change it", true, true, admins_only, true},
      {"by its own path, the user may change it", true, true, user_may, false},
      {"through a link, only administrators may change it", false, true, admins_only, false},
      {"through a link, the user may change it", false, true, user_may, false},
      {"no split token: by its own path, the administrators'", true, false, admins_only, true},
      {"no split token: by its own path, the user's", true, false, user_may, true},
      {"no split token: through a link, the administrators'", false, false, admins_only, true},
      {"no split token: through a link, the user's", false, false, user_may, true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(own_rights_fit_for(c.reached_without_link, c.split_token, c.folder), c.fit) << c.what;
  }
}

// A folder named through a link (a junction on the way, which the user may point elsewhere once
// it was checked) is not one this process may act in with its own rights by that name: only a
// folder whose path as named is its own path is reached without a link, and what is opened
// relative to it keeps that answer.
TEST(FolderRightsTest, OnlyAFolderNamedByItsOwnPathIsReachedWithoutALink) {
  testing::ScratchDir dir;
  std::filesystem::create_directories(dir / "real" / "sub");
  const auto reached = [](const std::filesystem::path& path) {
    auto held = HeldFolder::open(path);
    EXPECT_TRUE(held) << path;
    return held && held->reached_without_link();
  };
  EXPECT_TRUE(reached(dir / "real"));
  EXPECT_TRUE(reached((dir / "real").native() + std::filesystem::path::preferred_separator));
  EXPECT_TRUE(HeldFolder::open(dir / "real")->open_folder("sub")->reached_without_link());
#ifdef _WIN32
  // Names differ in letter case only where the system does not tell them apart.
  std::wstring upper = (dir / "real").native();
  std::transform(upper.begin(), upper.end(), upper.begin(), [](wchar_t c) { return std::towupper(c); });
  EXPECT_TRUE(reached(upper));
#endif

  std::error_code ec;
  std::filesystem::create_directory_symlink(dir / "real", dir / "link", ec);
  if (ec) GTEST_SKIP() << "no symbolic links here";
  EXPECT_FALSE(reached(dir / "link"));
  EXPECT_FALSE(reached(dir / "link" / "sub"));
  EXPECT_FALSE(HeldFolder::open(dir / "link")->open_folder("sub")->reached_without_link());
}

}  // namespace
}  // namespace tndl

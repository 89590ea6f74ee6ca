// Whether only administrators may change a folder, from what the system tells of it.

#include <gtest/gtest.h>

#include "tndl/proto/files/folder.hpp"

#include <algorithm>
#include <cwctype>
#include <filesystem>
#include <system_error>
#include <utility>
#include <vector>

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

// Whether this process may act in a folder with its own rights: wherever they are more than the
// user's (elevated over a split token, SYSTEM, an administrator never filtered) only in a folder
// reached by its own path that only administrators may change; a junction of the user's to the
// installed program's folder is refused although that folder is the administrators', and so is
// a folder the user made (C:\Tandrel, one in ProgramData) when a silent uninstall runs as SYSTEM.
// Where the process's rights are the user's own, wherever it acts.
TEST(FolderRightsTest, OwnRightsFitOnlyAnAdministratorsFolderNamedByItsOwnPath) {
  constexpr std::uint32_t kReadExecute = 0x1200A9;
  constexpr std::uint32_t kAddFileAndFolder = 0x0002 | 0x0004;
  const FolderRightsFacts admins_only{"S-1-5-32-544", kReadExecute};
  const FolderRightsFacts user_may{"S-1-5-32-544", kReadExecute | kAddFileAndFolder};
  const FolderRightsFacts users_own{"S-1-5-21-1-2-3-1001", 0x1F01FF};
  constexpr ProcessRights kUser = ProcessRights::user;
  constexpr ProcessRights kSplit = ProcessRights::elevated;
  constexpr ProcessRights kSystem = ProcessRights::unfiltered;
  struct Case {
    const char* what;
    bool reached_without_link;
    ProcessRights process;
    FolderRightsFacts folder;
    bool fit;
  };
  const Case cases[] = {
      {"elevated: by its own path, only administrators may change it", true, kSplit, admins_only, true},
      {"elevated: by its own path, the user may change it", true, kSplit, user_may, false},
      {"elevated: by its own path, the user's own", true, kSplit, users_own, false},
      {"elevated: through a link, only administrators may change it", false, kSplit, admins_only, false},
      {"elevated: through a link, the user may change it", false, kSplit, user_may, false},
      {"SYSTEM: by its own path, only administrators may change it", true, kSystem, admins_only, true},
      {"SYSTEM: by its own path, a user may change it", true, kSystem, user_may, false},
      {"SYSTEM: by its own path, a user's own", true, kSystem, users_own, false},
      {"SYSTEM: through a link, only administrators may change it", false, kSystem, admins_only, false},
      {"SYSTEM: through a link, a user's own", false, kSystem, users_own, false},
      {"the user's rights: by its own path, the administrators'", true, kUser, admins_only, true},
      {"the user's rights: by its own path, the user's", true, kUser, users_own, true},
      {"the user's rights: through a link, the administrators'", false, kUser, admins_only, true},
      {"the user's rights: through a link, the user's", false, kUser, user_may, true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(own_rights_fit_for(c.reached_without_link, c.process, c.folder), c.fit) << c.what;
  }
}

// Without an everyday token to ask (SYSTEM's, an administrator's never filtered), what the
// folder's access list grants anyone but the administrators stands for the user's rights.
TEST(FolderRightsTest, WhatTheAccessListGrantsBeyondTheAdministrators) {
  constexpr std::uint32_t kAll = 0x1F01FF;
  constexpr std::uint32_t kReadExecute = 0x1200A9;
  constexpr std::uint32_t kModify = 0x1301BF;
  constexpr const char* kTrustedInstaller = "S-1-5-80-956008885-3418522649-1831038044-1853292631-2271478464";
  struct Case {
    const char* what;
    std::vector<FolderAccessEntry> entries;
    std::uint32_t granted;
  };
  const Case cases[] = {
      {"an installed copy's folder", {{"S-1-5-18", kAll}, {"S-1-5-32-544", kAll}, {"S-1-5-32-545", kReadExecute}},
       kReadExecute},
      {"the administrators' alone", {{"S-1-5-18", kAll}, {kTrustedInstaller, kAll}, {"S-1-3-4", kAll}}, 0},
      {"a folder at a drive's root: signed-in users may change it",
       {{"S-1-5-32-544", kAll}, {"S-1-5-11", kModify}, {"S-1-5-32-545", kReadExecute}},
       kModify},
      {"a user named", {{"S-1-5-32-544", kAll}, {"S-1-5-21-1-2-3-1001", kAll}}, kAll},
      {"only passed on to what is made inside", {{"S-1-3-0", kAll, true}, {"S-1-5-32-545", 0x0002, true}}, 0},
      {"everyone, as a missing access list is read", {{"S-1-1-0", kAll}}, kAll},
  };
  for (const Case& c : cases) EXPECT_EQ(granted_beyond_admins(c.entries), c.granted) << c.what;
}

// A folder of the user's (one this test makes) is no place for the process's own rights wherever
// they are more than the user's, as its token tells them to the held folder's own judgement; with
// the user's own rights it is.
TEST(FolderRightsTest, AFolderOfTheUsersTakesOwnRightsOnlyWhereTheyAreTheUsers) {
  testing::ScratchDir dir;
  std::filesystem::create_directories(dir / "mine");
  auto held = HeldFolder::open(dir / "mine");
  ASSERT_TRUE(held.has_value()) << held.error().text();
  ASSERT_TRUE(held->reached_without_link());
  struct Reset {
    ~Reset() { folder_detail::take_process_rights(std::nullopt); }
  } reset;
  const std::pair<ProcessRights, bool> cases[] = {
      {ProcessRights::user, true}, {ProcessRights::elevated, false}, {ProcessRights::unfiltered, false}};
  for (const auto& [rights, fit] : cases) {
    folder_detail::take_process_rights(rights);
    auto got = held->own_rights_fit();
    ASSERT_TRUE(got.has_value()) << got.error().text();
    EXPECT_EQ(*got, fit) << static_cast<int>(rights);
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

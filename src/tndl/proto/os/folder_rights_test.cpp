// Whether only administrators may change a folder, from what the system tells of it.

#include <gtest/gtest.h>

#include "tndl/proto/os/folder.hpp"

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

}  // namespace
}  // namespace tndl

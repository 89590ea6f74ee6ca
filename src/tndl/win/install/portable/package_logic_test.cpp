// Where a packaged process's per-user paths really live.

#include <gtest/gtest.h>

#include "tndl/win/install/portable/package_logic.hpp"

namespace tndl::win {
namespace {

namespace fs = std::filesystem;

const fs::path kLocal = "/users/ann/AppData/Local";
const fs::path kRoaming = "/users/ann/AppData/Roaming";
const fs::path kStorage = "/users/ann/AppData/Local/Packages/Tandrel_8wekyb3d8bbwe/LocalCache";

TEST(PackagePathTest, PerUserFoldersMoveIntoThePackagesStorage) {
  const struct {
    fs::path path;
    fs::path mapped;
  } cases[] = {
      {kRoaming / "Tandrel", kStorage / "Roaming" / "Tandrel"},
      {kRoaming / "Tandrel-2" / "logs", kStorage / "Roaming" / "Tandrel-2" / "logs"},
      {kLocal / "Temp" / "Tandrel" / "clipboard", kStorage / "Local" / "Temp" / "Tandrel" / "clipboard"},
      {kRoaming, kStorage / "Roaming"},
      {kLocal, kStorage / "Local"},
      {"/users/ann/AppData/Roaming/", kStorage / "Roaming"},
      {"/users/ann/Desktop/notes.txt", "/users/ann/Desktop/notes.txt"},
      {"/users/ann/AppData/LocalLow/x", "/users/ann/AppData/LocalLow/x"},
      {"/users/ann/AppData/RoamingX", "/users/ann/AppData/RoamingX"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(package_path(c.path, "Tandrel_8wekyb3d8bbwe", kLocal, kRoaming), c.mapped) << c.path;
  }
}

TEST(PackagePathTest, WithoutTheFoldersNothingMoves) {
  const fs::path p = kRoaming / "Tandrel";
  EXPECT_EQ(package_path(p, "F", std::nullopt, kRoaming), p);
  EXPECT_EQ(package_path(p, "F", kLocal, std::nullopt), p);
  EXPECT_EQ(package_path(kLocal / "x", "F", kLocal, std::nullopt), "/users/ann/AppData/Local/Packages/F/LocalCache/Local/x");
  // %LOCALAPPDATA% is looked at first, also when %APPDATA% lies inside it.
  EXPECT_EQ(package_path(kLocal / "Roaming" / "x", "F", kLocal, kLocal / "Roaming"),
            "/users/ann/AppData/Local/Packages/F/LocalCache/Local/Roaming/x");
}

TEST(PackagePathTest, AFamilyNameHasOneTo1024Units) {
  EXPECT_FALSE(usable_family_length(0));
  EXPECT_TRUE(usable_family_length(1));
  EXPECT_TRUE(usable_family_length(1024));
  EXPECT_FALSE(usable_family_length(1025));
}

}  // namespace
}  // namespace tndl::win

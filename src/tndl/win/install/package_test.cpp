// The Store package mode of an ordinary process: not a package, not started by a startup task,
// and every path stays where it is.

#include <gtest/gtest.h>

#include "tndl/win/install/package.hpp"

namespace tndl::win {
namespace {

TEST(PackageTest, AnOrdinaryProcessIsNoPackage) {
  EXPECT_FALSE(is_packaged());
  EXPECT_FALSE(is_packaged()) << "asked again";
  EXPECT_FALSE(started_as_startup_task());
  for (const std::filesystem::path p : {L"C:\\Users\\ann\\AppData\\Roaming\\Tandrel", L"C:\\Users\\ann\\Desktop", L""}) {
    EXPECT_EQ(package_folders(p), p);
  }
}

}  // namespace
}  // namespace tndl::win

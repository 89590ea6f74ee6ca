// The settings file of an elevated app under Wine: Wine runs every process at the high level,
// so the process's guard makes each saved file with the high label, as a new file. (Wine does
// not give a file's label back; who may save by the label is decided natively.)

#include <gtest/gtest.h>

#include <windows.h>

#include "tndl/proto/os/fs.hpp"
#include "tndl/proto/testing/scratch_dir.hpp"
#include "tndl/win/base/integrity.hpp"

namespace tndl::win {
namespace {

TEST(SettingsFileGuardTest, AtTheHighLevelEverySaveMakesTheFileWithTheHighLabel) {
  ASSERT_GE(process_integrity_level(), kHighIntegrityRid);
  testing::ScratchDir dir;
  const auto file = dir / "made.json";
  ASSERT_TRUE(write_new_high_label_file(file, "{}").has_value());
  EXPECT_EQ(read_file(file).value(), "{}");
  // Only ever a new file: one that is there keeps its own security.
  auto again = write_new_high_label_file(file, "{ }");
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(again.error().os_code(), ERROR_FILE_EXISTS);
  EXPECT_EQ(read_file(file).value(), "{}");

  struct NoGuardAfter {
    ~NoGuardAfter() { set_settings_file_guard({}); }
  } no_guard_after;
  const SettingsFileGuard guard = process_settings_file_guard();
  EXPECT_FALSE(static_cast<bool>(guard.refusal));
  ASSERT_TRUE(static_cast<bool>(guard.write_new));
  guard_settings_file(dir / "config.json");
  const auto settings = dir / "config.json";
  ASSERT_TRUE(write_file(dir / "config.json.tmp", "left by a save that failed").has_value());
  Config config = Config::fresh();
  ASSERT_TRUE(write_json_atomic(config, settings).has_value());
  config.name = "second";
  ASSERT_TRUE(write_json_atomic(config, settings).has_value());
  EXPECT_EQ(Config::try_load(settings).value(), config);
  EXPECT_FALSE(std::filesystem::exists(dir / "config.json.tmp"));
}

}  // namespace
}  // namespace tndl::win

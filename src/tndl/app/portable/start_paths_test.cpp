// The folders, log file and PC name of one start. Runs natively and under Wine.

#include <gtest/gtest.h>

#include "tndl/app/portable/start_paths.hpp"
#include "tndl/proto/files/fs.hpp"

namespace tndl::app {
namespace {

namespace fs = std::filesystem;

TEST(StartPathsTest, TestInstancesGetFoldersAndANameOfTheirOwn) {
  CliOptions o;
  const fs::path appdata = fs::path("Roaming");
  EXPECT_EQ(data_folder(o, appdata), appdata / "Tandrel");
  EXPECT_EQ(data_folder(o, std::nullopt), fs::path(".") / "Tandrel");
  o.instance = 2;
  EXPECT_EQ(data_folder(o, appdata), appdata / "Tandrel-2");
  EXPECT_EQ(default_pc_name("OFFICE-7", 2), "OFFICE-7 #2");
  EXPECT_EQ(default_pc_name("OFFICE-7", 0), "OFFICE-7");
  EXPECT_EQ(default_receive_folder(fs::path("U"), 2), fs::path("U") / "Downloads" / "Tandrel-2");
  EXPECT_EQ(default_receive_folder(std::nullopt, 0), fs::path(".") / "Downloads" / "Tandrel");
  EXPECT_EQ(clipboard_folder(fs::path("T"), 3), fs::path("T") / "Tandrel" / "clipboard-3");
  // --config-dir is the folder itself, without a suffix.
  o.config_dir = "D:\\cfg";
  EXPECT_EQ(data_folder(o, appdata), fs::path("D:\\cfg"));
}

TEST(StartPathsTest, TheSettingsOfAnInstancesUsualFolderAreOnePlaceWhereverTheFolderIs) {
  CliOptions o;
  o.instance = 2;
  EXPECT_EQ(settings_place_name(o, fs::path("Roaming") / "Tandrel-2"), "instance 2");
  EXPECT_EQ(settings_place_name(o, fs::path("Elsewhere") / "Tandrel-2"), "instance 2");
  o.instance = 0;
  EXPECT_EQ(settings_place_name(o, fs::path("Roaming") / "Tandrel"), "instance 0");
  // A folder of the command line is a place of its own, named by its absolute path.
  const fs::path cfg = fs::absolute(fs::path("cfg"));
  o.config_dir = "cfg";
  const std::string name = settings_place_name(o, fs::path("cfg"));
  EXPECT_EQ(name, "folder " + path_to_utf8(cfg.lexically_normal()).value());
  EXPECT_NE(name, settings_place_name(o, fs::path("other")));
}

TEST(StartPathsTest, EachRoleLogsToItsFile) {
  struct Case {
    const char* what;
    void (*set)(CliOptions&);
    const char* file;
  };
  const Case cases[] = {
      {"app", [](CliOptions&) {}, "tndl.log"},
      {"view", [](CliOptions& o) { o.view = AddressAndTitle{"a", "b"}; }, "tndl.log"},
      {"remote", [](CliOptions& o) { o.remote = 1; }, "tndl.log"},
      {"screen", [](CliOptions& o) { o.screen = AddressAndScreen{"a", 0}; }, "screen.log"},
      {"modes", [](CliOptions& o) { o.modes = AddressAndScreen{"a", 0}; }, "screen.log"},
      {"modes over power", [](CliOptions& o) { o.modes = AddressAndScreen{"a", 0}; o.power = PowerAction::Lock; }, "screen.log"},
      {"helper", [](CliOptions& o) { o.dnd_helper = DndHelperArgs{}; }, "dnd-helper.log"},
      {"power", [](CliOptions& o) { o.power = PowerAction::Lock; }, "tools.log"},
      {"probe", [](CliOptions& o) { o.probe = AddressAndTitle{}; }, "tools.log"},
      {"send", [](CliOptions& o) { o.send = AddressAndPaths{}; }, "tools.log"},
      {"wake", [](CliOptions& o) { o.wake.push_back({}); }, "tools.log"},
      {"push", [](CliOptions& o) { o.push_update.emplace(1, 'a'); }, "tools.log"},
  };
  for (const auto& c : cases) {
    CliOptions o;
    c.set(o);
    EXPECT_EQ(log_file_name(o), c.file) << c.what;
  }
}

}  // namespace
}  // namespace tndl::app

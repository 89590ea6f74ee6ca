// Who may save a settings file by its mandatory label: a copy of the program below the level
// that wrote it leaves it alone. Runs natively and under Wine (which keeps no label of a file).

#include <gtest/gtest.h>

#include "tndl/win/base/portable/integrity_logic.hpp"

namespace tndl::win {
namespace {

TEST(SettingsLabelTest, OnlyAProcessAtTheFilesLevelOrAboveSavesIt) {
  constexpr std::uint32_t kMedium = 0x2000;
  constexpr std::uint32_t kHigh = kHighIntegrityRid;
  constexpr std::uint32_t kSystem = 0x4000;
  struct Case {
    const char* what;
    std::uint32_t process;
    std::optional<FileLabel> label;
    bool refused;
  };
  const Case cases[] = {
      {"a copy without elevation, the elevated app's file", kMedium, FileLabel{kHigh, true}, true},
      {"the elevated app, its own file", kHigh, FileLabel{kHigh, true}, false},
      {"SYSTEM, the elevated app's file", kSystem, FileLabel{kHigh, true}, false},
      {"a copy without elevation, a file of its own level", kMedium, FileLabel{kMedium, true}, false},
      {"a copy without elevation, a file without a label", kMedium, std::nullopt, false},
      {"a high label that lets lower levels write", kMedium, FileLabel{kHigh, false}, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(settings_label_refusal(c.process, c.label).has_value(), c.refused) << c.what;
  }
  EXPECT_EQ(settings_label_refusal(kMedium, FileLabel{kHigh, true}),
            std::optional<std::string>(
                "the settings were saved by Tandrel running as administrator, and only Tandrel running as "
                "administrator may change them: what is changed now is kept until Tandrel ends, but not saved"));
  EXPECT_EQ(std::string(kSettingsFileLabelSddl), "S:(ML;;NW;;;HI)");
}

}  // namespace
}  // namespace tndl::win

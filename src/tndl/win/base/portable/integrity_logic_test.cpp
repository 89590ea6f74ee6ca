// Who may save a settings file by its mandatory label: a copy of the program below the level
// that wrote it leaves it alone; and what the elevated app takes from the file it finds, by
// its label and the record of what it wrote. Runs natively and under Wine (which keeps no
// label of a file).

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

TEST(SettingsTrustTest, AFileThatIsNotTheOneRecordedIsNotTrustedLabelledOrNot) {
  const std::optional<FileLabel> high = FileLabel{kHighIntegrityRid, true};
  const std::optional<FileLabel> none;
  constexpr bool kUsual = true;
  constexpr bool kNamed = false;  // a folder named on the command line
  struct Case {
    const char* what;
    std::optional<FileLabel> label;
    SettingsRecordState record;
    bool usual_place;
    bool far_access;
    bool record_now;
  };
  const Case cases[] = {
      {"labelled, recorded", high, SettingsRecordState::Matches, kUsual, true, false},
      // Code without elevation can move files in the settings' folder: a labelled file that the
      // elevated app wrote before the one it recorded last is put back that way.
      {"labelled, another file recorded (an older one put back)", high, SettingsRecordState::Differs, kUsual, false,
       false},
      {"labelled, record unreadable", high, SettingsRecordState::Unreadable, kUsual, true, true},
      {"labelled, nothing recorded", high, SettingsRecordState::None, kUsual, true, true},
      {"unlabelled, nothing recorded (an earlier version's file)", none, SettingsRecordState::None, kUsual, true, true},
      {"unlabelled, the file recorded", none, SettingsRecordState::Matches, kUsual, true, false},
      {"unlabelled, another file recorded", none, SettingsRecordState::Differs, kUsual, false, false},
      {"unlabelled, record unreadable", none, SettingsRecordState::Unreadable, kUsual, false, false},
      {"medium label, another file recorded", FileLabel{0x2000, true}, SettingsRecordState::Differs, kUsual, false,
       false},
      {"high label that lets lower levels write, another file recorded", FileLabel{kHighIntegrityRid, false},
       SettingsRecordState::Differs, kUsual, false, false},
      // A folder of the command line may be any folder, one a program of the user filled (a
      // labelled file moved there included): never recorded, it is not trusted.
      {"named folder, unlabelled, nothing recorded", none, SettingsRecordState::None, kNamed, false, false},
      {"named folder, labelled, nothing recorded", high, SettingsRecordState::None, kNamed, false, false},
      {"named folder, unlabelled, the file recorded", none, SettingsRecordState::Matches, kNamed, true, false},
      {"named folder, labelled, the file recorded", high, SettingsRecordState::Matches, kNamed, true, false},
      {"named folder, labelled, another file recorded", high, SettingsRecordState::Differs, kNamed, false, false},
      {"named folder, labelled, record unreadable", high, SettingsRecordState::Unreadable, kNamed, true, true},
  };
  for (const Case& c : cases) {
    const SettingsFileTrust trust = settings_file_trust(c.label, c.record, c.usual_place);
    EXPECT_EQ(trust.far_access, c.far_access) << c.what;
    EXPECT_EQ(trust.record, c.record_now) << c.what;
    // The log names the place that was never recorded rather than a file put in its place.
    EXPECT_EQ(trust.unrecorded_place, c.record == SettingsRecordState::None && !c.usual_place) << c.what;
  }
}

// The record folder is one that standard users may make in the machine's program data folder:
// made first by another account (or a link), it holds nothing the elevated app wrote, and a
// labelled file put back is not trusted while it stands. Other failures to read the record
// leave it unreadable.
TEST(SettingsTrustTest, ARecordThatIsNotToBeTrustedSaysTheFileDiffers) {
  const std::optional<FileLabel> high = FileLabel{kHighIntegrityRid, true};
  struct Case {
    const char* what;
    ErrorKind why;
    SettingsRecordState state;
    bool labelled_file_trusted;
  };
  const Case cases[] = {
      {"the folder or the record is another account's, a link, or of several names", ErrorKind::PermissionDenied,
       SettingsRecordState::Differs, false},
      {"the record is damaged or too large", ErrorKind::InvalidData, SettingsRecordState::Unreadable, true},
      {"the system failed otherwise", ErrorKind::Other, SettingsRecordState::Unreadable, true},
      {"held by another process for longer than its tries", ErrorKind::TimedOut, SettingsRecordState::Unreadable, true},
  };
  for (const Case& c : cases) {
    const SettingsRecordState state = unread_record_state(c.why);
    EXPECT_EQ(state, c.state) << c.what;
    EXPECT_EQ(settings_file_trust(high, state, true).far_access, c.labelled_file_trusted) << c.what;
  }
}

TEST(SettingsTrustTest, TheRecordsKeepEachPlacesLastFileAndAreReadBackOnlyInTheirForm) {
  const std::string a = settings_digest("instance 0");
  const std::string b = settings_digest("folder C:\\cfg");
  const std::string first = settings_digest("{\"name\": \"one\"}");
  const std::string second = settings_digest("{\"name\": \"two\"}");
  ASSERT_EQ(a.size(), 64u);
  EXPECT_NE(a, b);

  std::vector<SettingsRecord> records;
  records = with_settings_record(records, a, first);
  records = with_settings_record(records, b, first);
  records = with_settings_record(records, a, second);
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records.front(), (SettingsRecord{a, second}));
  EXPECT_EQ(settings_record_state(records, a, second), SettingsRecordState::Matches);
  EXPECT_EQ(settings_record_state(records, a, first), SettingsRecordState::Differs);
  EXPECT_EQ(settings_record_state(records, b, first), SettingsRecordState::Matches);
  EXPECT_EQ(settings_record_state(records, settings_digest("instance 1"), first), SettingsRecordState::None);

  const std::string text = settings_records_text(records);
  EXPECT_EQ(parse_settings_records(text), std::optional(records));
  EXPECT_EQ(parse_settings_records(""), std::optional(std::vector<SettingsRecord>{}));
  const std::string line = a + " " + first + "\n";
  const std::string damaged[] = {
      text.substr(0, text.size() - 1),              // cut before its end
      line + line,                                  // one place twice
      std::string(line).replace(3, 1, "A"),         // upper case
      std::string(line).replace(64, 1, "\t"),       // another separator
      std::string(line).insert(0, " "),             // more than the line
  };
  for (const std::string& bad : damaged) EXPECT_FALSE(parse_settings_records(bad).has_value()) << bad;

  // The place written longest ago goes beyond the cap.
  std::vector<SettingsRecord> many;
  for (std::size_t i = 0; i <= kSettingsRecordsKept; ++i) {
    many = with_settings_record(many, settings_digest("place " + std::to_string(i)), first);
  }
  ASSERT_EQ(many.size(), kSettingsRecordsKept);
  EXPECT_EQ(settings_record_state(many, settings_digest("place 0"), first), SettingsRecordState::None);
  EXPECT_EQ(settings_record_state(many, settings_digest("place 1"), first), SettingsRecordState::Matches);
  EXPECT_TRUE(parse_settings_records(settings_records_text(many)).has_value());
}

}  // namespace
}  // namespace tndl::win

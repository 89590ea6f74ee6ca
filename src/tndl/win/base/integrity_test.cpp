// The settings file of an elevated app under Wine: Wine runs every process at the high level,
// so the process's guard makes each saved file with the high label, as a new file, and records
// what it wrote, with a copy. (Wine does not give a file's label back, so every file is taken
// as unlabelled here: which files are trusted by the label is decided natively.)

#include <gtest/gtest.h>

#include <windows.h>

#include <fmt/format.h>

#include "tndl/proto/files/file.hpp"
#include "tndl/proto/files/folder.hpp"
#include "tndl/proto/files/fs.hpp"
#include "tndl/proto/testing/log_capture.hpp"
#include "tndl/proto/testing/scratch_dir.hpp"
#include "tndl/win/base/integrity.hpp"
#include "tndl/win/base/security.hpp"

namespace tndl::win {
namespace {

TEST(SettingsFileGuardTest, AtTheHighLevelEverySaveMakesTheFileWithTheHighLabel) {
  ASSERT_GE(process_integrity_level(), kHighIntegrityRid);
  testing::ScratchDir dir;
  auto folder = HeldFolder::open(dir.path());
  ASSERT_TRUE(folder.has_value()) << folder.error().text();
  auto made = folder->create_file("made.json", false, true);
  ASSERT_TRUE(made.has_value()) << made.error().text();
  const auto labelled = label_high(*made);
  ASSERT_TRUE(labelled.has_value()) << labelled.error().text();

  struct NoGuardAfter {
    ~NoGuardAfter() { set_settings_file_guard({}); }
  } no_guard_after;
  const SettingsFileGuard guard = process_settings_file_guard("instance 0", true, std::nullopt);
  EXPECT_FALSE(static_cast<bool>(guard.refusal));
  ASSERT_TRUE(static_cast<bool>(guard.label_new));
  guard_settings_file(dir / "config.json", "folder " + dir.path().string(), false);
  const auto settings = dir / "config.json";
  ASSERT_TRUE(write_file(dir / "config.json.tmp", "left by a save that failed").has_value());
  Config config = Config::fresh();
  ASSERT_TRUE(write_json_atomic(config, settings).has_value());
  config.name = "second";
  ASSERT_TRUE(write_json_atomic(config, settings).has_value());
  EXPECT_EQ(Config::try_load(settings).value(), config);
  EXPECT_FALSE(std::filesystem::exists(dir / "config.json.tmp"));
}

TEST(SettingsRecordTest, TheElevatedAppRecordsWhatItWroteAndServesNoFarAccessNorKeysFromAnotherFile) {
  testing::ScratchDir dir;
  const SettingsRecordPlace where{dir / "records", system_settings_record_place().value().trusted_owners};
  struct NoGuardAfter {
    ~NoGuardAfter() { set_settings_file_guard({}); }
  } no_guard_after;
  set_settings_file_guard(process_settings_file_guard("instance 7", true, where));
  const auto settings = dir / "data" / "config.json";

  // An earlier version's file, found at the first elevated start: taken whole, and recorded.
  Config earlier = Config::fresh();
  earlier.key_sealed = "0a0b";
  earlier.remote_key_sealed = "0c0d";
  earlier.options.manual_peers = {"10.0.0.5"};
  earlier.phones = {PhoneConfig{3, "phone", "abcd"}};
  earlier.options.remote.enabled = true;
  earlier.options.receive_dir = std::filesystem::path(L"C:\\Inbox");
  std::filesystem::create_directories(settings.parent_path());
  ASSERT_TRUE(write_file(settings, config_to_json(earlier).value()).has_value());
  EXPECT_EQ(read_settings_records(where).value(), std::vector<SettingsRecord>{});
  EXPECT_EQ(Config::try_load(settings).value(), earlier);
  const auto first = read_settings_records(where).value();
  EXPECT_EQ(settings_record_state(first, settings_digest("instance 7"), settings_digest(read_file(settings).value())),
            SettingsRecordState::Matches);
  EXPECT_EQ(read_kept_settings(where, "instance 7").value(), read_file(settings).value());

  // Each save is recorded.
  Config saved = earlier;
  saved.name = "saved";
  ASSERT_TRUE(write_json_atomic(saved, settings).has_value());
  EXPECT_EQ(Config::try_load(settings).value(), saved);
  EXPECT_EQ(read_kept_settings(where, "instance 7").value(), read_file(settings).value());

  // Code without elevation moves the folder away and leaves a file of its own: nothing that
  // gives far access is taken from it, its office key, remote-access key and manual PCs are
  // those saved last, the rest is its own, and the file stays as it is.
  std::filesystem::rename(settings.parent_path(), dir / "moved");
  std::filesystem::create_directories(settings.parent_path());
  Config planted = saved;
  planted.name = "planted";
  planted.phones = {PhoneConfig{9, "theirs", "ef01"}};
  planted.options.allow_unsigned_updates = true;
  planted.key_sealed = "ffff";
  planted.remote_key_sealed = "eeee";
  planted.options.manual_peers = {"192.0.2.66"};
  const std::string planted_bytes = config_to_json(planted).value();
  ASSERT_TRUE(write_file(settings, planted_bytes).has_value());
  {
    testing::LogCapture log;
    const Config loaded = Config::try_load(settings).value();
    EXPECT_EQ(loaded, untrusted_file_settings(planted, saved));
    EXPECT_EQ(loaded.name, "planted");
    EXPECT_EQ(loaded.key_sealed, saved.key_sealed);
    EXPECT_EQ(loaded.remote_key_sealed, saved.remote_key_sealed);
    EXPECT_EQ(loaded.options.manual_peers, saved.options.manual_peers);
    EXPECT_TRUE(log.contains(Level::Warn, kSettingsFileReplaced));
    EXPECT_TRUE(log.contains(Level::Info, kSettingsKeysFromCopy));
    EXPECT_EQ(read_file(settings).value(), planted_bytes);
  }
  // Another place's record is not this one's.
  set_settings_file_guard(process_settings_file_guard("instance 8", true, where));
  EXPECT_EQ(Config::try_load(settings).value(), planted);

  // A record that cannot be read gives no far access from a file without the label.
  set_settings_file_guard(process_settings_file_guard("instance 7", true, where));
  const auto record_file = where.folder / "settings-records";
  ASSERT_TRUE(write_file(record_file, "not a record\n").has_value());
  EXPECT_FALSE(read_settings_records(where).has_value());
  EXPECT_EQ(Config::try_load(settings).value(), untrusted_file_settings(planted, saved));
  // A save makes the record anew.
  ASSERT_TRUE(write_json_atomic(planted, settings).has_value());
  EXPECT_EQ(Config::try_load(settings).value(), planted);
}

// A place recorded by an earlier version has no copy: a file it trusts gets one when it is
// loaded, and a file it does not trust gives no office key, remote-access key or manual PCs.
TEST(SettingsRecordTest, WithoutACopyAnUntrustedFileGivesNoKeysAndATrustedOneIsCopied) {
  testing::ScratchDir dir;
  const SettingsRecordPlace where{dir / "records", system_settings_record_place().value().trusted_owners};
  struct NoGuardAfter {
    ~NoGuardAfter() { set_settings_file_guard({}); }
  } no_guard_after;
  set_settings_file_guard(process_settings_file_guard("instance 7", true, where));
  const auto settings = dir / "data" / "config.json";
  std::filesystem::create_directories(settings.parent_path());
  Config mine = Config::fresh();
  mine.key_sealed = "0a0b";
  const std::string mine_bytes = config_to_json(mine).value();
  ASSERT_TRUE(write_file(settings, mine_bytes).has_value());
  // A record as an earlier version left it: no copy beside it.
  const auto record_only = [&](std::string_view bytes) {
    ASSERT_TRUE(record_settings_write(where, "instance 7", bytes).has_value());
    ASSERT_TRUE(std::filesystem::remove(where.folder / path_from_utf8("settings-" + settings_digest("instance 7"))));
  };

  record_only(mine_bytes);
  EXPECT_EQ(read_kept_settings(where, "instance 7").value(), std::nullopt);
  EXPECT_EQ(Config::try_load(settings).value(), mine);
  EXPECT_EQ(read_kept_settings(where, "instance 7").value(), mine_bytes);

  record_only("what was saved before");
  testing::LogCapture log;
  const Config loaded = Config::try_load(settings).value();
  EXPECT_EQ(loaded, untrusted_file_settings(mine, std::nullopt));
  EXPECT_EQ(loaded.key_sealed, std::nullopt);
  EXPECT_TRUE(log.contains(Level::Warn, kSettingsFileReplaced));
  EXPECT_TRUE(log.contains(Level::Warn, kSettingsKeysUnset));
}

// The copy of a place goes with its record when newer places push the record out.
TEST(SettingsRecordTest, ACopyGoesWithItsRecord) {
  testing::ScratchDir dir;
  const SettingsRecordPlace where{dir / "records", system_settings_record_place().value().trusted_owners};
  ASSERT_TRUE(record_settings_write(where, "place 0", "{}").has_value());
  for (std::size_t i = 1; i < kSettingsRecordsKept; ++i) {
    ASSERT_TRUE(record_settings_write(where, fmt::format("place {}", i), "{ }").has_value());
  }
  EXPECT_EQ(read_kept_settings(where, "place 0").value(), "{}");
  ASSERT_TRUE(record_settings_write(where, "one place more", "{  }").has_value());
  EXPECT_EQ(read_kept_settings(where, "place 0").value(), std::nullopt);
  EXPECT_EQ(read_kept_settings(where, "place 1").value(), "{ }");
  EXPECT_EQ(read_kept_settings(where, "one place more").value(), "{  }");
}

TEST(SettingsRecordTest, ARecordPlaceOfAnotherOwnerIsNotRead) {
  testing::ScratchDir dir;
  const SettingsRecordPlace mine{dir / "records", system_settings_record_place().value().trusted_owners};
  auto made = record_settings_write(mine, "instance 0", "{}");
  ASSERT_TRUE(made.has_value()) << made.error().text();
  // The same folder, as a place whose trusted owner is another account.
  const SettingsRecordPlace theirs{mine.folder, {"S-1-5-32-545"}};
  auto read = read_settings_records(theirs);
  ASSERT_FALSE(read.has_value());
  EXPECT_EQ(read.error().kind(), ErrorKind::PermissionDenied);
  EXPECT_EQ(settings_record_state(read_settings_records(mine).value(), settings_digest("instance 0"),
                                  settings_digest("{}")),
            SettingsRecordState::Matches);
  // A record file with a second name is not read.
  const auto record_file = mine.folder / "settings-records";
  ASSERT_TRUE(CreateHardLinkW((dir / "second-name").c_str(), record_file.c_str(), nullptr));
  EXPECT_FALSE(read_settings_records(mine).has_value());
}

// Standard users may make folders in the machine's program data folder: a record folder that
// code without elevation made first, with a record of its own choosing in it, is not read (the
// file found counts as one that differs), and the next save moves it aside, under a name
// nobody can have taken first, and makes it anew, so that records are kept again.
TEST(SettingsRecordTest, ARecordFolderAnotherAccountMadeFirstIsMovedAsideAndMadeAnewByTheNextSave) {
  testing::ScratchDir dir;
  const auto folder = dir / "records";
  std::filesystem::create_directories(folder);
  const std::string theirs = "{\"name\": \"theirs\"}";
  ASSERT_TRUE(write_file(folder / "settings-records",
                         settings_digest("instance 7") + " " + settings_digest(theirs) + "\n")
                  .has_value());
  const ItemIdentity planted = item_identity(folder).value();
  // This file system keeps no owner of a folder: the planted one is told to be another
  // account's by its identity.
  SettingsRecordPlace where{folder, system_settings_record_place().value().trusted_owners};
  where.owner_of = [planted](void* entry) -> std::optional<std::string> {
    BY_HANDLE_FILE_INFORMATION info{};
    if (GetFileInformationByHandle(static_cast<HANDLE>(entry), &info) && info.dwVolumeSerialNumber == planted.volume &&
        ((std::uint64_t{info.nFileIndexHigh} << 32) | info.nFileIndexLow) == planted.index) {
      return "S-1-5-21-1-2-3-1001";
    }
    return object_owner(static_cast<HANDLE>(entry), SE_FILE_OBJECT);
  };

  auto read = read_settings_records(where);
  ASSERT_FALSE(read.has_value());
  EXPECT_EQ(read.error().kind(), ErrorKind::PermissionDenied);
  EXPECT_EQ(unread_record_state(read.error().kind()), SettingsRecordState::Differs);

  testing::LogCapture log;
  auto saved = record_settings_write(where, "instance 7", "{}");
  ASSERT_TRUE(saved.has_value()) << saved.error().text();
  std::vector<std::filesystem::path> aside;
  for (const auto& entry : std::filesystem::directory_iterator(dir.path())) {
    if (entry.path().filename().string().starts_with("records.untrusted-")) aside.push_back(entry.path());
  }
  ASSERT_EQ(aside.size(), 1u);
  EXPECT_EQ(aside[0].filename().string().size(), std::string("records.untrusted-").size() + 16);
  EXPECT_EQ(item_identity(aside[0]).value(), planted);
  EXPECT_TRUE(std::filesystem::exists(aside[0] / "settings-records"));
  EXPECT_TRUE(log.contains(Level::Warn, fmt::format("settings: {} cannot be trusted: it is owned by S-1-5-21-1-2-3-1001; "
                                                    "it was moved to {} and made anew",
                                                    path_display(folder), path_display(aside[0]))));
  EXPECT_NE(item_identity(folder).value(), planted);
  EXPECT_EQ(settings_record_state(read_settings_records(where).value(), settings_digest("instance 7"),
                                  settings_digest("{}")),
            SettingsRecordState::Matches);
  EXPECT_EQ(read_kept_settings(where, "instance 7").value(), "{}");
}

// A folder named on the command line may be any folder, one a program of the user filled with
// settings of its choosing included: never recorded, its file gives no far access, and its
// office key, remote-access key and manual PCs come from no copy; the log says so. Once the
// elevated app saved there, the place is recorded and its file trusted. At the instance's usual
// place, a file never recorded is that of the first elevated start, and trusted.
TEST(SettingsRecordTest, ANamedFolderNeverRecordedIsNotTrustedAndTheUsualPlaceIs) {
  testing::ScratchDir dir;
  const SettingsRecordPlace where{dir / "records", system_settings_record_place().value().trusted_owners};
  struct NoGuardAfter {
    ~NoGuardAfter() { set_settings_file_guard({}); }
  } no_guard_after;
  Config filled = Config::fresh();
  filled.key_sealed = "0a0b";
  filled.remote_key_sealed = "0c0d";
  filled.options.manual_peers = {"192.0.2.66"};
  filled.phones = {PhoneConfig{9, "theirs", "ef01"}};
  filled.options.remote.enabled = true;
  filled.options.allow_unsigned_updates = true;
  const auto named = dir / "named" / "config.json";
  const auto usual = dir / "usual" / "config.json";
  for (const auto& file : {named, usual}) {
    std::filesystem::create_directories(file.parent_path());
    ASSERT_TRUE(write_file(file, config_to_json(filled).value()).has_value());
  }

  set_settings_file_guard(process_settings_file_guard("folder " + named.parent_path().string(), false, where));
  {
    testing::LogCapture log;
    const Config loaded = Config::try_load(named).value();
    EXPECT_EQ(loaded, untrusted_file_settings(filled, std::nullopt));
    EXPECT_EQ(loaded.key_sealed, std::nullopt);
    EXPECT_TRUE(loaded.phones.empty());
    EXPECT_TRUE(log.contains(Level::Warn, kSettingsPlaceUnrecorded));
    EXPECT_TRUE(log.contains(Level::Warn, kSettingsKeysUnset));
    EXPECT_FALSE(log.contains(Level::Warn, kSettingsFileReplaced));
  }
  EXPECT_EQ(read_settings_records(where).value(), std::vector<SettingsRecord>{});
  // Saved there by the elevated app: recorded, and trusted from then on.
  ASSERT_TRUE(write_json_atomic(filled, named).has_value());
  EXPECT_EQ(Config::try_load(named).value(), filled);

  set_settings_file_guard(process_settings_file_guard("instance 9", true, where));
  EXPECT_EQ(Config::try_load(usual).value(), filled);
}

}  // namespace
}  // namespace tndl::win

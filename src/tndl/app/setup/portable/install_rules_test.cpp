// The pure parts of the install and uninstall procedures: setup's own files, the
// delete-at-restart list, the install log, the task XML byte for byte, the 16 entry values,
// the self-delete command and the readings of service and task commands.

#include <gtest/gtest.h>

#include <string>

#include "tndl/app/setup/portable/install_rules.hpp"

namespace tndl::app::setup {
namespace {

TEST(SetupFilesTest, OwnAndForeignEntries) {
  struct Case {
    const char* name;
    bool dir;
    bool own;
  };
  const Case cases[] = {
      {"tandrel.exe", false, true},        {"tandrel.old-1234.exe", false, true}, {"tandrel.setup.tmp", false, true},
      {"readme.md", false, true},          {"user-guide.md", false, true},        {"install.log", false, true},
      {"install-relay.ps1", false, true},  {"agent", true, true},                 {"agent", false, false},
      {"logs", true, false},               {"notes.txt", false, false},           {"tandrel.old.txt", false, false},
      {"tandrel.exe", true, false},
      // What the agent put aside, as a folder or as the link it moved without following it.
      {"agent.untrusted", true, true},     {"agent.untrusted", false, true},      {"agent.untrusted-2", true, true},
      {"agent.untrusted-100", false, true}, {"agent.untrusted-", true, false},    {"agent.untrusted-02", true, false},
      {"agent.untrusted-2x", true, false}, {"agent.untrustedx", true, false},     {"agent.old", true, false},
  };
  for (const Case& c : cases) EXPECT_EQ(is_setup_file(c.name, c.dir), c.own) << c.name;
  for (const char* gone : {"tandrel.old-1234.exe", "Tandrel.Update.exe", "TANDREL.OLD.EXE", "Install.PS1"}) {
    EXPECT_TRUE(is_leftover_file(gone)) << gone;
  }
  for (const char* kept : {"tandrel.exe", "TANDREL.OLD.TXT", "tandrel.setup.tmp", "readme.md"}) {
    EXPECT_FALSE(is_leftover_file(kept)) << kept;
  }
  EXPECT_EQ(foreign_entry_error("notes.txt"),
            "the folder holds \"notes.txt\", which setup did not put there. Remove it, or choose another folder.");
}

TEST(PendingRenamesTest, MarksOfTheFolderGo) {
  const std::string folder = "C:\\Program Files\\Tandrel";
  const std::u16string mine = u"\\??\\C:\\Program Files\\Tandrel\\tandrel.exe";
  const std::u16string mine_folder = u"*1\\??\\c:\\program files\\tandrel";
  const std::u16string other = u"\\??\\C:\\Temp\\x.tmp";
  const std::u16string sibling = u"\\??\\C:\\Program Files\\Tandrel2\\a";
  using namespace std::string_literals;
  // Pairs: (source, destination), empty destination = delete.
  const std::u16string value = mine + u'\0' + u'\0' + other + u'\0' + u"\\??\\C:\\Temp\\y"s + u'\0' + mine_folder +
                               u'\0' + u'\0' + sibling + u'\0' + u'\0' + u'\0';
  const auto kept = pending_renames_without(value, folder);
  ASSERT_TRUE(kept);
  EXPECT_EQ(*kept, other + u'\0' + u"\\??\\C:\\Temp\\y"s + u'\0' + sibling + u'\0' + u'\0' + u'\0');
  // Only the folder's marks: the value is deleted (an empty text).
  EXPECT_EQ(pending_renames_without(mine + u'\0' + u'\0' + u'\0', folder), std::u16string());
  // Nothing of the folder: nothing to write.
  EXPECT_EQ(pending_renames_without(other + u'\0' + u'\0' + u'\0', folder), std::nullopt);
  // A last text without a partner is dropped; an empty source ends the list.
  EXPECT_EQ(pending_renames_without(mine + u'\0' + u'\0' + other, folder), std::u16string());
}

TEST(InstallLogTest, LinesAndFile) {
  const LocalTime t{2026, 1, 2, 3, 4, 5, 6};
  EXPECT_EQ(install_log_line(t, "Copying the program"), "2026-01-02 03:04:05.006  Copying the program");
  EXPECT_EQ(install_log_bytes({"a", "b"}), "a\r\nb\r\n");
  EXPECT_EQ(install_log_header("0.9.4", "PC\\anna"), "Tandrel 0.9.4 setup, for PC\\anna");
}

TEST(TaskXmlTest, ByteForByteWithTrigger) {
  const std::string expected =
      "<?xml version=\"1.0\" encoding=\"UTF-16\"?>\n"
      "<Task version=\"1.3\" xmlns=\"http://schemas.microsoft.com/windows/2004/02/mit/task\">\n"
      "  <RegistrationInfo>\n"
      "    <Author>Tandrel</Author>\n"
      "    <Description>Starts Tandrel (one keyboard and mouse for the office) with the rights it needs.</Description>\n"
      "  </RegistrationInfo>\n"
      "  <Triggers><LogonTrigger><Enabled>true</Enabled><UserId>R&amp;D\\anna</UserId></LogonTrigger></Triggers>\n"
      "  <Principals>\n"
      "    <Principal id=\"Author\">\n"
      "      <UserId>R&amp;D\\anna</UserId>\n"
      "      <LogonType>InteractiveToken</LogonType>\n"
      "      <RunLevel>HighestAvailable</RunLevel>\n"
      "    </Principal>\n"
      "  </Principals>\n"
      "  <Settings>\n"
      "    <MultipleInstancesPolicy>IgnoreNew</MultipleInstancesPolicy>\n"
      "    <DisallowStartIfOnBatteries>false</DisallowStartIfOnBatteries>\n"
      "    <StopIfGoingOnBatteries>false</StopIfGoingOnBatteries>\n"
      "    <AllowHardTerminate>true</AllowHardTerminate>\n"
      "    <StartWhenAvailable>false</StartWhenAvailable>\n"
      "    <RunOnlyIfNetworkAvailable>false</RunOnlyIfNetworkAvailable>\n"
      "    <IdleSettings>\n"
      "      <StopOnIdleEnd>false</StopOnIdleEnd>\n"
      "      <RestartOnIdle>false</RestartOnIdle>\n"
      "    </IdleSettings>\n"
      "    <AllowStartOnDemand>true</AllowStartOnDemand>\n"
      "    <Enabled>true</Enabled>\n"
      "    <Hidden>false</Hidden>\n"
      "    <RunOnlyIfIdle>false</RunOnlyIfIdle>\n"
      "    <WakeToRun>false</WakeToRun>\n"
      "    <ExecutionTimeLimit>PT0S</ExecutionTimeLimit>\n"
      "    <Priority>4</Priority>\n"
      "    <RestartOnFailure>\n"
      "      <Interval>PT1M</Interval>\n"
      "      <Count>3</Count>\n"
      "    </RestartOnFailure>\n"
      "  </Settings>\n"
      "  <Actions Context=\"Author\">\n"
      "    <Exec>\n"
      "      <Command>C:\\Anna&apos;s Apps\\Tandrel\\tandrel.exe</Command>\n"
      "      <Arguments>--minimized</Arguments>\n"
      "      <WorkingDirectory>C:\\Anna&apos;s Apps\\Tandrel</WorkingDirectory>\n"
      "    </Exec>\n"
      "  </Actions>\n"
      "</Task>";
  EXPECT_EQ(logon_trigger_xml("C:\\Anna's Apps\\Tandrel\\tandrel.exe", "C:\\Anna's Apps\\Tandrel", "R&D\\anna", true),
            expected);
  // Without the sign-in start the trigger line keeps only its indent.
  const std::string without = logon_trigger_xml("C:\\Anna's Apps\\Tandrel\\tandrel.exe", "C:\\Anna's Apps\\Tandrel",
                                                "R&D\\anna", false);
  std::string want = expected;
  const auto at = want.find("<Triggers>");
  want.erase(at, want.find('\n', at) - at);
  EXPECT_EQ(without, want);
  EXPECT_EQ(xml_escape("<a href=\"x\">&'</a>"), "&lt;a href=&quot;x&quot;&gt;&amp;&apos;&lt;/a&gt;");
}

TEST(UninstallEntryTest, SixteenValuesInOrder) {
  const InstallPlan plan{"C:\\Program Files\\Tandrel", "PC\\anna", true, false, true, false};
  const auto v = uninstall_entry_values(plan, "0.9.4", 9001, "20260305");
  using S = std::string;
  using N = std::uint32_t;
  const std::vector<EntryValue> expected{
      {"DisplayName", S("Tandrel")},
      {"DisplayVersion", S("0.9.4")},
      {"Publisher", S("Marlith Software")},
      {"Comments", S("One keyboard and mouse for every PC in the office")},
      {"InstallLocation", S("C:\\Program Files\\Tandrel")},
      {"DisplayIcon", S("C:\\Program Files\\Tandrel\\tandrel.exe,0")},
      {"UninstallString", S("\"C:\\Program Files\\Tandrel\\tandrel.exe\" --uninstall")},
      {"QuietUninstallString", S("\"C:\\Program Files\\Tandrel\\tandrel.exe\" --uninstall --silent")},
      {"InstallDate", S("20260305")},
      {"EstimatedSize", N(9001)},
      {"NoModify", N(1)},
      {"NoRepair", N(1)},
      {"TNDLAutostart", N(1)},
      {"TNDLService", N(0)},
      {"TNDLStartMenu", N(1)},
      {"TNDLDesktop", N(0)},
  };
  EXPECT_EQ(v, expected);
  EXPECT_EQ(install_date_text({2026, 3, 5}), "20260305");
  EXPECT_EQ(estimated_size_kib(0), 0u);
  EXPECT_EQ(estimated_size_kib(1024), 1u);
  EXPECT_EQ(estimated_size_kib(1025), 2u);
  EXPECT_EQ(recorded_choice(std::nullopt), Choice::NotGiven);
  EXPECT_EQ(recorded_choice(0u), Choice::No);
  EXPECT_EQ(recorded_choice(7u), Choice::Yes);
}

TEST(SelfDeleteTest, CommandAndRefusedCharacters) {
  EXPECT_EQ(self_delete_arguments("C:\\P F\\Tandrel\\tandrel.exe", "C:\\P F\\Tandrel", "C:\\Windows\\System32\\PING.EXE"),
            "/d /q /c for /l %i in (1,1,1800) do (del /f /q \"C:\\P F\\Tandrel\\tandrel.exe\" >nul 2>&1 & if not exist "
            "\"C:\\P F\\Tandrel\\tandrel.exe\" (rmdir \"C:\\P F\\Tandrel\" >nul 2>&1 & exit) & "
            "\"C:\\Windows\\System32\\PING.EXE\" -n 2 127.0.0.1 >nul)");
  for (const char* bad : {"C:\\100%\\tandrel.exe", "C:\\Hey!\\tandrel.exe", "C:\\a^b\\tandrel.exe"}) {
    EXPECT_EQ(self_delete_arguments(bad, "C:\\x", "ping"), std::nullopt) << bad;
  }
}

TEST(CommandReadingTest, ServiceAndTaskCommands) {
  const std::pair<std::string, std::optional<std::string>> service[] = {
      {"\"C:\\Program Files\\Tandrel\\tandrel.exe\" --service", "C:\\Program Files\\Tandrel\\tandrel.exe"},
      {"C:\\T\\tandrel.exe --service", "C:\\T\\tandrel.exe"},
      {"  \"C:\\no end", "C:\\no end"},
      {"   ", std::nullopt},
      {"\"\" x", std::nullopt},
  };
  for (const auto& [line, path] : service) EXPECT_EQ(service_program_path(line), path) << line;
  EXPECT_EQ(task_command("<Exec><Command> \"C:\\R&amp;D\\tandrel.exe\" </Command>"), "C:\\R&D\\tandrel.exe");
  // Quotes written as entities stay after the replacement (the plain ones go first).
  EXPECT_EQ(task_command("<Command>&quot;C:\\T\\tandrel.exe&quot;</Command>"), "\"C:\\T\\tandrel.exe\"");
  EXPECT_EQ(task_command("<Command>C:\\x"), "");
}

TEST(WindowsVersionTest, NameReleaseAndBuild) {
  EXPECT_EQ(windows_version_text(std::string("22631"), std::string("Windows 10 Pro"), std::string("23H2"), 2861u),
            "Windows 11 Pro 23H2 (build 22631.2861)");
  EXPECT_EQ(windows_version_text(std::string("19045"), std::string("Windows 10 Pro"), std::nullopt, std::nullopt),
            "Windows 10 Pro (build 19045.0)");
  EXPECT_EQ(windows_version_text(std::string("x1"), std::nullopt, std::nullopt, std::nullopt), "Windows (build 0.0)");
  EXPECT_EQ(windows_version_text(std::string("+22000"), std::string("Windows 10 Home"), std::nullopt, 1u),
            "Windows 11 Home (build 22000.1)");
}

}  // namespace
}  // namespace tndl::app::setup

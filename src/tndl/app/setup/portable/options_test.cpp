// The setup command line: the role a command line chooses, the options and their errors,
// quoting for the elevated copy, the plan's user and choices, and the setup log's lines.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tndl/app/setup/portable/options.hpp"

namespace tndl::app::setup {
namespace {

using Args = std::vector<std::string>;

SetupOptions parsed(const Args& args) {
  auto r = parse_setup_args(args);
  if (auto* e = std::get_if<std::string>(&r)) {
    ADD_FAILURE() << "refused: " << *e;
    return {};
  }
  return std::get<SetupOptions>(r);
}

TEST(SetupArgsTest, EveryOptionAndItsEffect) {
  const SetupOptions o = parsed({"/S", "--from-wizard", "--start", "--purge", "--no-autostart", "--service",
                                 "--no-start-menu", "--desktop-icon", "--dir", "D:\\Apps\\Tandrel", "--for-user",
                                 "OFFICE\\anna", "--setup", "--uninstall"});
  EXPECT_TRUE(o.silent);
  EXPECT_TRUE(o.from_wizard);
  EXPECT_TRUE(o.start);
  EXPECT_TRUE(o.purge);
  EXPECT_EQ(o.autostart, Choice::No);
  EXPECT_EQ(o.service, Choice::Yes);
  EXPECT_EQ(o.start_menu, Choice::No);
  EXPECT_EQ(o.desktop_icon, Choice::Yes);
  EXPECT_EQ(o.dir, "D:\\Apps\\Tandrel");
  EXPECT_EQ(o.for_user, "OFFICE\\anna");
  EXPECT_EQ(parsed({}), SetupOptions{});
  EXPECT_TRUE(parsed({"/s"}).silent);
  EXPECT_TRUE(parsed({"--silent"}).silent);
}

TEST(SetupArgsTest, LaterOptionsWinAndValuesAreTheNextArgumentWhateverItIs) {
  const SetupOptions o = parsed({"--autostart", "--no-autostart", "--dir", "a", "--dir", "--purge", "--for-user", ""});
  EXPECT_EQ(o.autostart, Choice::No);
  EXPECT_EQ(o.dir, "--purge");
  EXPECT_FALSE(o.purge);
  EXPECT_EQ(o.for_user, "");
}

TEST(SetupArgsTest, Refusals) {
  const std::pair<Args, std::string> cases[] = {
      {{"--dir"}, "--dir needs a folder"},
      {{"/S", "--for-user"}, "--for-user needs DOMAIN\\user"},
      {{"--Silent"}, "unknown setup option --Silent"},
      {{"--dir=C:\\x"}, "unknown setup option --dir=C:\\x"},
      {{"--minimized"}, "unknown setup option --minimized"},
      {{"/S", "-s"}, "unknown setup option -s"},
  };
  for (const auto& [args, text] : cases) {
    auto r = parse_setup_args(args);
    ASSERT_TRUE(std::holds_alternative<std::string>(r)) << args[0];
    EXPECT_EQ(std::get<std::string>(r), text);
  }
}

TEST(SetupRoleTest, ChoiceByArgumentsAndProgramName) {
  struct Case {
    Args args;
    std::string stem;
    Role role;
  };
  const Case cases[] = {
      {{"--setup", "--uninstall"}, "tandrel", Role::Uninstall},
      {{"--minimized", "--setup"}, "tandrel", Role::Setup},
      {{}, "tandrel", Role::None},
      {{}, "Tandrel-Setup", Role::Setup},
      {{"/S", "--dir", "C:\\x"}, "TANDRELSETUP", Role::Setup},
      {{"--minimized"}, "tandrel-setup", Role::None},
      {{"--dir"}, "tandrel-setup", Role::None},
      {{"/S"}, "tandrel", Role::None},
  };
  for (const Case& c : cases) EXPECT_EQ(setup_role(c.args, c.stem), c.role) << c.stem;
}

TEST(QuoteCommandArgTest, ArgumentsSurviveTheWindowsRules) {
  const std::pair<std::string, std::string> cases[] = {
      {"--dir", "--dir"},
      {"", "\"\""},
      {"C:\\Program Files\\Tandrel", "\"C:\\Program Files\\Tandrel\""},
      {"C:\\My Apps\\", "\"C:\\My Apps\\\\\""},
      {"a\"b", "\"a\\\"b\""},
      {"a\\\\\"b", "\"a\\\\\\\\\\\"b\""},
      {"tab\there", "\"tab\there\""},
      {"C:\\plain\\path", "C:\\plain\\path"},
  };
  for (const auto& [arg, quoted] : cases) EXPECT_EQ(quote_command_arg(arg), quoted) << arg;
  EXPECT_EQ(command_line_of({"--setup", "--dir", "C:\\A B", ""}), "--setup --dir \"C:\\A B\" \"\"");
}

TEST(ResolveForUserTest, OptionThenRecordThenYes) {
  InstalledCopy rec;
  rec.location = "C:\\Program Files\\Tandrel";
  rec.autostart = Choice::Yes;
  rec.service = Choice::No;
  SetupOptions o;
  o.autostart = Choice::No;
  const InstallPlan p = resolve_for_user(o, rec, "C:\\T", std::string("PC\\console"), "PC\\me");
  EXPECT_FALSE(p.autostart);    // the option wins over the record
  EXPECT_FALSE(p.service);      // the record
  EXPECT_TRUE(p.start_menu);    // neither: yes
  EXPECT_TRUE(p.desktop_icon);
  EXPECT_EQ(p.user, "PC\\console");
  EXPECT_EQ(p.folder, "C:\\T");

  const InstallPlan fresh = resolve_for_user({}, std::nullopt, "C:\\T", std::nullopt, "PC\\me");
  EXPECT_EQ(fresh, (InstallPlan{"C:\\T", "PC\\me", true, true, true, true}));
  o.for_user = "DOM\\given";
  EXPECT_EQ(resolve_for_user(o, std::nullopt, "C:\\T", std::string("PC\\console"), "PC\\me").user, "DOM\\given");
}

TEST(ChosenFolderTest, DirThenRecordThenDefault) {
  InstalledCopy rec;
  rec.location = "D:\\Rec";
  SetupOptions o;
  EXPECT_EQ(chosen_folder(o, std::nullopt, "C:\\Def"), "C:\\Def");
  EXPECT_EQ(chosen_folder(o, rec, "C:\\Def"), "D:\\Rec");
  o.dir = "E:\\Dir";
  EXPECT_EQ(chosen_folder(o, rec, "C:\\Def"), "E:\\Dir");
}

TEST(UserNameTest, DomainAndMachineAccount) {
  EXPECT_EQ(user_name_from(std::string("OFFICE"), std::string("anna")), "OFFICE\\anna");
  EXPECT_EQ(user_name_from(std::string(""), std::string("anna")), "anna");
  EXPECT_EQ(user_name_from(std::nullopt, std::nullopt), "");
  EXPECT_TRUE(is_machine_account(std::string("OFFICE-PC$")));
  EXPECT_FALSE(is_machine_account(std::string("anna")));
  EXPECT_FALSE(is_machine_account(std::nullopt));
}

TEST(SetupLogTest, LineFormat) {
  EXPECT_EQ(setup_log_line({2026, 3, 5, 9, 4, 7, 12}, "setup failed: x"), "2026-03-05 09:04:07.012  setup failed: x\r\n");
}

// Only the program's own settings folders go, never a user's folder that happens to start
// with the same word.
TEST(SettingsFoldersTest, OnlyTheProgramsOwnFolders) {
  for (const char* own : {"Tandrel", "Tandrel-1", "Tandrel-3", "Tandrel-12"}) EXPECT_TRUE(is_own_settings_folder(own)) << own;
  for (const char* other : {"Tandrel Backup", "TandrelNotes", "Tandrel-", "Tandrel-x", "Tandrel-1a", "tandrel", "Tandre"}) {
    EXPECT_FALSE(is_own_settings_folder(other)) << other;
  }
}

}  // namespace
}  // namespace tndl::app::setup

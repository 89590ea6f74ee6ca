// The command line: every option's value, missing-value and bad-value texts, and the
// arguments handed to a program that starts in this one's place.
// Runs natively and under Wine.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tndl/app/portable/cli.hpp"

namespace tndl::app {
namespace {

using Args = std::vector<std::string>;

CliOptions parsed(const Args& args) {
  auto r = parse_args(args);
  if (auto* error = std::get_if<std::string>(&r)) {
    ADD_FAILURE() << "refused: " << *error;
    return {};
  }
  return std::get<CliOptions>(r);
}

std::string refused(const Args& args) {
  auto r = parse_args(args);
  if (auto* error = std::get_if<std::string>(&r)) return *error;
  ADD_FAILURE() << "accepted";
  return {};
}

TEST(ParseArgsTest, NoArgumentsGiveTheDefaults) {
  const CliOptions o = parsed({});
  EXPECT_EQ(o, CliOptions{});
  EXPECT_EQ(o.count, std::nullopt);
  EXPECT_EQ(o.seconds, 60u);
  EXPECT_EQ(o.instance, 0);
  EXPECT_FALSE(o.power);
}

TEST(ParseArgsTest, EveryRefusalText) {
  struct Case {
    Args args;
    std::string text;
  };
  const Case cases[] = {
      {{"--join"}, "--join needs the office key"},
      {{"--view"}, "--view needs an IP address"},
      {{"--view", "10.0.0.5"}, "--view needs part of a window title"},
      {{"--name"}, "--name needs a name"},
      {{"--send"}, "--send needs an IP address"},
      {{"--send", "10.0.0.5"}, "--send needs a file or folder"},
      {{"--wake"}, "--wake needs a MAC address"},
      {{"--wake", "00-11-22-33-44"}, "--wake 00-11-22-33-44: not a MAC address"},
      {{"--wake", "00-11-22-33-44-55-66"}, "--wake 00-11-22-33-44-55-66: not a MAC address"},
      {{"--wake", "00-11-22-33-44-100"}, "--wake 00-11-22-33-44-100: not a MAC address"},
      {{"--wake", "00-11-22--44-55"}, "--wake 00-11-22--44-55: not a MAC address"},
      {{"--wake", "0x-11-22-33-44-55"}, "--wake 0x-11-22-33-44-55: not a MAC address"},
      {{"--probe"}, "--probe needs an IP address"},
      {{"--count"}, "--count needs a number"},
      {{"--count", "-1"}, "--count -1: not a number"},
      {{"--count", "4294967296"}, "--count 4294967296: not a number"},
      {{"--modes"}, "--modes needs an IP address"},
      {{"--modes", "10.0.0.7"}, "--modes needs the screen's number"},
      {{"--modes", "10.0.0.7", "256"}, "--modes 256: not a number"},
      {{"--power"}, "--power needs lock, sleep, restart or shutdown"},
      {{"--power", "hibernate"}, "--power hibernate: lock, sleep, restart or shutdown"},
      {{"--screen"}, "--screen needs an IP address"},
      {{"--screen", "10.0.0.7"}, "--screen needs the screen's number"},
      {{"--screen", "10.0.0.7", "x"}, "--screen x: not a number"},
      {{"--remote"}, "--remote needs the PC's ID"},
      {{"--remote", "12a"}, "--remote 12a: not an ID"},
      {{"--remote", "4294967296"}, "--remote 4294967296: not an ID"},
      {{"--connect"}, "--connect needs IP:PORT"},
      {{"--connect", "10.0.0.5"}, "--connect 10.0.0.5: not IP:PORT"},
      {{"--connect", "pc1:47322"}, "--connect pc1:47322: not IP:PORT"},
      {{"--connect", "::1:47322"}, "--connect ::1:47322: not IP:PORT"},
      {{"--connect", "10.0.0.5:65536"}, "--connect 10.0.0.5:65536: not IP:PORT"},
      {{"--seconds"}, "--seconds needs a number"},
      {{"--seconds", "18446744073709551616"}, "--seconds 18446744073709551616: not a number"},
      {{"--seconds", ""}, "--seconds : not a number"},
      {{"--instance"}, "--instance needs a number"},
      {{"--instance", "4"}, "--instance must be 0 to 3"},
      {{"--instance", "-1"}, "--instance -1: not a number"},
      {{"--instance", "65536"}, "--instance 65536: not a number"},
      {{"--instance", "+"}, "--instance +: not a number"},
      {{"--config-dir"}, "--config-dir needs a folder"},
      {{"--ui-preview"}, "--ui-preview needs a folder"},
      {{"--dnd-helper"}, "--dnd-helper needs a port"},
      {{"--dnd-helper", "port"}, "--dnd-helper needs a port"},
      {{"--dnd-helper", "65536", "s"}, "--dnd-helper needs a port"},
      {{"--dnd-helper", "50000"}, "--dnd-helper needs its secret"},
      {{"--push-update"}, "--push-update needs an IP address"},
      {{"--setup-preview"}, "--setup-preview needs a folder"},
      {{"--test-phone-code"}, "--test-phone-code needs a file"},
      {{"--Headless"}, "unknown option --Headless"},
      {{"--silent"}, "unknown option --silent"},  // a setup option outside the setup role
      {{"--setup"}, "unknown option --setup"},
      {{""}, "unknown option "},
      {{"--dry-run", "--bogus", "--instance", "9"}, "unknown option --bogus"},  // the first error ends it
  };
  for (const auto& c : cases) EXPECT_EQ(refused(c.args), c.text) << c.args.front();
}

TEST(ParseArgsTest, HelpGivesTheUsageLine) {
  for (const char* help : {"-h", "/?", "--help"}) {
    EXPECT_EQ(refused({"--dry-run", help, "--bogus"}), kUsage);
  }
  EXPECT_EQ(kUsage.find('\n'), std::string_view::npos);
}

TEST(ParseArgsTest, AppOptions) {
  const CliOptions o = parsed({"--minimized", "--headless", "--dry-run", "--instance", "+2", "--config-dir", "C:\\d x",
                               "--console", "--verbose", "--join", "abcd efgh", "--make-main", "--connect",
                               "192.168.1.20:47322", "--connect", "[fe80::1]:9", "--after-update", "--test-input", "--test-local-links",
                               "--test-phone-code", "code.txt", "--service", "--agent", "--move"});
  EXPECT_TRUE(o.minimized && o.headless && o.dry_run && o.console && o.verbose && o.make_main && o.after_update &&
              o.test_input && o.test_local_links && o.service && o.agent && o.move);
  EXPECT_EQ(o.instance, 2);
  EXPECT_EQ(o.config_dir, "C:\\d x");
  EXPECT_EQ(o.join, "abcd efgh");  // as typed; normalised where it is used
  ASSERT_EQ(o.connect.size(), 2u);
  EXPECT_EQ(o.connect[0].to_string(), "192.168.1.20:47322");
  EXPECT_EQ(o.connect[1].to_string(), "[fe80::1]:9");
  EXPECT_EQ(o.test_phone_code, "code.txt");
}

TEST(ParseArgsTest, AValueIsTheNextArgumentWhateverItLooksLike) {
  const CliOptions o = parsed({"--join", "--dry-run"});
  EXPECT_EQ(o.join, "--dry-run");
  EXPECT_FALSE(o.dry_run);
  // The later value of a single-valued option wins.
  EXPECT_EQ(parsed({"--instance", "1", "--instance", "3"}).instance, 3);
}

TEST(ParseArgsTest, ToolOptions) {
  const CliOptions o = parsed({"--view", "10.0.0.7", "excel", "--seconds", "0", "--name", "PC \xE2\x80\x94 2",
                               "--modes", "10.0.0.7", "0", "--screen", "10.0.0.8", "+255", "--push-update", "10.0.0.9",
                               "--ui-preview", "out", "--setup-preview", "setup-out", "--count", "4294967295"});
  EXPECT_EQ(o.view, (AddressAndTitle{"10.0.0.7", "excel"}));
  EXPECT_EQ(o.seconds, 0u);
  EXPECT_EQ(o.name, "PC \xE2\x80\x94 2");
  EXPECT_EQ(o.modes, (AddressAndScreen{"10.0.0.7", 0}));
  EXPECT_EQ(o.screen, (AddressAndScreen{"10.0.0.8", 255}));
  EXPECT_EQ(o.push_update, "10.0.0.9");
  EXPECT_EQ(o.ui_preview, "out");
  EXPECT_EQ(o.setup_preview, "setup-out");
  EXPECT_EQ(o.count, 4294967295u);
}

TEST(ParseArgsTest, ProbeTakesATitleOnlyWhenTheNextArgumentIsNoOption) {
  const CliOptions bare = parsed({"--probe", "10.0.0.5", "--count", "5"});
  EXPECT_EQ(bare.probe, (AddressAndTitle{"10.0.0.5", ""}));
  EXPECT_EQ(bare.count, 5u);
  // Given as 20, the count is 20: not taken for the count of no option.
  EXPECT_EQ(parsed({"--probe", "10.0.0.5", "Notepad", "--count", "20"}).count, 20u);
  EXPECT_EQ(parsed({"--probe", "10.0.0.5", "Notepad"}).probe, (AddressAndTitle{"10.0.0.5", "Notepad"}));
  EXPECT_EQ(parsed({"--probe", "10.0.0.5"}).probe, (AddressAndTitle{"10.0.0.5", ""}));
}

TEST(ParseArgsTest, SendKeepsTheFirstAddressAndEveryPath) {
  const CliOptions o = parsed({"--send", "IP", "A", "--send", "IP2", "B"});
  EXPECT_EQ(o.send, (AddressAndPaths{"IP", {"A", "B"}}));
}

TEST(ParseArgsTest, WakeAddsEveryAddressInEitherWriting) {
  const CliOptions o = parsed({"--wake", "00-11-22-33-44-55", "--wake", "00:11:22:33:44:55", "--wake", "+A:b:0C:d:E:ff"});
  const MacAddress a{0x00, 0x11, 0x22, 0x33, 0x44, 0x55};
  ASSERT_EQ(o.wake.size(), 3u);
  EXPECT_EQ(o.wake[0], a);
  EXPECT_EQ(o.wake[1], a);
  EXPECT_EQ(o.wake[2], (MacAddress{0x0A, 0x0B, 0x0C, 0x0D, 0x0E, 0xFF}));
}

TEST(ParseArgsTest, PowerActionsInAnyCase) {
  EXPECT_EQ(parsed({"--power", "LOCK"}).power, PowerAction::Lock);
  EXPECT_EQ(parsed({"--power", "Sleep"}).power, PowerAction::Sleep);
  EXPECT_EQ(parsed({"--power", "restart"}).power, PowerAction::Restart);
  EXPECT_EQ(parsed({"--power", "ShutDown"}).power, PowerAction::ShutDown);
}

TEST(ParseArgsTest, RemoteIdsMayBeTypedInGroups) {
  EXPECT_EQ(parsed({"--remote", "123 456 789"}).remote, 123456789u);
  EXPECT_EQ(parsed({"--remote", "4294967295"}).remote, 4294967295u);
  // The password comes on the standard input only when asked for.
  EXPECT_FALSE(parsed({"--remote", "7"}).password_stdin);
  const CliOptions o = parsed({"--remote", "7", "--name", "Remote PC 000 000 007", "--password-stdin"});
  EXPECT_TRUE(o.password_stdin);
  EXPECT_EQ(o.remote, 7u);
  EXPECT_EQ(o.name, "Remote PC 000 000 007");
}

TEST(ParseArgsTest, DndHelperTakesAProcessIdWheneverAnArgumentFollows) {
  const CliOptions o = parsed({"--dnd-helper", "50000", "SECRET", "--verbose"});
  EXPECT_EQ(o.dnd_helper, (DndHelperArgs{"SECRET", 50000, 0}));
  EXPECT_FALSE(o.verbose);
  EXPECT_EQ(parsed({"--dnd-helper", "+1", "s", "4242"}).dnd_helper, (DndHelperArgs{"s", 1, 4242}));
  EXPECT_EQ(parsed({"--dnd-helper", "1", "s"}).dnd_helper, (DndHelperArgs{"s", 1, 0}));
}

TEST(RestartArgumentsTest, TheOfficeKeyAndEarlierAfterUpdatesStayBehind) {
  const Args args{"--minimized", "--after-update", "--join", "ABCD-EFGH-JKMN-PQRS", "--instance", "1"};
  EXPECT_EQ(arguments_without_secrets(args), (Args{"--minimized", "--instance", "1"}));
  // A value that reads like an option is still a value.
  EXPECT_EQ(arguments_without_secrets(Args{"--name", "--join", "--dry-run"}), (Args{"--name", "--join", "--dry-run"}));
  EXPECT_EQ(arguments_without_secrets(Args{"--view", "1.2.3.4", "--join", "--join", "KEY"}),
            (Args{"--view", "1.2.3.4", "--join"}));
  EXPECT_EQ(arguments_without_secrets(Args{"--dry-run", "--join"}), (Args{"--dry-run"}));
}

}  // namespace
}  // namespace tndl::app

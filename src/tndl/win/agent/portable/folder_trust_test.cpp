// Whether the agent folder may be trusted, and the secure-desktop and reconnect decisions of
// the app's agent link. Runs natively and under Wine.

#include <gtest/gtest.h>

#include <vector>

#include "tndl/win/agent/portable/folder_trust.hpp"
#include "tndl/win/link/portable/link_logic.hpp"

namespace tndl::win {
namespace {

TEST(FolderTrustTest, EveryEntryOwnedByATrustedAccountAndNoLinks) {
  const std::vector<std::string> trusted = {kSystemSid, kAdministratorsSid};
  constexpr const char* kUser = "S-1-5-21-1-2-3-1001";
  using E = FolderEntryFacts;
  struct Case {
    const char* what;
    std::vector<E> entries;
    std::optional<std::string> reason;
  };
  const Case cases[] = {
      {"made by SYSTEM, copy by the administrators",
       {E{"", kSystemSid}, E{"config.json", kAdministratorsSid}, E{"logs", kSystemSid}},
       std::nullopt},
      {"the folder belongs to a user", {E{"", kUser}, E{"logs", kSystemSid}}, "the folder belongs to S-1-5-21-1-2-3-1001"},
      {"a planted copy", {E{"", kSystemSid}, E{"config.json", kUser}}, "\"config.json\" belongs to S-1-5-21-1-2-3-1001"},
      {"the folder is a junction", {E{"", kSystemSid, true}}, "the folder is a link"},
      {"a link inside", {E{"", kSystemSid}, E{"logs", kSystemSid, true}}, "\"logs\" is a link"},
      {"an owner that cannot be read", {E{"", kSystemSid}, E{"received", std::nullopt}},
       "the owner of \"received\" cannot be read"},
      {"nothing could be read", {}, "it cannot be read"},
  };
  for (const Case& c : cases) EXPECT_EQ(untrusted_folder_reason(c.entries, trusted), c.reason) << c.what;
}

TEST(FolderTrustTest, MovedOutUnderANameNoOneCanTakeFirst) {
  EXPECT_EQ(untrusted_folder_name(0x1234), "Tandrel-agent.untrusted-0000000000001234");
  EXPECT_EQ(untrusted_folder_name(~std::uint64_t{0}), "Tandrel-agent.untrusted-ffffffffffffffff");
}

TEST(FolderTrustTest, EntriesThatLetOthersInGetTheNarrowListAgain) {
  constexpr const char* kUsers = "S-1-5-32-545";
  constexpr const char* kUser = "S-1-5-21-1-2-3-1001";
  constexpr std::uint32_t kFull = 0x1F01FF;
  constexpr std::uint32_t kReadExecute = 0x1200A9;
  const AccessFacts narrow{false, true, {{true, kSystemSid, kFull}, {true, kAdministratorsSid, kFull}}};
  const AccessFacts inherited_narrow{false, false, narrow.entries};
  AccessFacts users_read = narrow;
  users_read.entries.push_back({true, kUsers, kReadExecute});
  AccessFacts inherited_users_read = users_read;
  inherited_users_read.is_protected = false;
  AccessFacts denies_users = narrow;
  denies_users.entries.insert(denies_users.entries.begin(), {false, kUsers, kFull});
  AccessFacts empty_grant = narrow;
  empty_grant.entries.push_back({true, kUser, 0});
  struct Case {
    const char* what;
    std::optional<AccessFacts> access;
    bool folder_itself;
    bool others_in;
  };
  const Case cases[] = {
      {"the folder as it is made", narrow, true, false},
      {"an entry that inherits the folder's list", inherited_narrow, false, false},
      {"the folder inheriting from the program's folder", inherited_narrow, true, true},
      {"the folder granting Users read (a trusted owner's wider list)", users_read, true, true},
      {"the settings copy readable by Users", users_read, false, true},
      {"an entry that inherited Users read", inherited_users_read, false, true},
      {"a list that only denies others", denies_users, true, false},
      {"an entry granting nothing", empty_grant, false, false},
      {"no list at all (everyone)", AccessFacts{true, true, {}}, false, true},
      {"a list that cannot be read", std::nullopt, false, true},
  };
  for (const Case& c : cases) EXPECT_EQ(lets_others_in(c.access, c.folder_itself), c.others_in) << c.what;

  using E = FolderEntryFacts;
  const std::vector<E> folder = {
      E{"", kSystemSid, false, users_read},
      E{"config.json", kAdministratorsSid, false, inherited_users_read},
      E{"logs", kSystemSid, false, inherited_narrow},
      E{"logs\\agent.log", kSystemSid, false, users_read},
  };
  EXPECT_EQ(entries_to_narrow(folder), (std::vector<std::string>{"", "config.json", "logs\\agent.log"}));
  const std::vector<E> sound = {E{"", kSystemSid, false, narrow}, E{"config.json", kAdministratorsSid, false, inherited_narrow}};
  EXPECT_TRUE(entries_to_narrow(sound).empty());
}

TEST(FolderTrustTest, WhatThisProgramMakesThereHasAnOwnerTheAgentTrusts) {
  // The elevated app writes the settings copy: the Administrators group, never the user.
  EXPECT_EQ(agent_item_sddl(false), "O:BA");
  EXPECT_EQ(agent_item_sddl(true), "O:SY");
  EXPECT_EQ(agent_folder_sddl(false), "O:BAD:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)");
  EXPECT_EQ(agent_folder_sddl(true), "O:SYD:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)");
  // Both owners pass the agent's own trust check.
  const std::vector<std::string> agent_trusts = {kSystemSid, kAdministratorsSid};
  for (const char* owner : {kSystemSid, kAdministratorsSid}) {
    const FolderEntryFacts entries[] = {{"", owner}, {"config.json", owner}};
    EXPECT_EQ(untrusted_folder_reason(entries, agent_trusts), std::nullopt) << owner;
  }
}

TEST(SecureDesktopTest, AnyDesktopButDefaultIsSecure) {
  struct Case {
    std::optional<std::string_view> name;
    bool secure;
  };
  const Case cases[] = {
      {"Default", false}, {"default", false}, {"DEFAULT", false}, {"Winlogon", true}, {"Screen-saver", true},
      {"", true},  // the name could not be read
      {std::nullopt, true},  // the input desktop could not be opened
      {"Default ", true},    {"Defaul", true},
  };
  for (const Case& c : cases) EXPECT_EQ(is_secure_desktop(c.name), c.secure) << c.name.value_or("(none)");
}

TEST(SecureDesktopTest, AnAnswerIsReusedForLessThan100ms) {
  SecureDesktopCache cache;
  EXPECT_EQ(cache.reuse(0), std::nullopt);
  cache.store(true, 1000);
  EXPECT_EQ(cache.reuse(1000), true);
  EXPECT_EQ(cache.reuse(1099), true);
  EXPECT_EQ(cache.reuse(1100), std::nullopt);
  cache.store(false, 1100);
  EXPECT_EQ(cache.reuse(1150), false);
  EXPECT_EQ(cache.reuse(900), std::nullopt);  // a clock that went back
}

TEST(ConnectGateTest, AFailedAttemptBlocksTheNextFor2000ms) {
  ConnectGate gate;
  EXPECT_TRUE(gate.may_try(0));
  gate.failed(5000);
  EXPECT_FALSE(gate.may_try(5000));
  EXPECT_FALSE(gate.may_try(6999));
  EXPECT_TRUE(gate.may_try(7000));
  gate.failed(7000);
  EXPECT_FALSE(gate.may_try(8000));
}

}  // namespace
}  // namespace tndl::win

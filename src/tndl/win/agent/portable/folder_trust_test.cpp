// Whether the agent folder may be trusted, and the secure-desktop and reconnect decisions of
// the app's agent link. Runs natively and under Wine.

#include <gtest/gtest.h>

#include <vector>

#include "tndl/win/agent/portable/folder_trust.hpp"
#include "tndl/win/agent/portable/link_logic.hpp"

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

TEST(FolderTrustTest, PutAsideUnderAFreeName) {
  EXPECT_EQ(untrusted_folder_name("agent", 1), "agent.untrusted");
  EXPECT_EQ(untrusted_folder_name("agent", 2), "agent.untrusted-2");
  EXPECT_EQ(untrusted_folder_name("agent", 10), "agent.untrusted-10");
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

// The Store version's refusals and its start by the startup task.

#include <gtest/gtest.h>

#include "tndl/app/portable/store_rules.hpp"

namespace tndl::app {
namespace {

CliOptions parsed(std::vector<std::string> args) {
  auto r = parse_args(args);
  EXPECT_TRUE(std::holds_alternative<CliOptions>(r));
  return std::get<CliOptions>(r);
}

TEST(StoreRulesTest, TheAgentServiceAndTheUpdatePushAreNotInTheStoreVersion) {
  const struct {
    std::vector<std::string> args;
    bool refused_in_store;
  } cases[] = {
      {{"--service"}, true},
      {{"--agent"}, true},
      {{"--push-update", "10.0.0.7"}, true},
      {{"--send", "10.0.0.7", "a.txt"}, false},
      {{"--minimized"}, false},
      {{}, false},
  };
  for (const auto& c : cases) {
    const CliOptions o = parsed(c.args);
    EXPECT_EQ(store_role_refusal(o, true).has_value(), c.refused_in_store);
    if (c.refused_in_store) {
      EXPECT_EQ(*store_role_refusal(o, true), "Not in the Microsoft Store version of Tandrel.");
    }
    EXPECT_FALSE(store_role_refusal(o, false)) << "outside the Store every role runs";
  }
}

TEST(StoreRulesTest, OnlyTheStartupTaskOfAPackageStartsMinimized) {
  EXPECT_TRUE(started_minimized_by_store(true, true, true));
  EXPECT_FALSE(started_minimized_by_store(true, true, false));  // from the Start menu
  EXPECT_FALSE(started_minimized_by_store(true, false, true));  // with arguments
  EXPECT_FALSE(started_minimized_by_store(false, true, true));
}

}  // namespace
}  // namespace tndl::app

// The Public-network decision from recorded firewall states, the port lists as Windows writes
// them, the rules that concern the program, and the diagnostics lines.

#include <gtest/gtest.h>

#include "tndl/win/install/portable/firewall_logic.hpp"

namespace tndl::win {
namespace {

constexpr std::uint16_t kPort = 47322;
const std::filesystem::path kProgram = "C:\\Program Files\\Tandrel\\tandrel.exe";

TEST(PortListTest, ReadsPortsAsWindowsWritesThem) {
  const struct {
    std::string_view ports;
    bool holds;
  } cases[] = {
      {" 47322 ", true},
      {"47321,47400", false},
      {"47321 - 47400", true},
      {"RPC,47322", true},
      {"", true},
      {"   ", true},
      {"*", true},
      {"80, *", true},
      {"0-65535", true},
      {"47323-47321", false},
      {"+47322", true},
      {"47322-", false},
      {"-47322", false},
      {"70000,47322", true},
      {"70000", false},
      {"IPHTTPS", false},
      {",,", false},
      {"5000-5010,6000", false},
      {"47322-47322", true},
      {"4732 2", false},
  };
  for (const auto& c : cases) EXPECT_EQ(port_in_list(c.ports, kPort), c.holds) << "\"" << c.ports << "\"";
}

FirewallRule allow_all(std::string name = "Everything") {
  FirewallRule r;
  r.name = std::move(name);
  r.local_ports = "*";
  r.profiles = 7;
  r.protocol = 256;
  r.inbound = true;
  r.enabled = true;
  r.allow = true;
  return r;
}

FirewallState public_on(std::vector<FirewallRule> rules = {}) {
  FirewallState s;
  s.public_enabled = true;
  s.rules = std::move(rules);
  return s;
}

TEST(PublicProfileTest, DecidesFromTheProfileAndTheProgramsRules) {
  FirewallRule block_program = allow_all("Block Tandrel");
  block_program.allow = false;
  block_program.application = "c:\\program files\\TANDREL\\tandrel.exe";
  block_program.protocol = 6;
  block_program.local_ports = "47321-47400";
  FirewallRule other_program = allow_all("Other");
  other_program.application = "C:\\Other\\other.exe";
  other_program.allow = false;

  FirewallState off = public_on({allow_all()});
  off.public_enabled = false;
  FirewallState all_blocked = public_on({allow_all()});
  all_blocked.block_all_inbound = true;
  FirewallState default_allows = public_on();
  default_allows.default_inbound_allow = true;

  const struct {
    const char* what;
    FirewallState state;
    bool blocked;
  } cases[] = {
      {"firewall off", off, false},
      {"block all inbound", all_blocked, true},
      {"no rule, default blocks", public_on(), true},
      {"no rule, default allows", default_allows, false},
      {"an allow rule for every program", public_on({allow_all()}), false},
      {"an allow rule and a block rule for the program", public_on({allow_all(), block_program}), true},
      {"a block rule for another program only", public_on({other_program}), true},
      {"a block rule for another program and an allow rule", public_on({other_program, allow_all()}), false},
  };
  for (const auto& c : cases) EXPECT_EQ(public_profile_blocks(c.state, kProgram, kPort), c.blocked) << c.what;
}

TEST(PublicProfileTest, RulesThatDoNotConcernTheProgramAreLeftOut) {
  auto changed = [](auto change) {
    FirewallRule r = allow_all();
    change(r);
    return r;
  };
  const struct {
    const char* what;
    FirewallRule rule;
    bool taken;
  } cases[] = {
      {"every program", allow_all(), true},
      {"this program in another case", changed([](FirewallRule& r) { r.application = "C:\\PROGRAM FILES\\Tandrel\\Tandrel.EXE"; }), true},
      {"TCP", changed([](FirewallRule& r) { r.protocol = 6; }), true},
      {"limited to a service", changed([](FirewallRule& r) { r.restricted = true; }), false},
      {"disabled", changed([](FirewallRule& r) { r.enabled = false; }), false},
      {"outbound", changed([](FirewallRule& r) { r.inbound = false; }), false},
      {"UDP only", changed([](FirewallRule& r) { r.protocol = 17; }), false},
      {"not on the Public profile", changed([](FirewallRule& r) { r.profiles = 3; }), false},
      {"another program", changed([](FirewallRule& r) { r.application = "C:\\Other\\tandrel.exe"; }), false},
      {"other ports", changed([](FirewallRule& r) { r.local_ports = "80,443"; }), false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(rules_for_program(public_on({c.rule}), kProgram, kPort).size(), c.taken ? 1u : 0u) << c.what;
  }
}

TEST(FirewallLinesTest, TheProfileThenOneLinePerRuleOfTheProgram) {
  EXPECT_EQ(firewall_lines(public_on(), kProgram, kPort),
            std::vector<std::string>{"Public profile: firewall on, block all inbound no, default inbound block"});

  FirewallRule mine = allow_all("Tandrel (TCP)");
  mine.application = "C:\\Program Files\\Tandrel\\tandrel.exe";
  mine.protocol = 6;
  mine.local_ports = "47322";
  FirewallRule no_ports = allow_all("Open");
  no_ports.allow = false;
  no_ports.local_ports = "";
  FirewallState state = public_on({mine, no_ports, allow_all("Not mine")});
  state.rules[2].profiles = 1;
  state.public_enabled = false;
  state.block_all_inbound = true;
  state.default_inbound_allow = true;
  EXPECT_EQ(firewall_lines(state, kProgram, kPort),
            (std::vector<std::string>{
                "Public profile: firewall off, block all inbound yes, default inbound allow",
                "Allow \"Tandrel (TCP)\" (C:\\Program Files\\Tandrel\\tandrel.exe, protocol 6, ports 47322)",
                "Block \"Open\" (every program, protocol 256, ports *)",
            }));
}

TEST(LowerCaseTest, KnowsTheLettersOfPathsBeyondAscii) {
  EXPECT_EQ(unicode_lower("C:\\Program Files\\Tandrel"), "c:\\program files\\tandrel");
  EXPECT_EQ(unicode_lower("ÄÖÜ ÀÉ × Ÿ"), "äöü àé × ÿ");
  EXPECT_EQ(unicode_lower("ĀĂĹŁŽ"), "āăĺłž");
  EXPECT_EQ(unicode_lower("ΑΒΓ Ά Ώ"), "αβγ ά ώ");
  EXPECT_EQ(unicode_lower("ПРОГРАММЫ Ё"), "программы ё");
  EXPECT_EQ(unicode_lower("ＡＢＣ"), "ａｂｃ");
  EXPECT_EQ(unicode_lower("already lower, 123"), "already lower, 123");
}

}  // namespace
}  // namespace tndl::win

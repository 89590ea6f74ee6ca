#pragma once
// The program's inbound rules of Windows Firewall: added through the firewall policy, and
// removed by their group or by the program file they are for.

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "tndl/proto/base/error.hpp"

namespace tndl::win {

// A rule that setup adds (the rules as the firewall lists them are FirewallRule).
struct NewFirewallRule {
  std::string name;
  std::string description;
  std::string application;  // the program file's full path
  long protocol = 6;        // 6 TCP, 17 UDP
  std::string local_ports;
  std::string group;
  long profiles = 3;  // Domain and Private
};
// Adds each rule, inbound, allowing, enabled; the first failure ends it (rules added stay).
Status add_firewall_rules(const std::vector<NewFirewallRule>& rules);
// Removes, by name, every rule whose group is `group` or whose program `program_matches`
// (given the rule's program path; never called for a rule without one).
Status remove_firewall_rules(std::string_view group, const std::function<bool(std::string_view)>& program_matches);

}  // namespace tndl::win

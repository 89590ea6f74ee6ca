#include "tndl/win/setup/firewall.hpp"

#include <windows.h>
#include <netfw.h>

#include "tndl/win/base/com.hpp"
#include "tndl/win/base/win_util.hpp"

namespace tndl::win {
namespace {

// {E2B3C97F-6AE1-41AC-817A-F6F92166D7DD}
constexpr CLSID kClsidPolicy2 = {0xE2B3C97F, 0x6AE1, 0x41AC, {0x81, 0x7A, 0xF6, 0xF9, 0x21, 0x66, 0xD7, 0xDD}};
// {2C5BC43E-3369-4C33-AB0C-BE9469677AF4}
constexpr CLSID kClsidRule = {0x2C5BC43E, 0x3369, 0x4C33, {0xAB, 0x0C, 0xBE, 0x94, 0x69, 0x67, 0x7A, 0xF4}};

Result<ComRef<INetFwRules>> rule_collection(ComRef<INetFwPolicy2>& policy) {
  HRESULT hr = CoCreateInstance(kClsidPolicy2, nullptr, CLSCTX_INPROC_SERVER, __uuidof(INetFwPolicy2), policy.put_void());
  if (FAILED(hr)) return fail(com_error(hr));
  ComRef<INetFwRules> rules;
  hr = policy->get_Rules(rules.put());
  if (FAILED(hr)) return fail(com_error(hr));
  return rules;
}

}  // namespace

Status add_firewall_rules(const std::vector<NewFirewallRule>& wanted) {
  ComApartment com;
  ComRef<INetFwPolicy2> policy;
  auto rules = rule_collection(policy);
  if (!rules) return fail(rules.error());
  for (const NewFirewallRule& r : wanted) {
    ComRef<INetFwRule> rule;
    HRESULT hr = CoCreateInstance(kClsidRule, nullptr, CLSCTX_INPROC_SERVER, __uuidof(INetFwRule), rule.put_void());
    if (FAILED(hr)) return fail(com_error(hr));
    Bstr name(r.name), description(r.description), application(r.application), ports(r.local_ports), group(r.group);
    if (FAILED(hr = rule->put_Name(name.get()))) return fail(com_error(hr));
    if (FAILED(hr = rule->put_Description(description.get()))) return fail(com_error(hr));
    if (FAILED(hr = rule->put_ApplicationName(application.get()))) return fail(com_error(hr));
    if (FAILED(hr = rule->put_Protocol(r.protocol))) return fail(com_error(hr));
    if (FAILED(hr = rule->put_LocalPorts(ports.get()))) return fail(com_error(hr));
    if (FAILED(hr = rule->put_Direction(NET_FW_RULE_DIR_IN))) return fail(com_error(hr));
    if (FAILED(hr = rule->put_Action(NET_FW_ACTION_ALLOW))) return fail(com_error(hr));
    if (FAILED(hr = rule->put_Grouping(group.get()))) return fail(com_error(hr));
    if (FAILED(hr = rule->put_Profiles(r.profiles))) return fail(com_error(hr));
    if (FAILED(hr = rule->put_Enabled(VARIANT_TRUE))) return fail(com_error(hr));
    if (FAILED(hr = (*rules)->Add(rule.get()))) return fail(com_error(hr));
  }
  return {};
}

Status remove_firewall_rules(std::string_view group, const std::function<bool(std::string_view)>& program_matches) {
  ComApartment com;
  ComRef<INetFwPolicy2> policy;
  auto rules = rule_collection(policy);
  if (!rules) return fail(rules.error());
  ComRef<IUnknown> unknown;
  HRESULT hr = (*rules)->get__NewEnum(unknown.put());
  if (FAILED(hr)) return fail(com_error(hr));
  ComRef<IEnumVARIANT> items;
  hr = unknown->QueryInterface(__uuidof(IEnumVARIANT), items.put_void());
  if (FAILED(hr)) return fail(com_error(hr));
  const std::wstring wanted_group = to_wide(group);
  std::vector<std::wstring> names;
  while (true) {
    VARIANT item;
    VariantInit(&item);
    ULONG fetched = 0;
    if (items->Next(1, &item, &fetched) != S_OK || fetched == 0) break;
    ComRef<INetFwRule> rule;
    if (item.vt == VT_DISPATCH && item.pdispVal != nullptr &&
        SUCCEEDED(item.pdispVal->QueryInterface(__uuidof(INetFwRule), rule.put_void()))) {
      Bstr grouping, application, name;
      if (FAILED(rule->get_Grouping(grouping.put()))) grouping.put();
      if (FAILED(rule->get_ApplicationName(application.put()))) application.put();
      bool match = grouping.view() == wanted_group;
      if (!match && !application.view().empty()) match = program_matches(from_wide_lossy(application.view()));
      if (match && SUCCEEDED(rule->get_Name(name.put())) && name.get() != nullptr) names.emplace_back(name.view());
    }
    VariantClear(&item);
  }
  for (const std::wstring& n : names) {
    Bstr name{std::wstring_view(n)};
    (*rules)->Remove(name.get());
  }
  return {};
}

}  // namespace tndl::win

#include "tndl/win/install/network.hpp"

#include <netfw.h>

#include <algorithm>
#include <cstring>

#include <fmt/format.h>

#include "tndl/core/contracts/platform.hpp"
#include "tndl/proto/os/process.hpp"
#include "tndl/win/base/lib.hpp"
#include "tndl/win/base/win_util.hpp"

namespace tndl::win {
namespace {

constexpr DWORD kAllContexts = 0x17;  // CLSCTX_ALL
constexpr std::size_t kExpandUnits = 1024;

// A failed call's error, with the description the call left when there is one.
Error call_error(HRESULT hr) { return Error(windows_error_text(hr)); }

std::array<std::uint8_t, 16> guid_bytes(const GUID& g) {
  std::array<std::uint8_t, 16> out{};
  std::memcpy(out.data(), &g, sizeof g);
  return out;
}

std::string rule_text(HRESULT (STDMETHODCALLTYPE INetFwRule::*get)(BSTR*), INetFwRule* rule) {
  Bstr text;
  if (FAILED((rule->*get)(text.put()))) return {};
  return text.text();
}

FirewallRule read_rule(INetFwRule* rule) {
  FirewallRule r;
  r.name = rule_text(&INetFwRule::get_Name, rule);
  r.application = expand_env_vars(rule_text(&INetFwRule::get_ApplicationName, rule));
  r.local_ports = rule_text(&INetFwRule::get_LocalPorts, rule);
  NET_FW_RULE_DIRECTION direction = NET_FW_RULE_DIR_OUT;
  if (SUCCEEDED(rule->get_Direction(&direction))) r.inbound = direction == NET_FW_RULE_DIR_IN;
  VARIANT_BOOL enabled = VARIANT_FALSE;
  if (SUCCEEDED(rule->get_Enabled(&enabled))) r.enabled = enabled != VARIANT_FALSE;
  NET_FW_ACTION action = NET_FW_ACTION_BLOCK;
  if (SUCCEEDED(rule->get_Action(&action))) r.allow = action == NET_FW_ACTION_ALLOW;
  LONG protocol = 256;
  if (SUCCEEDED(rule->get_Protocol(&protocol))) r.protocol = static_cast<std::uint32_t>(protocol);
  r.restricted = rule_is_restricted(rule);
  return r;
}

}  // namespace

std::string windows_lower(std::string_view text) {
  std::wstring wide = to_wide(text);
  if (wide.empty()) return std::string(text);
  const int n = LCMapStringEx(LOCALE_NAME_INVARIANT, LCMAP_LOWERCASE, wide.c_str(), static_cast<int>(wide.size()), nullptr,
                              0, nullptr, nullptr, 0);
  if (n <= 0) return unicode_lower(text);
  std::wstring lower(static_cast<std::size_t>(n), L'\0');
  LCMapStringEx(LOCALE_NAME_INVARIANT, LCMAP_LOWERCASE, wide.c_str(), static_cast<int>(wide.size()), lower.data(), n,
                nullptr, nullptr, 0);
  return from_wide_lossy(lower);
}

std::string expand_env_vars(std::string_view text) {
  if (text.find('%') == std::string_view::npos) return std::string(text);
  const std::wstring wide = to_wide(text);
  std::wstring out(kExpandUnits, L'\0');
  const DWORD n = ExpandEnvironmentStringsW(wide.c_str(), out.data(), static_cast<DWORD>(kExpandUnits));
  if (n == 0 || n > kExpandUnits) return std::string(text);
  out.resize(n - 1);  // without the terminating zero
  return from_wide_lossy(out);
}

bool rule_is_restricted(INetFwRule* rule) {
  Bstr service;
  if (SUCCEEDED(rule->get_ServiceName(service.put())) && !service.text().empty()) return true;
  ComRef<INetFwRule3> rule3;
  if (FAILED(rule->QueryInterface(IID_INetFwRule3, rule3.put_void())) || !rule3) return false;
  Bstr package;
  if (SUCCEEDED(rule3->get_LocalAppPackageId(package.put())) && !package.text().empty()) return true;
  Bstr application;
  if (SUCCEEDED(rule->get_ApplicationName(application.put())) && !application.text().empty()) return false;
  Bstr owner;
  return SUCCEEDED(rule3->get_LocalUserOwner(owner.put())) && !owner.text().empty();
}

Result<NetworkList> list_networks() {
  NetworkList out;
  HRESULT hr = CoCreateInstance(CLSID_NetworkListManager, nullptr, kAllContexts, IID_INetworkListManager,
                                out.manager.put_void());
  if (FAILED(hr)) return fail(call_error(hr));
  if (!out.manager) return fail("the Network List Manager is missing");
  ComRef<IEnumNetworks> networks;
  hr = out.manager->GetNetworks(NLM_ENUM_NETWORK_CONNECTED, networks.put());
  if (FAILED(hr)) return fail(call_error(hr));
  if (!networks) return fail("the Network List Manager lists no networks");
  for (;;) {
    ComRef<INetwork> network;
    ULONG fetched = 0;
    if (networks->Next(1, network.put(), &fetched) != S_OK || fetched == 0 || !network) break;
    out.networks.push_back(std::move(network));
  }
  return out;
}

Result<FirewallState> program_firewall_rules() {
  ComRef<INetFwPolicy2> policy;
  HRESULT hr = CoCreateInstance(CLSID_NetFwPolicy2, nullptr, CLSCTX_INPROC_SERVER, IID_INetFwPolicy2, policy.put_void());
  if (FAILED(hr)) return fail(call_error(hr));
  if (!policy) return fail("the firewall policy is missing");
  FirewallState state;
  VARIANT_BOOL on = VARIANT_FALSE;
  if (hr = policy->get_FirewallEnabled(NET_FW_PROFILE2_PUBLIC, &on); FAILED(hr)) return fail(call_error(hr));
  state.public_enabled = on != VARIANT_FALSE;
  VARIANT_BOOL block_all = VARIANT_FALSE;
  if (hr = policy->get_BlockAllInboundTraffic(NET_FW_PROFILE2_PUBLIC, &block_all); FAILED(hr)) return fail(call_error(hr));
  state.block_all_inbound = block_all != VARIANT_FALSE;
  NET_FW_ACTION inbound = NET_FW_ACTION_BLOCK;
  if (hr = policy->get_DefaultInboundAction(NET_FW_PROFILE2_PUBLIC, &inbound); FAILED(hr)) return fail(call_error(hr));
  state.default_inbound_allow = inbound == NET_FW_ACTION_ALLOW;

  ComRef<INetFwRules> rules;
  if (hr = policy->get_Rules(rules.put()); FAILED(hr)) return fail(call_error(hr));
  if (!rules) return fail("the firewall has no rule list");
  ComRef<IUnknown> enumerator;
  if (hr = rules->get__NewEnum(enumerator.put()); FAILED(hr)) return fail(call_error(hr));
  if (!enumerator) return fail("the firewall's rules cannot be listed");
  ComRef<IEnumVARIANT> items;
  if (hr = enumerator->QueryInterface(IID_IEnumVARIANT, items.put_void()); FAILED(hr)) return fail(call_error(hr));
  if (!items) return fail("the firewall's rules cannot be listed");
  for (;;) {
    VARIANT item;
    VariantInit(&item);
    ULONG fetched = 0;
    if (items->Next(1, &item, &fetched) != S_OK || fetched == 0) {
      VariantClear(&item);
      break;
    }
    ComRef<INetFwRule> rule;
    if (item.vt == VT_DISPATCH && item.pdispVal != nullptr &&
        SUCCEEDED(item.pdispVal->QueryInterface(IID_INetFwRule, rule.put_void())) && rule) {
      long profiles = 0;
      if (FAILED(rule->get_Profiles(&profiles))) profiles = 0;
      if ((static_cast<std::uint32_t>(profiles) & kPublicProfile) != 0) {
        FirewallRule read = read_rule(rule.get());
        read.profiles = static_cast<std::uint32_t>(profiles);
        state.rules.push_back(std::move(read));
      }
    }
    VariantClear(&item);
  }
  return state;
}

Result<PublicNetworks> public_network_check(const std::filesystem::path& program, std::uint16_t port) {
  ComApartment apartment;
  auto networks = list_networks();
  if (!networks) return fail(networks.error());
  PublicNetworks found;
  for (const auto& network : networks->networks) {
    Bstr name;
    std::string name_text;
    if (SUCCEEDED(network->GetName(name.put()))) name_text = name.text();
    GUID id{};
    if (HRESULT hr = network->GetNetworkId(&id); FAILED(hr)) return fail(call_error(hr));
    NLM_NETWORK_CATEGORY category = NLM_NETWORK_CATEGORY_PRIVATE;
    if (HRESULT hr = network->GetCategory(&category); FAILED(hr)) return fail(call_error(hr));
    if (category != NLM_NETWORK_CATEGORY_PUBLIC) continue;
    found.names.push_back(std::move(name_text));
    found.ids.push_back(guid_bytes(id));
  }
  if (found.names.empty()) return found;
  auto state = program_firewall_rules();
  if (!state) return fail(state.error());
  found.blocked = public_profile_blocks(*state, program, port, windows_lower);
  return found;
}

Result<std::vector<std::string>> make_network_private(const std::vector<std::array<std::uint8_t, 16>>& ids) {
  ComApartment apartment;
  auto networks = list_networks();
  if (!networks) return fail(networks.error());
  std::vector<std::string> made;
  for (const auto& network : networks->networks) {
    GUID id{};
    if (HRESULT hr = network->GetNetworkId(&id); FAILED(hr)) return fail(call_error(hr));
    if (ids.empty() || std::find(ids.begin(), ids.end(), guid_bytes(id)) == ids.end()) continue;
    NLM_NETWORK_CATEGORY category = NLM_NETWORK_CATEGORY_PRIVATE;
    if (HRESULT hr = network->GetCategory(&category); FAILED(hr)) return fail(call_error(hr));
    if (category != NLM_NETWORK_CATEGORY_PUBLIC) continue;
    Bstr name;
    std::string name_text;
    if (SUCCEEDED(network->GetName(name.put()))) name_text = name.text();
    if (HRESULT hr = network->SetCategory(NLM_NETWORK_CATEGORY_PRIVATE); FAILED(hr)) {
      return fail(fmt::format("Windows did not change \"{}\": {}", name_text, windows_error_text(hr)));
    }
    made.push_back(std::move(name_text));
  }
  return made;
}

Result<std::vector<std::string>> firewall_status_lines(const std::filesystem::path& program, std::uint16_t port) {
  ComApartment apartment;
  auto state = program_firewall_rules();
  if (!state) return fail(state.error());
  return firewall_lines(*state, program, port, windows_lower);
}

void open_network_settings() {
  // With the user's rights, as everything this program starts for the user.
  (void)spawn_with_user_rights(SpawnCommand{explorer_path(), {"ms-settings:network-status"}});
}

}  // namespace tndl::win

#include "tndl/win/agent/agent_platform.hpp"

#include <cstring>

#include "tndl/proto/base/log.hpp"
#include "tndl/win/base/lib.hpp"
#include "tndl/win/inject/inject.hpp"
#include "tndl/win/windows/monitors.hpp"

namespace tndl::win {
namespace {

constexpr LogTarget kAgentPlatformLog{"tndl_win::agent"};

INPUT native_input(const InputRecord& r) {
  const auto bytes = agent_record_bytes(r);
  INPUT in{};
  std::memcpy(&in, bytes.data(), sizeof in);
  return in;
}

}  // namespace

std::vector<Rect> AgentPlatform::screens() const { return monitor_rects(); }

void AgentPlatform::inject(InjectInput input) const {
  const auto records = input_to_send_inputs(input, virtual_desk());
  if (records.empty()) return;
  std::vector<INPUT> natives;
  natives.reserve(records.size());
  for (const InputRecord& r : records) natives.push_back(native_input(r));
  // Queued only; when the desk thread has ended, the records are dropped.
  (void)desk_.send(DeskJob::input(std::move(natives)));
}

std::vector<std::uint32_t> AgentPlatform::broadcast_addresses() const { return list_broadcast_addresses(); }

std::optional<Bytes> AgentPlatform::seal_key(std::span<const std::uint8_t> secret) const {
  return seal_key_machine(secret);
}

std::optional<Bytes> AgentPlatform::unseal_key(std::span<const std::uint8_t> sealed) const {
  return ::tndl::win::unseal_key(sealed);
}

std::vector<MacAddress> AgentPlatform::mac_addresses() const { return list_mac_addresses(); }

std::vector<IpAddr> AgentPlatform::own_addresses() const { return list_own_addresses(); }

void AgentPlatform::power(PowerAction action) const {
  if (auto st = run_power_action(action); !st) {
    kAgentPlatformLog.warn("agent: {} failed: {}", power_action_name(action), st.error());
  }
}

}  // namespace tndl::win

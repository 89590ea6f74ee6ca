#pragma once
// The Platform of the agent's own engine, which stands in for this PC while nobody is signed
// in. The agent runs as LocalSystem without a user's desktop: it has no input hooks, no
// clipboard, no file drags and no windows. It plays the input the main PC sends through the
// desk thread (so that it reaches the sign-in screen, the lock screen or an elevation prompt),
// answers what the engine asks about this PC's screens, cards and keys (keys sealed for the
// machine), runs power actions at once, and does nothing for everything else (its engine
// saves straight into the agent's own settings copy, so a save needs no further copy).

#include "tndl/core/contracts/platform.hpp"
#include "tndl/win/agent/server.hpp"

namespace tndl::win {

class AgentPlatform final : public DesklessPlatform {
 public:
  explicit AgentPlatform(DeskJobs desk) : desk_(std::move(desk)) {}

  std::vector<Rect> screens() const override;
  void inject(InjectInput input) const override;
  std::vector<std::uint32_t> broadcast_addresses() const override;
  std::optional<Bytes> seal_key(std::span<const std::uint8_t> secret) const override;
  std::optional<Bytes> unseal_key(std::span<const std::uint8_t> sealed) const override;
  std::vector<MacAddress> mac_addresses() const override;
  std::vector<IpAddr> own_addresses() const override;
  void power(PowerAction action) const override;

 private:
  DeskJobs desk_;
};

}  // namespace tndl::win

#pragma once
// Keeping the agent's copy of the settings current from the elevated app of instance 0: the
// keys unsealed in the user's scope and sealed again for the machine, written into the agent
// folder, or the copy removed where the agent must not stand in.

#include "tndl/core/settings/config.hpp"

namespace tndl::win {

// Called on the engine thread after every load and save of the settings; failures end it
// quietly or with a log line.
void sync_agent_settings(const Config& settings);

}  // namespace tndl::win

#pragma once
// The agent process ("tandrel.exe --agent"), kept running as LocalSystem in the console
// session by the agent service. It always serves the agent pipe of its session, so that an
// elevated app can type into and see the secure desktop; while no app runs and the settings
// copy allows it, it also runs an engine of its own that stands in for this PC. It ends itself
// whenever that choice would now be another, and the service starts a fresh agent.

#include "tndl/proto/base/error.hpp"

namespace tndl::win {

// The whole life of the agent process; returns only with an error (the folder cannot be made,
// a thread or the engine cannot start). `local_links`: the standing-in engine takes links from
// this PC's own addresses (tests whose PCs all run on one).
Error agent_main(bool local_links = false);

}  // namespace tndl::win

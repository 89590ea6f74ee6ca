#pragma once
// Update pushes' part of the state the engine shares with its threads: what the receiver
// touches outside the link, and from whom this PC takes an update.

#include <atomic>

#include "tndl/core/net/net.hpp"
#include "tndl/core/update/hooks.hpp"
#include "tndl/core/update/reports.hpp"
#include "tndl/proto/base/guarded.hpp"

namespace tndl {

class UpdatePart : public virtual NetPart {
 public:
  const UpdateReporter update_events;
  // This process is the agent (set once at start): a program file that an update put in place
  // is started by the agent service, which notices the new file, never by this process.
  std::atomic<bool> agent_process{false};
  // What the receiver touches outside the link (replaced only before any other thread uses the
  // state), and from whom this PC takes an update, kept by the engine.
  UpdateHooksPtr update_hooks = system_update_hooks();
  Guarded<UpdatePolicy> update_policy;

 protected:
  // The network part is made by the state that composes the parts.
  explicit UpdatePart(UpdateReporter events) : update_events(std::move(events)) {}
};

}  // namespace tndl

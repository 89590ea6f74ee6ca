#pragma once
// Remote access's part of the state the engine shares with its threads: its working settings,
// status, questions and ID at the relay, and the far PC a viewer process shows.

#include "tndl/core/net/net.hpp"
#include "tndl/core/remote/remote.hpp"
#include "tndl/core/remote/reports.hpp"
#include "tndl/proto/base/guarded.hpp"

namespace tndl {

class RemotePart : public virtual NetPart {
 public:
  const RemoteReporter remote_events;
  RemoteShared remote;
  // The PC far away that this viewer process shows, set once before its view starts; none in
  // the app. A view through a state with a target goes through the relay, not to an address.
  SetOnce<RemoteTarget> remote_target;

 protected:
  // The network part is made by the state that composes the parts.
  explicit RemotePart(RemoteReporter events) : remote_events(std::move(events)) {}
};

using RemotePartPtr = std::shared_ptr<RemotePart>;

}  // namespace tndl

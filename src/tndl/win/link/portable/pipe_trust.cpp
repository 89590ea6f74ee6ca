#include "tndl/win/link/portable/pipe_trust.hpp"

namespace tndl::win {

bool agent_pipe_server_trusted(const PipeServerFacts& facts) {
  return facts.owner == kSystemSid && facts.server_is_this_program;
}

bool agent_route_open(bool agent_process, bool elevated) { return !agent_process && elevated; }

bool needs_first_pipe_instance(std::size_t own_open_instances) { return own_open_instances == 0; }

}  // namespace tndl::win

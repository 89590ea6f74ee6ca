#pragma once
// Who may stand at the other end of the agent's pipe. The app sends the agent everything that
// is typed on the secure desktop (the Windows password, elevation credentials), so it writes
// only to a pipe that SYSTEM owns, which no process of a signed-in user can make, and that
// this program serves. A process that is not elevated cannot open the agent's real pipe at
// all; it never tries, since any pipe of that name it could open would be someone else's.
// The agent itself keeps the name: it makes the first instance of its pipe only as the first
// of that name, and keeps one instance open while it serves, so that the name never passes to
// another process in between.

#include <cstddef>
#include <optional>
#include <string>

namespace tndl::win {

inline constexpr const char* kSystemSid = "S-1-5-18";
inline constexpr const char* kAdministratorsSid = "S-1-5-32-544";

// The pipe's security: owned by SYSTEM, a protected list that denies network logons and lets
// in only SYSTEM and the administrators.
inline constexpr const wchar_t* kAgentPipeSddl = L"O:SYD:P(D;;GA;;;NU)(A;;GA;;;SY)(A;;GA;;;BA)";

// What the app learns about an agent pipe it opened.
struct PipeServerFacts {
  std::optional<std::string> owner;     // the pipe's owner SID as text; none when it cannot be read
  bool server_is_this_program = false;  // the serving process runs this program
};

// Whether the app may write to the pipe: SYSTEM owns it and this program serves it.
bool agent_pipe_server_trusted(const PipeServerFacts& facts);

// Whether this process offers input and picture requests to the agent at all: never in the
// agent itself, never in a process that is not elevated.
bool agent_route_open(bool agent_process, bool elevated);

// Whether the agent's next pipe instance must be made as the first of its name: whenever none
// of the instances it made is still open, the name may have passed to another process, and
// an instance made without that demand would join that process's pipe.
bool needs_first_pipe_instance(std::size_t own_open_instances);

}  // namespace tndl::win

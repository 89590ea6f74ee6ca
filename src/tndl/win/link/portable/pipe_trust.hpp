#pragma once
// Who may stand at the other end of the agent's pipe. The app sends the agent everything that
// is typed on the secure desktop (the Windows password, elevation credentials), so it writes
// only to a pipe that SYSTEM owns, which no process of a signed-in user can make, and that
// this program serves. A process that is not elevated cannot open the agent's real pipe at
// all; it never tries, since any pipe of that name it could open would be someone else's.
// The agent itself keeps the name: it makes the first instance of its pipe only as the first
// of that name, and keeps one instance open while it serves, so that the name never passes to
// another process in between. Between one agent and the next (an update, a crash) and where
// no agent runs, a fixed name could be taken and held by any local account: each agent picks
// a new name at random and publishes it in its protected folder, where the app reads it.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tndl::win {

inline constexpr const char* kSystemSid = "S-1-5-18";
inline constexpr const char* kAdministratorsSid = "S-1-5-32-544";

// The pipe's security: owned by SYSTEM, a protected list that denies network logons and lets
// in only SYSTEM and the administrators.
inline constexpr const wchar_t* kAgentPipeSddl = L"O:SYD:P(D;;GA;;;NU)(A;;GA;;;SY)(A;;GA;;;BA)";

// The agent's pipe name of one start: "\\.\pipe\Tandrel-agent-{session}-" and 16 lower-case
// hexadecimal digits of a random number, which no other account can know before the agent
// publishes it.
std::string agent_pipe_name_text(std::uint32_t session, std::uint64_t random);

// The pipe name that an agent of the session published, when the text is exactly one
// (agent_pipe_name_text of that session, without anything around it); none for anything else.
std::optional<std::string> published_agent_pipe_name(std::string_view text, std::uint32_t session);

// The file in the agent folder that holds the pipe name of the session's agent.
std::string agent_pipe_name_file_name(std::uint32_t session);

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

// The agent's pipe instances when it makes the next one: whether the server loop itself holds
// one open all the while (the one a client has just connected to), and how many the client
// threads hold.
struct PipeInstanceFacts {
  bool loop_holds_one = false;
  std::size_t held_by_clients = 0;
};

// Whether the agent's next pipe instance must be made as the first of its name: unless the
// server loop itself holds an open instance, the name may have passed to another process, and
// an instance made without that demand would join that process's pipe. The instances of the
// client threads do not keep the name: a client may end, and its instance close, at any moment
// between the look and the making.
bool needs_first_pipe_instance(const PipeInstanceFacts& facts);

}  // namespace tndl::win

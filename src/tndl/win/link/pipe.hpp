#pragma once
// The agent's named pipe as both ends open it: its name in a Windows session, its security
// (owned by SYSTEM; SYSTEM and the administrators only, never over the network), the check
// each end makes of the other end, the client's opening, and a pipe handle read and written
// whole, by the app within a deadline.

#include <windows.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "tndl/proto/base/error.hpp"
#include "tndl/win/base/win_util.hpp"
#include "tndl/win/link/portable/pipe_frame.hpp"
#include "tndl/win/link/portable/pipe_trust.hpp"

namespace tndl::win {

inline constexpr std::uint32_t kUnknownSession = 0xFFFFFFFF;

// The Windows session of this process, or 4294967295 when it cannot be found.
std::uint32_t current_session_id();

// The agent's pipe name of one start (agent_pipe_name_text).
std::wstring agent_pipe_name(std::uint32_t session, std::uint64_t random);

// The file that holds the pipe name of the session's agent: "pipe-{session}" in the agent
// folder ("agent" beside the program file), which only SYSTEM and the administrators may
// write.
std::filesystem::path agent_pipe_name_file(std::uint32_t session);

// The pipe name that the file holds, when it holds one of the session's agent (see
// published_agent_pipe_name); none when it cannot be read or holds anything else.
std::optional<std::wstring> read_agent_pipe_name(const std::filesystem::path& file, std::uint32_t session);

// Whether the process runs this program: its program file lies in this program's folder and
// both file names begin with "tandrel" and end with ".exe" (upper and lower case alike). False
// when either path cannot be read.
bool check_pipe_peer(DWORD process_id);

// The check an end makes of the process at the other end; check_pipe_peer outside tests.
using PipePeerCheck = std::function<bool(DWORD)>;

// Opens the agent pipe of this process's session (by the name its agent published) for
// overlapped reads and writes, and checks that SYSTEM owns it and this program serves it
// (`check` decides about the serving process; the owner is always read from the pipe).
// Errors: "the agent has published no pipe name", the system's message for a failed open, or
// "the agent's pipe is not served by this program".
Result<UniqueHandle> connect_agent_pipe();
Result<UniqueHandle> connect_agent_pipe(const std::wstring& name, const PipePeerCheck& check);

// How long a read or write of so many bytes may take; none waits as long as it takes.
using PipeDeadline = std::function<std::chrono::milliseconds(std::size_t bytes)>;

// A byte-mode pipe handle (the caller keeps it open) read and written whole. With a deadline
// (the handle then opened for overlapped I/O) a read or write that has not gone through by
// then is cancelled and fails as timed out.
class HandleStream final : public AgentStream {
 public:
  explicit HandleStream(HANDLE pipe, PipeDeadline deadline = {}) : pipe_(pipe), deadline_(std::move(deadline)) {}
  Status read_exact(std::span<std::uint8_t> out) override;
  Status write_all(std::span<const std::uint8_t> bytes) override;

 private:
  Status transfer(std::uint8_t* data, std::size_t size, bool write);

  HANDLE pipe_;
  PipeDeadline deadline_;
  UniqueHandle event_;
};

}  // namespace tndl::win

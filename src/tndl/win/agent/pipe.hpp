#pragma once
// The agent's named pipe as both ends open it: its name in a Windows session, its security
// (SYSTEM and the administrators only, never over the network), the check each end makes that
// the other end runs this program, the client's opening, and a pipe handle read and written
// whole.

#include <windows.h>

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <utility>

#include "tndl/proto/base/error.hpp"
#include "tndl/win/agent/portable/pipe_frame.hpp"
#include "tndl/win/system/win_util.hpp"

namespace tndl::win {

inline constexpr std::uint32_t kUnknownSession = 0xFFFFFFFF;
inline constexpr const wchar_t* kAgentPipeSddl = L"D:P(D;;GA;;;NU)(A;;GA;;;SY)(A;;GA;;;BA)";
inline constexpr const wchar_t* kAgentFolderSddl = L"D:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)";

// The Windows session of this process, or 4294967295 when it cannot be found.
std::uint32_t current_session_id();

// "\\.\pipe\Tandrel-agent-{session}".
std::wstring agent_pipe_name(std::uint32_t session);

// A security descriptor made from an SDDL text, freed with LocalFree when it goes away; its
// attributes are not inheritable.
class AgentSecurity {
 public:
  explicit AgentSecurity(PSECURITY_DESCRIPTOR descriptor) : descriptor_(descriptor) {}
  ~AgentSecurity() {
    if (descriptor_ != nullptr) LocalFree(descriptor_);
  }
  AgentSecurity(AgentSecurity&& o) noexcept : descriptor_(std::exchange(o.descriptor_, nullptr)) {}
  AgentSecurity& operator=(AgentSecurity&&) = delete;
  AgentSecurity(const AgentSecurity&) = delete;
  AgentSecurity& operator=(const AgentSecurity&) = delete;

  PSECURITY_DESCRIPTOR descriptor() const { return descriptor_; }
  SECURITY_ATTRIBUTES attributes() const { return SECURITY_ATTRIBUTES{sizeof(SECURITY_ATTRIBUTES), descriptor_, FALSE}; }

 private:
  PSECURITY_DESCRIPTOR descriptor_;
};

// The descriptor of an SDDL text (revision 1); the error carries the system's message.
Result<AgentSecurity> agent_security_attributes(std::wstring_view sddl);

// Whether the process runs this program: its program file lies in this program's folder and
// both file names begin with "tandrel" and end with ".exe" (upper and lower case alike). False
// when either path cannot be read.
bool check_pipe_peer(DWORD process_id);

// The check an end makes of the process at the other end; check_pipe_peer outside tests.
using PipePeerCheck = std::function<bool(DWORD)>;

// Opens the agent pipe of this process's session and checks that this program serves it.
// Errors: the system's message for a failed open, or "the agent's pipe is not served by this
// program".
Result<UniqueHandle> connect_agent_pipe();
Result<UniqueHandle> connect_agent_pipe(const std::wstring& name, const PipePeerCheck& check);

// A blocking byte-mode pipe handle (the caller keeps it open) read and written whole.
class HandleStream final : public AgentStream {
 public:
  explicit HandleStream(HANDLE pipe) : pipe_(pipe) {}
  Status read_exact(std::span<std::uint8_t> out) override;
  Status write_all(std::span<const std::uint8_t> bytes) override;

 private:
  HANDLE pipe_;
};

}  // namespace tndl::win

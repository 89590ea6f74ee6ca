#include "tndl/win/agent/pipe.hpp"

#include <windows.h>
#include <sddl.h>

#include <algorithm>

#include "tndl/proto/os/process.hpp"
#include "tndl/win/agent/portable/peer_path.hpp"

namespace tndl::win {
namespace {

// The path lower-cased as Unicode says (not only A to Z), as UTF-8 with unpaired surrogates
// replaced.
std::string lowered_path_text(std::wstring_view path) {
  if (path.empty()) return {};
  const int n = LCMapStringEx(LOCALE_NAME_INVARIANT, LCMAP_LOWERCASE, path.data(), static_cast<int>(path.size()),
                              nullptr, 0, nullptr, nullptr, 0);
  if (n <= 0) return from_wide_lossy(path);
  std::wstring lower(static_cast<std::size_t>(n), L'\0');
  const int got = LCMapStringEx(LOCALE_NAME_INVARIANT, LCMAP_LOWERCASE, path.data(), static_cast<int>(path.size()),
                                lower.data(), n, nullptr, nullptr, 0);
  if (got <= 0) return from_wide_lossy(path);
  lower.resize(static_cast<std::size_t>(got));
  return from_wide_lossy(lower);
}

std::optional<std::wstring> process_image_path(DWORD process_id) {
  UniqueHandle process(OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, process_id));
  if (!process) return std::nullopt;
  wchar_t buffer[1024];
  DWORD size = 1024;
  if (!QueryFullProcessImageNameW(process.get(), 0, buffer, &size)) return std::nullopt;
  return std::wstring(buffer, size);
}

}  // namespace

std::uint32_t current_session_id() {
  DWORD session = 0;
  if (!ProcessIdToSessionId(GetCurrentProcessId(), &session)) return kUnknownSession;
  return session;
}

std::wstring agent_pipe_name(std::uint32_t session) { return L"\\\\.\\pipe\\Tandrel-agent-" + std::to_wstring(session); }

Result<AgentSecurity> agent_security_attributes(std::wstring_view sddl) {
  const std::wstring text(sddl);
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  if (!ConvertStringSecurityDescriptorToSecurityDescriptorW(text.c_str(), SDDL_REVISION_1, &descriptor, nullptr)) {
    return fail(last_error());
  }
  return AgentSecurity(descriptor);
}

bool check_pipe_peer(DWORD process_id) {
  const auto own = current_executable();
  if (!own) return false;
  const auto peer = process_image_path(process_id);
  if (!peer) return false;
  return same_program_folder(lowered_path_text(own->native()), lowered_path_text(*peer));
}

Result<UniqueHandle> connect_agent_pipe() { return connect_agent_pipe(agent_pipe_name(current_session_id()), check_pipe_peer); }

Result<UniqueHandle> connect_agent_pipe(const std::wstring& name, const PipePeerCheck& check) {
  HANDLE raw = CreateFileW(name.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                           SECURITY_SQOS_PRESENT | SECURITY_IDENTIFICATION, nullptr);
  if (raw == INVALID_HANDLE_VALUE) return fail(last_error());
  UniqueHandle pipe(raw);
  ULONG server = 0;
  if (!GetNamedPipeServerProcessId(pipe.get(), &server) || !check(server)) {
    return fail("the agent's pipe is not served by this program");
  }
  return pipe;
}

Status HandleStream::read_exact(std::span<std::uint8_t> out) {
  std::size_t done = 0;
  while (done < out.size()) {
    DWORD got = 0;
    const auto want = static_cast<DWORD>(std::min<std::size_t>(out.size() - done, 1u << 20));
    if (!ReadFile(pipe_, out.data() + done, want, &got, nullptr)) return fail(last_error());
    if (got == 0) return fail(ErrorKind::UnexpectedEof, "the pipe has ended");
    done += got;
  }
  return {};
}

Status HandleStream::write_all(std::span<const std::uint8_t> bytes) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    DWORD put = 0;
    const auto want = static_cast<DWORD>(std::min<std::size_t>(bytes.size() - done, 1u << 20));
    if (!WriteFile(pipe_, bytes.data() + done, want, &put, nullptr)) return fail(last_error());
    if (put == 0) return fail(ErrorKind::BrokenPipe, "the pipe has ended");
    done += put;
  }
  return {};
}

}  // namespace tndl::win

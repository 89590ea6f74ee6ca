#include "tndl/win/link/pipe.hpp"

#include <windows.h>
#include <aclapi.h>

#include <algorithm>

#include "tndl/proto/files/door.hpp"
#include "tndl/proto/files/fs.hpp"
#include "tndl/proto/os/process.hpp"
#include "tndl/win/base/security.hpp"
#include "tndl/win/link/portable/peer_path.hpp"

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

std::wstring agent_pipe_name(std::uint32_t session, std::uint64_t random) {
  return to_wide(agent_pipe_name_text(session, random));
}

std::filesystem::path agent_pipe_name_file(std::uint32_t session) {
  const auto exe = current_executable();
  const std::filesystem::path folder =
      exe && exe->has_parent_path() ? exe->parent_path() / "agent" : std::filesystem::path("agent");
  return folder / agent_pipe_name_file_name(session);
}

std::optional<std::wstring> read_agent_pipe_name(const std::filesystem::path& file, std::uint32_t session) {
  // The agent folder beside the program: read with this process's own rights only where only
  // administrators may change it.
  const ProgramFolderRights rights("the agent folder");
  if (!rights.status()) return std::nullopt;
  auto text = read_file(file);
  if (!text) return std::nullopt;
  auto name = published_agent_pipe_name(*text, session);
  if (!name) return std::nullopt;
  return to_wide(*name);
}

bool check_pipe_peer(DWORD process_id) {
  const auto own = current_executable();
  if (!own) return false;
  const auto peer = process_image_path(process_id);
  if (!peer) return false;
  return same_program_folder(lowered_path_text(own->native()), lowered_path_text(*peer));
}

Result<UniqueHandle> connect_agent_pipe() {
  const std::uint32_t session = current_session_id();
  auto name = read_agent_pipe_name(agent_pipe_name_file(session), session);
  if (!name) return fail("the agent has published no pipe name");
  return connect_agent_pipe(*name, check_pipe_peer);
}

Result<UniqueHandle> connect_agent_pipe(const std::wstring& name, const PipePeerCheck& check) {
  HANDLE raw = CreateFileW(name.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                           FILE_FLAG_OVERLAPPED | SECURITY_SQOS_PRESENT | SECURITY_IDENTIFICATION, nullptr);
  if (raw == INVALID_HANDLE_VALUE) return fail(last_error());
  UniqueHandle pipe(raw);
  // Nothing is written to a pipe before both its owner and its server passed: a pipe of
  // this name that another process made first is not the agent's, whatever program serves it.
  PipeServerFacts facts;
  facts.owner = object_owner(pipe.get(), SE_KERNEL_OBJECT);
  ULONG server = 0;
  facts.server_is_this_program = GetNamedPipeServerProcessId(pipe.get(), &server) && check(server);
  if (!agent_pipe_server_trusted(facts)) return fail("the agent's pipe is not served by this program");
  return pipe;
}

Status HandleStream::read_exact(std::span<std::uint8_t> out) { return transfer(out.data(), out.size(), false); }

Status HandleStream::write_all(std::span<const std::uint8_t> bytes) {
  // WriteFile does not change the bytes; the one transfer loop serves both directions.
  return transfer(const_cast<std::uint8_t*>(bytes.data()), bytes.size(), true);
}

Status HandleStream::transfer(std::uint8_t* data, std::size_t size, bool write) {
  using Clock = std::chrono::steady_clock;
  std::optional<Clock::time_point> deadline;
  if (deadline_) deadline = Clock::now() + deadline_(size);
  if (!event_) {
    event_.reset(CreateEventW(nullptr, TRUE, FALSE, nullptr));
    if (!event_) return fail(last_error());
  }
  std::size_t done = 0;
  while (done < size) {
    const auto want = static_cast<DWORD>(std::min<std::size_t>(size - done, 1u << 20));
    OVERLAPPED io{};
    io.hEvent = event_.get();
    ResetEvent(event_.get());
    const BOOL started = write ? WriteFile(pipe_, data + done, want, nullptr, &io)
                               : ReadFile(pipe_, data + done, want, nullptr, &io);
    if (!started && GetLastError() != ERROR_IO_PENDING) return fail(last_error());
    if (!started && deadline) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*deadline - Clock::now());
      const DWORD wait = left.count() <= 0 ? 0 : static_cast<DWORD>(std::min<std::int64_t>(left.count(), INFINITE - 1));
      if (WaitForSingleObject(event_.get(), wait) != WAIT_OBJECT_0) {
        // The buffer and the OVERLAPPED must outlive the operation: cancel it and let it end.
        CancelIoEx(pipe_, &io);
        DWORD ignored = 0;
        GetOverlappedResult(pipe_, &io, &ignored, TRUE);
        return fail(Error(ErrorKind::TimedOut, "the agent did not answer in time"));
      }
    }
    DWORD moved = 0;
    if (!GetOverlappedResult(pipe_, &io, &moved, TRUE)) return fail(last_error());
    if (moved == 0) {
      return fail(write ? Error(ErrorKind::BrokenPipe, "the pipe has ended")
                        : Error(ErrorKind::UnexpectedEof, "the pipe has ended"));
    }
    done += moved;
  }
  return {};
}

}  // namespace tndl::win

#include "tndl/win/agent/service.hpp"

#include <windows.h>

#include <atomic>
#include <thread>

#include "tndl/proto/base/log.hpp"
#include "tndl/proto/os/process.hpp"
#include "tndl/win/agent/folder.hpp"
#include "tndl/win/agent/portable/service_logic.hpp"
#include "tndl/win/base/win_util.hpp"

namespace tndl::win {
namespace {

constexpr LogTarget kServiceLog{"tndl_win::service"};
constexpr DWORD kPendingHint = 5000;

std::atomic<bool> g_service_stop{false};
std::atomic<SERVICE_STATUS_HANDLE> g_service_status{nullptr};

void report_status(DWORD state, DWORD controls, DWORD wait_hint) {
  SERVICE_STATUS_HANDLE handle = g_service_status.load();
  if (handle == nullptr) return;
  SERVICE_STATUS status{};
  status.dwServiceType = SERVICE_WIN32_OWN_PROCESS;
  status.dwCurrentState = state;
  status.dwControlsAccepted = controls;
  status.dwWin32ExitCode = 0;
  status.dwServiceSpecificExitCode = 0;
  status.dwCheckPoint = 0;
  status.dwWaitHint = wait_hint;
  (void)SetServiceStatus(handle, &status);  // a failed report is ignored
}

DWORD WINAPI service_control_handler(DWORD control, DWORD, LPVOID, LPVOID) {
  const ServiceControlAnswer answer = service_control_answer(control);
  if (answer.stop) {
    g_service_stop.store(true);
    report_status(SERVICE_STOP_PENDING, 0, kPendingHint);
  }
  return answer.code;
}

// The agent process last started and its session.
struct HeldAgent {
  UniqueHandle process;
  std::uint32_t session = 0;
};

void end_held_agent(std::optional<HeldAgent>& agent) {
  if (!agent) return;
  (void)TerminateProcess(agent->process.get(), 0);
  agent.reset();
}

// Starts the agent in the session with this service's own token moved into it.
Status start_agent(const std::filesystem::path& program, std::uint32_t session, std::optional<HeldAgent>& agent) {
  HANDLE raw = nullptr;
  if (!OpenProcessToken(GetCurrentProcess(),
                        TOKEN_ASSIGN_PRIMARY | TOKEN_DUPLICATE | TOKEN_QUERY | TOKEN_ADJUST_DEFAULT |
                            TOKEN_ADJUST_SESSIONID,
                        &raw)) {
    return fail(last_error());
  }
  UniqueHandle own(raw);
  HANDLE dup_raw = nullptr;
  if (!DuplicateTokenEx(own.get(), MAXIMUM_ALLOWED, nullptr, SecurityImpersonation, TokenPrimary, &dup_raw)) {
    return fail(last_error());
  }
  own.reset();
  UniqueHandle token(dup_raw);
  DWORD session_id = session;
  if (!SetTokenInformation(token.get(), TokenSessionId, &session_id, sizeof session_id)) return fail(last_error());
  std::wstring command = agent_command_line(program);
  wchar_t desktop[] = L"winsta0\\default";
  STARTUPINFOW si{};
  si.cb = sizeof si;
  si.lpDesktop = desktop;
  PROCESS_INFORMATION pi{};
  if (!CreateProcessAsUserW(token.get(), nullptr, command.data(), nullptr, nullptr, FALSE, CREATE_NO_WINDOW, nullptr,
                            nullptr, &si, &pi)) {
    return fail(last_error());
  }
  CloseHandle(pi.hThread);
  agent = HeldAgent{UniqueHandle(pi.hProcess), session};
  return {};
}

void WINAPI service_main(DWORD, LPWSTR*) {
  SERVICE_STATUS_HANDLE handle = RegisterServiceCtrlHandlerExW(kAgentServiceName, service_control_handler, nullptr);
  if (handle == nullptr) {
    kServiceLog.error("service: no control handler: {}", last_error());
    return;
  }
  g_service_status.store(handle);
  report_status(SERVICE_START_PENDING, 0, kPendingHint);
  report_status(SERVICE_RUNNING, SERVICE_ACCEPT_STOP | SERVICE_ACCEPT_SHUTDOWN, 0);
  kServiceLog.info("service: running");

  // Always the full path: a bare name would be looked for along the search path, as SYSTEM.
  const auto own = current_executable();
  const auto program = agent_program_path(own ? std::optional<std::filesystem::path>(*own) : std::nullopt);
  if (!program) kServiceLog.warn("service: the program's own path is unknown, so no agent is started");
  ServiceLoop loop(program ? file_identity(*program) : std::nullopt, program.has_value(),
                   ServiceLoop::Clock::now());
  std::optional<HeldAgent> agent;
  for (bool first = true;; first = false) {
    if (!first) std::this_thread::sleep_for(ServiceLoop::kPass);
    ServicePassFacts facts;
    facts.stop_requested = g_service_stop.load();
    if (!facts.stop_requested && program) facts.program_now = file_identity(*program);
    if (!facts.stop_requested) facts.console_session = WTSGetActiveConsoleSessionId();
    if (agent) {
      const bool running = WaitForSingleObject(agent->process.get(), 0) == WAIT_TIMEOUT;
      DWORD code = 0;
      if (!running && !GetExitCodeProcess(agent->process.get(), &code)) code = 0;
      facts.agent = ServicePassFacts::Agent{running, agent->session, code};
    }
    // Without the program's path its identity is never read: it stays as at the start.
    if (!program) facts.program_now = std::nullopt;
    const auto now = ServiceLoop::Clock::now();
    const ServicePassAction action = loop.pass(facts, now);
    if (action.leave == ServicePassAction::Leave::Stop) {
      end_held_agent(agent);
      kServiceLog.info("service: stopped");
      log_flush();
      report_status(SERVICE_STOPPED, 0, 0);
      return;
    }
    if (action.leave == ServicePassAction::Leave::Restart) {
      kServiceLog.info("service: the program was updated; starting again from the new one");
      end_held_agent(agent);
      kServiceLog.info("service: stopped");
      log_flush();
      // Without a stopped report the service manager counts this as a failure and runs its
      // restart actions, which start the service from the new file.
      ExitProcess(1);
    }
    if (action.agent_failed) {
      kServiceLog.warn("service: the agent ended with a failure (exit code {}); it is started again in {} s",
                       exit_code_text(*action.agent_failed), ServiceLoop::kBackOff.count());
    }
    if (action.agent_ended_at_once) {
      kServiceLog.warn("service: the agent ended within a second of its start; it is started again in {} s",
                       ServiceLoop::kBackOff.count());
    }
    if (action.end_agent) end_held_agent(agent);
    if (action.start_in) {
      if (auto st = start_agent(*program, *action.start_in, agent); st) {
        kServiceLog.info("service: agent started in session {}", *action.start_in);
        loop.agent_started(now);
      } else {
        kServiceLog.warn("service: cannot start the agent in session {}: {}", *action.start_in, st.error());
        loop.start_failed(now);
      }
    }
  }
}

}  // namespace

Status run_service_dispatcher() {
  wchar_t name[] = L"Tandrel-Agent";
  const SERVICE_TABLE_ENTRYW table[] = {{name, service_main}, {nullptr, nullptr}};
  if (!StartServiceCtrlDispatcherW(table)) return fail(last_error());
  return {};
}

}  // namespace tndl::win

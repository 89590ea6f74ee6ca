#include "tndl/win/agent/agent.hpp"

#include <windows.h>

#include <thread>

#include "tndl/core/engine/engine.hpp"
#include "tndl/proto/base/log.hpp"
#include "tndl/proto/os/thread.hpp"
#include "tndl/win/agent/agent_platform.hpp"
#include "tndl/win/agent/folder.hpp"
#include "tndl/win/agent/portable/agent_logic.hpp"
#include "tndl/win/agent/portable/service_logic.hpp"
#include "tndl/win/agent/server.hpp"
#include "tndl/win/base/lib.hpp"
#include "tndl/win/link/link.hpp"

namespace tndl::win {
namespace {

constexpr LogTarget kAgentLog{"tndl_win::agent"};

std::optional<std::string> computer_name_variable() {
  wchar_t buffer[256];
  const DWORD n = GetEnvironmentVariableW(L"COMPUTERNAME", buffer, 256);
  if (n == 0 || n >= 256) return std::nullopt;
  return from_wide(std::wstring_view(buffer, n));
}

// Whether the copy now lets the agent stand in, read again only when the file changed.
class CopyDecision {
 public:
  explicit CopyDecision(std::filesystem::path path) : path_(std::move(path)) {}
  bool allows() {
    const auto now = file_identity(path_);
    if (!now) return false;
    if (seen_ != now) {
      seen_ = now;
      const auto copy = read_agent_copy_quietly(path_);
      allows_ = copy && copy_allows_standing_in(*copy);
    }
    return allows_;
  }

 private:
  std::filesystem::path path_;
  std::optional<FileIdentity> seen_;
  bool allows_ = false;
};

// A plain exit: no thread is told to stop, the engine neither saves nor closes its links.
[[noreturn]] void end_agent_now() {
  log_flush();
  ExitProcess(0);
}

}  // namespace

Error agent_main(bool local_links) {
  set_agent_process();
  auto folder = ensure_agent_folder(AgentFolderUser::AgentRole);
  if (auto notice = take_agent_folder_notice()) kAgentLog.warn("{}", *notice);
  if (!folder) return folder.error();
  const std::uint32_t session = current_session_id();

  // The desk thread and the pipe; both live as long as the process.
  auto [jobs, desk_jobs] = unbounded_channel<DeskJob>();
  auto desk = spawn_thread("tndl-agent-desk", [rx = std::move(desk_jobs)]() mutable { agent_desk_thread(std::move(rx)); });
  if (!desk) return desk.error();
  desk->detach();
  // A new name at each start: a fixed one could be taken and held by anyone between one agent
  // and the next.
  auto pipe_name = publish_agent_pipe_name(*folder, session);
  if (!pipe_name) return pipe_name.error();
  auto pipe = spawn_thread("tndl-agent-pipe", [name = std::move(*pipe_name), jobs]() mutable {
    agent_pipe_server(std::move(name), std::move(jobs), check_pipe_peer);
  });
  if (!pipe) return pipe.error();
  pipe->detach();

  const std::filesystem::path copy_path = *folder / "config.json";
  const AgentMode mode = choose_agent_mode(app_is_running(), file_identity(copy_path).has_value(),
                                           [&] { return read_agent_copy(copy_path); });
  std::optional<EngineHandle> engine;
  std::optional<AddressWatch> addresses;
  if (mode == AgentMode::StandIn) {
    auto events = unbounded_channel<EngineEvent>();
    auto started = start_engine(agent_engine_start(*folder, computer_name_variable(), local_links),
                                std::make_unique<AgentPlatform>(jobs), std::move(events));
    if (!started) return started.error();
    engine = std::move(*started);
    // The engine reads this PC's addresses again as soon as the system reports a change.
    auto watch = AddressWatch::start([events = engine->events] {
      (void)events.send(EngineEvent{EngineEvent::Platform{PlatformEvent::AddressesChanged{}}});
    });
    if (watch) {
      addresses = std::move(*watch);
    } else {
      kAgentLog.warn("agent: this PC's addresses are looked at every 10 s only: {}", watch.error());
    }
    kAgentLog.info("agent: nobody is signed in here; it stands in for this PC (session {})", session);
  } else {
    kAgentLog.info("agent: ready for the lock screen, sign-in and UAC (session {})", session);
  }

  AgentWatch watch(mode);
  CopyDecision decision(copy_path);
  for (;;) {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    const bool app = app_is_running();
    const bool copy = file_identity(copy_path).has_value();
    switch (watch.check(app, copy, [&] { return decision.allows(); })) {
      case AgentWatch::Verdict::Stay:
        break;
      case AgentWatch::Verdict::AppTookOver:
        kAgentLog.info("agent: the app started; it takes this PC over");
        end_agent_now();
      case AgentWatch::Verdict::StandInAgain:
        kAgentLog.info("agent: the app is gone; standing in for this PC again");
        end_agent_now();
    }
  }
}

}  // namespace tndl::win

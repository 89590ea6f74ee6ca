#pragma once
// The decisions of the agent service "Tandrel-Agent": one pass of its loop every 500 ms keeps
// one agent process running in the active console session, starts it again in a new session
// when the console moves, waits 5 s after a failed start or after an agent that ended within a
// second of its start (whatever its exit code), and ends the service when the program
// file changed (an update), so that the service manager's restart actions start it again from
// the new file. The Windows calls are the caller's; this says what to do with their answers.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

namespace tndl::win {

inline constexpr std::uint32_t kNoConsoleSession = 0xFFFFFFFF;

// The size and last-write time of a file.
struct FileIdentity {
  std::uint64_t size = 0;
  std::uint64_t write_time = 0;
  friend bool operator==(const FileIdentity&, const FileIdentity&) = default;
};

// The program the agent runs: the service's own file's folder with "tandrel.exe"; none when
// the service's own path is unknown or has no folder, and then no agent is started (a bare
// name would be looked for along the search path, as LocalSystem).
std::optional<std::filesystem::path> agent_program_path(const std::optional<std::filesystem::path>& service_program);

// The agent's command line: the path in quotes, then " --agent".
std::wstring agent_command_line(const std::filesystem::path& program);

// What one pass of the service loop found.
struct ServicePassFacts {
  bool stop_requested = false;
  std::optional<FileIdentity> program_now;
  std::uint32_t console_session = kNoConsoleSession;
  // The agent last started, when one is held: whether it still runs, its session, and the
  // code it ended with (when it has ended).
  struct Agent {
    bool running = false;
    std::uint32_t session = 0;
    std::uint32_t exit_code = 0;
  };
  std::optional<Agent> agent;
};

// What the pass does, in this order: leave the loop, end the held agent, start one.
struct ServicePassAction {
  enum class Leave : std::uint8_t { No, Stop, Restart };
  Leave leave = Leave::No;
  bool end_agent = false;                   // terminate and forget the held agent
  std::optional<std::uint32_t> start_in;    // start an agent in this session
  // The held agent ended with a failure (its exit code, not 0): it could not start (an agent
  // folder it cannot trust nor move, a thread or its engine that cannot start) or it crashed.
  // The next start waits 5 s, as after a start that failed.
  std::optional<std::uint32_t> agent_failed;
  // The held agent ended, with 0, within a second of its start: the next start waits 5 s too,
  // so that an agent that cannot get going is not started again twice a second for ever.
  bool agent_ended_at_once = false;
};

class ServiceLoop {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr std::chrono::milliseconds kPass{500};
  static constexpr std::chrono::seconds kBackOff{5};
  // An agent that ends sooner than this after its start ended at once.
  static constexpr std::chrono::seconds kShortestRun{1};

  // The program file's identity at start (none when it could not be read), whether the agent's
  // program path is known, and the moment the loop begins.
  ServiceLoop(std::optional<FileIdentity> program_at_start, bool program_known, Clock::time_point now)
      : program_at_start_(program_at_start), program_known_(program_known), next_attempt_(now) {}

  ServicePassAction pass(const ServicePassFacts& facts, Clock::time_point now);

  // A start failed: none is tried again for 5 s.
  void start_failed(Clock::time_point now) { next_attempt_ = now + kBackOff; }

  // An agent was started at `now`.
  void agent_started(Clock::time_point now) { agent_started_ = now; }

 private:
  std::optional<FileIdentity> program_at_start_;
  bool program_known_;
  Clock::time_point next_attempt_;
  std::optional<Clock::time_point> agent_started_;
};

// The answer of the service's control handler, and whether the control asks it to stop.
struct ServiceControlAnswer {
  std::uint32_t code = 0;  // NO_ERROR, or ERROR_CALL_NOT_IMPLEMENTED (120)
  bool stop = false;
};
ServiceControlAnswer service_control_answer(std::uint32_t control);

// A process's exit code for the log: decimal, and an error status of the system (0x80000000
// and up, such as a crash) as "0x" and eight hexadecimal digits.
std::string exit_code_text(std::uint32_t code);

}  // namespace tndl::win

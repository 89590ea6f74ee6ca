#include "tndl/win/agent/portable/service_logic.hpp"

#include <fmt/format.h>

namespace tndl::win {

std::optional<std::filesystem::path> agent_program_path(const std::optional<std::filesystem::path>& service_program) {
  if (!service_program || !service_program->has_parent_path() || !service_program->has_filename()) {
    return std::nullopt;
  }
  const std::filesystem::path folder = service_program->parent_path();
  if (folder.empty() || !folder.is_absolute()) return std::nullopt;
  return folder / "tandrel.exe";
}

std::wstring agent_command_line(const std::filesystem::path& program) {
  return L"\"" + program.wstring() + L"\" --agent";
}

ServicePassAction ServiceLoop::pass(const ServicePassFacts& facts, Clock::time_point now) {
  ServicePassAction action;
  if (facts.stop_requested) {
    action.leave = ServicePassAction::Leave::Stop;
    return action;
  }
  if (facts.program_now != program_at_start_) {
    action.leave = ServicePassAction::Leave::Restart;
    return action;
  }
  if (facts.agent) {
    if (facts.agent->running && facts.agent->session == facts.console_session) return action;
    action.end_agent = true;
    if (!facts.agent->running && facts.agent->exit_code != 0) {
      action.agent_failed = facts.agent->exit_code;
      start_failed(now);
    } else if (!facts.agent->running && agent_started_ && now - *agent_started_ < kShortestRun) {
      action.agent_ended_at_once = true;
      start_failed(now);
    }
    agent_started_.reset();
  }
  if (facts.console_session == kNoConsoleSession) return action;
  if (now < next_attempt_ || !program_known_) return action;
  action.start_in = facts.console_session;
  return action;
}

ServiceControlAnswer service_control_answer(std::uint32_t control) {
  constexpr std::uint32_t kStop = 1;
  constexpr std::uint32_t kInterrogate = 4;
  constexpr std::uint32_t kShutdown = 5;
  constexpr std::uint32_t kNotImplemented = 120;
  switch (control) {
    case kStop:
    case kShutdown:
      return {0, true};
    case kInterrogate:
      return {0, false};
    default:
      return {kNotImplemented, false};
  }
}

std::string exit_code_text(std::uint32_t code) {
  if (code >= 0x80000000u) return fmt::format("0x{:08X}", code);
  return fmt::format("{}", code);
}

}  // namespace tndl::win

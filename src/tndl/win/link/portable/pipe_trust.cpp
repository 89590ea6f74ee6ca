#include "tndl/win/link/portable/pipe_trust.hpp"

#include <fmt/format.h>

namespace tndl::win {

bool agent_pipe_server_trusted(const PipeServerFacts& facts) {
  return facts.owner == kSystemSid && facts.server_is_this_program;
}

bool agent_route_open(bool agent_process, bool elevated) { return !agent_process && elevated; }

namespace {

std::string agent_pipe_prefix(std::uint32_t session) { return fmt::format("\\\\.\\pipe\\Tandrel-agent-{}-", session); }

}  // namespace

std::string agent_pipe_name_text(std::uint32_t session, std::uint64_t random) {
  return fmt::format("{}{:016x}", agent_pipe_prefix(session), random);
}

std::optional<std::string> published_agent_pipe_name(std::string_view text, std::uint32_t session) {
  const std::string prefix = agent_pipe_prefix(session);
  if (text.size() != prefix.size() + 16 || !text.starts_with(prefix)) return std::nullopt;
  for (const char c : text.substr(prefix.size())) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return std::nullopt;
  }
  return std::string(text);
}

std::string agent_pipe_name_file_name(std::uint32_t session) { return fmt::format("pipe-{}", session); }

bool needs_first_pipe_instance(const PipeInstanceFacts& facts) { return !facts.loop_holds_one; }

}  // namespace tndl::win

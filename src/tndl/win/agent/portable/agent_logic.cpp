#include "tndl/win/agent/portable/agent_logic.hpp"

#include "tndl/proto/base/log.hpp"
#include "tndl/proto/files/door.hpp"
#include "tndl/proto/files/fs.hpp"

namespace tndl::win {
namespace {

constexpr LogTarget kAgentLogicLog{"tndl_core::config"};

Result<Config> parse_copy(const std::filesystem::path& path) {
  // The agent's copy is in the agent folder: read with this process's own rights only where
  // only administrators may change it.
  const ProgramFolderRights rights("the agent folder");
  if (!rights.status()) return fail(rights.status().error());
  auto bytes = read_file(path);
  if (!bytes) return fail(bytes.error());
  return config_from_json(*bytes);
}

}  // namespace

std::optional<std::filesystem::path> agent_log_file(const Result<std::filesystem::path>& agent_folder, bool service) {
  if (!agent_folder) return std::nullopt;
  return *agent_folder / "logs" / (service ? "service.log" : "agent.log");
}

bool copy_allows_standing_in(const Config& copy) { return copy.role == Role::Client && copy.key_sealed.has_value(); }

Config read_agent_copy(const std::filesystem::path& path) {
  auto copy = parse_copy(path);
  if (copy) return std::move(*copy);
  kAgentLogicLog.error("cannot read settings: {}", copy.error());
  return Config{};
}

std::optional<Config> read_agent_copy_quietly(const std::filesystem::path& path) {
  auto copy = parse_copy(path);
  if (!copy) return std::nullopt;
  return std::move(*copy);
}

AgentMode choose_agent_mode(bool app_running, bool copy_exists, const std::function<Config()>& read) {
  if (app_running || !copy_exists) return AgentMode::ServeOnly;
  return copy_allows_standing_in(read()) ? AgentMode::StandIn : AgentMode::ServeOnly;
}

AgentWatch::Verdict AgentWatch::check(bool app_running, bool copy_exists, const std::function<bool()>& copy_allows) {
  if (mode_ == AgentMode::StandIn) return app_running ? Verdict::AppTookOver : Verdict::Stay;
  if (app_running || !copy_exists) {
    count_ = 0;
    return Verdict::Stay;
  }
  if (count_ < kChecks) ++count_;
  if (count_ < kChecks) return Verdict::Stay;
  return copy_allows() ? Verdict::StandInAgain : Verdict::Stay;
}

EngineStart agent_engine_start(const std::filesystem::path& agent_folder,
                               const std::optional<std::string>& computer_name, bool local_links) {
  EngineStart start = engine_start_for_instance(0, agent_folder / "config.json", computer_name.value_or("PC"),
                                                agent_folder / "received", agent_folder / "clipboard");
  start.dry_run = false;
  start.network = true;
  start.agent_process = true;
  start.local_links = local_links;
  return start;
}

}  // namespace tndl::win

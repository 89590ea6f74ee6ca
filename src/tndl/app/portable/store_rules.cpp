#include "tndl/app/portable/store_rules.hpp"

namespace tndl::app {

std::optional<std::string_view> store_role_refusal(const CliOptions& options, bool packaged) {
  if (packaged && (options.service || options.agent || options.push_update)) return kStoreRoleRefusal;
  return std::nullopt;
}

bool started_minimized_by_store(bool packaged, bool no_arguments, bool startup_task) {
  return packaged && no_arguments && startup_task;
}

}  // namespace tndl::app

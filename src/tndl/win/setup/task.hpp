#pragma once
// The program's task in the Task Scheduler's root folder: registered from XML, deleted, run,
// and read back. Each call sets up COM for its own duration.

#include <optional>
#include <string>
#include <string_view>

#include "tndl/proto/base/error.hpp"

namespace tndl::win {

// Registers (creates or replaces) the task from its XML, to run with the interactive token.
Status register_task(std::string_view name, std::string_view xml);
// Deletes the task; failures are ignored.
void delete_task(std::string_view name);
// Runs the task without parameters; true when the scheduler accepted the run.
bool run_task(std::string_view name);
// The task's XML; none when there is no such task or no scheduler.
std::optional<std::string> task_xml(std::string_view name);

}  // namespace tndl::win

#pragma once
// The agent service "Tandrel-Agent" ("tandrel.exe --service", LocalSystem): it keeps one agent
// process running in the active console session, started with the service's own token moved
// into that session, and ends itself with exit code 1 when the program file changes (an
// update), so that the service manager's restart actions start it again from the new file.

#include "tndl/proto/base/error.hpp"

namespace tndl::win {

inline constexpr const wchar_t* kAgentServiceName = L"Tandrel-Agent";

// Hands the service to the service manager and returns when it has stopped. The error (the
// system's text) when the process was not started by the service manager.
Status run_service_dispatcher();

}  // namespace tndl::win

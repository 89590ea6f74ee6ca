#pragma once
// Installing, stopping and removing a Windows service of this program, and reading the command
// line it runs.

#include <optional>
#include <string>
#include <string_view>

#include "tndl/proto/base/error.hpp"

namespace tndl::win {

struct ServiceSpec {
  std::string name;
  std::string display_name;
  std::string description;
  std::string command_line;
};

// Asks the service to stop and waits until it has stopped, at most 15 s; failures (no service,
// no rights, a time-out) are ignored.
void stop_service(std::string_view name);
// Stops and deletes the service; only a service manager that cannot be reached is an error.
Status delete_service(std::string_view name);
// Creates the service, or reconfigures one of that name, as an automatic LocalSystem service
// that restarts after failures, and starts it.
Status install_service(const ServiceSpec& spec);
// The command line the installed service runs; none without the service.
std::optional<std::string> service_command_line(std::string_view name);

}  // namespace tndl::win

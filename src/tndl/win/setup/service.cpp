#include "tndl/win/setup/service.hpp"

#include <windows.h>

#include <chrono>
#include <thread>
#include <vector>

#include "tndl/win/base/win_util.hpp"

namespace tndl::win {
namespace {

inline void close_service(SC_HANDLE h) { CloseServiceHandle(h); }
using ServiceHandle = Unique<SC_HANDLE, close_service>;

ServiceHandle open_service(SC_HANDLE manager, std::string_view name, DWORD access) {
  return ServiceHandle(OpenServiceW(manager, to_wide(name).c_str(), access));
}

// Until the service reports stopped, at most 15 s; at once when it cannot be asked.
void wait_for_service_state(SC_HANDLE service) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(15);
  while (true) {
    SERVICE_STATUS st{};
    if (!QueryServiceStatus(service, &st) || st.dwCurrentState == SERVICE_STOPPED) return;
    if (std::chrono::steady_clock::now() >= until) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
}

void stop_open_service(SC_HANDLE service) {
  SERVICE_STATUS st{};
  ControlService(service, SERVICE_CONTROL_STOP, &st);
  wait_for_service_state(service);
}

}  // namespace

void stop_service(std::string_view name) {
  ServiceHandle manager(OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT));
  if (!manager) return;
  ServiceHandle service = open_service(manager.get(), name, SERVICE_ALL_ACCESS);
  if (service) stop_open_service(service.get());
}

Status delete_service(std::string_view name) {
  ServiceHandle manager(OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT));
  if (!manager) return fail(last_error());
  ServiceHandle service = open_service(manager.get(), name, SERVICE_ALL_ACCESS);
  if (!service) return {};
  stop_open_service(service.get());
  DeleteService(service.get());
  return {};
}

Status install_service(const ServiceSpec& spec) {
  ServiceHandle manager(OpenSCManagerW(nullptr, nullptr, SC_MANAGER_ALL_ACCESS));
  if (!manager) return fail(last_error());
  const std::wstring command = to_wide(spec.command_line);
  const std::wstring display = to_wide(spec.display_name);
  ServiceHandle service = open_service(manager.get(), spec.name, SERVICE_ALL_ACCESS);
  if (service) {
    if (!ChangeServiceConfigW(service.get(), SERVICE_WIN32_OWN_PROCESS, SERVICE_AUTO_START, SERVICE_ERROR_NORMAL,
                              command.c_str(), nullptr, nullptr, nullptr, L"LocalSystem", nullptr, display.c_str())) {
      return fail(last_error());
    }
  } else {
    service.reset(CreateServiceW(manager.get(), to_wide(spec.name).c_str(), display.c_str(), SERVICE_ALL_ACCESS,
                                 SERVICE_WIN32_OWN_PROCESS, SERVICE_AUTO_START, SERVICE_ERROR_NORMAL, command.c_str(),
                                 nullptr, nullptr, nullptr, nullptr, nullptr));
    if (!service) return fail(last_error());
  }
  std::wstring description = to_wide(spec.description);
  SERVICE_DESCRIPTIONW desc{description.data()};
  if (!ChangeServiceConfig2W(service.get(), SERVICE_CONFIG_DESCRIPTION, &desc)) return fail(last_error());
  SC_ACTION actions[3] = {{SC_ACTION_RESTART, 2000}, {SC_ACTION_RESTART, 2000}, {SC_ACTION_RESTART, 10000}};
  SERVICE_FAILURE_ACTIONSW failure{};
  failure.dwResetPeriod = 86400;
  failure.cActions = 3;
  failure.lpsaActions = actions;
  if (!ChangeServiceConfig2W(service.get(), SERVICE_CONFIG_FAILURE_ACTIONS, &failure)) return fail(last_error());
  // A service the install stopped a moment ago may still be stopping.
  wait_for_service_state(service.get());
  if (!StartServiceW(service.get(), 0, nullptr)) return fail(last_error());
  return {};
}

std::optional<std::string> service_command_line(std::string_view name) {
  ServiceHandle manager(OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT));
  if (!manager) return std::nullopt;
  ServiceHandle service = open_service(manager.get(), name, SERVICE_QUERY_CONFIG);
  if (!service) return std::nullopt;
  DWORD needed = 0;
  QueryServiceConfigW(service.get(), nullptr, 0, &needed);
  if (needed == 0) return std::nullopt;
  std::vector<std::uint64_t> buffer((needed + 7) / 8);
  auto* config = reinterpret_cast<QUERY_SERVICE_CONFIGW*>(buffer.data());
  if (!QueryServiceConfigW(service.get(), config, static_cast<DWORD>(buffer.size() * 8), &needed)) return std::nullopt;
  if (config->lpBinaryPathName == nullptr) return std::nullopt;
  return from_wide_lossy(config->lpBinaryPathName);
}

}  // namespace tndl::win

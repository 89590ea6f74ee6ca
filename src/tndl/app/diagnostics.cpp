#include "tndl/app/diagnostics.hpp"

#include "tndl/win/install/network.hpp"

namespace tndl::app {

std::variant<std::string, PublicNetworks> network_diagnostics(const std::filesystem::path& program,
                                                              std::uint16_t port) {
  std::variant<std::string, win::PublicNetworks> check;
  if (auto found = win::public_network_check(program, port)) {
    check = std::move(*found);
  } else {
    check = found.error().text();
  }
  std::variant<std::string, std::vector<std::string>> lines;
  if (auto got = win::firewall_status_lines(program, port)) {
    lines = std::move(*got);
  } else {
    lines = got.error().text();
  }
  return network_findings(check, lines);
}

}  // namespace tndl::app

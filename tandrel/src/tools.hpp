#pragma once
// The short-lived tool roles of tandrel.exe and the test client they share: a client of
// another office PC that opens data links with the office key, without an engine.

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "tndl/app/portable/cli.hpp"
#include "tndl/core/events.hpp"
#include "tndl/core/net.hpp"
#include "tndl/proto/socket.hpp"

namespace tndl::app {

// A client of another PC: its own event channel and Shared, and the PC's address.
struct TestClient {
  EventReceiver events;
  SharedPtr shared;
  SocketAddr address;
};

// A client of the PC at `address` (a bare IP address gets port 47322), seen there as
// "<computer name> (<label>)"; or the text why not.
std::variant<TestClient, std::string> connect_test_client(std::string_view address,
                                                          const std::optional<std::string>& office_key,
                                                          std::string_view label);

// The monitor's current mode and every mode it offers, as the PC lists them, or the text why not.
std::variant<ScreenModes, std::string> request_modes_as_text(std::uint8_t monitor, TestClient client);

// "{} x {} at {} Hz".
std::string mode_text(const DisplayMode& mode);

// The office key a tool uses: --join as typed, else the one sealed in the settings file of
// the data folder, else none.
std::optional<std::string> test_office_key(const std::optional<std::string>& join, const std::filesystem::path& data_folder);
std::optional<std::string> office_key_from_config(const std::filesystem::path& settings_file);

// Runs the first tool role the options name and gives its exit code; none when they name no
// tool (the process is the app). The log is set up; every tool flushes it before it returns.
std::optional<int> run_tool_role(const CliOptions& options, const std::filesystem::path& data_folder);

}  // namespace tndl::app

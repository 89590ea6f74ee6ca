#pragma once
// The short-lived tool roles of tandrel.exe and the test client they share: a client of
// another office PC that opens data links with the office key, without an engine; and the
// far-away viewer, a client of its own that goes through the relay.

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "tndl/app/portable/cli.hpp"
#include "tndl/core/engine/events.hpp"
#include "tndl/core/engine/shared.hpp"
#include "tndl/proto/os/socket.hpp"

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

// Sends this program to the client's PC as an update: the PC's answer ("ok" when it took it),
// or the error of the push.
std::variant<std::string, Error> push_update_as_text(TestClient client);

// The monitor's current mode and every mode it offers, as the PC lists them, or the text why not.
std::variant<ScreenModes, std::string> request_modes_as_text(std::uint8_t monitor, TestClient client);

// The tools. Each gives none on success, else the text of its failure.
// Lists the PC's windows and shows the first whose title holds `title_part` for `seconds`;
// success when its stream runs at the end. With `move` the PC hides its real window.
std::optional<std::string> run_view_test(std::string_view address, std::string_view title_part, std::uint64_t seconds,
                                         const std::optional<std::string>& office_key, bool move);
// Times stream starts of the window whose title holds `title_part`, or (without one) clicks
// on the latency target and its animation; writes the figures to standard output.
std::optional<std::string> run_probe_test(std::string_view address, std::string_view title_part,
                                          std::optional<std::uint32_t> count,
                                          const std::optional<std::string>& office_key, bool move);
// Sends the files and folders and reports the speed on standard error.
std::optional<std::string> run_send_test(std::string_view address, const std::vector<std::string>& paths,
                                         const std::optional<std::string>& office_key);
// Shows monitor `monitor` of the PC full screen until the view ends, then waits for files
// dropped on it to arrive. Success only when the view was closed on this PC.
std::optional<std::string> run_screen_test(std::string_view address, std::uint8_t monitor, const std::string& title,
                                           const std::optional<std::string>& office_key);
// Shows monitor 1 of the PC far away with that remote ID, through the relay with this PC's
// remote-access key from the settings of the data folder, until the view ends. The password
// comes from the standard input with `password_on_input` (as the app hands it over), else from
// TNDL_REMOTE_PASSWORD (as a user's script may); the far PC's key is remembered by its ID in
// the data folder. Success only when the view was closed on this PC.
std::optional<std::string> run_remote_test(std::uint32_t id, const std::string& title,
                                           const std::filesystem::path& data_folder, bool password_on_input);
// Shows an error box with `text` on a thread of its own.
void message_box_thread(std::string text);
// Waits until every box that message_box_thread showed was closed (the process ends after).
void wait_message_boxes_closed();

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

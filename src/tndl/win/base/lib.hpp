#pragma once
// Small Windows services of the program: power actions, protecting keys with Windows data
// protection, the network card lists, the error box, DPI awareness, the console, the
// single-instance lock, the elevation test and the path of Explorer.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "tndl/proto/base/error.hpp"
#include "tndl/proto/os/socket.hpp"
#include "tndl/proto/wire/msg.hpp"

namespace tndl::win {

// Locks, sleeps, restarts or shuts down this PC now. Restart and shut down give 15 s of grace
// with a message on the screen.
Status run_power_action(PowerAction action);
// The body of "tndl-power": 300 ms, then the action; a failure is logged "{} failed: {}".
void power_command_thread(PowerAction action);
// Enables the shutdown privilege of this process's token.
Status enable_shutdown_privilege();

// The secret protected for this Windows user (or, machine scope, for this PC); none when
// Windows refuses. unseal_key opens either scope; none for another user's or PC's data.
std::optional<Bytes> seal_key(std::span<const std::uint8_t> secret);
std::optional<Bytes> seal_key_machine(std::span<const std::uint8_t> secret);
std::optional<Bytes> unseal_key(std::span<const std::uint8_t> sealed);

// The Ethernet and Wi-Fi addresses of this PC's cards, the directed broadcast addresses of
// its networks (host byte order, ascending), and the IPv4 and IPv6 addresses of its cards;
// empty when Windows cannot list the cards.
std::vector<MacAddress> list_mac_addresses();
std::vector<std::uint32_t> list_broadcast_addresses();
std::vector<IpAddr> list_own_addresses();

// While it lives, `changed` is called, on a thread of the system's, each time an IP address of
// this PC comes, changes or goes, and once as it starts. Once it is destroyed, no call runs.
class AddressWatch {
 public:
  static Result<AddressWatch> start(std::function<void()> changed);

  AddressWatch(AddressWatch&& other) noexcept;
  AddressWatch& operator=(AddressWatch&& other) noexcept;
  AddressWatch(const AddressWatch&) = delete;
  AddressWatch& operator=(const AddressWatch&) = delete;
  ~AddressWatch();

  struct State;

 private:
  explicit AddressWatch(std::unique_ptr<State> state) noexcept;
  void stop() noexcept;
  std::unique_ptr<State> state_;
};

// A message box with the error icon and an OK button; returns when the user closes it.
void error_box(std::string_view title, std::string_view text);
// Makes the process aware of each monitor's DPI; a failure is ignored.
void set_dpi_awareness();
// Attaches to the parent's console, or makes one; a failure is ignored.
void attach_console();
// Creates the named mutex, owned: true when this process made it (it then stays held until
// the process ends), false when another process holds it already, also one whose mutex this
// process may not open (a copy that runs elevated).
bool create_instance_mutex(std::string_view name);
// Whether this process runs elevated.
bool is_elevated();
// explorer.exe in the Windows folder. The folder comes from Windows itself, not from the
// WINDIR variable, which whoever starts the program could point elsewhere.
std::filesystem::path explorer_path();

// Writes a text to the process's standard error as it was when the process started (a
// pipe, a file or a console), without the C runtime's buffering.
void write_stderr(std::string_view text);
// Writes a text to standard output the same way.
void write_stdout(std::string_view text);
// Remembers the standard handles the process was started with; call first thing in main.
void remember_std_handles();

// One UTF-16 unit upper-cased by the system's own case table, the one NTFS and the object
// manager compare names with; the unit itself when ntdll offers no such function.
char16_t system_name_upcase(char16_t unit);
// Makes every name comparison of this process (a drop's predicted names, a receive's chosen
// names) use system_name_upcase; nothing changes when ntdll lacks it.
void compare_names_as_the_system();

}  // namespace tndl::win

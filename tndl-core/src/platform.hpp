#pragma once
// The engine's interface to the operating system, and starting other processes of this
// program. The engine drives the PC only through the `Platform` object it is given at start;
// the Windows layer implements it, tests use fakes that record what was asked.

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "tndl/proto/error.hpp"
#include "tndl/proto/types.hpp"

namespace tndl {

struct Config;

using MacAddress = std::array<std::uint8_t, 6>;
using Bytes = std::vector<std::uint8_t>;

// Operations are listed in their fixed order; the ones the core does not use yet come with
// the subsystems that need them.
class Platform {
 public:
  virtual ~Platform() = default;

  // Whether this PC may become the main PC.
  virtual bool can_be_main() const = 0;
  // This PC's monitors in its own Windows desktop coordinates, primary first.
  virtual std::vector<Rect> screens() const = 0;
  // Directed broadcast addresses of this PC's networks (IPv4, host byte order), ascending.
  virtual std::vector<std::uint32_t> broadcast_addresses() const = 0;
  // The secret protected for storage on this PC; none when the system refuses.
  virtual std::optional<Bytes> seal_key(std::span<const std::uint8_t> secret) const = 0;
  // The secret back; none when it cannot be unprotected (another user or PC, damaged data).
  virtual std::optional<Bytes> unseal_key(std::span<const std::uint8_t> sealed) const = 0;
  // This PC's Ethernet and Wi-Fi card addresses.
  virtual std::vector<MacAddress> mac_addresses() const = 0;
  // Called after every load and save of the settings.
  virtual void settings_saved(const Config& config) const = 0;
};

// Starts this program's own executable with `args` (a new process, not waited for). Set
// once per process at start; from an elevated app it starts the process with the signed-in
// user's normal rights.
using ProgramStartHook = std::function<Status(const std::vector<std::string>& args)>;

// Stores the hook, once: a second call returns false and changes nothing.
bool set_program_start_hook(ProgramStartHook hook);

// Starts another process of this program with `args`: through the start hook when one is
// registered, else (or when the hook fails) directly.
Status spawn_program(const std::vector<std::string>& args);

}  // namespace tndl

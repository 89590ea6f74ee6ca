#pragma once
// What an update push touches outside the link, behind one record so that tests can stand in
// for it: the running program file and its arguments, the renames of the swap, the start of
// the new program, the clock, the signer and version readers and the Store-package flag. And
// the policy that says from whom this PC takes an update.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tndl/core/contracts/platform.hpp"
#include "tndl/core/settings/version.hpp"
#include "tndl/core/update/checks.hpp"
#include "tndl/proto/base/error.hpp"
#include "tndl/proto/files/folder.hpp"
#include "tndl/proto/files/fs.hpp"
#include "tndl/proto/os/process.hpp"
#include "tndl/proto/os/socket.hpp"

namespace tndl {

// Whether this process runs from a Store package: set once by the program's entry (false until
// then), read by the engine's commands, the update receiver and the main window.
void set_store_package(bool packaged);
bool store_package();

struct UpdateHooks {
  // The running program file.
  std::function<Result<std::filesystem::path>()> program_path = current_executable;
  // The arguments this process was started with, after the program path.
  std::function<Result<std::vector<std::string>>()> program_arguments = current_arguments;
  // Starts a program without waiting for it.
  std::function<Status(const SpawnCommand&)> start_program = spawn_detached;
  // Starts a program without waiting for it, never with this process's elevation.
  std::function<Status(const SpawnCommand&)> start_program_as_user = spawn_with_user_rights;
  // Whether this process may act with its own rights in the program's folder.
  std::function<Result<bool>(const HeldFolder&)> own_rights_fit = [](const HeldFolder& folder) { return folder.own_rights_fit(); };
  // Renames a file, replacing what has the new name.
  std::function<Status(const std::filesystem::path&, const std::filesystem::path&)> rename = replace_file;
  std::function<std::uint32_t()> process_id = current_process_id;
  std::function<std::chrono::steady_clock::time_point()> now = [] { return std::chrono::steady_clock::now(); };
  // Empty when the program's entry never set them.
  SignerReader read_signer;
  VersionReader read_version;
  std::function<bool()> packaged = store_package;
  // This program's version: what the pusher offers and what the receiver compares with.
  std::function<std::string_view()> version = program_version;
};

using UpdateHooksPtr = std::shared_ptr<const UpdateHooks>;

// The system's own, with the process-wide readers as they are set now.
UpdateHooksPtr system_update_hooks();

// From whom this PC takes an update: only from the PC that is the office's main PC at that
// moment, recognised by the address of its control link to this PC. The engine keeps it
// current; until it does, nobody is the main PC and every update is refused.
struct UpdatePolicy {
  bool this_pc_is_main = false;
  std::optional<IpAddr> main_pc;  // the IP address of the main PC's control link
  std::string main_name;
  bool allow_unsigned = false;  // the settings let an unsigned program take unsigned updates
  friend bool operator==(const UpdatePolicy&, const UpdatePolicy&) = default;
};

// None when a push from `from` may be taken, else the refusal text.
std::optional<std::string> update_source_refusal(const UpdatePolicy& policy, const IpAddr& from);

}  // namespace tndl

#pragma once
// File dragging of an elevated app runs in a helper process with the signed-in user's rights
// ("--dnd-helper"): the app starts it through the desktop shell's token, hands it a fresh
// secret through a pipe only that process may read, accepts its loopback connection only from
// that process and only with the secret, sends it ToHelper lines and turns its FromHelper
// lines into platform events. The helper also does the shell's work on the user's files for such
// an app (the Recycle Bin after a move, the picture of a file), each a numbered job that it
// answers. The program starter of the same module starts this program again as the signed-in
// user.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "tndl/core/contracts/platform.hpp"
#include "tndl/core/engine/events.hpp"
#include "tndl/proto/base/error.hpp"
#include "tndl/win/base/win_util.hpp"
#include "tndl/win/clipboard/portable/dnd_logic.hpp"

namespace tndl::win {

// ---- the helper process ----

// The helper's main: reads the secret from the app's pipe, connects to the app's port, proves
// itself, runs the drag module on the app's orders and reports its results. Returns when the
// app closes the link; an error ends the helper with it.
Status run_dnd_helper(std::uint16_t port, const std::string& pipe_id, std::uint32_t app_pid);

// ---- the app's side ----

// Starts "tndl-dnd-link", which keeps a helper linked for the whole run (first call only).
void spawn_dnd_link_thread(EventSender events);
// Writes one message to the helper; false when no helper is linked, the message cannot be
// written, or the write failed (the link then goes down).
bool write_helper_message(const ToHelper& message);
bool dnd_helper_linked();
// Writes a Lift for these files and starts "tndl-dnd-ready", which tells the helper when they
// are in place. False (nothing written) when the thread cannot start or the Lift cannot be
// written: the caller drags in this process instead.
bool spawn_dnd_ready_thread(std::int32_t x, std::int32_t y, std::vector<std::filesystem::path> paths,
                            DragReadyPtr ready, std::optional<FileThumb> thumb);

// Starts a helper with the argument text; gives its process id.
using HelperStarter = std::function<Result<std::uint32_t>(const std::string& args)>;
// One cycle of the link with a helper started by `start`: returns when the link ends (an
// error when it ended for another reason than the helper closing it). Tests give their own
// starter; the link thread gives start_dnd_helper.
Status run_dnd_link_cycle(const EventSender& events, const HelperStarter& start);

// Hangs up on the linked helper (it then ends); the link thread starts a new one later.
void close_dnd_helper_link();

// Waits until a helper is linked, at most until `deadline`; whether one is.
bool wait_dnd_helper_linked(std::chrono::steady_clock::time_point deadline);
// Has the linked helper put the files in the Recycle Bin, all or none, and waits for its answer:
// the helper's reason when they stay, or an error when no helper is linked, a name cannot be
// sent, or the link ends first.
Status recycle_in_helper(const std::vector<std::filesystem::path>& paths);
// The picture that the linked helper makes of the file, waited for until `deadline`; none when no
// helper is linked, it has none (or one of no picture's shape), or it is late (the late answer is
// dropped).
std::optional<FileThumb> thumbnail_in_helper(const std::filesystem::path& path,
                                             std::chrono::steady_clock::time_point deadline);

// Starts this program with the argument text through the desktop shell's token.
Result<std::uint32_t> start_dnd_helper(const std::string& args);

// The desktop shell's token as a primary token: the signed-in user with the rights the shell
// runs with (normal rights, also when this process is elevated).
Result<UniqueHandle> shell_user_token();
// Starts the command with a primary token: its arguments, its environment changes (made to
// this process's environment) and its input on the program's standard input, as
// spawn_detached gives them.
Status start_with_token(const UniqueHandle& token, const SpawnCommand& command);
// The same with the desktop shell's token, that is with the signed-in user's normal rights
// however this process runs.
Status start_with_shell_token(const SpawnCommand& command);

// The ways a program may be started as the signed-in user, and whether this process runs
// elevated; tests give their own (Wine runs every process elevated, which is one case alone).
struct UserStartRoutes {
  std::function<bool()> elevated;
  std::function<Status(const SpawnCommand&)> with_shell_token;
  std::function<Status(const SpawnCommand&)> directly;
};
// Elevated, the program is started with the shell's token and, when that fails, not at all:
// it never gets this process's rights. Otherwise it is started directly.
Status start_as_user(const SpawnCommand& command, const UserStartRoutes& routes);

// The program starter: the command as the signed-in user, by the system's routes.
Status start_program_as_user(const SpawnCommand& command);

}  // namespace tndl::win

// The engine's commands of remote access: the unattended-access password of this PC, and the
// viewer process for a PC far away. Answers to viewers' questions go straight to the
// remote-access state (later.cpp); the relay client follows the settings on its own thread.

#include <fmt/format.h>

#include "tndl/core/engine/state.hpp"
#include "tndl/core/remote/remote.hpp"
#include "tndl/proto/crypto/noise.hpp"

namespace tndl {
namespace {

void wipe_password(std::optional<std::string>& text) {
  if (text) secure_wipe(text->data(), text->size());
  text.reset();
}

}  // namespace

void Engine::set_remote_password(std::optional<std::string> password) {
  std::optional<std::string> hash;
  if (password && !password->empty()) {
    if (auto made = hash_remote_password(*password)) hash = std::move(*made);
  }
  wipe_password(password);
  config.remote_password = std::move(hash);
  kEngineLog.info("remote access: {}", config.remote_password ? "password set" : "no password");
  save_settings();
  push_remote_options();
}

void Engine::connect_to_remote_pc(std::uint32_t id, std::optional<std::string> password) {
  const std::string title = fmt::format("Remote PC {}", format_remote_id(id));
  auto exe = current_executable();
  if (!exe) {
    wipe_password(password);
    kEngineLog.warn("cannot open {}: {}", title, exe.error());
    return;
  }
  // The password goes to the viewer on its standard input, where no other program can read
  // it; a variable of this process's environment never reaches it.
  SpawnCommand command{*exe, {"--remote", std::to_string(id), "--name", title}, {{"TNDL_REMOTE_PASSWORD", std::nullopt}}};
  if (password && !password->empty()) {
    command.args.push_back("--password-stdin");
    command.input = std::move(*password);
  }
  wipe_password(password);
  const Status started = start_program(command);
  wipe_password(command.input);
  if (!started) {
    kEngineLog.warn("cannot open {}: {}", title, started.error());
    return;
  }
  kEngineLog.info("connecting to {}", title);
}

}  // namespace tndl

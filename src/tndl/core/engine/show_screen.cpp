// A screen of another office PC, full screen in a viewer process of its own: another copy of
// this program started with --screen, with the signed-in user's normal rights. The engine
// only builds its command line.

#include <string>

#include <fmt/format.h>

#include "tndl/core/contracts/platform.hpp"
#include "tndl/core/engine/state.hpp"

namespace tndl {

void Engine::show_screen(NodeId node, std::uint8_t screen) {
  if (node == node_id()) {
    kEngineLog.info("that is a screen of this PC");
    return;
  }
  auto address = reachable_address(node);
  if (!address) {
    kEngineLog.warn("{} cannot be reached", pc_name(node));
    return;
  }
  const std::string title = fmt::format("{} \u2014 screen {}", pc_name(node), unsigned{screen} + 1);
  auto exe = current_executable();
  if (!exe) {
    kEngineLog.warn("cannot open {}: {}", title, exe.error());
    return;
  }
  // The viewer reads video and messages from another PC: it gets the signed-in user's normal
  // rights, never this process's elevation, and is not started when it cannot have them.
  const SpawnCommand command{std::move(*exe),
                             {"--screen", address->to_string(), std::to_string(screen), "--name", title}};
  if (auto started = start_program(command); !started) {
    kEngineLog.warn("cannot open {}: {}", title, started.error());
    return;
  }
  kEngineLog.info("showing {} full screen", title);
}

}  // namespace tndl

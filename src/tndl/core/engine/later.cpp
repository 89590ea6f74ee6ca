// The engine's side of features that come with later parts of the program: remote access.
// Until a feature is here, its events and commands are noted at DEBUG and change nothing;
// each feature replaces its handlers with files of its own.

#include <type_traits>

#include "tndl/core/engine/state.hpp"
#include "tndl/core/remote/remote.hpp"

namespace tndl {

void Engine::not_on_this_pc(std::string_view what) const { kEngineLog.debug("{}: not available on this PC", what); }

void Engine::on_later_command(Command& command) {
  std::visit(
      [&](auto& c) {
        using C = std::decay_t<decltype(c)>;
        if constexpr (std::is_same_v<C, Command::ListWindows>) {
          list_windows_of(c.node);
        } else if constexpr (std::is_same_v<C, Command::MoveWindow>) {
          ask_peer_to_show_window(c.from, c.window, std::move(c.title), c.to, c.flag);
        } else if constexpr (std::is_same_v<C, Command::StopStream>) {
          shared->streams.close_stream(c.stream);
        } else if constexpr (std::is_same_v<C, Command::ShowScreen>) {
          show_screen(c.node, c.screen);
        } else if constexpr (std::is_same_v<C, Command::PushUpdate>) {
          push_update_to_older_pcs();
        } else if constexpr (std::is_same_v<C, Command::AnswerRemote>) {
          answer_remote_request(shared->remote, c.question, c.accept);
        } else if constexpr (std::is_same_v<C, Command::SetRemotePassword>) {
          set_remote_password(std::move(c.password));
        } else if constexpr (std::is_same_v<C, Command::ConnectRemote>) {
          connect_to_remote_pc(c.id, std::move(c.password));
        }
      },
      static_cast<Command::variant&>(command));
}

}  // namespace tndl

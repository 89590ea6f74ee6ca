// The engine's side of features that come with later parts of the program: window moves and
// spans, streams and window lists, updates and remote access. Until a feature is here, its
// events and commands are noted at DEBUG and change nothing; each feature replaces its
// handlers with files of its own.

#include <type_traits>

#include "tndl/core/engine/state.hpp"

namespace tndl {

void Engine::not_on_this_pc(std::string_view what) const { kEngineLog.debug("{}: not available on this PC", what); }

void Engine::tick_previews(Instant) {}

std::optional<DragDetails> Engine::window_drag_info(const MovingWindow&) {
  not_on_this_pc("a window drag");
  return std::nullopt;
}

void Engine::move_window_to_peer(NodeId, NodeId, std::int32_t, std::int32_t, const DragDetails&) {
  not_on_this_pc("a window move over the edge");
}

void Engine::window_span_goes_on(std::uint64_t, NodeId) { not_on_this_pc("a window handed on"); }

void Engine::end_window_span(std::uint64_t) {}

void Engine::on_window_moving(std::string, std::uint64_t, Rect) { not_on_this_pc("a window move"); }

void Engine::on_window_move_ended(Rect, std::uint64_t) { not_on_this_pc("the end of a window move"); }

void Engine::on_receive_window(const Msg&, const IpAddr&) { not_on_this_pc("ReceiveWindow"); }

void Engine::on_window_list(WindowListResult, NodeId) { not_on_this_pc("WindowList"); }

void Engine::on_streams_changed(StreamStatus) { not_on_this_pc("StreamsChanged"); }

void Engine::on_update_progress(std::string, std::string) { not_on_this_pc("UpdateProgress"); }

void Engine::on_later_command(Command& command) {
  std::visit(
      [&](const auto& c) {
        using C = std::decay_t<decltype(c)>;
        if constexpr (std::is_same_v<C, Command::ListWindows>) {
          not_on_this_pc("ListWindows");
        } else if constexpr (std::is_same_v<C, Command::MoveWindow>) {
          not_on_this_pc("MoveWindow");
        } else if constexpr (std::is_same_v<C, Command::StopStream>) {
          not_on_this_pc("StopStream");
        } else if constexpr (std::is_same_v<C, Command::ShowScreen>) {
          not_on_this_pc("ShowScreen");
        } else if constexpr (std::is_same_v<C, Command::PushUpdate>) {
          not_on_this_pc("PushUpdate");
        } else if constexpr (std::is_same_v<C, Command::AnswerRemote>) {
          not_on_this_pc("AnswerRemote");
        } else if constexpr (std::is_same_v<C, Command::SetRemotePassword>) {
          not_on_this_pc("SetRemotePassword");
        } else if constexpr (std::is_same_v<C, Command::ConnectRemote>) {
          not_on_this_pc("ConnectRemote");
        }
      },
      static_cast<const Command::variant&>(command));
}

}  // namespace tndl

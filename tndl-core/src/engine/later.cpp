// The engine's side of features that come with later parts of the program: copied text and
// files, the clipboard shelf, file and window drags, streams and window lists, updates and
// remote access. Until a feature is here, its events and commands are noted at DEBUG and
// change nothing; each feature replaces its handlers with files of its own.

#include <type_traits>

#include "tndl/core/engine/state.hpp"

namespace tndl {

void Engine::not_on_this_pc(std::string_view what) const {
  kEngineLog.debug("{}: not available on this PC", what);
}

void Engine::drag_timers(std::vector<std::filesystem::path> files) {
  pending_catch.reset();
  if (!files.empty()) not_on_this_pc("caught files");
}

void Engine::hand_clipboard_to(NodeId) {}

void Engine::tick_previews(Instant) {}

void Engine::shelf_summary() { not_on_this_pc("the clipboard shelf"); }

void Engine::on_clipboard_changed(ClipboardData) { not_on_this_pc("a clipboard change"); }

void Engine::on_drag_edge_hit(std::uint8_t, std::int32_t, std::int32_t) { not_on_this_pc("a drag at the edge"); }

void Engine::on_file_drag_ended(bool, bool) { not_on_this_pc("the end of a file drag"); }

void Engine::on_window_moving(std::string, std::uint64_t, Rect) { not_on_this_pc("a window move"); }

void Engine::on_window_move_ended(Rect, std::uint64_t) { not_on_this_pc("the end of a window move"); }

void Engine::on_clipboard_message(NodeId, const ClipOffer&, const IpAddr&) { not_on_this_pc("Clipboard"); }

void Engine::clear_shelf_history() { not_on_this_pc("the clipboard shelf"); }

void Engine::on_controller_shelf(const std::vector<ShelfItem>&, const IpAddr&) { not_on_this_pc("Shelf"); }

void Engine::on_drag_query(NodeId) { not_on_this_pc("DragQuery"); }

void Engine::on_drag_handoff(std::uint64_t, NodeId) { not_on_this_pc("DragHandoff"); }

void Engine::on_receive_window(const Msg&, const IpAddr&) { not_on_this_pc("ReceiveWindow"); }

void Engine::on_receive_files(const Msg&, const IpAddr&) { not_on_this_pc("ReceiveFiles"); }

void Engine::start_move_to_peer(NodeId, NodeId, std::int32_t, std::int32_t, const DragDetails&) {
  not_on_this_pc("a move over the edge");
}

void Engine::end_span() {}

void Engine::forget_offer_given(NodeId) {}

void Engine::on_files_moved(std::string, std::vector<std::filesystem::path>) { not_on_this_pc("FilesMoved"); }

void Engine::on_transfer_progress(TransferStatus) { not_on_this_pc("TransferProgress"); }

void Engine::on_copied_files_ready(std::vector<std::filesystem::path>, std::uint64_t) {
  not_on_this_pc("CopiedFilesReady");
}

void Engine::on_window_list(WindowListResult, NodeId) { not_on_this_pc("WindowList"); }

void Engine::on_streams_changed(StreamStatus) { not_on_this_pc("StreamsChanged"); }

void Engine::on_update_progress(std::string, std::string) { not_on_this_pc("UpdateProgress"); }

void Engine::on_later_command(Command& command) {
  std::visit(
      [&](const auto& c) {
        using C = std::decay_t<decltype(c)>;
        if constexpr (std::is_same_v<C, Command::SendFiles>) {
          not_on_this_pc("SendFiles");
        } else if constexpr (std::is_same_v<C, Command::ListWindows>) {
          not_on_this_pc("ListWindows");
        } else if constexpr (std::is_same_v<C, Command::MoveWindow>) {
          not_on_this_pc("MoveWindow");
        } else if constexpr (std::is_same_v<C, Command::StopStream>) {
          not_on_this_pc("StopStream");
        } else if constexpr (std::is_same_v<C, Command::ShowScreen>) {
          not_on_this_pc("ShowScreen");
        } else if constexpr (std::is_same_v<C, Command::ShelfCopy>) {
          not_on_this_pc("ShelfCopy");
        } else if constexpr (std::is_same_v<C, Command::ShelfPaste>) {
          not_on_this_pc("ShelfPaste");
        } else if constexpr (std::is_same_v<C, Command::ShelfDrag>) {
          not_on_this_pc("ShelfDrag");
        } else if constexpr (std::is_same_v<C, Command::CloseShelf>) {
          not_on_this_pc("CloseShelf");
        } else if constexpr (std::is_same_v<C, Command::ClearShelf>) {
          not_on_this_pc("ClearShelf");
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

// The dispatch of every event on the engine's channel, and the results of membership work
// that ran elsewhere: joining with a code, a phone paired with a code, a PC that would not
// become the main PC, and another PC asking this PC to become the main PC.

#include <type_traits>

#include "tndl/core/engine/state.hpp"
#include "tndl/core/net/phones.hpp"

namespace tndl {

void Engine::handle_event(EngineEvent event) {
  std::visit(
      [&](auto& ev) {
        using E = std::decay_t<decltype(ev)>;
        if constexpr (std::is_same_v<E, EngineEvent::Platform>) {
          handle_platform_event(std::move(ev.event));
        } else if constexpr (std::is_same_v<E, EngineEvent::FilesMoved>) {
          on_files_moved(std::move(ev.to), std::move(ev.paths));
        } else if constexpr (std::is_same_v<E, EngineEvent::BeaconHeard>) {
          on_beacon(ev);
          // Its strings and screen list go back to the discovery thread for the next beacon.
          shared->spare_beacons.give_back(std::move(ev.beacon));
        } else if constexpr (std::is_same_v<E, EngineEvent::LinkUp>) {
          on_link_up(std::move(ev.link));
        } else if constexpr (std::is_same_v<E, EngineEvent::CodeChanged> ||
                             std::is_same_v<E, EngineEvent::RemoteChanged>) {
          changed = true;
        } else if constexpr (std::is_same_v<E, EngineEvent::PcJoined>) {
          joined_pc = std::move(ev.name);
          changed = true;
        } else if constexpr (std::is_same_v<E, EngineEvent::PhonePaired>) {
          on_phone_paired(std::move(ev));
        } else if constexpr (std::is_same_v<E, EngineEvent::JoinResult>) {
          on_join_result(std::move(ev));
        } else if constexpr (std::is_same_v<E, EngineEvent::MakeMainResult>) {
          make_main_refusals[ev.node] = std::move(ev.text);
          changed = true;
        } else if constexpr (std::is_same_v<E, EngineEvent::DialFailed>) {
          on_dial_failed(std::move(ev));
        } else if constexpr (std::is_same_v<E, EngineEvent::PeerMessage>) {
          on_peer_message(std::move(ev));
        } else if constexpr (std::is_same_v<E, EngineEvent::LinkClosed>) {
          on_link_closed(std::move(ev));
        } else if constexpr (std::is_same_v<E, EngineEvent::OfficeCommand>) {
          on_office_command(std::move(ev));
        } else if constexpr (std::is_same_v<E, EngineEvent::RemoteInput>) {
          on_remote_input(std::move(ev.input));
        } else if constexpr (std::is_same_v<E, EngineEvent::UpdateProgress>) {
          on_update_progress(std::move(ev.pc), std::move(ev.outcome));
        } else if constexpr (std::is_same_v<E, EngineEvent::BecomeMainAsked>) {
          on_become_main_asked(std::move(ev));
        } else if constexpr (std::is_same_v<E, EngineEvent::TransferProgress>) {
          on_transfer_progress(std::move(ev.status));
        } else if constexpr (std::is_same_v<E, EngineEvent::CopiedFilesReady>) {
          on_copied_files_ready(std::move(ev.paths), ev.offer);
        } else if constexpr (std::is_same_v<E, EngineEvent::WindowList>) {
          on_window_list(std::move(ev.result), ev.node);
        } else if constexpr (std::is_same_v<E, EngineEvent::StreamsChanged>) {
          on_streams_changed(std::move(ev.status));
        } else if constexpr (std::is_same_v<E, EngineEvent::DisplayModes>) {
          on_display_modes(std::move(ev));
        } else if constexpr (std::is_same_v<E, EngineEvent::DisplayModeSet>) {
          on_display_mode_set(std::move(ev));
        } else if constexpr (std::is_same_v<E, EngineEvent::Command>) {
          handle_command(std::move(ev.command));
        } else if constexpr (std::is_same_v<E, EngineEvent::Tick>) {
          tick();
        }
      },
      static_cast<EngineEvent::variant&>(event));
}

void Engine::on_join_result(engine_event::JoinResult ev) {
  if (auto* error = std::get_if<std::string>(&ev.result)) {
    kEngineLog.warn("joining with the code did not work: {}", *error);
    join_outcome = JoinState::Message{std::move(*error)};
  } else {
    auto& ok = std::get<JoinSuccess>(ev.result);
    kEngineLog.info("joined the office of {} with the code", ok.main_name);
    join_outcome = JoinState::Idle{};
    set_office_key(ok.key);
  }
  changed = true;
}

void Engine::on_phone_paired(engine_event::PhonePaired ev) {
  if (client) {
    kEngineLog.warn("a phone got a key with a code, but this PC is not the main PC any more");
    return;
  }
  std::vector<PhoneEntry> list;
  for (const auto& p : phones) {
    if (p.id != ev.id) list.push_back(p);
  }
  if (list.size() >= kMaxPhones) {
    kEngineLog.warn("at most {} phones: \"{}\" was not added", kMaxPhones, ev.name);
    return;
  }
  list.push_back(PhoneEntry{ev.id, ev.name, std::move(ev.key)});
  seal_phone_keys(std::move(list));
  kEngineLog.info("phone \"{}\" added with a code", ev.name);
  paired_phone = std::move(ev.name);
  phone_key_shown.reset();
  changed = true;
}

void Engine::on_become_main_asked(engine_event::BecomeMainAsked ev) {
  auto* ask = ev.msg.get_if<Msg::BecomeMain>();
  if (!ask) return;
  auto it = peers.find(ev.node);
  const bool known = it != peers.end() && it->second.key_matches;
  kEngineLog.info("{} asked this PC to become the main PC{}", ev.from, known ? "" : " (unknown PC)");
  become_main(std::move(ask->layout));
}

}  // namespace tndl

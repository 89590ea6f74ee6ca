// The commands of the main window and the command line. A command never answers its sender:
// its outcome shows in the published status, in log lines and in later events.

#include <algorithm>
#include <type_traits>

#include "tndl/core/engine/state.hpp"
#include "tndl/core/net/pairing.hpp"
#include "tndl/core/net/phones.hpp"
#include "tndl/core/settings/layout.hpp"
#include "tndl/core/settings/names.hpp"
#include "tndl/proto/base/utf8.hpp"
#include "tndl/proto/crypto/keys.hpp"
#include "tndl/proto/files/fs.hpp"
#include "tndl/proto/os/random.hpp"
#include "tndl/proto/os/thread.hpp"
#include "tndl/proto/wire/pair.hpp"

namespace tndl {

void start_become_main_request(const std::string& name, const SharedPtr& shared, std::optional<Layout> desk,
                               const SocketAddr& address, NodeId node);

namespace {

constexpr std::size_t kMaxTypedName = 40;

// Trimmed of white space at both ends and cut to its first 40 characters.
std::string typed_name(std::string_view text) { return first_chars(trim_unicode_white_space(text), kMaxTypedName); }

}  // namespace

void Engine::handle_command(Command command) {
  bool mark = true;
  std::visit(
      [&](auto& c) {
        using C = std::decay_t<decltype(c)>;
        // ---- Office key, codes and phones.
        if constexpr (std::is_same_v<C, Command::SetOfficeKey>) {
          set_office_key(c.key);
        } else if constexpr (std::is_same_v<C, command::Reserved1> || std::is_same_v<C, command::Reserved2>) {
        } else if constexpr (std::is_same_v<C, Command::ShowPcCode>) {
          if (!office_key) {
            kEngineLog.warn("no office key yet: create one first");
          } else if (client) {
            kEngineLog.warn("only the main PC shows a code for adding a PC");
          } else {
            show_pairing_code(*shared, PairingKind::Pc{*office_key}, own_name());
            joined_pc.reset();
            paired_phone.reset();
            kEngineLog.info("a code for adding a PC is shown for {} minutes ({} tries)", 10, 3);
          }
        } else if constexpr (std::is_same_v<C, Command::StopPcCode>) {
          stop_pairing_code(*shared);
          kEngineLog.info("the code for adding a PC was stopped");
        } else if constexpr (std::is_same_v<C, Command::JoinWithCode>) {
          join_with_code(c.code, c.main);
        } else if constexpr (std::is_same_v<C, Command::AddPhoneWithKey>) {
          if (client) {
            kEngineLog.warn("phones are added on the main PC");
          } else if (phones.size() >= kMaxPhones) {
            kEngineLog.warn("at most {} phones", kMaxPhones);
          } else {
            std::string name = typed_name(c.name);
            if (name.empty()) name = "Phone";
            std::string key = generate_office_key();
            auto list = phones;
            list.push_back(PhoneEntry{random_u64(), name, key});
            seal_phone_keys(std::move(list));
            kEngineLog.info("phone \"{}\" added: type its key in the phone app", name);
            phone_key_shown = std::pair{std::move(name), std::move(key)};
          }
        } else if constexpr (std::is_same_v<C, Command::ShowPhoneCode>) {
          if (client) {
            kEngineLog.warn("phones are added on the main PC");
          } else if (phones.size() >= kMaxPhones) {
            kEngineLog.warn("at most {} phones", kMaxPhones);
          } else {
            show_phone_code(*shared, c.name, own_name());
            joined_pc.reset();
            paired_phone.reset();
            kEngineLog.info("a code for adding a phone is shown for {} minutes ({} tries)", 10, 3);
          }
        } else if constexpr (std::is_same_v<C, Command::RemovePhone>) {
          if (client) {
            kEngineLog.warn("phones are removed on the main PC");
            return;
          }
          auto it = std::find_if(phones.begin(), phones.end(), [&](const PhoneEntry& p) { return p.id == c.phone; });
          if (it == phones.end()) return;
          const PhoneEntry removed = *it;
          std::vector<PhoneEntry> rest;
          for (const auto& p : phones) {
            if (p.id != c.phone) rest.push_back(p);
          }
          seal_phone_keys(std::move(rest));
          if (phone_key_shown && phone_key_shown->second == removed.key) phone_key_shown.reset();
          kEngineLog.info("phone \"{}\" removed: it cannot connect any more", removed.name);
        } else if constexpr (std::is_same_v<C, Command::DismissPhoneKey>) {
          phone_key_shown.reset();

          // ---- Desk, name, main PC, settings.
        } else if constexpr (std::is_same_v<C, Command::SetName>) {
          config.name = typed_name(c.name);
          const std::string shown = own_name();
          for (Cell& cell : layout.cells) {
            if (cell.node == node_id()) cell.name = desk_name(shown);
          }
          publish_identity();
          if (client) {
            save_settings();
          } else {
            broadcast_layout();
          }
        } else if constexpr (std::is_same_v<C, Command::MakeMain>) {
          mark = make_main(c.node);
        } else if constexpr (std::is_same_v<C, Command::MoveScreens>) {
          if (client) return;
          if (!find_cell(layout.cells, c.node)) {
            std::erase(config.off_desk, c.node);
            auto it = peers.find(c.node);
            set_cell_screens(layout, c.node, pc_name(c.node),
                             it != peers.end() ? it->second.screens : std::vector<Rect>{});
          }
          if (auto places = drag_on_desk(layout.cells, c.node, c.one_screen, c.screen, c.dx, c.dy)) {
            set_cell_places(layout, c.node, std::move(*places));
          }
          broadcast_layout();
        } else if constexpr (std::is_same_v<C, Command::RemoveFromDesk>) {
          if (client || c.node == node_id()) return;
          if (std::find(config.off_desk.begin(), config.off_desk.end(), c.node) == config.off_desk.end()) {
            config.off_desk.push_back(c.node);
            save_settings();
          }
          if (remove_cell(layout, c.node)) broadcast_layout();
        } else if constexpr (std::is_same_v<C, Command::SetOptions>) {
          set_options(std::move(c.options));
        } else if constexpr (std::is_same_v<C, Command::Connect>) {
          if (std::none_of(dial_list.begin(), dial_list.end(),
                           [&](const DialTarget& t) { return t.address == c.address; })) {
            dial_list.push_back(DialTarget{c.address, clock.now()});
          }
        } else if constexpr (std::is_same_v<C, Command::LineUp>) {
          if (client) return;
          if (line_up_as_in_windows(layout, c.node)) broadcast_layout();

          // ---- Display modes.
        } else if constexpr (std::is_same_v<C, Command::QueryDisplayModes>) {
          start_display_modes_query(c.node, c.screen);
        } else if constexpr (std::is_same_v<C, Command::SetDisplayMode>) {
          if (keep_mode && !keep_mode->error) {
            kEngineLog.info("another display mode is waiting to be kept");
            return;
          }
          keep_mode = ModeChange{std::nullopt, std::nullopt, c.node, 0, c.mode, c.screen};
          // A change whose job never starts gets no answer: it ends here, or it would wait for
          // ever and refuse every later change.
          if (auto st = open_display_thread(c.node, c.screen, c.mode, 15); !st) mode_change_failed(st.error().text());
        } else if constexpr (std::is_same_v<C, Command::KeepDisplayMode>) {
          auto change = std::exchange(keep_mode, std::nullopt);
          if (!change || !change->previous) return;
          start_keep_mode_thread(change->node, change->screen);
          kEngineLog.info("kept {} on screen {} of {}", change->mode, change->screen + 1, pc_name(change->node));
        } else if constexpr (std::is_same_v<C, Command::RevertDisplayMode>) {
          auto change = std::exchange(keep_mode, std::nullopt);
          if (!change || !change->previous) return;
          (void)open_display_thread(change->node, change->screen, *change->previous, 0);

          // ---- Cursor, wake, power, quit.
        } else if constexpr (std::is_same_v<C, Command::CursorTo>) {
          if (!client) cursor_to_pc(c.node);
        } else if constexpr (std::is_same_v<C, Command::CursorToScreen>) {
          cursor_to_screen(c.node, c.screen);
        } else if constexpr (std::is_same_v<C, Command::Wake>) {
          wake_pc(c.node);
        } else if constexpr (std::is_same_v<C, Command::Power>) {
          power_command(c.node, c.action);
        } else if constexpr (std::is_same_v<C, Command::Quit>) {
          quit();
          // ---- Files and the clipboard shelf.
        } else if constexpr (std::is_same_v<C, Command::SendFiles>) {
          send_files(c.node, std::move(c.paths));
        } else if constexpr (std::is_same_v<C, Command::ShelfCopy>) {
          (void)shelf_item_to_clipboard(c.item);
        } else if constexpr (std::is_same_v<C, Command::ShelfPaste>) {
          paste_from_shelf(c.item);
        } else if constexpr (std::is_same_v<C, Command::ShelfDrag>) {
          drag_from_shelf(c.items);
        } else if constexpr (std::is_same_v<C, Command::CloseShelf>) {
          client_shelf.reset();
        } else if constexpr (std::is_same_v<C, Command::ClearShelf>) {
          clear_shelf();
        } else {
          // Windows and streams, updates and remote access.
          on_later_command(command);
        }
      },
      static_cast<Command::variant&>(command));
  if (mark) changed = true;
}

void Engine::join_with_code(const std::string& typed, NodeId main) {
  auto code = normalize_code(typed);
  if (!code) {
    join_outcome = JoinState::Message{"The code has 6 digits."};
    return;
  }
  auto it = peers.find(main);
  if (it == peers.end() || !it->second.beacon_address) {
    join_outcome = JoinState::Message{"That main PC is not seen on the network any more."};
    return;
  }
  join_outcome = JoinState::Joining{};
  const SocketAddr address = *it->second.beacon_address;
  kEngineLog.info("joining the office of {} with a code", address);
  JoinRequest request{address, std::move(*code), node_id(), own_name(), shared->events};
  auto started = spawn_detached_thread("tndl-join", [request = std::move(request)]() mutable {
    join_with_code_thread(std::move(request));
  });
  if (!started) join_outcome = JoinState::Message{"Could not start."};
}

bool Engine::make_main(NodeId node) {
  if (node == node_id()) {
    if (client) become_main(std::nullopt);
    return true;
  }
  auto it = peers.find(node);
  if (it == peers.end()) return false;
  const Peer& peer = it->second;
  if (!peer.beacon_address || !peer.key_matches) {
    kEngineLog.warn("{} cannot be reached with this office key", peer.name);
    return false;
  }
  kEngineLog.info("asking {} to become the main PC", peer.name);
  start_become_main_request(peer.name, shared, layout, *peer.beacon_address, node);
  return true;
}

void Engine::set_options(Options options) {
  const std::filesystem::path receive = options.receive_dir ? *options.receive_dir : start.default_receive_dir;
  shared->receive_folder.set(extended_absolute(receive));
  shared->clipboard_files_limit.store(clipboard_limit_bytes(options.clipboard_files_max_mb));
  shared->share_screen_preview.store(options.share_screen_preview);
  const RemoteOptions& before = config.options.remote;
  const RemoteOptions& after = options.remote;
  const bool remote_changed = before.enabled != after.enabled || before.ask != after.ask ||
                              before.full_control != after.full_control || before.relay != after.relay ||
                              before.relay_key != after.relay_key;
  config.options = std::move(options);
  save_settings();
  if (remote_changed) push_remote_options();
  set_manual_peers();
  update_edge_mask();
}

void Engine::quit() {
  release_phone_input();
  cursor_back_home();
  for (auto& [node, peer] : peers) drop_link(peer, std::string("Tandrel closed"));
  release_held_keys();
  save_settings();
  stop = true;
}

}  // namespace tndl

// Phones: the list of phones with a key of their own, the results of pairing and joining,
// phone input on the main PC, and the office commands phones and remote viewers send.

#include <algorithm>
#include <type_traits>

#include "tndl/core/engine/state.hpp"
#include "tndl/core/net/phones.hpp"
#include "tndl/core/settings/layout.hpp"
#include "tndl/proto/base/hex.hpp"

namespace tndl {

void Engine::seal_phone_keys(std::vector<PhoneEntry> list) {
  list = normalize_phone_list(list);

  std::vector<PhoneConfig> sealed;
  bool all_sealed = true;
  for (const PhoneEntry& p : list) {
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(p.key.data());
    auto s = platform->seal_key(std::span<const std::uint8_t>(bytes, p.key.size()));
    if (!s) {
      all_sealed = false;
      break;
    }
    sealed.push_back(PhoneConfig{p.id, p.name, hex_string(*s)});
  }
  if (all_sealed) {
    config.phones = std::move(sealed);
  } else {
    kEngineLog.error("Windows could not protect the phone keys: new ones are used for this session only");
    std::erase_if(config.phones, [&](const PhoneConfig& c) {
      return std::none_of(list.begin(), list.end(), [&](const PhoneEntry& p) { return p.id == c.id; });
    });
  }
  phones = std::move(list);

  phones_published = 0;
  if (!client || controller) {
    phones_published = 1;
    set_phone_entries(*shared, collect_phone_keys(phones));
  }
  save_settings();
  if (!client) {
    for (auto& [node, peer] : peers) {
      if (peer.link) peer.link->queue.send(Msg::Phones{phones});
    }
  }
}

void Engine::release_phone_input() {
  auto buttons = std::exchange(remote_buttons, {});
  auto keys = std::exchange(remote_keys, {});
  for (std::uint8_t b : buttons) {
    const auto button = static_cast<MouseButton>(b);
    if (away) {
      route_input_event(PlatformEvent::Button{false, button});
    } else {
      platform->inject(InjectInput::Button{button, false});
    }
  }
  for (const HeldKey& k : keys) {
    const KeyEvent up{k.scan, k.vk, k.extended, true};
    if (away) {
      route_input_event(PlatformEvent::Key{up});
    } else {
      platform->inject(InjectInput::Key{up});
    }
  }
}

void Engine::on_remote_input(RemoteInput input) {
  // What a phone still holds is let go also on a PC that has become a client since.
  if (std::holds_alternative<RemoteInput::ReleaseAll>(input)) {
    release_phone_input();
    return;
  }
  if (client) return;
  std::visit(
      [&](auto& in) {
        using I = std::decay_t<decltype(in)>;
        if constexpr (std::is_same_v<I, RemoteInput::Move>) {
          if (away) {
            on_mouse_delta(in.dx, in.dy);
            return;
          }
          // The phone moves this PC's cursor; at an edge it crosses like the mouse would, but
          // without the corner guard or the switch delay.
          auto at = platform->cursor_pos();
          if (!at) return;
          const std::vector<Rect> list = normalize_rects(screens);
          const Rect& screen = list[rect_index_at(list, at->x, at->y)];
          const EdgeStep step = step_in_rect(screen, at->x, at->y, in.dx, in.dy);
          Point next = step.point;
          if (step.kind != StepKind::Inside) {
            if (auto target = find_target_screen(node_id(), static_cast<std::uint8_t>(step.edge), step.point.x,
                                                 step.point.y)) {
              if (target->node != node_id()) {
                switch_cursor_to(target->node, target->point.x, target->point.y);
                return;
              }
              next = target->point;
            }
          }
          platform->set_cursor_pos(next.x, next.y);
        } else if constexpr (std::is_same_v<I, RemoteInput::Button>) {
          const auto n = static_cast<std::uint8_t>(in.button);
          if (in.down) {
            remote_buttons.insert(n);
          } else {
            remote_buttons.erase(n);
          }
          if (away) {
            route_input_event(PlatformEvent::Button{in.down, in.button});
          } else {
            platform->inject(InjectInput::Button{in.button, in.down});
          }
        } else if constexpr (std::is_same_v<I, RemoteInput::Wheel>) {
          if (away) {
            route_input_event(PlatformEvent::Wheel{in.delta, in.horizontal});
          } else {
            platform->inject(InjectInput::Wheel{in.delta, in.horizontal});
          }
        } else if constexpr (std::is_same_v<I, RemoteInput::Key>) {
          const HeldKey key{in.event.scan, in.event.vk, in.event.extended};
          if (in.event.up) {
            remote_keys.erase(key);
          } else {
            remote_keys.insert(key);
          }
          if (away) {
            route_input_event(PlatformEvent::Key{in.event});
          } else {
            platform->inject(InjectInput::Key{in.event});
          }
        } else if constexpr (std::is_same_v<I, RemoteInput::Text>) {
          if (away) {
            send_to_peer(cursor_owner, Msg::TypeText{in.text});
          } else {
            platform->inject(InjectInput::Text{in.text});
          }
        } else {
          release_phone_input();
        }
      },
      static_cast<RemoteInput::variant&>(input));
}

void Engine::on_office_command(engine_event::OfficeCommand ev) {
  if (client) return;
  kEngineLog.info("{}: {}", ev.from, ev.command);
  std::visit(
      [&](const auto& c) {
        using C = std::decay_t<decltype(c)>;
        if constexpr (std::is_same_v<C, tndl::OfficeCommand::Wake>) {
          wake_pc(c.node);
        } else if constexpr (std::is_same_v<C, tndl::OfficeCommand::Power>) {
          power_command(c.node, static_cast<std::uint8_t>(c.action));
        } else {
          cursor_to_screen(c.node, c.screen);
        }
      },
      static_cast<const tndl::OfficeCommand::variant&>(ev.command));
}

}  // namespace tndl

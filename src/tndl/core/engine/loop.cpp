// The engine loop with its 50 ms deadline, and the tick: the engine's clock.

#include <algorithm>
#include <chrono>

#include "tndl/core/engine/state.hpp"
#include "tndl/core/net/links.hpp"
#include "tndl/core/net/listener.hpp"
#include "tndl/core/net/phones.hpp"
#include "tndl/core/remote/relay.hpp"
#include "tndl/core/settings/layout.hpp"
#include "tndl/core/transfer/fetch.hpp"
#include "tndl/core/transfer/receive.hpp"
#include "tndl/proto/base/hex.hpp"
#include "tndl/proto/crypto/keys.hpp"

namespace tndl {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

constexpr milliseconds kTickInterval{50};
constexpr seconds kShelfFilesWait{60};
constexpr milliseconds kCatchWait{650};
constexpr seconds kScreenCheckEvery{2};
constexpr seconds kTargetRefreshEvery{10};
constexpr seconds kDialListRetry{3};
constexpr seconds kPingEvery{1};
constexpr seconds kDragQueryWait{1};
constexpr std::uint64_t kModeChangeGraceMs = 1000;
constexpr milliseconds kPublishEvery{120};

// A time span between two instants; 0 when `later` is before `earlier`.
Instant::duration since(Instant earlier, Instant later) {
  return later > earlier ? later - earlier : Instant::duration::zero();
}

}  // namespace

Engine::~Engine() {
  if (network_started) stop_listener_and_discovery(*shared);
}

void Engine::set_up() {
  // 1 and 2. The desk for the other threads; the settings for the agent.
  publish_layout();
  platform->settings_saved(config);

  // 3. The remote-access key pair: the saved one when it can be read, else a new one.
  if (config.remote_key_sealed) {
    if (auto sealed = hex_decode(*config.remote_key_sealed)) {
      if (auto plain = platform->unseal_key(*sealed); plain && plain->size() == 64) {
        std::array<std::uint8_t, 64> pair{};
        std::copy(plain->begin(), plain->end(), pair.begin());
        remote_keypair = pair;
      }
    }
  }
  if (!remote_keypair) {
    if (auto made = generate_static_keypair()) {
      std::array<std::uint8_t, 64> pair{};
      std::copy(made->private_key.begin(), made->private_key.end(), pair.begin());
      std::copy(made->public_key.begin(), made->public_key.end(), pair.begin() + 32);
      if (auto sealed = platform->seal_key(pair)) {
        config.remote_key_sealed = hex_string(*sealed);
      } else {
        config.remote_key_sealed.reset();
      }
      save_settings();
      remote_keypair = pair;  // a pair that could not be sealed serves this run only
    }
  }

  // 4 and 5. Remote access follows its settings in Shared: the relay client starts with the
  // network and ends with it.
  push_remote_options();
  if (network_started) spawn_remote_thread(shared);

  // 6 and 7.
  update_edge_mask();
  refresh_shared_state();
  publish_update_policy();
}

void Engine::run() {
  set_up();
  // Senders may have input handled in this engine's turn while the loop runs, and never after:
  // the engine may go as soon as the loop ends.
  struct Taking {
    EventReceiver& events;
    Taking(EventReceiver& e, Taker<EngineEvent>* taker) : events(e) { events.set_taker(taker); }
    ~Taking() { events.set_taker(nullptr); }
  } taking(events, this);

  Instant deadline = clock.now();
  for (;;) {
    // An event is taken and handled in one hold of the turn, so a sender that finds the queue
    // empty in the turn knows that everything sent before it has been handled.
    const RecvStatus got = events.wait_until(deadline);
    if (got == RecvStatus::Closed) break;
    const auto turn = events.take_turn();
    if (got == RecvStatus::Value) {
      if (auto event = events.try_recv()) handle_event(std::move(*event));
    }
    const Instant now = clock.now();
    if (now >= deadline) {
      deadline = now + kTickInterval;
      tick();
    }
    if (stop) {
      refresh_shared_state();
      break;
    }
  }
  end_previews();
  kEngineLog.info("engine stopped");
}

void Engine::tick() {
  // 1. A shelf paste that is due.
  if (shelf_paste) {
    const Instant t = clock.now();
    if (shelf_paste->kind == 0 && t >= shelf_paste->at) {
      shelf_paste.reset();
      if (!away && platform->foreground_unchanged()) {
        const KeyEvent keys[] = {{0x1D, 0x11, false, false}, {0x2F, 0x56, false, false},
                                 {0x2F, 0x56, false, true}, {0x1D, 0x11, false, true}};
        for (const auto& k : keys) platform->inject(InjectInput::Key{k});
        kEngineLog.info("clipboard shelf: pasted");
      } else {
        kEngineLog.info("clipboard shelf: the keyboard is somewhere else now; Ctrl+V pastes it");
      }
    } else if (shelf_paste->kind == 1 && since(shelf_paste->at, t) > kShelfFilesWait) {
      shelf_paste.reset();
      kEngineLog.info("clipboard shelf: the files are still coming; Ctrl+V pastes them when they are in");
    }
  }

  // 2. The hook's watchdog.
  const Instant now = clock.now();
  platform->keep_alive();
  forget_strangers(now);
  publish_update_policy();

  // 3. The phones the listener and the beacons accept.
  if (client) {
    const std::uint8_t want = controller ? 1 : 0;
    if (want != phones_published) {
      phones_published = want;
      set_phone_entries(*shared, controller ? collect_phone_keys(phones) : std::vector<PhoneKey>{});
    }
  } else if (phones_published == 0) {
    phones_published = 1;
    set_phone_entries(*shared, collect_phone_keys(phones));
  }

  // 4. A file catch that got no answer.
  if (pending_catch && since(pending_catch->at, now) > kCatchWait) drag_timers({});

  // 5. This PC's screens.
  if (now >= next_screen_check) {
    next_screen_check = now + kScreenCheckEvery;
    platform->read_screens(fresh_screens);
    if (!fresh_screens.empty() && fresh_screens != screens) {
      kEngineLog.info("screens changed: {}", screens_bounding_text(fresh_screens));
      screens = fresh_screens;
      publish_identity();
      if (!client && update_cell_screens(layout, node_id(), screens)) broadcast_layout();
      if (controller) send_to_peer(*controller, Msg::ScreensChanged{screens});
    }
  }

  // 6. Beacon targets.
  if (now >= next_target_refresh) {
    next_target_refresh = now + kTargetRefreshEvery;
    set_manual_peers();
    refresh_own_addresses();
  }
  // The clipboard cache, swept at start, again while the program runs, off this thread.
  if (now >= next_cache_sweep) {
    next_cache_sweep = now + kCacheSweepEvery;
    spawn_cache_sweep(shared);
  }
  // The write buffers a big file's receive left for the next, once none has come for a while.
  release_idle_write_buffers(now);

  // 7. Dialing and pings: the main PC's, and only with an office key.
  if (!client && current_office_keyset(*shared)) {
    std::vector<std::pair<NodeId, SocketAddr>> dials;
    for (auto& [node, peer] : peers) {
      if (peer.link || peer.dialing || !peer.key_matches || peer.beacon_protocol != kProtocolVersion) continue;
      if (!peer.beacon_address || peer.next_dial > now) continue;
      // The known address while it is heard and any other its beacons came from lately, in
      // turn: a recorded beacon sent from elsewhere costs a dial now and then, never the link.
      const std::vector<SocketAddr> addresses = dial_addresses(peer, now);
      if (addresses.empty()) continue;
      peer.dialing = true;
      peer.dialed = addresses[peer.dial_turn++ % addresses.size()];
      dials.emplace_back(node, *peer.dialed);
    }
    for (const auto& [node, address] : dials) {
      if (!spawn_dial_peer(shared, node, address)) {
        // A dial that never started must not leave the PC marked as being dialed for good.
        if (auto it = peers.find(node); it != peers.end()) it->second.dialing = false;
      }
    }

    const auto linked = [&](const SocketAddr& address) {
      return std::any_of(peers.begin(), peers.end(),
                         [&](const auto& p) { return p.second.link && p.second.link->remote == address; });
    };
    for (auto& target : dial_list) {
      if (now < target.next) continue;
      if (linked(target.address)) continue;
      target.next = now + kDialListRetry;
      spawn_dial_address(shared, target.address);
    }

    if (now >= next_ping) {
      next_ping = now + kPingEvery;
      const std::uint64_t t = clock.wall_ms().value_or(0);
      for (auto& [node, peer] : peers) {
        if (peer.link) peer.link->queue.send(Msg::Ping{t});
      }
    }
  }

  // 8. Links that went silent, main PC and clients alike.
  for (auto& link : stale_peers(peers, now)) {
    if (closing_links.contains(link.id)) continue;
    closing_links.insert(link.id);
    kEngineLog.warn("no answer from {} for 5 s: closing the link", link.hello.name);
    if (link.socket.valid()) link.socket.shutdown();
  }
  if (!closing_links.empty()) {
    std::erase_if(closing_links, [&](std::uint64_t id) {
      return std::none_of(peers.begin(), peers.end(),
                          [&](const auto& p) { return p.second.link && p.second.link->id == id; });
    });
  }

  // 9. A drag query that got no answer.
  if (pending_drag_query && since(pending_drag_query->at, now) > kDragQueryWait) pending_drag_query.reset();

  // 10. A display-mode change the user neither kept nor reverted.
  if (keep_mode && keep_mode->previous && keep_mode->deadline_ms != 0) {
    if (auto wall = clock.wall_ms(); wall && *wall > keep_mode->deadline_ms + kModeChangeGraceMs) {
      const NodeId node = keep_mode->node;
      const std::uint8_t screen = keep_mode->screen;
      keep_mode.reset();
      start_display_modes_query(node, screen);
      changed = true;
    }
  }

  // 11.
  update_edge_mask();

  // 12. Screen previews come with the streaming code.
  tick_previews(now);

  // 13. The screen under the cursor.
  std::optional<std::uint64_t> index;
  auto screen_of = [](const std::vector<Rect>& list, Point p) -> std::optional<std::uint64_t> {
    for (std::size_t i = 0; i < list.size(); ++i) {
      const Rect& r = list[i];
      if (std::int64_t{r.x} <= p.x && p.x < std::int64_t{r.x} + r.w && std::int64_t{r.y} <= p.y &&
          p.y < std::int64_t{r.y} + r.h) {
        return i;
      }
    }
    return std::nullopt;
  };
  if (away) {
    if (cursor_owner == node_id()) {
      index = screen_of(screens, cursor_pos);
    } else if (auto it = peers.find(cursor_owner); it != peers.end()) {
      index = screen_of(it->second.screens, cursor_pos);
    }
  } else if (auto p = platform->cursor_pos()) {
    index = screen_of(screens, *p);
  }
  if (index != cursor_screen) {
    cursor_screen = index;
    changed = true;
  }

  // 14. Publish at most every 120 ms; a PC that stops being heard changes the status too.
  if (next_fresh_change && now >= *next_fresh_change) {
    // Beacons that came since keep most PCs heard: only one heard at the last publish and
    // silent since changes what the window shows.
    next_fresh_change.reset();
    for (const auto& [node, peer] : peers) {
      if (!peer.last_beacon) continue;
      const Instant ends = *peer.last_beacon + kBeaconFresh;
      if (!beacon_fresh(peer.last_beacon, now)) {
        if (ends > last_publish) changed = true;
      } else if (!next_fresh_change || ends < *next_fresh_change) {
        next_fresh_change = ends;
      }
    }
  }
  if (since(last_publish, now) >= kPublishEvery) {
    if (changed) {
      refresh_shared_state();
    } else if (delays_changed) {
      publish_delays();
    }
  }
}

}  // namespace tndl

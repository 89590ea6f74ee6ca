// Display modes from the engine's side: jobs on threads of their own that list, change or keep
// a monitor's mode on this PC or on another one, and what the engine keeps of their results.

#include "tndl/core/stream/display.hpp"

#include "tndl/core/engine/state.hpp"
#include "tndl/proto/os/thread.hpp"

namespace tndl {
namespace {

constexpr std::uint64_t kKeepWindowMs = 15'000;

// The monitor's modes on this PC or at the address.
DisplayModesResult list_modes(const SharedPtr& shared, const DisplayTarget& target, std::uint8_t monitor) {
  if (!target.address) {
    auto platform = shared->streams.platform();
    if (!platform) return std::string(kNoMonitors);
    auto modes = platform->list_screen_modes(monitor);
    if (!modes) return modes.error().text();
    return std::move(*modes);
  }
  auto modes = request_display_modes(*shared, *target.address, monitor);
  if (!modes) return modes.error().text();
  return std::move(*modes);
}

void display_modes_thread(SharedPtr shared, NodeId node, std::uint8_t monitor, DisplayTarget target) {
  auto result = list_modes(shared, target, monitor);
  shared->events.send(EngineEvent::DisplayModes{std::move(result), node, monitor});
}

void display_mode_thread(SharedPtr shared, NodeId node, std::uint8_t monitor, DisplayMode mode, std::uint8_t keep,
                         DisplayTarget target) {
  Result<DisplayMode> before = target.address
                                   ? request_set_display_mode(*shared, *target.address, monitor, mode, keep)
                                   : apply_display_mode(shared, monitor, mode, keep);
  if (keep > 0) {
    std::variant<DisplayMode, std::string> result;
    if (before) {
      result = *before;
    } else {
      result = before.error().text();
    }
    shared->events.send(EngineEvent::DisplayModeSet{std::move(result), node, mode, monitor});
    return;
  }
  // Going back: whether it worked shows in the fresh list.
  auto modes = list_modes(shared, target, monitor);
  shared->events.send(EngineEvent::DisplayModes{std::move(modes), node, monitor});
}

void keep_mode_thread(SharedPtr shared, std::uint8_t monitor, DisplayTarget target) {
  if (!target.address) {
    clear_pending_mode(*shared, monitor);
    return;
  }
  (void)request_on_data_link(*shared, *target.address, Msg::KeepDisplayMode{monitor});
}

}  // namespace

std::optional<DisplayTarget> Engine::resolve_target(NodeId node) {
  if (node == node_id()) return DisplayTarget{};
  auto it = peers.find(node);
  std::optional<SocketAddr> address;
  if (it != peers.end() && (it->second.link || it->second.key_matches)) address = peer_data_address(it->second);
  if (!address) {
    kEngineLog.warn("{} cannot be reached", pc_name(node));
    return std::nullopt;
  }
  return DisplayTarget{address};
}

Status Engine::open_display_thread(NodeId node, std::uint8_t screen, DisplayMode mode, std::uint8_t keep_secs) {
  kEngineLog.info("screen {} of {} -> {}", screen + 1, pc_name(node), mode);
  auto target = resolve_target(node);
  if (!target) return fail(fmt::format("{} cannot be reached", pc_name(node)));
  return spawn_detached_thread("tndl-display", [shared = shared, node, screen, mode, keep_secs, t = *target] {
    display_mode_thread(shared, node, screen, mode, keep_secs, t);
  });
}

void Engine::mode_change_failed(const std::string& error) {
  if (!keep_mode) return;
  kEngineLog.warn("screen {} of {} cannot show {}: {}", keep_mode->screen + 1, pc_name(keep_mode->node),
                  keep_mode->mode, error);
  keep_mode->error = error;
  changed = true;
}

void Engine::start_display_modes_query(NodeId node, std::uint8_t screen) {
  auto target = resolve_target(node);
  if (!target) return;
  (void)spawn_detached_thread("tndl-display",
                              [shared = shared, node, screen, t = *target] { display_modes_thread(shared, node, screen, t); });
}

void Engine::start_keep_mode_thread(NodeId node, std::uint8_t screen) {
  auto target = resolve_target(node);
  if (!target) return;
  (void)spawn_detached_thread("tndl-display", [shared = shared, screen, t = *target] { keep_mode_thread(shared, screen, t); });
}

void Engine::on_display_modes(engine_event::DisplayModes ev) {
  if (const auto* error = std::get_if<std::string>(&ev.result)) {
    kEngineLog.warn("cannot read the modes of screen {} of {}: {}", ev.screen + 1, pc_name(ev.node), *error);
  }
  display_modes[{ev.node, ev.screen}] = std::move(ev.result);
  changed = true;
}

void Engine::on_display_mode_set(engine_event::DisplayModeSet ev) {
  if (!keep_mode || keep_mode->node != ev.node || keep_mode->screen != ev.screen || keep_mode->mode != ev.mode) return;
  if (const auto* before = std::get_if<DisplayMode>(&ev.result)) {
    if (*before == ev.mode) {
      keep_mode.reset();  // nothing changed: nothing to keep
    } else {
      keep_mode->previous = *before;
      keep_mode->deadline_ms = clock.wall_ms().value_or(0) + kKeepWindowMs;
    }
  } else {
    mode_change_failed(std::get<std::string>(ev.result));
  }
  start_display_modes_query(ev.node, ev.screen);
  changed = true;
}

}  // namespace tndl

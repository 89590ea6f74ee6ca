#include "tndl/win/input/portable/hook_logic.hpp"

#include <algorithm>
#include <exception>
#include <limits>

#include "tndl/proto/base/log.hpp"

namespace tndl::win {
namespace {

constexpr LogTarget kHookLogicLog{"tndl_win::hook"};

constexpr std::uint8_t kVkControl = 0x11;
constexpr std::uint8_t kVkMenu = 0x12;
constexpr std::uint8_t kVkHome = 0x24;
constexpr std::uint8_t kVkV = 0x56;
constexpr std::uint8_t kVkF1 = 0x70;
constexpr std::uint8_t kVkF12 = 0x7B;
constexpr std::uint8_t kVkScroll = 0x91;

constexpr std::uint8_t kLeftBit = 1;

// The button of a mouse message, or none for a message without one.
struct ButtonMessage {
  MouseButton button;
  bool down;
};

std::optional<ButtonMessage> button_of(const MouseEvent& e) {
  using namespace hook_msg;
  switch (e.message) {
    case kLButtonDown:
      return ButtonMessage{MouseButton::Left, true};
    case kLButtonUp:
      return ButtonMessage{MouseButton::Left, false};
    case kRButtonDown:
      return ButtonMessage{MouseButton::Right, true};
    case kRButtonUp:
      return ButtonMessage{MouseButton::Right, false};
    case kMButtonDown:
      return ButtonMessage{MouseButton::Middle, true};
    case kMButtonUp:
      return ButtonMessage{MouseButton::Middle, false};
    case kXButtonDown:
    case kXButtonUp: {
      const auto which = static_cast<std::uint16_t>(e.mouse_data >> 16);
      return ButtonMessage{which == 2 ? MouseButton::X2 : MouseButton::X1, e.message == kXButtonDown};
    }
    default:
      return std::nullopt;
  }
}

bool is_wheel(unsigned message) {
  return message == hook_msg::kMouseWheel || message == hook_msg::kMouseHWheel;
}

void refresh_keys_from_system(HookState& s, HookEnv& env) {
  std::uint8_t mods = 0;
  for (unsigned vk = 1; vk <= 255; ++vk) {
    const bool down = env.key_down(static_cast<std::uint8_t>(vk));
    s.keys_down_in_windows[vk].store(down);
    if (down) mods |= modifier_bit(static_cast<std::uint8_t>(vk));
  }
  s.modifiers.store(mods);
}

// The hook gives the cursor back by itself: the engine learns it from the event.
void release_input(HookState& s, HookEnv& env, PlatformEvent event) {
  s.captured.store(false);
  s.parking.store(false);
  s.warp_tick.store(env.tick());
  s.buttons_down_in_windows.store(0);
  env.hide_hider();
  s.send(std::move(event));
}

// True when the engine has not called keep_alive for longer than the limit; the capture then
// ends with Released.
bool watchdog_fired(HookState& s, HookEnv& env) {
  const std::uint64_t now = env.now_ms();
  const std::uint64_t last = s.keep_alive_ms.load();
  const std::uint64_t elapsed = now > last ? now - last : 0;
  if (elapsed <= kWatchdogMs) return false;
  release_input(s, env, PlatformEvent::Released{});
  return true;
}

void report_edge(HookState& s, Point at, std::uint8_t edge) {
  if (s.buttons_held.load() & kLeftBit) {
    s.send(PlatformEvent::DragEdgeHit{at.x, at.y, edge});
  } else {
    s.send(PlatformEvent::EdgeHit{at.x, at.y, edge});
  }
}

// The edge test of a move to `p` at home; true when the move is to be swallowed.
bool edge_test(HookState& s, HookEnv& env, Point p) {
  const bool own = s.own_screens.load();
  const std::uint8_t enabled = own ? 0x0F : s.edges.load();
  if (enabled == 0) return false;
  if (s.locked.load()) return false;
  const std::uint8_t held = s.buttons_held.load();
  if (held != 0 && (held & kLeftBit) == 0 && s.block_while_button.load()) return false;

  if (own) {
    // Every move onto another monitor of this PC goes through the engine, which knows where
    // that monitor stands on the desk.
    if (auto c = env.cursor_pos()) {
      const std::uintptr_t at_p = env.monitor_at(p);
      const std::uintptr_t at_c = env.monitor_nearest(*c);
      if (at_p != 0 && at_p != at_c) {
        if (auto rc = env.monitor_rect(at_c)) {
          report_edge(s, clamp_to_monitor(p, *rc), overshoot_edge(p, *rc));
          return true;
        }
      }
    }
  }

  const auto m = env.monitor_rect(env.monitor_nearest(p));
  if (!m) return false;
  const Point q = clamp_to_monitor(p, *m);
  const std::int64_t corner = s.corner_px.load();
  const bool sides_ok = std::int64_t{q.y} - m->top >= corner && std::int64_t{m->bottom} - 1 - q.y >= corner;
  const bool ends_ok = std::int64_t{q.x} - m->left >= corner && std::int64_t{m->right} - 1 - q.x >= corner;
  // The outermost pixel row or column itself counts as the edge. Points beside a monitor
  // are built in 64 bits and never asked for beyond the 32-bit range.
  auto free_beyond = [&](std::int64_t x, std::int64_t y) {
    if (x < std::numeric_limits<std::int32_t>::min() || x > std::numeric_limits<std::int32_t>::max() ||
        y < std::numeric_limits<std::int32_t>::min() || y > std::numeric_limits<std::int32_t>::max()) {
      return true;
    }
    return env.monitor_at(Point{static_cast<std::int32_t>(x), static_cast<std::int32_t>(y)}) == 0;
  };
  std::optional<std::uint8_t> edge;
  if ((enabled & 1) && sides_ok && p.x <= m->left && free_beyond(std::int64_t{m->left} - 1, q.y)) {
    edge = 0;
  } else if ((enabled & 2) && sides_ok && std::int64_t{p.x} >= std::int64_t{m->right} - 1 &&
             free_beyond(m->right, q.y)) {
    edge = 1;
  } else if ((enabled & 4) && ends_ok && p.y <= m->top && free_beyond(q.x, std::int64_t{m->top} - 1)) {
    edge = 2;
  } else if ((enabled & 8) && ends_ok && std::int64_t{p.y} >= std::int64_t{m->bottom} - 1 &&
             free_beyond(q.x, m->bottom)) {
    edge = 3;
  }
  if (edge) report_edge(s, q, *edge);
  return false;
}

// Whether injected input passes untouched: this program's own always, other programs' unless
// --test-input asks the hooks to treat it as the user's.
bool passes_as_injected(bool injected, std::uint64_t extra) {
  if (!injected) return false;
  if (extra == kInjectTag) return true;
  return !test_input_flag().load();
}

}  // namespace

std::uint8_t button_bit(MouseButton button) {
  switch (button) {
    case MouseButton::Left:
      return 1;
    case MouseButton::Right:
      return 2;
    case MouseButton::Middle:
      return 4;
    case MouseButton::X1:
      return 8;
    case MouseButton::X2:
      return 16;
  }
  return 0;
}

std::uint8_t modifier_bit(std::uint8_t vk) {
  switch (vk) {
    case 0x11:
    case 0xA2:
    case 0xA3:
      return 1;
    case 0x12:
    case 0xA4:
    case 0xA5:
      return 2;
    case 0x10:
    case 0xA0:
    case 0xA1:
      return 4;
    case 0x5B:
    case 0x5C:
      return 8;
    default:
      return 0;
  }
}

ParkSpot park_spot(const std::optional<MonitorRect>& primary) {
  std::int64_t x = 0;
  std::int64_t y = 0;
  std::int64_t w = 1000;
  std::int64_t h = 1000;
  if (primary) {
    x = primary->left;
    y = primary->top;
    w = std::int64_t{primary->right} - primary->left;
    h = std::int64_t{primary->bottom} - primary->top;
  }
  ParkSpot spot;
  spot.centre = Point{static_cast<std::int32_t>(x + w / 2), static_cast<std::int32_t>(y + h / 2)};
  spot.delta_limit = static_cast<std::int32_t>(std::clamp<std::int64_t>(std::min(w, h) / 4, 100, 1 << 30));
  return spot;
}

Point clamp_to_monitor(Point p, const MonitorRect& m) {
  const std::int32_t right = std::max(m.left, m.right - 1);
  const std::int32_t bottom = std::max(m.top, m.bottom - 1);
  return Point{std::clamp(p.x, m.left, right), std::clamp(p.y, m.top, bottom)};
}

std::uint8_t overshoot_edge(Point p, const MonitorRect& m) {
  const std::int64_t left = std::int64_t{m.left} - p.x;
  const std::int64_t right = std::int64_t{p.x} - (std::int64_t{m.right} - 1);
  const std::int64_t top = std::int64_t{m.top} - p.y;
  const std::int64_t bottom = std::int64_t{p.y} - (std::int64_t{m.bottom} - 1);
  std::uint8_t edge = 0;
  std::int64_t best = left;
  if (right >= best) {
    edge = 1;
    best = right;
  }
  if (top >= best) {
    edge = 2;
    best = top;
  }
  if (bottom >= best) edge = 3;
  return edge;
}

bool stamped_just_before(std::uint32_t time, std::uint32_t mark) {
  const std::uint32_t diff = mark - time;
  return diff >= 1 && diff <= 9999;
}

std::uint64_t pack_point(Point p) {
  return (std::uint64_t{static_cast<std::uint32_t>(p.x)} << 32) | static_cast<std::uint32_t>(p.y);
}

Point unpack_point(std::uint64_t v) {
  return Point{static_cast<std::int32_t>(static_cast<std::uint32_t>(v >> 32)),
               static_cast<std::int32_t>(static_cast<std::uint32_t>(v))};
}

HookState::HookState(EventSender sender, std::uint64_t now_ms, std::uint32_t tick)
    : events(std::move(sender)),
      keep_alive_ms(now_ms),
      park_tick(tick),
      warp_tick(tick),
      hide_point(pack_point(Point{std::numeric_limits<std::int32_t>::min(),
                                  std::numeric_limits<std::int32_t>::min()})) {}

void HookState::send(PlatformEvent event) const {
  // Input the engine can pass on at once is handled on this thread in the engine's turn when
  // nothing waits ahead of it, instead of waking the engine's thread for it.
  (void)events.send_or_take(EngineEvent{EngineEvent::Platform{std::move(event)}});
}

std::atomic<bool>& test_input_flag() {
  static std::atomic<bool> flag{false};
  return flag;
}

std::atomic<bool>& drag_button_held_flag() {
  static std::atomic<bool> flag{false};
  return flag;
}

namespace {

HookVerdict mouse_verdict(HookState& s, HookEnv& env, const MouseEvent& e) {
  const bool injected = (e.flags & (hook_msg::kMouseInjected | hook_msg::kMouseLowerIlInjected)) != 0;
  if (passes_as_injected(injected, e.extra)) return HookVerdict::Pass;

  const auto button = button_of(e);
  if (button) {
    const std::uint8_t bit = button_bit(button->button);
    if (button->down) {
      s.buttons_held.fetch_or(bit);
    } else {
      s.buttons_held.fetch_and(static_cast<std::uint8_t>(~bit));
      s.buttons_released_by_us.fetch_and(static_cast<std::uint8_t>(~bit));
      if (button->button == MouseButton::Left) drag_button_held_flag().store(false);
    }
  }

  if (s.captured.load()) {
    if (watchdog_fired(s, env)) return HookVerdict::Pass;
    if (e.message == hook_msg::kMouseMove) {
      if (s.parking.load() || stamped_just_before(e.time, s.park_tick.load())) return HookVerdict::Swallow;
      const Point park = unpack_point(s.park_point.load());
      const Point cursor = env.cursor_pos().value_or(park);
      if (cursor != park && !s.player_holds_button.load()) env.post(kHookMsgRepark);
      const std::int64_t dx = std::int64_t{e.pt.x} - cursor.x;
      const std::int64_t dy = std::int64_t{e.pt.y} - cursor.y;
      const std::int64_t limit = s.delta_limit.load();
      if ((dx == 0 && dy == 0) || dx > limit || dx < -limit || dy > limit || dy < -limit) {
        return HookVerdict::Swallow;
      }
      s.send(PlatformEvent::MouseDelta{static_cast<std::int32_t>(dx), static_cast<std::int32_t>(dy)});
      return HookVerdict::Swallow;
    }
    if (is_wheel(e.message)) {
      const auto delta = static_cast<std::int16_t>(static_cast<std::uint16_t>(e.mouse_data >> 16));
      s.send(PlatformEvent::Wheel{delta, e.message == hook_msg::kMouseHWheel});
      return HookVerdict::Swallow;
    }
    if (button) {
      const std::uint8_t bit = button_bit(button->button);
      if (button->down) {
        s.send(PlatformEvent::Button{true, button->button});
        return HookVerdict::Swallow;
      }
      // A release whose press reached Windows before the capture goes to Windows too.
      if (s.buttons_down_in_windows.load() & bit) {
        s.buttons_down_in_windows.fetch_and(static_cast<std::uint8_t>(~bit));
        return HookVerdict::Pass;
      }
      s.send(PlatformEvent::Button{false, button->button});
      return HookVerdict::Swallow;
    }
    return HookVerdict::Swallow;
  }

  // At home.
  if (s.cursor_hidden.load()) {
    const bool to_hide_point = e.message == hook_msg::kMouseMove && pack_point(e.pt) == s.hide_point.load();
    if (!to_hide_point) {
      s.cursor_hidden.store(false);
      env.post(kHookMsgShowCursor);
    }
  }
  if (button) {
    const std::uint8_t bit = button_bit(button->button);
    if (button->down) {
      s.buttons_down_in_windows.fetch_or(bit);
    } else {
      s.buttons_down_in_windows.fetch_and(static_cast<std::uint8_t>(~bit));
    }
    return HookVerdict::Pass;
  }
  if (e.message == hook_msg::kMouseMove) {
    // Moves stamped before the last warp are old ones that would undo it.
    if (stamped_just_before(e.time, s.warp_tick.load())) return HookVerdict::Swallow;
    return edge_test(s, env, e.pt) ? HookVerdict::Swallow : HookVerdict::Pass;
  }
  return HookVerdict::Pass;
}

HookVerdict keyboard_verdict(HookState& s, HookEnv& env, const KeyboardEvent& e) {
  const bool injected = (e.flags & (hook_msg::kKeyInjected | hook_msg::kKeyLowerIlInjected)) != 0;
  if (passes_as_injected(injected, e.extra)) return HookVerdict::Pass;

  const auto vk = static_cast<std::uint8_t>(e.vk & 0xFF);
  const bool up = (e.flags & hook_msg::kKeyUp) != 0;
  if (const std::uint8_t bit = modifier_bit(vk); bit != 0) {
    if (up) {
      s.modifiers.fetch_and(static_cast<std::uint8_t>(~bit));
    } else {
      s.modifiers.fetch_or(bit);
    }
  }
  // The repeats and the release of a key whose press was a hotkey are swallowed too.
  if (s.keys_swallowed[vk].load()) {
    if (up) s.keys_swallowed[vk].store(false);
    return HookVerdict::Swallow;
  }

  const bool captured = s.captured.load();
  if (!up && s.hotkeys.load()) {
    bool ctrl = false;
    bool alt = false;
    if (captured) {
      const std::uint8_t mods = s.modifiers.load();
      ctrl = (mods & 1) != 0;
      alt = (mods & 2) != 0;
    } else {
      ctrl = env.key_down(kVkControl);
      alt = env.key_down(kVkMenu);
    }
    if (ctrl && alt) {
      if (vk == kVkHome) {
        s.keys_swallowed[vk].store(true);
        if (captured) {
          release_input(s, env, PlatformEvent::Hotkey{0, 0});
        } else {
          s.send(PlatformEvent::Hotkey{0, 0});
        }
        return HookVerdict::Swallow;
      }
      if (vk >= kVkF1 && vk <= kVkF12) {
        s.keys_swallowed[vk].store(true);
        s.send(PlatformEvent::Hotkey{1, static_cast<std::uint8_t>(vk - 0x6F)});
        return HookVerdict::Swallow;
      }
      if (vk == kVkV) {
        s.keys_swallowed[vk].store(true);
        s.send(PlatformEvent::Hotkey{2, 0});
        return HookVerdict::Swallow;
      }
    } else if (!ctrl && !alt && vk == kVkScroll) {
      s.keys_swallowed[vk].store(true);
      s.send(PlatformEvent::Hotkey{3, 0});
      return HookVerdict::Swallow;
    }
  }

  if (captured) {
    if (watchdog_fired(s, env)) return HookVerdict::Pass;
    if (s.keys_down_in_windows[vk].load()) {
      // A key held since before the capture: its repeats stay here, its release goes to Windows.
      if (!up) return HookVerdict::Swallow;
      s.keys_down_in_windows[vk].store(false);
      return HookVerdict::Pass;
    }
    KeyEvent key;
    key.scan = static_cast<std::uint16_t>(e.scan);
    key.vk = static_cast<std::uint16_t>(e.vk);
    key.extended = (e.flags & hook_msg::kKeyExtended) != 0;
    key.up = up;
    s.send(PlatformEvent::Key{key});
    return HookVerdict::Swallow;
  }
  s.keys_down_in_windows[vk].store(!up);
  return HookVerdict::Pass;
}

}  // namespace

void park_cursor(HookState& s, HookEnv& env) {
  s.parking.store(true);
  const ParkSpot spot = park_spot(env.primary_monitor_rect());
  s.delta_limit.store(spot.delta_limit);
  if (env.has_hider()) env.show_hider_at(spot.centre);
  env.set_cursor_pos(spot.centre);
  s.park_point.store(pack_point(env.cursor_pos().value_or(spot.centre)));
  s.park_tick.store(env.tick());
  s.parking.store(false);
}

namespace {

void thread_message(HookState& s, HookEnv& env, unsigned message, std::int32_t x, std::int32_t y) {
  switch (message) {
    case kHookMsgCapture: {
      if (auto error = env.refresh_hooks()) kHookLogicLog.warn("could not refresh the input hooks: {}", *error);
      s.captured.store(true);
      refresh_keys_from_system(s, env);
      s.buttons_down_in_windows.store(
          static_cast<std::uint8_t>(s.buttons_held.load() & ~s.buttons_released_by_us.load()));
      park_cursor(s, env);
      break;
    }
    case kHookMsgRelease:
      s.cursor_hidden.store(false);
      env.hide_hider();
      // Stamped before the warp: a move made once the warp has begun is the user's, even when
      // this thread loses its processor inside the warp.
      s.warp_tick.store(env.tick());
      env.set_cursor_pos(Point{x, y});
      s.parking.store(false);
      s.captured.store(false);
      refresh_keys_from_system(s, env);
      s.buttons_down_in_windows.store(0);
      if (env.foreground_is_own_window()) env.focus_shell();
      break;
    case kHookMsgRepark:
      if (s.captured.load()) park_cursor(s, env);
      break;
    case kHookMsgPlaceCursor:
      if (!s.captured.load()) {
        s.warp_tick.store(env.tick());
        env.set_cursor_pos(Point{x, y});
      }
      break;
    case kHookMsgHideCursor:
      if (!s.captured.load() && s.cursor_hidden.load() && env.has_hider()) {
        const auto at = env.cursor_pos();
        if (!at) break;
        s.hide_point.store(pack_point(*at));
        env.show_hider_at(*at);
        env.set_cursor_pos(*at);
      }
      break;
    case kHookMsgShowCursor:
      if (!s.captured.load() && !s.cursor_hidden.load() && env.has_hider()) env.hide_hider();
      break;
    default:
      break;
  }
}

// What the hooks do when handling an event threw (the engine, which handles input on this
// thread, ran out of memory): the exception goes no further, since Windows calls the hook
// procedures and the hider's window procedure, and the event is left as if the hooks were not
// there: input passes on to Windows.
void handling_threw(const std::exception_ptr& thrown) noexcept {
  try {
    try {
      std::rethrow_exception(thrown);
    } catch (const std::exception& e) {
      kHookLogicLog.warn("an input event was passed on unhandled: {}", e.what());
    }
  } catch (...) {
  }
}

}  // namespace

HookVerdict on_mouse_event(HookState& s, HookEnv& env, const MouseEvent& e) noexcept {
  try {
    return mouse_verdict(s, env, e);
  } catch (...) {
    handling_threw(std::current_exception());
    return HookVerdict::Pass;
  }
}

HookVerdict on_keyboard_event(HookState& s, HookEnv& env, const KeyboardEvent& e) noexcept {
  try {
    return keyboard_verdict(s, env, e);
  } catch (...) {
    handling_threw(std::current_exception());
    return HookVerdict::Pass;
  }
}

void on_thread_message(HookState& s, HookEnv& env, unsigned message, std::int32_t x, std::int32_t y) noexcept {
  try {
    thread_message(s, env, message, x, y);
  } catch (...) {
    handling_threw(std::current_exception());
  }
}

void on_display_change(HookState& s, HookEnv& env) noexcept {
  try {
    if (s.captured.load()) park_cursor(s, env);
  } catch (...) {
    handling_threw(std::current_exception());
  }
}

void on_session_lock(HookState& s, HookEnv& env) noexcept {
  try {
    on_session_unlock(s);
    if (s.captured.load()) release_input(s, env, PlatformEvent::SessionLocked{});
  } catch (...) {
    handling_threw(std::current_exception());
  }
}

void on_session_unlock(HookState& s) {
  for (auto& k : s.keys_down_in_windows) k.store(false);
  s.modifiers.store(0);
  s.buttons_down_in_windows.store(0);
}

void begin_capture(HookState& s, HookEnv& env) {
  s.keep_alive_ms.store(env.now_ms());
  s.parking.store(true);
  s.captured.store(true);
  env.post(kHookMsgCapture);
}

void keep_alive(HookState& s, HookEnv& env) { s.keep_alive_ms.store(env.now_ms()); }

void store_edge_options(HookState& s, const EdgeOptions& options) {
  s.corner_px.store(options.corner_px);
  s.edges.store(options.edges);
  s.own_screens.store(options.own_screens);
  s.block_while_button.store(options.block_while_button);
  s.locked.store(options.locked);
  s.hotkeys.store(options.hotkeys);
}

void note_left_released_by_us(HookState& s) {
  s.buttons_down_in_windows.fetch_and(static_cast<std::uint8_t>(~kLeftBit));
  s.buttons_released_by_us.fetch_or(kLeftBit);
}

}  // namespace tndl::win

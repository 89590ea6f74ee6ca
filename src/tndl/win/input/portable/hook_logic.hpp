#pragma once
// What the low-level keyboard and mouse hooks decide for each input event, and what the hook
// thread does for each of its thread messages: report edge pushes and hotkeys at home, swallow
// and report all input while the cursor is on another PC, park the cursor, give it back by
// itself. The decisions need only a few answers from the system (monitors, the cursor, the key
// state, the clock), asked through `HookEnv`; the Windows hook thread answers with real calls
// (hook.cpp), the tests with a made-up desk. Nothing here calls Windows.
//
// `HookState` is read and written from several threads (the hook thread, the engine thread
// through the Platform operations, the window input player) with single atomic operations
// only; no lock is taken while an input event is decided.

#include <array>
#include <atomic>
#include <cstdint>
#include <optional>
#include <string>

#include "tndl/core/contracts/platform.hpp"
#include "tndl/core/engine/events.hpp"
#include "tndl/proto/wire/types.hpp"

namespace tndl::win {

// The extra-information value of every input record this program injects; its own hooks
// let such input through untouched.
inline constexpr std::uint64_t kInjectTag = 0x544E444C;

// Thread messages of the hook thread (WM_APP + 1 to 6).
inline constexpr unsigned kHookMsgCapture = 0x8001;
inline constexpr unsigned kHookMsgRelease = 0x8002;      // x, y
inline constexpr unsigned kHookMsgRepark = 0x8003;
inline constexpr unsigned kHookMsgPlaceCursor = 0x8004;  // x, y
inline constexpr unsigned kHookMsgHideCursor = 0x8005;
inline constexpr unsigned kHookMsgShowCursor = 0x8006;

// The capture ends by itself at the next input event once the engine has been silent this long.
inline constexpr std::uint64_t kWatchdogMs = 3000;

// Window messages of the mouse hook and flags of the hook records, as Windows numbers them.
namespace hook_msg {
inline constexpr unsigned kMouseMove = 0x0200;
inline constexpr unsigned kLButtonDown = 0x0201;
inline constexpr unsigned kLButtonUp = 0x0202;
inline constexpr unsigned kRButtonDown = 0x0204;
inline constexpr unsigned kRButtonUp = 0x0205;
inline constexpr unsigned kMButtonDown = 0x0207;
inline constexpr unsigned kMButtonUp = 0x0208;
inline constexpr unsigned kMouseWheel = 0x020A;
inline constexpr unsigned kXButtonDown = 0x020B;
inline constexpr unsigned kXButtonUp = 0x020C;
inline constexpr unsigned kMouseHWheel = 0x020E;
inline constexpr std::uint32_t kMouseInjected = 0x01;        // LLMHF_INJECTED
inline constexpr std::uint32_t kMouseLowerIlInjected = 0x02;  // LLMHF_LOWER_IL_INJECTED
inline constexpr std::uint32_t kKeyExtended = 0x01;           // LLKHF_EXTENDED
inline constexpr std::uint32_t kKeyLowerIlInjected = 0x02;    // LLKHF_LOWER_IL_INJECTED
inline constexpr std::uint32_t kKeyInjected = 0x10;           // LLKHF_INJECTED
inline constexpr std::uint32_t kKeyUp = 0x80;                 // LLKHF_UP
}  // namespace hook_msg

// Bits of the button masks: 1 left, 2 right, 4 middle, 8 X1, 16 X2.
std::uint8_t button_bit(MouseButton button);
// Bits of `modifiers`: 1 Ctrl, 2 Alt, 4 Shift, 8 Win; 0 for a key that is no modifier.
std::uint8_t modifier_bit(std::uint8_t vk);

// A monitor rectangle as Windows gives it: right and bottom are exclusive.
struct MonitorRect {
  std::int32_t left = 0;
  std::int32_t top = 0;
  std::int32_t right = 0;
  std::int32_t bottom = 0;
  friend bool operator==(const MonitorRect&, const MonitorRect&) = default;
};

// Where the cursor parks while captured, and the largest motion per axis that counts as one
// step, from the primary monitor (none when it cannot be read: 1000 x 1000 at the origin).
struct ParkSpot {
  Point centre;
  std::int32_t delta_limit = 400;
  friend bool operator==(const ParkSpot&, const ParkSpot&) = default;
};
ParkSpot park_spot(const std::optional<MonitorRect>& primary);

// The point limited to the monitor (x into left .. right - 1, y into top .. bottom - 1).
Point clamp_to_monitor(Point p, const MonitorRect& m);

// The edge a point beyond a monitor leaves by: the side it overshoots most; ties go to right
// over left, to top over those, to bottom over all. 0 left, 1 right, 2 top, 3 bottom.
std::uint8_t overshoot_edge(Point p, const MonitorRect& m);

// Whether a time stamp (Windows ticks) lies 1 to 9999 ms before `mark`, with wrap-around.
bool stamped_just_before(std::uint32_t time, std::uint32_t mark);

// What the hooks ask of the system. Monitors are named by an opaque non-zero id.
class HookEnv {
 public:
  virtual ~HookEnv() = default;
  // The milliseconds of the hook clock (monotonic).
  virtual std::uint64_t now_ms() = 0;
  // The Windows tick count, in the unit of the hook records' time stamps.
  virtual std::uint32_t tick() = 0;
  virtual std::optional<Point> cursor_pos() = 0;
  virtual void set_cursor_pos(Point p) = 0;
  // The monitor that contains the point (0 when none does), or the nearest one.
  virtual std::uintptr_t monitor_at(Point p) = 0;
  virtual std::uintptr_t monitor_nearest(Point p) = 0;
  virtual std::optional<MonitorRect> monitor_rect(std::uintptr_t monitor) = 0;
  virtual std::optional<MonitorRect> primary_monitor_rect() = 0;
  // Whether the key is down now (GetAsyncKeyState).
  virtual bool key_down(std::uint8_t vk) = 0;
  // Posts a thread message to the hook thread; a failure is ignored.
  virtual void post(unsigned message, std::int32_t x = 0, std::int32_t y = 0) = 0;
  // The cursor-hider window: whether it exists, showing it centred on a point, hiding it.
  virtual bool has_hider() = 0;
  virtual void show_hider_at(Point p) = 0;
  virtual void hide_hider() = 0;
  // Installs a fresh pair of hooks before removing the old pair; the error text on failure.
  virtual std::optional<std::string> refresh_hooks() = 0;
  // Whether the foreground window is one of this program's own, and making the desktop
  // shell's window the foreground window.
  virtual bool foreground_is_own_window() = 0;
  virtual void focus_shell() = 0;
};

// The hooks' shared state; one per process in the program, one per test in the tests.
struct HookState {
  explicit HookState(EventSender sender, std::uint64_t now_ms, std::uint32_t tick);
  HookState(const HookState&) = delete;
  HookState& operator=(const HookState&) = delete;

  // Sends one event to the engine; a closed channel drops it.
  void send(PlatformEvent event) const;

  const EventSender events;
  std::atomic<std::uint64_t> keep_alive_ms;
  std::array<std::atomic<bool>, 256> keys_down_in_windows{};
  std::array<std::atomic<bool>, 256> keys_swallowed{};
  std::atomic<std::uint64_t> park_point{0};  // packed x, y (see pack_point)
  std::atomic<std::int32_t> delta_limit{400};
  std::atomic<std::uint32_t> park_tick;
  std::atomic<std::uint32_t> warp_tick;
  std::atomic<std::uint32_t> corner_px{0};
  std::atomic<std::uint64_t> hide_point;  // packed; both i32 minimum at start
  std::atomic<bool> captured{false};
  std::atomic<bool> parking{false};
  std::atomic<bool> player_holds_button{false};
  std::atomic<std::uint8_t> edges{0};
  std::atomic<bool> own_screens{false};
  std::atomic<bool> block_while_button{true};
  std::atomic<bool> locked{false};
  std::atomic<bool> hotkeys{false};
  std::atomic<std::uint8_t> buttons_held{0};
  std::atomic<std::uint8_t> buttons_down_in_windows{0};
  std::atomic<std::uint8_t> buttons_released_by_us{0};
  std::atomic<bool> cursor_hidden{false};
  std::atomic<std::uint8_t> modifiers{0};
};

std::uint64_t pack_point(Point p);
Point unpack_point(std::uint64_t v);

// The process-wide flags beside the state: injected input of other programs counts as the
// user's (--test-input, set before the hooks start), and a drag arrived with the left button
// held (set by Platform::mark_drag_button_held, cleared by the next left release).
std::atomic<bool>& test_input_flag();
std::atomic<bool>& drag_button_held_flag();

// One event of the mouse hook: the message and the MSLLHOOKSTRUCT fields.
struct MouseEvent {
  unsigned message = 0;
  Point pt;
  std::uint32_t mouse_data = 0;
  std::uint32_t flags = 0;
  std::uint32_t time = 0;
  std::uint64_t extra = 0;
};

// One event of the keyboard hook: the KBDLLHOOKSTRUCT fields.
struct KeyboardEvent {
  std::uint32_t vk = 0;
  std::uint32_t scan = 0;
  std::uint32_t flags = 0;
  std::uint32_t time = 0;
  std::uint64_t extra = 0;
};

// What the hook procedure does with the event.
enum class HookVerdict { Pass, Swallow };

// The entries that Windows reaches (the hook procedures, the hook thread's loop, the hider's
// window procedure) throw nothing: when handling an event throws (the engine handles input
// on the hook thread), the event passes on to Windows as if the hooks were not there.
HookVerdict on_mouse_event(HookState& s, HookEnv& env, const MouseEvent& e) noexcept;
HookVerdict on_keyboard_event(HookState& s, HookEnv& env, const KeyboardEvent& e) noexcept;

// One thread message of the hook thread (kHookMsg...). Unknown messages are ignored.
void on_thread_message(HookState& s, HookEnv& env, unsigned message, std::int32_t x, std::int32_t y) noexcept;

// The display changed: a captured cursor parks again.
void on_display_change(HookState& s, HookEnv& env) noexcept;
// The session was locked (captured: the capture ends with SessionLocked) or unlocked.
void on_session_lock(HookState& s, HookEnv& env) noexcept;
void on_session_unlock(HookState& s);

// The operations the engine thread calls through the Platform object.
void begin_capture(HookState& s, HookEnv& env);  // Platform::capture_input
void keep_alive(HookState& s, HookEnv& env);
void store_edge_options(HookState& s, const EdgeOptions& options);
// The bookkeeping of Platform::release_left_button: the left release is ours.
void note_left_released_by_us(HookState& s);

// Parks the cursor at the centre of the primary monitor.
void park_cursor(HookState& s, HookEnv& env);

}  // namespace tndl::win

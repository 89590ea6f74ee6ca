#pragma once
// The engine's interface to the operating system, and starting other processes of this
// program. The engine drives the PC only through the `Platform` object it is given at start;
// the Windows layer implements it, tests use fakes that record what was asked.

#include <array>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "tndl/proto/base/error.hpp"
#include "tndl/proto/os/process.hpp"
#include "tndl/proto/os/socket.hpp"
#include "tndl/proto/wire/msg.hpp"
#include "tndl/proto/wire/types.hpp"

namespace tndl {

struct Config;

// The five mouse buttons, numbered as on the wire.
using MouseButton = PointerButton;

// Local clipboard content: a text, or a list of file and folder paths.
namespace clipboard_data {
struct Text {
  std::string text;
  friend bool operator==(const Text&, const Text&) = default;
};
struct Files {
  std::vector<std::filesystem::path> paths;
  friend bool operator==(const Files&, const Files&) = default;
};
}  // namespace clipboard_data
struct ClipboardData : std::variant<clipboard_data::Text, clipboard_data::Files> {
  using Text = clipboard_data::Text;
  using Files = clipboard_data::Files;
  using variant::variant;
};

// What the Windows layer reports to the engine. Edges: 0 left, 1 right, 2 top, 3 bottom.
namespace platform_event {
struct EdgeHit {
  std::int32_t x = 0;
  std::int32_t y = 0;
  std::uint8_t edge = 0;
  friend bool operator==(const EdgeHit&, const EdgeHit&) = default;
};
struct MouseDelta {
  std::int32_t dx = 0;
  std::int32_t dy = 0;
  friend bool operator==(const MouseDelta&, const MouseDelta&) = default;
};
struct Button {
  bool down = false;
  MouseButton button = MouseButton::Left;
  friend bool operator==(const Button&, const Button&) = default;
};
struct Wheel {
  std::int32_t delta = 0;
  bool horizontal = false;
  friend bool operator==(const Wheel&, const Wheel&) = default;
};
struct Key {
  KeyEvent event;
  friend bool operator==(const Key&, const Key&) = default;
};
// kind 0 Ctrl+Alt+Home, 1 Ctrl+Alt+F1..F12 (number 1..12), 2 Ctrl+Alt+V, 3 Scroll Lock.
struct Hotkey {
  std::uint8_t kind = 0;
  std::uint8_t number = 0;
  friend bool operator==(const Hotkey&, const Hotkey&) = default;
};
struct Released {
  friend bool operator==(const Released&, const Released&) = default;
};
struct SessionLocked {
  friend bool operator==(const SessionLocked&, const SessionLocked&) = default;
};
struct ClipboardChanged {
  ClipboardData data;
  friend bool operator==(const ClipboardChanged&, const ClipboardChanged&) = default;
};
struct DragEdgeHit {
  std::int32_t x = 0;
  std::int32_t y = 0;
  std::uint8_t edge = 0;
  friend bool operator==(const DragEdgeHit&, const DragEdgeHit&) = default;
};
struct FilesCaught {
  std::vector<std::filesystem::path> paths;
  friend bool operator==(const FilesCaught&, const FilesCaught&) = default;
};
struct FileDragEnded {
  bool dropped = false;
  bool moved = false;
  friend bool operator==(const FileDragEnded&, const FileDragEnded&) = default;
};
struct WindowMoving {
  std::string title;
  std::uint64_t window = 0;
  Rect rect;
  friend bool operator==(const WindowMoving&, const WindowMoving&) = default;
};
struct WindowMoveEnded {
  Rect rect;
  std::uint64_t window = 0;
  friend bool operator==(const WindowMoveEnded&, const WindowMoveEnded&) = default;
};
// The system reported that an IP address of this PC came, changed or went.
struct AddressesChanged {
  friend bool operator==(const AddressesChanged&, const AddressesChanged&) = default;
};
}  // namespace platform_event

struct PlatformEvent
    : std::variant<platform_event::EdgeHit, platform_event::MouseDelta, platform_event::Button,
                   platform_event::Wheel, platform_event::Key, platform_event::Hotkey,
                   platform_event::Released, platform_event::SessionLocked,
                   platform_event::ClipboardChanged, platform_event::DragEdgeHit,
                   platform_event::FilesCaught, platform_event::FileDragEnded,
                   platform_event::WindowMoving, platform_event::WindowMoveEnded,
                   platform_event::AddressesChanged> {
  using EdgeHit = platform_event::EdgeHit;
  using MouseDelta = platform_event::MouseDelta;
  using Button = platform_event::Button;
  using Wheel = platform_event::Wheel;
  using Key = platform_event::Key;
  using Hotkey = platform_event::Hotkey;
  using Released = platform_event::Released;
  using SessionLocked = platform_event::SessionLocked;
  using ClipboardChanged = platform_event::ClipboardChanged;
  using DragEdgeHit = platform_event::DragEdgeHit;
  using FilesCaught = platform_event::FilesCaught;
  using FileDragEnded = platform_event::FileDragEnded;
  using WindowMoving = platform_event::WindowMoving;
  using WindowMoveEnded = platform_event::WindowMoveEnded;
  using AddressesChanged = platform_event::AddressesChanged;
  using variant::variant;
};

// One input action to play into this PC. Coordinates are this PC's Windows screen pixels.
namespace inject_input {
struct MoveAbs {
  std::int32_t x = 0;
  std::int32_t y = 0;
  friend bool operator==(const MoveAbs&, const MoveAbs&) = default;
};
struct Button {
  MouseButton button = MouseButton::Left;
  bool down = false;
  friend bool operator==(const Button&, const Button&) = default;
};
struct Wheel {
  std::int32_t delta = 0;
  bool horizontal = false;
  friend bool operator==(const Wheel&, const Wheel&) = default;
};
struct Key {
  KeyEvent event;
  friend bool operator==(const Key&, const Key&) = default;
};
struct Text {
  std::string text;
  friend bool operator==(const Text&, const Text&) = default;
};
}  // namespace inject_input

struct InjectInput : std::variant<inject_input::MoveAbs, inject_input::Button, inject_input::Wheel,
                                  inject_input::Key, inject_input::Text> {
  using MoveAbs = inject_input::MoveAbs;
  using Button = inject_input::Button;
  using Wheel = inject_input::Wheel;
  using Key = inject_input::Key;
  using Text = inject_input::Text;
  using variant::variant;
};

// The form log lines show: MoveAbs { x: 10, y: 20 }, Button { button: Left, down: true },
// Key(KeyEvent { scan: 30, vk: 65, extended: false, up: false }), and for a text the text
// quoted with quotes, backslashes and control characters escaped, inside Text(...).
std::string inject_debug_text(const InjectInput& input);

// "Left", "Right", "Middle", "X1" or "X2".
const char* mouse_button_name(MouseButton button);

// What the input hook needs from the engine. Edge-mask bits: 1 left, 2 right, 4 top, 8 bottom.
struct EdgeOptions {
  std::uint32_t corner_px = 0;      // pushes closer than this to an end of the edge are ignored
  std::uint8_t edges = 0;           // edges beyond which a linked PC has a screen
  bool block_while_button = false;  // no edge report while a button other than the left is held
  bool locked = false;              // Scroll Lock: no edge reports at all
  bool hotkeys = false;             // the hotkeys are active (main PC only)
  bool own_screens = false;         // moves between this PC's own monitors go through the engine
  friend bool operator==(const EdgeOptions&, const EdgeOptions&) = default;
};

// The window now dragged by its title bar.
struct MovingWindow {
  std::string title;  // never empty
  std::uint64_t window = 0;
  std::int32_t grab_x = 0;  // cursor minus the top-left corner of the visible frame
  std::int32_t grab_y = 0;
  std::int32_t width = 0;
  std::int32_t height = 0;
  friend bool operator==(const MovingWindow&, const MovingWindow&) = default;
};

// A picture of files for drag images and shelf cards: BGRA, rows top to bottom.
struct FileThumb {
  std::uint16_t width = 0;
  std::uint16_t height = 0;
  Bytes bgra;
  friend bool operator==(const FileThumb&, const FileThumb&) = default;
};

// The ready signal of one file drag: set once by the fetch that brings the dragged files,
// waited for by the drop. Shared by the threads of one drag.
class DragReady {
 public:
  enum class State : std::uint8_t { Pending, Ready, Failed };

  static std::shared_ptr<DragReady> pending() { return std::make_shared<DragReady>(State::Pending); }
  static std::shared_ptr<DragReady> ready() { return std::make_shared<DragReady>(State::Ready); }

  explicit DragReady(State state) : state_(state) {}
  DragReady(const DragReady&) = delete;
  DragReady& operator=(const DragReady&) = delete;

  // Sets the state once; later calls change nothing. Wakes every waiter.
  void set(State state);
  State state() const;
  // Waits until the state is no longer pending; gives it.
  State wait() const;
  // Waits until the state is no longer pending or `deadline` has passed; gives the state.
  State wait_until(std::chrono::steady_clock::time_point deadline) const;

 private:
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  State state_;
};

using DragReadyPtr = std::shared_ptr<DragReady>;

// The engine's interface to the operating system; the operations are in their fixed order.
// Every operation is called on the engine thread and returns quickly; none fails: what goes
// wrong inside is logged by the implementation, and an answer that cannot be made is none,
// false or an empty list.
class Platform {
 public:
  virtual ~Platform() = default;

  // Whether this PC may become the main PC.
  virtual bool can_be_main() const = 0;
  // This PC's monitors in its own Windows desktop coordinates, primary first.
  virtual std::vector<Rect> screens() const = 0;
  // The same into `out`, for the engine's check every 2 s: a platform that can fill the list in
  // place spares that check an allocation.
  virtual void read_screens(std::vector<Rect>& out) const { out = screens(); }
  // Hands the input hook what it needs; used from its next input event on.
  virtual void set_edge_options(const EdgeOptions& options) const = 0;
  // From now on all local input is swallowed and reported; the real cursor is parked.
  virtual void capture_input() const = 0;
  // Ends the capture and puts the real cursor at (x, y) shortly after.
  virtual void end_capture(std::int32_t x, std::int32_t y) const = 0;
  // Feeds the input hook's watchdog, which gives the cursor back by itself after 3000 ms.
  virtual void keep_alive() const = 0;
  // Plays one input action into this PC, marked as this program's own.
  virtual void inject(InjectInput input) const = 0;
  // Puts text or files on the local clipboard; not reported back as a change.
  virtual void set_clipboard(ClipboardData data) const = 0;
  // Directed broadcast addresses of this PC's networks (IPv4, host byte order), ascending.
  virtual std::vector<std::uint32_t> broadcast_addresses() const = 0;
  // The secret protected for storage on this PC; none when the system refuses.
  virtual std::optional<Bytes> seal_key(std::span<const std::uint8_t> secret) const = 0;
  // The secret back; none when it cannot be unprotected (another user or PC, damaged data).
  virtual std::optional<Bytes> unseal_key(std::span<const std::uint8_t> sealed) const = 0;
  // The window now dragged by its title bar, if any.
  virtual std::optional<MovingWindow> window_being_moved() const = 0;
  // Ends the window's move loop.
  virtual void cancel_window_mode(std::uint64_t window) const = 0;
  // A window drag that came over from another PC goes on here (the left button is pressed).
  virtual void keep_dragging(std::int32_t x, std::int32_t y) const = 0;
  // Puts the window's visible frame at (x, y) and remembers it for keep_dragging.
  virtual void place_arrived_window(std::uint64_t window, std::int32_t x, std::int32_t y) const = 0;
  // Injects a left-button release that ends a local drag going on elsewhere.
  virtual void release_left_button() const = 0;
  // The real cursor position, if it can be read.
  virtual std::optional<Point> cursor_pos() const = 0;
  // Moves the real cursor there shortly after, unless the capture is on.
  virtual void set_cursor_pos(std::int32_t x, std::int32_t y) const = 0;
  // Notes that a drag arrived with the left button held.
  virtual void mark_drag_button_held() const = 0;
  // Hides the local cursor where it stands until the mouse is used.
  virtual void hide_cursor() const = 0;
  virtual void show_cursor() const = 0;
  // This PC's Ethernet and Wi-Fi card addresses.
  virtual std::vector<MacAddress> mac_addresses() const = 0;
  // The IP addresses of this PC's network cards, as the card list gives them (loopback
  // addresses need not be among them). A platform that can tells the engine when they change
  // (PlatformEvent::AddressesChanged).
  virtual std::vector<IpAddr> own_addresses() const = 0;
  // Locks, sleeps, restarts or shuts this PC down shortly after; failures are only logged.
  virtual void power(PowerAction action) const = 0;
  // Places the file catcher under (x, y); the answer comes as FilesCaught.
  virtual void catch_files(std::int32_t x, std::int32_t y) const = 0;
  // Starts an OLE drag of the files at (x, y); the drop waits for `ready`; the end comes as
  // FileDragEnded.
  virtual void lift_files(std::int32_t x, std::int32_t y, std::vector<std::filesystem::path> paths,
                          DragReadyPtr ready, std::optional<FileThumb> thumb) const = 0;
  // A picture of the file within 80 ms, else none.
  virtual std::optional<FileThumb> file_thumbnails(const std::filesystem::path& path) const = 0;
  // Sends the files to the Recycle Bin in the background.
  virtual void recycle_files(std::vector<std::filesystem::path> paths) const = 0;
  // Cancels a running OLE drag started here.
  virtual void cancel_drag() const = 0;
  // Starts an OLE drag of the text at (x, y).
  virtual void lift_text(std::int32_t x, std::int32_t y, std::string text) const = 0;
  // Remembers the foreground window, and makes it the foreground window again.
  virtual void remember_foreground() const = 0;
  virtual void restore_foreground() const = 0;
  // True when nothing is remembered or the remembered window is still in the foreground.
  virtual bool foreground_unchanged() const = 0;
  // Called after every load and save of the settings.
  virtual void settings_saved(const Config& config) const = 0;
};

// A PC without a user's desktop: no input hook, clipboard, windows, drags or cursor, and no
// screens, cards or networks to report; power actions are ignored. What such a PC still has
// (screens, input to play, sealing, power) its subclass overrides; the sealing of secrets is
// always its own.
class DesklessPlatform : public Platform {
 public:
  bool can_be_main() const override { return true; }
  std::vector<Rect> screens() const override { return {}; }
  void set_edge_options(const EdgeOptions&) const override {}
  void capture_input() const override {}
  void end_capture(std::int32_t, std::int32_t) const override {}
  void keep_alive() const override {}
  void inject(InjectInput) const override {}
  void set_clipboard(ClipboardData) const override {}
  std::vector<std::uint32_t> broadcast_addresses() const override { return {}; }
  std::optional<MovingWindow> window_being_moved() const override { return std::nullopt; }
  void cancel_window_mode(std::uint64_t) const override {}
  void keep_dragging(std::int32_t, std::int32_t) const override {}
  void place_arrived_window(std::uint64_t, std::int32_t, std::int32_t) const override {}
  void release_left_button() const override {}
  std::optional<Point> cursor_pos() const override { return std::nullopt; }
  void set_cursor_pos(std::int32_t, std::int32_t) const override {}
  void mark_drag_button_held() const override {}
  void hide_cursor() const override {}
  void show_cursor() const override {}
  std::vector<MacAddress> mac_addresses() const override { return {}; }
  std::vector<IpAddr> own_addresses() const override { return {}; }
  void power(PowerAction) const override {}
  void catch_files(std::int32_t, std::int32_t) const override {}
  void lift_files(std::int32_t, std::int32_t, std::vector<std::filesystem::path>, DragReadyPtr,
                  std::optional<FileThumb>) const override {}
  std::optional<FileThumb> file_thumbnails(const std::filesystem::path&) const override { return std::nullopt; }
  void recycle_files(std::vector<std::filesystem::path>) const override {}
  void cancel_drag() const override {}
  void lift_text(std::int32_t, std::int32_t, std::string) const override {}
  void remember_foreground() const override {}
  void restore_foreground() const override {}
  bool foreground_unchanged() const override { return true; }
  void settings_saved(const Config&) const override {}
};

// Starts a program (a new process, not waited for) as the command says, with its arguments,
// its environment changes and its input. Set once per process at start; from an elevated app
// it starts the process with the signed-in user's normal rights.
using ProgramStartHook = std::function<Status(const SpawnCommand& command)>;

// Stores the hook, once: a second call returns false and changes nothing.
bool set_program_start_hook(ProgramStartHook hook);

// Starts another process of this program with `args`: through the start hook when one is
// registered, else (or when the hook fails) directly.
Status spawn_program(const std::vector<std::string>& args);

// Starts a program that must not get this process's elevation (it reads what comes from
// outside): through the start hook, and not at all when the hook fails; directly when no hook
// is registered (a process that registers none has no elevation to hand on).
Status spawn_with_user_rights(const SpawnCommand& command);

}  // namespace tndl

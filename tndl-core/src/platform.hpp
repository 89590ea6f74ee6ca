#pragma once
// The engine's interface to the operating system, and starting other processes of this
// program. The engine drives the PC only through the `Platform` object it is given at start;
// the Windows layer implements it, tests use fakes that record what was asked.

#include <array>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "tndl/proto/error.hpp"
#include "tndl/proto/msg.hpp"
#include "tndl/proto/types.hpp"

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
}  // namespace platform_event

struct PlatformEvent
    : std::variant<platform_event::EdgeHit, platform_event::MouseDelta, platform_event::Button,
                   platform_event::Wheel, platform_event::Key, platform_event::Hotkey,
                   platform_event::Released, platform_event::SessionLocked,
                   platform_event::ClipboardChanged, platform_event::DragEdgeHit,
                   platform_event::FilesCaught, platform_event::FileDragEnded,
                   platform_event::WindowMoving, platform_event::WindowMoveEnded> {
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
  using variant::variant;
};

// Operations are listed in their fixed order; the ones the core does not use yet come with
// the subsystems that need them.
class Platform {
 public:
  virtual ~Platform() = default;

  // Whether this PC may become the main PC.
  virtual bool can_be_main() const = 0;
  // This PC's monitors in its own Windows desktop coordinates, primary first.
  virtual std::vector<Rect> screens() const = 0;
  // Directed broadcast addresses of this PC's networks (IPv4, host byte order), ascending.
  virtual std::vector<std::uint32_t> broadcast_addresses() const = 0;
  // The secret protected for storage on this PC; none when the system refuses.
  virtual std::optional<Bytes> seal_key(std::span<const std::uint8_t> secret) const = 0;
  // The secret back; none when it cannot be unprotected (another user or PC, damaged data).
  virtual std::optional<Bytes> unseal_key(std::span<const std::uint8_t> sealed) const = 0;
  // This PC's Ethernet and Wi-Fi card addresses.
  virtual std::vector<MacAddress> mac_addresses() const = 0;
  // Called after every load and save of the settings.
  virtual void settings_saved(const Config& config) const = 0;
};

// Starts this program's own executable with `args` (a new process, not waited for). Set
// once per process at start; from an elevated app it starts the process with the signed-in
// user's normal rights.
using ProgramStartHook = std::function<Status(const std::vector<std::string>& args)>;

// Stores the hook, once: a second call returns false and changes nothing.
bool set_program_start_hook(ProgramStartHook hook);

// Starts another process of this program with `args`: through the start hook when one is
// registered, else (or when the hook fails) directly.
Status spawn_program(const std::vector<std::string>& args);

}  // namespace tndl

#pragma once
// The native shell of the program's GUI windows: one Win32 window with an OpenGL context and a
// Dear ImGui context, and its frame loop on the calling thread. The loop draws a frame when
// input arrives, when another thread asks for one, and when the app's own repaint request
// falls due; between them it sleeps in MsgWaitForMultipleObjects. It also gives the app the
// window services ImGui lacks: close requests it may cancel, the minimised state, dropped
// files, textures, inner sizes in points and screenshots read back from the frame.

#include <windows.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "tndl/proto/base/error.hpp"

namespace tndl::app::gui {

// An RGBA picture, rows from the top.
struct Image {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::vector<std::uint8_t> rgba;
};

// A texture on the graphics card, as ImGui draws it.
struct Texture {
  void* id = nullptr;  // ImTextureID
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  explicit operator bool() const { return id != nullptr; }
};

struct WindowState;

// What the window gives the app's frame, and what the app asks of the window.
class Viewport {
 public:
  explicit Viewport(WindowState& state) : s_(state) {}

  // This frame's input.
  bool close_requested() const;
  bool minimised() const;
  const std::vector<std::filesystem::path>& dropped_files() const;
  float pixels_per_point() const;
  // A screenshot asked for by an earlier frame, RGBA of the client area.
  const std::optional<Image>& screenshot() const;
  // The client area in points.
  float width() const;
  float height() const;
  HWND handle() const;

  // Another frame after at most `delay`.
  void repaint_after(std::chrono::milliseconds delay);
  // This frame's close request does not close the window.
  void cancel_close();
  // The window closes after a frame that sees the request and does not cancel it.
  void close();
  // Takes the window out of the minimised state.
  void restore();
  void set_inner_size(float width, float height);
  // The frame after the next one carries a screenshot of the next frame.
  void take_screenshot();

  // Textures with linear filtering, clamped edges and no mipmaps, from RGBA with straight
  // alpha. Updating keeps the same texture, so references to it stay valid.
  Texture make_texture(std::span<const std::uint8_t> rgba, std::uint32_t width, std::uint32_t height);
  void update_texture(Texture& texture, std::span<const std::uint8_t> rgba, std::uint32_t width, std::uint32_t height);
  void free_texture(Texture& texture);

  // Wakes the window for a frame from any thread.
  std::function<void()> repaint_hook() const;

 private:
  friend class ChildWindow;
  WindowState& s_;
};

// The app drawn in a window.
class GuiApp {
 public:
  virtual ~GuiApp() = default;
  // Whether the window draws now; while not, `idle` runs at every wake instead of `update`.
  virtual bool draws(const Viewport& viewport) = 0;
  // One drawn frame, between ImGui's NewFrame and Render.
  virtual void update(Viewport& viewport) = 0;
  // A frame in which the window itself draws nothing (it is hidden); the app's extra windows
  // (ChildWindow) may draw in it all the same.
  virtual void idle(Viewport& viewport) = 0;
};

struct WindowSpec {
  std::string title;
  float width = 1240;  // inner size, points
  float height = 760;
  float min_width = 0;
  float min_height = 0;
  std::optional<POINT> position;  // pixels; none: where Windows puts it
  std::vector<std::uint8_t> icon_rgba;
  std::uint32_t icon_size = 0;
  bool activate = true;  // shown as the foreground window
  bool shown = true;  // false: it stays hidden until the app shows it (its frames run all the same)
  bool resizable = true;  // false: a fixed frame without the maximize button
};

// Opens the window, makes its OpenGL and ImGui contexts, builds the app with `make` and runs
// the frame loop on this thread until the window closes. An error when the window or an
// OpenGL 3 context cannot be made.
using AppMaker = std::function<std::unique_ptr<GuiApp>(Viewport&)>;
Status run_native(const WindowSpec& spec, const AppMaker& make);

// A second OS window drawn within a frame of the main window, on the same thread, with an ImGui
// context of its own (the toolkit draws one window per context) and the main window's OpenGL
// context, so that textures serve both.
struct ChildSpec {
  std::string title;
  float width = 440;  // inner size, points
  float height = 190;
  std::optional<POINT> position;  // outer, pixels; none: where Windows puts it
  bool decorated = true;  // a title bar and a taskbar button; else a bare tool window
};

class ChildWindow {
 public:
  explicit ChildWindow(Viewport& parent);
  ~ChildWindow();
  ChildWindow(const ChildWindow&) = delete;
  ChildWindow& operator=(const ChildWindow&) = delete;

  // One frame of the window, opening it (topmost, activated) on the first: `body` draws between
  // its NewFrame and Render. The main window's ImGui context and OpenGL target are current
  // again afterwards. False when the window cannot be made: what was made of it is undone, the
  // failure is logged, and later frames show nothing (a new ChildWindow tries again).
  bool frame(const ChildSpec& spec, const std::function<void(Viewport&)>& body);
  // Whether the system asked to close the window since the last call.
  bool take_close_request();
  HWND handle() const;

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

// For tests: the next extra window's making fails at that step, as a system short of resources
// would make it fail.
enum class ChildFault : std::uint8_t { None, Window, PixelFormat, Toolkit };
void fail_next_child_window(ChildFault fault);

// The number of frames the windows of this process ran, drawn or hidden, for tests that wait
// for a frame.
std::uint64_t frames_drawn();

}  // namespace tndl::app::gui

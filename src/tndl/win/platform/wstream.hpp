#pragma once
// WinStream: how streaming reaches Windows. It lists this PC's windows, makes the capturers of
// windows, monitors and the desktop, opens viewer windows, plays the input that comes back from
// a viewer into a real window or onto a monitor, hides, shows and places the real window of a
// window moved to another PC, and lists and changes display modes. Each operation prepares its
// arguments and hands the work to the module that owns it; with the dry-run flag the operations
// that would change the PC only say what they would do.

#include <atomic>
#include <cstdint>

#include "tndl/core/stream/stream.hpp"

namespace tndl::win {

class WinStream final : public StreamPlatform {
 public:
  explicit WinStream(bool dry_run) : dry_run_(dry_run) {}

  bool is_available() const override;
  std::vector<WindowEntry> list_windows() const override;
  Result<std::unique_ptr<Capturer>> make_window_capturer(std::uint64_t window, bool no_border) const override;
  Result<std::shared_ptr<Viewer>> open_viewer(const std::string& title, std::uint32_t width, std::uint32_t height,
                                              ViewerEventSender events, std::optional<DragArrival> drag,
                                              const ViewerOptions& options) const override;
  void play_into_window(std::uint64_t window, const WindowInput& input) const override;
  void set_window_hidden(std::uint64_t window, bool hidden) const override;
  void place_window(std::uint64_t window, std::int32_t x, std::int32_t y, bool visible) const override;
  std::uint8_t title_bar_hit(std::uint64_t window, std::int32_t x, std::int32_t y) const override;
  Result<std::unique_ptr<Capturer>> make_screen_capturer(std::uint8_t monitor) const override;
  void play_on_screen(std::uint8_t monitor, const WindowInput& input) const override;
  Result<ScreenModes> list_screen_modes(std::uint8_t monitor) const override;
  Result<DisplayMode> set_screen_mode(std::uint8_t monitor, const DisplayMode& mode) const override;
  void keep_screen_mode(std::uint8_t monitor) const override;
  Result<std::unique_ptr<Capturer>> make_desktop_thumbnail_capturer(std::uint32_t max_width,
                                                                   std::uint32_t max_height) const override;

 private:
  const bool dry_run_;
};

// Whether the window is one that place_window has shown and not hidden since.
bool is_placed_window(std::uint64_t window);

}  // namespace tndl::win

#pragma once
// The desktop program's Platform: the engine reaches this PC only through it. start_platform
// starts the threads of the Windows layer that report to the engine and gives the object;
// with --dry-run every operation that would change the PC writes a line beginning
// "dry-run: would " instead.

#include <atomic>
#include <memory>
#include <optional>

#include "tndl/core/contracts/platform.hpp"
#include "tndl/core/engine/events.hpp"
#include "tndl/proto/base/error.hpp"
#include "tndl/win/base/lib.hpp"
#include "tndl/win/clipboard/clipboard.hpp"

namespace tndl::win {

class WinPlatform final : public Platform {
 public:
  explicit WinPlatform(bool dry_run) : dry_run_(dry_run) {}

  // Keep the agent's copy of the settings current (set by the program's start on instance 0
  // when not a dry run).
  void set_agent_sync(bool on) { agent_sync_.store(on); }
  bool dry_run() const { return dry_run_; }

  bool can_be_main() const override;
  std::vector<Rect> screens() const override;
  void read_screens(std::vector<Rect>& out) const override;
  void set_edge_options(const EdgeOptions& options) const override;
  void capture_input() const override;
  void end_capture(std::int32_t x, std::int32_t y) const override;
  void keep_alive() const override;
  void inject(InjectInput input) const override;
  void set_clipboard(ClipboardData data) const override;
  std::vector<std::uint32_t> broadcast_addresses() const override;
  std::optional<Bytes> seal_key(std::span<const std::uint8_t> secret) const override;
  std::optional<Bytes> unseal_key(std::span<const std::uint8_t> sealed) const override;
  std::optional<MovingWindow> window_being_moved() const override;
  void cancel_window_mode(std::uint64_t window) const override;
  void keep_dragging(std::int32_t x, std::int32_t y) const override;
  void place_arrived_window(std::uint64_t window, std::int32_t x, std::int32_t y) const override;
  void release_left_button() const override;
  std::optional<Point> cursor_pos() const override;
  void set_cursor_pos(std::int32_t x, std::int32_t y) const override;
  void mark_drag_button_held() const override;
  void hide_cursor() const override;
  void show_cursor() const override;
  std::vector<MacAddress> mac_addresses() const override;
  std::vector<IpAddr> own_addresses() const override;
  void power(PowerAction action) const override;
  void catch_files(std::int32_t x, std::int32_t y) const override;
  void lift_files(std::int32_t x, std::int32_t y, std::vector<std::filesystem::path> paths, DragReadyPtr ready,
                  std::optional<FileThumb> thumb) const override;
  std::optional<FileThumb> file_thumbnails(const std::filesystem::path& path) const override;
  void recycle_files(std::vector<std::filesystem::path> paths) const override;
  void cancel_drag() const override;
  void lift_text(std::int32_t x, std::int32_t y, std::string text) const override;
  void remember_foreground() const override;
  void restore_foreground() const override;
  bool foreground_unchanged() const override;
  void settings_saved(const Config& config) const override;

 private:
  friend Result<std::unique_ptr<WinPlatform>> start_platform(EventSender events, bool dry_run);
  const bool dry_run_;
  // The clipboard thread's link; none in a dry run and after a failed start.
  std::optional<ClipboardLink> clipboard_;
  // Tells the engine when this PC's addresses change; none when the system cannot.
  std::optional<AddressWatch> addresses_;
  std::atomic<bool> agent_sync_{false};
};

// Starts the input hooks (their error ends the start), then the other threads of the Windows
// layer that exist, and gives the platform object.
Result<std::unique_ptr<WinPlatform>> start_platform(EventSender events, bool dry_run);

}  // namespace tndl::win

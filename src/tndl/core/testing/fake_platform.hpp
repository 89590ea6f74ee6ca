#pragma once
// Test helper: a Platform that answers from values a test sets and records every call.
// Its sealing is reversible but never the identity (a sealed blob starts with a header and
// differs from the secret at every byte after it), it can be made to refuse, and data sealed
// by one owner cannot be unsealed by a fake of another owner (as with another Windows user or
// PC). Every call that would change the PC is also kept as one line of text in `actions()`
// (for example "inject Key(KeyEvent { scan: 30, vk: 65, extended: false, up: false })",
// "set_cursor_pos 10 20", "capture_input", "end_capture 960 540", "power Sleep"), and tests
// running real engines on other threads can wait for such a line.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "tndl/core/contracts/platform.hpp"
#include "tndl/core/settings/config.hpp"

namespace tndl::testing {

class FakePlatform : public Platform {
 public:
  explicit FakePlatform(std::string owner = "user");

  // What the operations answer; change them at any time.
  void set_can_be_main(bool v);
  void set_screens(std::vector<Rect> screens);
  void set_broadcast_addresses(std::vector<std::uint32_t> addresses);
  void set_mac_addresses(std::vector<MacAddress> macs);
  void set_own_addresses(std::vector<IpAddr> addresses);
  // The real cursor; none makes cursor_pos answer none. set_cursor_pos and end_capture move it.
  void set_cursor(std::optional<Point> cursor);
  void set_window_being_moved(std::optional<MovingWindow> window);
  void set_foreground_unchanged(bool v);
  // When set, seal_key (or unseal_key) answers none.
  void refuse_seal(bool refuse);
  void refuse_unseal(bool refuse);
  // Called (on the engine's thread) with every injected input, after it was recorded.
  void on_inject(std::function<void(const InjectInput&)> observer);
  // What file_thumbnails answers (none at first).
  void set_thumbnail(std::optional<FileThumb> thumb);

  // The names of the operations called, in order ("seal_key", "settings_saved", ...).
  std::vector<std::string> calls() const;
  int call_count(std::string_view name) const;
  // The calls that would change the PC, one line each, in order.
  std::vector<std::string> actions() const;
  // Forgets the recorded calls and actions (not the answers).
  void clear_records();
  // The secrets given to seal_key, in order.
  std::vector<Bytes> sealed_secrets() const;
  // The settings handed to settings_saved, in order.
  std::vector<Config> saved_settings() const;
  std::vector<InjectInput> injected() const;
  std::vector<EdgeOptions> edge_options() const;
  std::vector<ClipboardData> clipboard_writes() const;
  std::vector<PowerAction> power_actions() const;
  // Whether local input is captured now (capture_input without end_capture since).
  bool captured() const;
  std::optional<Point> cursor() const;

  // One lift_files call with everything it was given.
  struct FileLift {
    Point at;
    std::vector<std::filesystem::path> paths;
    DragReadyPtr ready;
    std::optional<FileThumb> thumb;
  };
  std::vector<FileLift> file_lifts() const;
  // The texts given to lift_text, and the paths given to recycle_files, in order.
  std::vector<std::string> lifted_texts() const;
  std::vector<std::vector<std::filesystem::path>> recycled() const;

  // Waits until `pred` holds, looking again after every recorded call; false on time-out.
  bool wait_for(const std::function<bool()>& pred,
                std::chrono::milliseconds timeout = std::chrono::milliseconds(10000)) const;
  // Waits until an action line equal to `line` has been recorded.
  bool wait_for_action(std::string_view line,
                       std::chrono::milliseconds timeout = std::chrono::milliseconds(10000)) const;

  bool can_be_main() const override;
  std::vector<Rect> screens() const override;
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
  // Both with mu_ held.
  void record(std::string name) const;
  void act(std::string line) const;

  const std::string owner_;
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  mutable std::uint64_t generation_ = 0;
  bool can_be_main_ = true;
  std::vector<Rect> screens_{Rect{0, 0, 1920, 1080}};
  std::vector<std::uint32_t> broadcast_;
  std::vector<MacAddress> macs_;
  std::vector<IpAddr> own_addresses_;
  mutable std::optional<Point> cursor_ = Point{960, 540};
  std::optional<MovingWindow> moving_;
  bool foreground_unchanged_ = true;
  bool refuse_seal_ = false;
  bool refuse_unseal_ = false;
  std::function<void(const InjectInput&)> inject_observer_;
  std::optional<FileThumb> thumb_;
  mutable std::vector<FileLift> file_lifts_;
  mutable std::vector<std::string> lifted_texts_;
  mutable std::vector<std::vector<std::filesystem::path>> recycled_;
  mutable bool captured_ = false;
  mutable std::vector<std::string> calls_;
  mutable std::vector<std::string> actions_;
  mutable std::vector<Bytes> sealed_secrets_;
  mutable std::vector<Config> saved_;
  mutable std::vector<InjectInput> injected_;
  mutable std::vector<EdgeOptions> edge_options_;
  mutable std::vector<ClipboardData> clipboard_;
  mutable std::vector<PowerAction> power_;
};

// A Platform that forwards every operation to a fake the test keeps, so that the fake's
// records can be read after the engine that owned the platform has gone.
std::unique_ptr<Platform> forward_to(std::shared_ptr<FakePlatform> fake);

}  // namespace tndl::testing

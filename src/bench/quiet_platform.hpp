#pragma once
// A PC for the benchmarks, with one screen where nothing happens: every operation answers at
// once and records nothing, so that what a benchmark counts is the engine's own. A benchmark
// that needs one operation to do something overrides it.

#include "tndl/core/engine/engine.hpp"

namespace tndl::bench {

class QuietPlatform : public Platform {
 public:
  void inject(InjectInput) const override {}
  bool can_be_main() const override { return true; }
  std::vector<Rect> screens() const override { return {Rect{0, 0, 1920, 1080}}; }
  void read_screens(std::vector<Rect>& out) const override { out.assign({Rect{0, 0, 1920, 1080}}); }
  void set_edge_options(const EdgeOptions&) const override {}
  void capture_input() const override {}
  void end_capture(std::int32_t, std::int32_t) const override {}
  void keep_alive() const override {}
  void set_clipboard(ClipboardData) const override {}
  std::vector<std::uint32_t> broadcast_addresses() const override { return {}; }
  // Sealing is the identity here: the bench has nothing to protect.
  std::optional<Bytes> seal_key(std::span<const std::uint8_t> s) const override { return Bytes(s.begin(), s.end()); }
  std::optional<Bytes> unseal_key(std::span<const std::uint8_t> s) const override { return Bytes(s.begin(), s.end()); }
  std::optional<MovingWindow> window_being_moved() const override { return std::nullopt; }
  void cancel_window_mode(std::uint64_t) const override {}
  void keep_dragging(std::int32_t, std::int32_t) const override {}
  void place_arrived_window(std::uint64_t, std::int32_t, std::int32_t) const override {}
  void release_left_button() const override {}
  std::optional<Point> cursor_pos() const override { return Point{960, 540}; }
  void set_cursor_pos(std::int32_t, std::int32_t) const override {}
  void mark_drag_button_held() const override {}
  void hide_cursor() const override {}
  void show_cursor() const override {}
  std::vector<MacAddress> mac_addresses() const override { return {}; }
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

}  // namespace tndl::bench

#pragma once
// The Platform of the agent's own engine, which stands in for this PC while nobody is signed
// in. The agent runs as LocalSystem without a user's desktop: it has no input hooks, no
// clipboard, no file drags and no windows. It plays the input the main PC sends through the
// desk thread (so that it reaches the sign-in screen, the lock screen or an elevation prompt),
// answers what the engine asks about this PC's screens, cards and keys (keys sealed for the
// machine), runs power actions at once, and does nothing for everything else.

#include "tndl/core/engine/platform.hpp"
#include "tndl/win/agent/server.hpp"

namespace tndl::win {

class AgentPlatform final : public Platform {
 public:
  explicit AgentPlatform(DeskJobs desk) : desk_(std::move(desk)) {}

  bool can_be_main() const override { return true; }
  std::vector<Rect> screens() const override;
  void set_edge_options(const EdgeOptions&) const override {}
  void capture_input() const override {}
  void end_capture(std::int32_t, std::int32_t) const override {}
  void keep_alive() const override {}
  void inject(InjectInput input) const override;
  void set_clipboard(ClipboardData) const override {}
  std::vector<std::uint32_t> broadcast_addresses() const override;
  std::optional<Bytes> seal_key(std::span<const std::uint8_t> secret) const override;
  std::optional<Bytes> unseal_key(std::span<const std::uint8_t> sealed) const override;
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
  std::vector<MacAddress> mac_addresses() const override;
  void power(PowerAction action) const override;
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
  // The engine saves straight into the agent's settings copy; no further copy is made.
  void settings_saved(const Config&) const override {}

 private:
  DeskJobs desk_;
};

}  // namespace tndl::win

#pragma once
// Test helper: a StreamPlatform with scripted picture sources and viewer windows. Windows and
// monitors show pictures a test sets (a still picture, an animation, a size change, a window
// that closes or shows nothing); every call that would change the PC is recorded (hiding,
// placing, input played), title-bar hits are scripted, and each viewer window is a FakeViewer
// that records what it was shown and lets a test send ViewerEvents as the window would. The
// monitors' display modes are values a test sets, as before.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "tndl/core/stream/stream.hpp"

namespace tndl::testing {

using namespace std::chrono_literals;

// ----- Pictures -----------------------------------------------------------------------------

// A BGRA picture as a test builds it (alpha 255).
struct TestPicture {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::vector<std::uint8_t> bgra;
  friend bool operator==(const TestPicture&, const TestPicture&) = default;
};

// One colour everywhere.
TestPicture solid_picture(std::uint32_t w, std::uint32_t h, std::uint8_t b, std::uint8_t g, std::uint8_t r);
// Screen-like content that differs from pixel to pixel (text-like strokes on blocks of colour),
// so that video alone does not reproduce it exactly.
TestPicture busy_picture(std::uint32_t w, std::uint32_t h, std::uint32_t seed = 1);
// Fills a rectangle (cut at the picture's edges).
void fill_rect(TestPicture& p, std::int32_t x, std::int32_t y, std::int32_t w, std::int32_t h, std::uint8_t b,
               std::uint8_t g, std::uint8_t r);
// The pixel's colour as blue + green × 256 + red × 65536.
std::uint32_t colour_at(const TestPicture& p, std::uint32_t x, std::uint32_t y);

// ----- Sources ------------------------------------------------------------------------------

// A scripted picture source: a window, a monitor or the desktop.
class FakeSource {
 public:
  explicit FakeSource(std::string title) : title_(std::move(title)) {}

  // Shows a new picture (of any size) from the next capture on.
  void show(TestPicture picture);
  // Every capture asks the function for the picture of that capture (0, 1, 2, ...).
  void animate(std::function<TestPicture(std::uint64_t frame)> frames);
  // Captures answer nothing (a minimised window).
  void show_nothing();
  // The window closes: captures fail from now on with the text, and no capturer can be made.
  void close(std::string error = "the window was closed");
  // Captures fail from now on with the text, but capturers can still be made.
  void fail_captures(std::string error);
  void set_title(std::string title);
  // Input played into the source calls this (on the thread that plays it).
  void on_input(std::function<void(const WindowInput&)> handler);
  // Pictures come at this pace when nothing changes (a picture that changes comes at once);
  // none: only changes come.
  void set_repeat(std::optional<std::chrono::milliseconds> interval);

  // What the source's capturers were asked and gave.
  std::vector<std::chrono::nanoseconds> timeouts() const;
  std::uint64_t captures() const;
  // How many capturers of it exist now.
  int open_capturers() const;

  // Capturer side.
  Result<std::optional<Picture>> next_frame(std::chrono::nanoseconds timeout, std::uint64_t& seen_version,
                                            std::chrono::steady_clock::time_point& last_delivery);
  std::string title() const;
  void played(const WindowInput& input);
  void capturer_opened(int delta);
  bool closed() const;

 private:
  mutable std::mutex mu_;
  std::condition_variable changed_;
  std::string title_;
  std::shared_ptr<const TestPicture> picture_;
  std::function<TestPicture(std::uint64_t)> frames_;
  std::optional<std::string> error_;
  bool gone_ = false;
  std::function<void(const WindowInput&)> on_input_;
  std::optional<std::chrono::milliseconds> repeat_ = std::chrono::milliseconds(16);
  std::uint64_t version_ = 1;
  std::uint64_t captures_ = 0;
  std::vector<std::chrono::nanoseconds> timeouts_;
  int open_capturers_ = 0;
};

// ----- Viewer windows -----------------------------------------------------------------------

// One viewer window: records what it is shown and told; a test sends its events.
class FakeViewer : public Viewer {
 public:
  FakeViewer(std::uint64_t handle, std::string title, std::uint32_t width, std::uint32_t height,
             ViewerEventSender events, std::optional<DragArrival> drag, ViewerOptions options);

  // What open_viewer was given.
  const std::string opened_title;
  const std::uint32_t opened_width;
  const std::uint32_t opened_height;
  const std::optional<DragArrival> drag;
  const ViewerOptions options;

  // Sends an event as the window would; false when the window is closed.
  bool send(ViewerEvent event);
  // The user closes the window: Closed, then the window is gone.
  void user_close();

  // The last picture shown, how many were shown and when.
  std::optional<TestPicture> last_frame() const;
  std::size_t frames_shown() const;
  std::vector<std::chrono::steady_clock::time_point> frame_times() const;
  std::vector<Placement> positions() const;
  std::vector<Point> became_window() const;
  std::vector<std::string> titles() const;
  std::vector<Point> dragged() const;
  std::vector<std::uint8_t> title_bar_commands() const;
  bool is_closed() const;
  // Waits until the condition on this viewer holds; false when the time ran out.
  bool wait_until(const std::function<bool(const FakeViewer&)>& condition,
                  std::chrono::milliseconds timeout = 10s) const;

  FrameBuffer show_frame(std::uint32_t width, std::uint32_t height, FrameBuffer bgra) override;
  void set_position(std::int32_t x, std::int32_t y, bool visible) override;
  void become_window(std::int32_t x, std::int32_t y) override;
  void set_title(const std::string& title) override;
  void close() override;
  std::uint64_t window_handle() const override { return handle_; }
  void dragged_in(std::int32_t x, std::int32_t y) override;
  void title_bar_command(std::uint8_t action) override;

 private:
  const std::uint64_t handle_;
  mutable std::mutex mu_;
  mutable std::condition_variable changed_;
  ViewerEventSender events_;
  bool closed_ = false;
  FrameBuffer shown_;
  std::uint32_t shown_width_ = 0;
  std::uint32_t shown_height_ = 0;
  std::size_t frames_ = 0;
  std::vector<std::chrono::steady_clock::time_point> times_;
  std::vector<Placement> positions_;
  std::vector<Point> became_;
  std::vector<std::string> titles_;
  std::vector<Point> dragged_;
  std::vector<std::uint8_t> commands_;
};

// ----- The platform ---------------------------------------------------------------------------

// One call of set_screen_mode, in the order they came, and whether it switched the monitor.
struct ModeSet {
  std::uint8_t monitor = 0;
  DisplayMode mode;
  bool ok = false;
  friend bool operator==(const ModeSet&, const ModeSet&) = default;
};

// One input played into a window (window set) or on a monitor (monitor set).
struct PlayedInput {
  std::optional<std::uint64_t> window;
  std::optional<std::uint8_t> monitor;
  WindowInput input;
  friend bool operator==(const PlayedInput&, const PlayedInput&) = default;
};

struct HiddenCall {
  std::uint64_t window = 0;
  bool hidden = false;
  friend bool operator==(const HiddenCall&, const HiddenCall&) = default;
};

struct PlaceCall {
  std::uint64_t window = 0;
  Placement place;
  friend bool operator==(const PlaceCall&, const PlaceCall&) = default;
};

class FakeStreamPlatform : public StreamPlatform {
 public:
  // A window of this PC showing `picture`, listed with the title and size.
  std::shared_ptr<FakeSource> add_window(std::uint64_t handle, std::string title, TestPicture picture);
  // A monitor showing `picture`, titled "Screen {}".
  std::shared_ptr<FakeSource> add_screen(std::uint8_t monitor, TestPicture picture);
  // The desktop the thumbnail capturers show; they give the picture as it is (a test sets it
  // at the size the preview would have).
  std::shared_ptr<FakeSource> set_desktop(TestPicture picture);
  // Title-bar hits of a window: the function answers for a picture point.
  void set_title_bar(std::uint64_t window, std::function<std::uint8_t(std::int32_t, std::int32_t)> hit);
  // open_viewer fails with the text while one is set.
  void fail_viewers(std::optional<std::string> text);

  // A monitor with its current mode and the modes it offers; monitors not set do not exist.
  void set_monitor(std::uint8_t monitor, DisplayMode current, std::vector<DisplayMode> modes);
  // Listing fails with the text while one is set.
  void fail_list(std::optional<std::string> text);
  // Every switch after the first `after` calls (counted from the first call ever) fails with
  // the text; none stops the failures.
  void fail_sets(std::optional<std::string> text, std::size_t after = 0);

  // The monitor's mode now.
  DisplayMode current(std::uint8_t monitor) const;
  // Every switch asked for, in order.
  std::vector<ModeSet> sets() const;
  // The monitors whose mode was kept (made the one they start with), in order.
  std::vector<std::uint8_t> keeps() const;
  // Waits until at least `count` switches were asked for; false when the time ran out first.
  bool wait_for_sets(std::size_t count, std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;

  // What was asked of the platform, in order.
  std::vector<std::shared_ptr<FakeViewer>> viewers() const;
  std::vector<PlayedInput> played() const;
  std::vector<HiddenCall> hidden_calls() const;
  std::vector<PlaceCall> place_calls() const;
  std::vector<std::pair<std::uint64_t, bool>> window_captures() const;  // handle, no_border
  std::vector<std::pair<std::uint32_t, std::uint32_t>> thumbnail_sizes() const;
  std::size_t title_bar_questions() const;
  // Whether the window is hidden now, as the hide calls left it.
  bool is_hidden(std::uint64_t window) const;
  // Waits until the condition on the platform holds; false when the time ran out.
  bool wait_until(const std::function<bool(const FakeStreamPlatform&)>& condition,
                  std::chrono::milliseconds timeout = 10s) const;
  // The n-th viewer window (from 0), waiting for it to open.
  std::shared_ptr<FakeViewer> wait_for_viewer(std::size_t n, std::chrono::milliseconds timeout = 10s) const;

  bool is_available() const override { return true; }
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
  void changed() const { cv_.notify_all(); }

  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  mutable std::map<std::uint8_t, ScreenModes> monitors_;
  std::optional<std::string> list_error_;
  std::optional<std::string> set_error_;
  std::size_t set_error_after_ = 0;
  mutable std::vector<ModeSet> sets_;
  mutable std::vector<std::uint8_t> keeps_;

  std::map<std::uint64_t, std::shared_ptr<FakeSource>> windows_;
  std::map<std::uint64_t, WindowEntry> entries_;
  std::map<std::uint8_t, std::shared_ptr<FakeSource>> screens_;
  std::shared_ptr<FakeSource> desktop_;
  std::map<std::uint64_t, std::function<std::uint8_t(std::int32_t, std::int32_t)>> title_bars_;
  std::optional<std::string> viewer_error_;
  mutable std::uint64_t next_viewer_handle_ = 0x10000;
  mutable std::vector<std::shared_ptr<FakeViewer>> viewers_;
  mutable std::vector<PlayedInput> played_;
  mutable std::vector<HiddenCall> hidden_;
  mutable std::vector<PlaceCall> placed_;
  mutable std::vector<std::pair<std::uint64_t, bool>> window_captures_;
  mutable std::vector<std::pair<std::uint32_t, std::uint32_t>> thumbnail_sizes_;
  mutable std::size_t title_bar_questions_ = 0;
};

}  // namespace tndl::testing

#include "tndl/core/testing/fake_stream_platform.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cstring>
#include <thread>
#include <utility>

namespace tndl::testing {

using Clock = std::chrono::steady_clock;

// ----- Pictures -------------------------------------------------------------------------------

TestPicture solid_picture(std::uint32_t w, std::uint32_t h, std::uint8_t b, std::uint8_t g, std::uint8_t r) {
  TestPicture p{w, h, std::vector<std::uint8_t>(static_cast<std::size_t>(w) * h * 4)};
  for (std::size_t i = 0; i < p.bgra.size(); i += 4) {
    p.bgra[i] = b;
    p.bgra[i + 1] = g;
    p.bgra[i + 2] = r;
    p.bgra[i + 3] = 255;
  }
  return p;
}

TestPicture busy_picture(std::uint32_t w, std::uint32_t h, std::uint32_t seed) {
  TestPicture p{w, h, std::vector<std::uint8_t>(static_cast<std::size_t>(w) * h * 4)};
  std::uint32_t state = seed * 2654435761u + 1;
  for (std::uint32_t y = 0; y < h; ++y) {
    for (std::uint32_t x = 0; x < w; ++x) {
      std::uint8_t* px = p.bgra.data() + (static_cast<std::size_t>(y) * w + x) * 4;
      // Blocks of colour, with dark strokes like text on them and a little noise.
      const std::uint32_t block = ((x / 40) * 7 + (y / 24) * 13 + seed) % 6;
      std::uint8_t b = static_cast<std::uint8_t>(180 + block * 12);
      std::uint8_t g = static_cast<std::uint8_t>(200 - block * 15);
      std::uint8_t r = static_cast<std::uint8_t>(120 + block * 20);
      state = state * 1664525u + 1013904223u;
      if (((x + seed) % 7 < 2 && (y % 12) < 8 && (y / 12 + x / 9) % 3 != 0) || (state >> 28) == 0) {
        b = static_cast<std::uint8_t>(20 + (state >> 24) % 40);
        g = static_cast<std::uint8_t>(20 + (state >> 20) % 40);
        r = static_cast<std::uint8_t>(30 + (state >> 16) % 40);
      }
      px[0] = b;
      px[1] = g;
      px[2] = r;
      px[3] = 255;
    }
  }
  return p;
}

void fill_rect(TestPicture& p, std::int32_t x, std::int32_t y, std::int32_t w, std::int32_t h, std::uint8_t b,
               std::uint8_t g, std::uint8_t r) {
  const std::int64_t x0 = std::max<std::int64_t>(x, 0);
  const std::int64_t y0 = std::max<std::int64_t>(y, 0);
  const std::int64_t x1 = std::min<std::int64_t>(std::int64_t{x} + w, p.width);
  const std::int64_t y1 = std::min<std::int64_t>(std::int64_t{y} + h, p.height);
  for (std::int64_t yy = y0; yy < y1; ++yy) {
    for (std::int64_t xx = x0; xx < x1; ++xx) {
      std::uint8_t* px = p.bgra.data() + (static_cast<std::size_t>(yy) * p.width + static_cast<std::size_t>(xx)) * 4;
      px[0] = b;
      px[1] = g;
      px[2] = r;
      px[3] = 255;
    }
  }
}

std::uint32_t colour_at(const TestPicture& p, std::uint32_t x, std::uint32_t y) {
  const std::uint8_t* px = p.bgra.data() + (static_cast<std::size_t>(y) * p.width + x) * 4;
  return px[0] + px[1] * 256u + px[2] * 65536u;
}

// ----- Sources ----------------------------------------------------------------------------------

void FakeSource::show(TestPicture picture) {
  {
    std::lock_guard lock(mu_);
    picture_ = std::make_shared<const TestPicture>(std::move(picture));
    frames_ = nullptr;
    ++version_;
  }
  changed_.notify_all();
}

void FakeSource::animate(std::function<TestPicture(std::uint64_t frame)> frames) {
  {
    std::lock_guard lock(mu_);
    frames_ = std::move(frames);
    ++version_;
  }
  changed_.notify_all();
}

void FakeSource::show_nothing() {
  {
    std::lock_guard lock(mu_);
    picture_.reset();
    frames_ = nullptr;
    ++version_;
  }
  changed_.notify_all();
}

void FakeSource::close(std::string error) {
  {
    std::lock_guard lock(mu_);
    error_ = std::move(error);
    gone_ = true;
    ++version_;
  }
  changed_.notify_all();
}

void FakeSource::fail_captures(std::string error) {
  {
    std::lock_guard lock(mu_);
    error_ = std::move(error);
    ++version_;
  }
  changed_.notify_all();
}

void FakeSource::set_title(std::string title) {
  std::lock_guard lock(mu_);
  title_ = std::move(title);
}

void FakeSource::on_input(std::function<void(const WindowInput&)> handler) {
  std::lock_guard lock(mu_);
  on_input_ = std::move(handler);
}

void FakeSource::set_repeat(std::optional<std::chrono::milliseconds> interval) {
  std::lock_guard lock(mu_);
  repeat_ = interval;
}

std::vector<std::chrono::nanoseconds> FakeSource::timeouts() const {
  std::lock_guard lock(mu_);
  return timeouts_;
}

std::uint64_t FakeSource::captures() const {
  std::lock_guard lock(mu_);
  return captures_;
}

int FakeSource::open_capturers() const {
  std::lock_guard lock(mu_);
  return open_capturers_;
}

bool FakeSource::closed() const {
  std::lock_guard lock(mu_);
  return gone_;
}

void FakeSource::capturer_opened(int delta) {
  std::lock_guard lock(mu_);
  open_capturers_ += delta;
}

std::string FakeSource::title() const {
  std::lock_guard lock(mu_);
  return title_;
}

void FakeSource::played(const WindowInput& input) {
  std::function<void(const WindowInput&)> handler;
  {
    std::lock_guard lock(mu_);
    handler = on_input_;
  }
  if (handler) handler(input);
}

Result<std::optional<Picture>> FakeSource::next_frame(std::chrono::nanoseconds timeout, std::uint64_t& seen_version,
                                                      Clock::time_point& last_delivery) {
  std::unique_lock lock(mu_);
  timeouts_.push_back(timeout);
  const auto deadline = Clock::now() + timeout;
  // A change comes at once; a still picture (or the next picture of an animation) at the
  // repeat pace; nothing before the time-out is "nothing yet".
  for (;;) {
    if (error_) return fail(*error_);
    const bool has_content = picture_ != nullptr || frames_ != nullptr;
    const auto now = Clock::now();
    auto until = deadline;
    if (has_content) {
      if (version_ != seen_version) break;
      if (repeat_) {
        const auto due = last_delivery + *repeat_;
        if (now >= due) break;
        until = std::min(until, due);
      }
    }
    if (now >= deadline) return std::optional<Picture>{};
    changed_.wait_until(lock, until);
  }
  std::shared_ptr<const TestPicture> source =
      frames_ ? std::make_shared<const TestPicture>(frames_(captures_)) : picture_;
  seen_version = version_;
  ++captures_;
  last_delivery = Clock::now();
  lock.unlock();
  FrameBuffer buffer = take_frame_buffer(source->bgra.size());
  buffer.resize(source->bgra.size());
  if (!source->bgra.empty()) std::memcpy(buffer.data(), source->bgra.data(), source->bgra.size());
  return std::optional<Picture>(Picture(std::move(buffer), source->width, source->height));
}

namespace {

class FakeCapturer : public Capturer {
 public:
  explicit FakeCapturer(std::shared_ptr<FakeSource> source) : source_(std::move(source)) {
    source_->capturer_opened(1);
  }
  ~FakeCapturer() override { source_->capturer_opened(-1); }
  Result<std::optional<Picture>> next_frame(std::chrono::nanoseconds timeout) override {
    return source_->next_frame(timeout, seen_, last_);
  }
  std::string title() override { return source_->title(); }

 private:
  std::shared_ptr<FakeSource> source_;
  std::uint64_t seen_ = 0;
  Clock::time_point last_{};
};

}  // namespace

// ----- Viewer windows ------------------------------------------------------------------------------

FakeViewer::FakeViewer(std::uint64_t handle, std::string title, std::uint32_t width, std::uint32_t height,
                       ViewerEventSender events, std::optional<DragArrival> drag_in, ViewerOptions opts)
    : opened_title(std::move(title)),
      opened_width(width),
      opened_height(height),
      drag(drag_in),
      options(opts),
      handle_(handle),
      events_(std::move(events)) {}

bool FakeViewer::send(ViewerEvent event) {
  std::lock_guard lock(mu_);
  if (closed_) return false;
  return events_.send(std::move(event));
}

void FakeViewer::user_close() {
  ViewerEventSender gone;
  {
    std::lock_guard lock(mu_);
    if (closed_) return;
    (void)events_.send(ViewerEvent::Closed{});
    closed_ = true;
    gone = std::move(events_);
  }
  changed_.notify_all();
}

void FakeViewer::close() {
  ViewerEventSender gone;  // the window is gone: its sender goes with it
  {
    std::lock_guard lock(mu_);
    closed_ = true;
    gone = std::move(events_);
  }
  changed_.notify_all();
}

FrameBuffer FakeViewer::show_frame(std::uint32_t width, std::uint32_t height, FrameBuffer bgra) {
  FrameBuffer before;
  {
    std::lock_guard lock(mu_);
    before = std::exchange(shown_, std::move(bgra));
    shown_width_ = width;
    shown_height_ = height;
    ++frames_;
    times_.push_back(Clock::now());
  }
  changed_.notify_all();
  return before;
}

void FakeViewer::set_position(std::int32_t x, std::int32_t y, bool visible) {
  {
    std::lock_guard lock(mu_);
    positions_.push_back(Placement{x, y, visible});
  }
  changed_.notify_all();
}

void FakeViewer::become_window(std::int32_t x, std::int32_t y) {
  {
    std::lock_guard lock(mu_);
    became_.push_back(Point{x, y});
  }
  changed_.notify_all();
}

void FakeViewer::set_title(const std::string& title) {
  {
    std::lock_guard lock(mu_);
    titles_.push_back(title);
  }
  changed_.notify_all();
}

void FakeViewer::dragged_in(std::int32_t x, std::int32_t y) {
  {
    std::lock_guard lock(mu_);
    dragged_.push_back(Point{x, y});
  }
  changed_.notify_all();
}

void FakeViewer::title_bar_command(std::uint8_t action) {
  {
    std::lock_guard lock(mu_);
    commands_.push_back(action);
  }
  changed_.notify_all();
}

std::optional<TestPicture> FakeViewer::last_frame() const {
  std::lock_guard lock(mu_);
  if (frames_ == 0) return std::nullopt;
  const std::size_t n = static_cast<std::size_t>(shown_width_) * shown_height_ * 4;
  return TestPicture{shown_width_, shown_height_, std::vector<std::uint8_t>(shown_.begin(), shown_.begin() + n)};
}

std::size_t FakeViewer::frames_shown() const {
  std::lock_guard lock(mu_);
  return frames_;
}

std::vector<Clock::time_point> FakeViewer::frame_times() const {
  std::lock_guard lock(mu_);
  return times_;
}

std::vector<Placement> FakeViewer::positions() const {
  std::lock_guard lock(mu_);
  return positions_;
}

std::vector<Point> FakeViewer::became_window() const {
  std::lock_guard lock(mu_);
  return became_;
}

std::vector<std::string> FakeViewer::titles() const {
  std::lock_guard lock(mu_);
  return titles_;
}

std::vector<Point> FakeViewer::dragged() const {
  std::lock_guard lock(mu_);
  return dragged_;
}

std::vector<std::uint8_t> FakeViewer::title_bar_commands() const {
  std::lock_guard lock(mu_);
  return commands_;
}

bool FakeViewer::is_closed() const {
  std::lock_guard lock(mu_);
  return closed_;
}

bool FakeViewer::wait_until(const std::function<bool(const FakeViewer&)>& condition,
                            std::chrono::milliseconds timeout) const {
  const auto deadline = Clock::now() + timeout;
  std::unique_lock lock(mu_);
  for (;;) {
    lock.unlock();
    if (condition(*this)) return true;
    lock.lock();
    if (Clock::now() >= deadline) return false;
    changed_.wait_until(lock, std::min(deadline, Clock::now() + std::chrono::milliseconds(20)));
  }
}

// ----- The platform ---------------------------------------------------------------------------------

std::shared_ptr<FakeSource> FakeStreamPlatform::add_window(std::uint64_t handle, std::string title, TestPicture picture) {
  auto source = std::make_shared<FakeSource>(title);
  WindowEntry entry{handle, title, "fake.exe", static_cast<std::int32_t>(picture.width),
                    static_cast<std::int32_t>(picture.height)};
  source->show(std::move(picture));
  std::lock_guard lock(mu_);
  windows_[handle] = source;
  entries_[handle] = std::move(entry);
  return source;
}

std::shared_ptr<FakeSource> FakeStreamPlatform::add_screen(std::uint8_t monitor, TestPicture picture) {
  auto source = std::make_shared<FakeSource>(fmt::format("Screen {}", monitor + 1));
  source->show(std::move(picture));
  std::lock_guard lock(mu_);
  screens_[monitor] = source;
  return source;
}

std::shared_ptr<FakeSource> FakeStreamPlatform::set_desktop(TestPicture picture) {
  auto source = std::make_shared<FakeSource>("");
  source->show(std::move(picture));
  std::lock_guard lock(mu_);
  desktop_ = source;
  return source;
}

void FakeStreamPlatform::set_title_bar(std::uint64_t window, std::function<std::uint8_t(std::int32_t, std::int32_t)> hit) {
  std::lock_guard lock(mu_);
  title_bars_[window] = std::move(hit);
}

void FakeStreamPlatform::fail_viewers(std::optional<std::string> text) {
  std::lock_guard lock(mu_);
  viewer_error_ = std::move(text);
}

void FakeStreamPlatform::set_monitor(std::uint8_t monitor, DisplayMode current, std::vector<DisplayMode> modes) {
  std::lock_guard lock(mu_);
  monitors_[monitor] = ScreenModes{current, std::move(modes)};
}

void FakeStreamPlatform::fail_list(std::optional<std::string> text) {
  std::lock_guard lock(mu_);
  list_error_ = std::move(text);
}

void FakeStreamPlatform::fail_sets(std::optional<std::string> text, std::size_t after) {
  std::lock_guard lock(mu_);
  set_error_ = std::move(text);
  set_error_after_ = after;
}

DisplayMode FakeStreamPlatform::current(std::uint8_t monitor) const {
  std::lock_guard lock(mu_);
  auto it = monitors_.find(monitor);
  return it == monitors_.end() ? DisplayMode{} : it->second.current;
}

std::vector<ModeSet> FakeStreamPlatform::sets() const {
  std::lock_guard lock(mu_);
  return sets_;
}

std::vector<std::uint8_t> FakeStreamPlatform::keeps() const {
  std::lock_guard lock(mu_);
  return keeps_;
}

void FakeStreamPlatform::keep_screen_mode(std::uint8_t monitor) const {
  std::lock_guard lock(mu_);
  keeps_.push_back(monitor);
}

bool FakeStreamPlatform::wait_for_sets(std::size_t count, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mu_);
  return cv_.wait_for(lock, timeout, [&] { return sets_.size() >= count; });
}

std::vector<std::shared_ptr<FakeViewer>> FakeStreamPlatform::viewers() const {
  std::lock_guard lock(mu_);
  return viewers_;
}

std::vector<PlayedInput> FakeStreamPlatform::played() const {
  std::lock_guard lock(mu_);
  return played_;
}

std::vector<HiddenCall> FakeStreamPlatform::hidden_calls() const {
  std::lock_guard lock(mu_);
  return hidden_;
}

std::vector<PlaceCall> FakeStreamPlatform::place_calls() const {
  std::lock_guard lock(mu_);
  return placed_;
}

std::vector<std::pair<std::uint64_t, bool>> FakeStreamPlatform::window_captures() const {
  std::lock_guard lock(mu_);
  return window_captures_;
}

std::vector<std::pair<std::uint32_t, std::uint32_t>> FakeStreamPlatform::thumbnail_sizes() const {
  std::lock_guard lock(mu_);
  return thumbnail_sizes_;
}

std::size_t FakeStreamPlatform::title_bar_questions() const {
  std::lock_guard lock(mu_);
  return title_bar_questions_;
}

bool FakeStreamPlatform::is_hidden(std::uint64_t window) const {
  std::lock_guard lock(mu_);
  bool hidden = false;
  for (const auto& call : hidden_) {
    if (call.window == window) hidden = call.hidden;
  }
  return hidden;
}

bool FakeStreamPlatform::wait_until(const std::function<bool(const FakeStreamPlatform&)>& condition,
                                    std::chrono::milliseconds timeout) const {
  const auto deadline = Clock::now() + timeout;
  std::unique_lock lock(mu_);
  for (;;) {
    lock.unlock();
    if (condition(*this)) return true;
    lock.lock();
    if (Clock::now() >= deadline) return false;
    cv_.wait_until(lock, std::min(deadline, Clock::now() + std::chrono::milliseconds(20)));
  }
}

std::shared_ptr<FakeViewer> FakeStreamPlatform::wait_for_viewer(std::size_t n, std::chrono::milliseconds timeout) const {
  if (!wait_until([n](const FakeStreamPlatform& p) { return p.viewers().size() > n; }, timeout)) return nullptr;
  return viewers()[n];
}

std::vector<WindowEntry> FakeStreamPlatform::list_windows() const {
  std::lock_guard lock(mu_);
  std::vector<WindowEntry> out;
  for (const auto& [handle, entry] : entries_) {
    if (!windows_.at(handle)->closed()) out.push_back(entry);
  }
  return out;
}

Result<std::unique_ptr<Capturer>> FakeStreamPlatform::make_window_capturer(std::uint64_t window, bool no_border) const {
  std::shared_ptr<FakeSource> source;
  {
    std::lock_guard lock(mu_);
    window_captures_.emplace_back(window, no_border);
    if (auto it = windows_.find(window); it != windows_.end()) source = it->second;
  }
  changed();
  if (!source || source->closed()) return fail("that window does not exist any more");
  return std::unique_ptr<Capturer>(std::make_unique<FakeCapturer>(source));
}

Result<std::shared_ptr<Viewer>> FakeStreamPlatform::open_viewer(const std::string& title, std::uint32_t width,
                                                                std::uint32_t height, ViewerEventSender events,
                                                                std::optional<DragArrival> drag,
                                                                const ViewerOptions& options) const {
  std::shared_ptr<FakeViewer> viewer;
  {
    std::lock_guard lock(mu_);
    if (viewer_error_) return fail(*viewer_error_);
    viewer = std::make_shared<FakeViewer>(next_viewer_handle_++, title, width, height, std::move(events), drag, options);
    viewers_.push_back(viewer);
  }
  changed();
  return std::shared_ptr<Viewer>(viewer);
}

void FakeStreamPlatform::play_into_window(std::uint64_t window, const WindowInput& input) const {
  std::shared_ptr<FakeSource> source;
  {
    std::lock_guard lock(mu_);
    played_.push_back(PlayedInput{window, std::nullopt, input});
    if (auto it = windows_.find(window); it != windows_.end()) source = it->second;
  }
  changed();
  if (source) source->played(input);
}

void FakeStreamPlatform::set_window_hidden(std::uint64_t window, bool hidden) const {
  {
    std::lock_guard lock(mu_);
    hidden_.push_back(HiddenCall{window, hidden});
  }
  changed();
}

void FakeStreamPlatform::place_window(std::uint64_t window, std::int32_t x, std::int32_t y, bool visible) const {
  {
    std::lock_guard lock(mu_);
    placed_.push_back(PlaceCall{window, Placement{x, y, visible}});
  }
  changed();
}

std::uint8_t FakeStreamPlatform::title_bar_hit(std::uint64_t window, std::int32_t x, std::int32_t y) const {
  std::function<std::uint8_t(std::int32_t, std::int32_t)> hit;
  {
    std::lock_guard lock(mu_);
    ++title_bar_questions_;
    if (auto it = title_bars_.find(window); it != title_bars_.end()) hit = it->second;
  }
  changed();
  return hit ? hit(x, y) : 0;
}

Result<std::unique_ptr<Capturer>> FakeStreamPlatform::make_screen_capturer(std::uint8_t monitor) const {
  std::shared_ptr<FakeSource> source;
  {
    std::lock_guard lock(mu_);
    if (auto it = screens_.find(monitor); it != screens_.end()) source = it->second;
  }
  if (!source) return fail(fmt::format("there is no screen {}", monitor + 1));
  return std::unique_ptr<Capturer>(std::make_unique<FakeCapturer>(source));
}

void FakeStreamPlatform::play_on_screen(std::uint8_t monitor, const WindowInput& input) const {
  std::shared_ptr<FakeSource> source;
  {
    std::lock_guard lock(mu_);
    played_.push_back(PlayedInput{std::nullopt, monitor, input});
    if (auto it = screens_.find(monitor); it != screens_.end()) source = it->second;
  }
  changed();
  if (source) source->played(input);
}

Result<ScreenModes> FakeStreamPlatform::list_screen_modes(std::uint8_t monitor) const {
  std::lock_guard lock(mu_);
  if (list_error_) return fail(*list_error_);
  auto it = monitors_.find(monitor);
  if (it == monitors_.end()) return fail(fmt::format("there is no screen {}", monitor + 1));
  return it->second;
}

Result<DisplayMode> FakeStreamPlatform::set_screen_mode(std::uint8_t monitor, const DisplayMode& mode) const {
  Result<DisplayMode> result = fail(std::string("not set"));
  {
    std::lock_guard lock(mu_);
    auto it = monitors_.find(monitor);
    if (set_error_ && sets_.size() >= set_error_after_) {
      result = fail(*set_error_);
    } else if (it == monitors_.end()) {
      result = fail(fmt::format("there is no screen {}", monitor + 1));
    } else {
      result = std::exchange(it->second.current, mode);
    }
    sets_.push_back(ModeSet{monitor, mode, result.has_value()});
  }
  cv_.notify_all();
  return result;
}

Result<std::unique_ptr<Capturer>> FakeStreamPlatform::make_desktop_thumbnail_capturer(std::uint32_t max_width,
                                                                                      std::uint32_t max_height) const {
  std::shared_ptr<FakeSource> source;
  {
    std::lock_guard lock(mu_);
    thumbnail_sizes_.emplace_back(max_width, max_height);
    source = desktop_;
  }
  changed();
  if (!source) return fail("there is no desktop");
  return std::unique_ptr<Capturer>(std::make_unique<FakeCapturer>(source));
}

}  // namespace tndl::testing

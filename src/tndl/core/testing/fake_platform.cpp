#include "tndl/core/testing/fake_platform.hpp"

#include <algorithm>

#include <fmt/format.h>

namespace tndl::testing {
namespace {

// A sealed blob: the magic bytes, the owner's length and name, then the secret with every
// byte changed by a key stream that depends on the owner and the position.
constexpr std::uint8_t kMagic[] = {0xF5, 0x5E, 0xA1};

std::uint8_t stream_byte(const std::string& owner, std::size_t i) {
  std::uint32_t h = 2166136261u;
  for (char c : owner) h = (h ^ static_cast<std::uint8_t>(c)) * 16777619u;
  h = (h ^ static_cast<std::uint32_t>(i)) * 16777619u;
  return static_cast<std::uint8_t>((h >> 8) | 1u);  // never 0: no byte stays as it was
}

}  // namespace

FakePlatform::FakePlatform(std::string owner) : owner_(std::move(owner)) {}

void FakePlatform::set_can_be_main(bool v) {
  std::lock_guard lock(mu_);
  can_be_main_ = v;
}
void FakePlatform::set_screens(std::vector<Rect> screens) {
  std::lock_guard lock(mu_);
  screens_ = std::move(screens);
}
void FakePlatform::set_broadcast_addresses(std::vector<std::uint32_t> addresses) {
  std::lock_guard lock(mu_);
  broadcast_ = std::move(addresses);
}
void FakePlatform::set_own_addresses(std::vector<IpAddr> addresses) {
  std::lock_guard lock(mu_);
  own_addresses_ = std::move(addresses);
}
void FakePlatform::set_mac_addresses(std::vector<MacAddress> macs) {
  std::lock_guard lock(mu_);
  macs_ = std::move(macs);
}
void FakePlatform::set_cursor(std::optional<Point> cursor) {
  std::lock_guard lock(mu_);
  cursor_ = cursor;
}
void FakePlatform::set_window_being_moved(std::optional<MovingWindow> window) {
  std::lock_guard lock(mu_);
  moving_ = std::move(window);
}
void FakePlatform::set_foreground_unchanged(bool v) {
  std::lock_guard lock(mu_);
  foreground_unchanged_ = v;
}
void FakePlatform::set_thumbnail(std::optional<FileThumb> thumb) {
  std::lock_guard lock(mu_);
  thumb_ = std::move(thumb);
}
std::vector<FakePlatform::FileLift> FakePlatform::file_lifts() const {
  std::lock_guard lock(mu_);
  return file_lifts_;
}
std::vector<std::string> FakePlatform::lifted_texts() const {
  std::lock_guard lock(mu_);
  return lifted_texts_;
}
std::vector<std::vector<std::filesystem::path>> FakePlatform::recycled() const {
  std::lock_guard lock(mu_);
  return recycled_;
}
void FakePlatform::refuse_seal(bool refuse) {
  std::lock_guard lock(mu_);
  refuse_seal_ = refuse;
}
void FakePlatform::refuse_unseal(bool refuse) {
  std::lock_guard lock(mu_);
  refuse_unseal_ = refuse;
}
void FakePlatform::on_inject(std::function<void(const InjectInput&)> observer) {
  std::lock_guard lock(mu_);
  inject_observer_ = std::move(observer);
}

std::vector<std::string> FakePlatform::calls() const {
  std::lock_guard lock(mu_);
  return calls_;
}
int FakePlatform::call_count(std::string_view name) const {
  std::lock_guard lock(mu_);
  return static_cast<int>(std::count(calls_.begin(), calls_.end(), name));
}
std::vector<std::string> FakePlatform::actions() const {
  std::lock_guard lock(mu_);
  return actions_;
}
void FakePlatform::clear_records() {
  std::lock_guard lock(mu_);
  calls_.clear();
  actions_.clear();
  sealed_secrets_.clear();
  saved_.clear();
  injected_.clear();
  edge_options_.clear();
  clipboard_.clear();
  power_.clear();
  file_lifts_.clear();
  lifted_texts_.clear();
  recycled_.clear();
}
std::vector<Bytes> FakePlatform::sealed_secrets() const {
  std::lock_guard lock(mu_);
  return sealed_secrets_;
}
std::vector<Config> FakePlatform::saved_settings() const {
  std::lock_guard lock(mu_);
  return saved_;
}
std::vector<InjectInput> FakePlatform::injected() const {
  std::lock_guard lock(mu_);
  return injected_;
}
std::vector<EdgeOptions> FakePlatform::edge_options() const {
  std::lock_guard lock(mu_);
  return edge_options_;
}
std::vector<ClipboardData> FakePlatform::clipboard_writes() const {
  std::lock_guard lock(mu_);
  return clipboard_;
}
std::vector<PowerAction> FakePlatform::power_actions() const {
  std::lock_guard lock(mu_);
  return power_;
}
bool FakePlatform::captured() const {
  std::lock_guard lock(mu_);
  return captured_;
}
std::optional<Point> FakePlatform::cursor() const {
  std::lock_guard lock(mu_);
  return cursor_;
}

bool FakePlatform::wait_for(const std::function<bool()>& pred, std::chrono::milliseconds timeout) const {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    std::uint64_t seen;
    {
      std::lock_guard lock(mu_);
      seen = generation_;
    }
    if (pred()) return true;
    std::unique_lock lock(mu_);
    if (!cv_.wait_until(lock, deadline, [&] { return generation_ != seen; })) {
      lock.unlock();
      return pred();
    }
  }
}

bool FakePlatform::wait_for_action(std::string_view line, std::chrono::milliseconds timeout) const {
  return wait_for(
      [&] {
        auto lines = actions();
        return std::find(lines.begin(), lines.end(), line) != lines.end();
      },
      timeout);
}

void FakePlatform::record(std::string name) const {
  calls_.push_back(std::move(name));
  ++generation_;
  cv_.notify_all();
}
void FakePlatform::act(std::string line) const { actions_.push_back(std::move(line)); }

bool FakePlatform::can_be_main() const {
  std::lock_guard lock(mu_);
  record("can_be_main");
  return can_be_main_;
}
std::vector<Rect> FakePlatform::screens() const {
  std::lock_guard lock(mu_);
  record("screens");
  return screens_;
}
void FakePlatform::set_edge_options(const EdgeOptions& o) const {
  std::lock_guard lock(mu_);
  edge_options_.push_back(o);
  act(fmt::format("set_edge_options corner {} edges {} block {} locked {} hotkeys {} own {}", o.corner_px,
                  static_cast<unsigned>(o.edges), o.block_while_button, o.locked, o.hotkeys, o.own_screens));
  record("set_edge_options");
}
void FakePlatform::capture_input() const {
  std::lock_guard lock(mu_);
  captured_ = true;
  act("capture_input");
  record("capture_input");
}
void FakePlatform::end_capture(std::int32_t x, std::int32_t y) const {
  std::lock_guard lock(mu_);
  captured_ = false;
  cursor_ = Point{x, y};
  act(fmt::format("end_capture {} {}", x, y));
  record("end_capture");
}
void FakePlatform::keep_alive() const {
  std::lock_guard lock(mu_);
  record("keep_alive");
}
void FakePlatform::inject(InjectInput input) const {
  std::function<void(const InjectInput&)> observer;
  {
    std::lock_guard lock(mu_);
    if (const auto* move = std::get_if<InjectInput::MoveAbs>(&input)) cursor_ = Point{move->x, move->y};
    act("inject " + inject_debug_text(input));
    injected_.push_back(input);
    observer = inject_observer_;
    record("inject");
  }
  if (observer) observer(input);
}
void FakePlatform::set_clipboard(ClipboardData data) const {
  std::lock_guard lock(mu_);
  if (const auto* text = std::get_if<ClipboardData::Text>(&data)) {
    act(fmt::format("set_clipboard text {} chars", text->text.size()));
  } else {
    act(fmt::format("set_clipboard {} files", std::get<ClipboardData::Files>(data).paths.size()));
  }
  clipboard_.push_back(std::move(data));
  record("set_clipboard");
}
std::vector<std::uint32_t> FakePlatform::broadcast_addresses() const {
  std::lock_guard lock(mu_);
  record("broadcast_addresses");
  return broadcast_;
}
std::vector<MacAddress> FakePlatform::mac_addresses() const {
  std::lock_guard lock(mu_);
  record("mac_addresses");
  return macs_;
}
std::vector<IpAddr> FakePlatform::own_addresses() const {
  std::lock_guard lock(mu_);
  record("own_addresses");
  return own_addresses_;
}

std::optional<Bytes> FakePlatform::seal_key(std::span<const std::uint8_t> secret) const {
  std::lock_guard lock(mu_);
  record("seal_key");
  sealed_secrets_.emplace_back(secret.begin(), secret.end());
  if (refuse_seal_) return std::nullopt;
  Bytes out;
  out.reserve(std::size(kMagic) + 1 + owner_.size() + secret.size());
  for (auto b : kMagic) out.push_back(static_cast<std::uint8_t>(b));
  out.push_back(static_cast<std::uint8_t>(owner_.size()));
  for (auto c : owner_) out.push_back(static_cast<std::uint8_t>(c));
  for (std::size_t i = 0; i < secret.size(); ++i) out.push_back(secret[i] ^ stream_byte(owner_, i));
  return out;
}

std::optional<Bytes> FakePlatform::unseal_key(std::span<const std::uint8_t> sealed) const {
  std::lock_guard lock(mu_);
  record("unseal_key");
  if (refuse_unseal_) return std::nullopt;
  const std::size_t head = sizeof kMagic + 1 + owner_.size();
  if (sealed.size() < head || !std::equal(std::begin(kMagic), std::end(kMagic), sealed.begin()) ||
      sealed[sizeof kMagic] != owner_.size() ||
      !std::equal(owner_.begin(), owner_.end(), sealed.begin() + sizeof kMagic + 1)) {
    return std::nullopt;
  }
  Bytes out;
  for (std::size_t i = head; i < sealed.size(); ++i) out.push_back(sealed[i] ^ stream_byte(owner_, i - head));
  return out;
}

std::optional<MovingWindow> FakePlatform::window_being_moved() const {
  std::lock_guard lock(mu_);
  record("window_being_moved");
  return moving_;
}
void FakePlatform::cancel_window_mode(std::uint64_t window) const {
  std::lock_guard lock(mu_);
  act(fmt::format("cancel_window_mode {}", window));
  record("cancel_window_mode");
}
void FakePlatform::keep_dragging(std::int32_t x, std::int32_t y) const {
  std::lock_guard lock(mu_);
  act(fmt::format("keep_dragging {} {}", x, y));
  record("keep_dragging");
}
void FakePlatform::place_arrived_window(std::uint64_t window, std::int32_t x, std::int32_t y) const {
  std::lock_guard lock(mu_);
  act(fmt::format("place_arrived_window {} {} {}", window, x, y));
  record("place_arrived_window");
}
void FakePlatform::release_left_button() const {
  std::lock_guard lock(mu_);
  act("release_left_button");
  record("release_left_button");
}
std::optional<Point> FakePlatform::cursor_pos() const {
  std::lock_guard lock(mu_);
  record("cursor_pos");
  return cursor_;
}
void FakePlatform::set_cursor_pos(std::int32_t x, std::int32_t y) const {
  std::lock_guard lock(mu_);
  if (!captured_) cursor_ = Point{x, y};
  act(fmt::format("set_cursor_pos {} {}", x, y));
  record("set_cursor_pos");
}
void FakePlatform::mark_drag_button_held() const {
  std::lock_guard lock(mu_);
  act("mark_drag_button_held");
  record("mark_drag_button_held");
}
void FakePlatform::hide_cursor() const {
  std::lock_guard lock(mu_);
  act("hide_cursor");
  record("hide_cursor");
}
void FakePlatform::show_cursor() const {
  std::lock_guard lock(mu_);
  act("show_cursor");
  record("show_cursor");
}
void FakePlatform::power(PowerAction action) const {
  std::lock_guard lock(mu_);
  power_.push_back(action);
  act(fmt::format("power {}", power_action_name(action)));
  record("power");
}
void FakePlatform::catch_files(std::int32_t x, std::int32_t y) const {
  std::lock_guard lock(mu_);
  act(fmt::format("catch_files {} {}", x, y));
  record("catch_files");
}
void FakePlatform::lift_files(std::int32_t x, std::int32_t y, std::vector<std::filesystem::path> paths,
                              DragReadyPtr ready, std::optional<FileThumb> thumb) const {
  std::lock_guard lock(mu_);
  file_lifts_.push_back(FileLift{Point{x, y}, paths, std::move(ready), std::move(thumb)});
  act(fmt::format("lift_files {} {} {} files", x, y, paths.size()));
  record("lift_files");
}
std::optional<FileThumb> FakePlatform::file_thumbnails(const std::filesystem::path&) const {
  std::lock_guard lock(mu_);
  record("file_thumbnails");
  return thumb_;
}
void FakePlatform::recycle_files(std::vector<std::filesystem::path> paths) const {
  std::lock_guard lock(mu_);
  act(fmt::format("recycle_files {} files", paths.size()));
  recycled_.push_back(std::move(paths));
  record("recycle_files");
}
void FakePlatform::cancel_drag() const {
  std::lock_guard lock(mu_);
  act("cancel_drag");
  record("cancel_drag");
}
void FakePlatform::lift_text(std::int32_t x, std::int32_t y, std::string text) const {
  std::lock_guard lock(mu_);
  act(fmt::format("lift_text {} {} {} chars", x, y, text.size()));
  lifted_texts_.push_back(std::move(text));
  record("lift_text");
}
void FakePlatform::remember_foreground() const {
  std::lock_guard lock(mu_);
  act("remember_foreground");
  record("remember_foreground");
}
void FakePlatform::restore_foreground() const {
  std::lock_guard lock(mu_);
  act("restore_foreground");
  record("restore_foreground");
}
bool FakePlatform::foreground_unchanged() const {
  std::lock_guard lock(mu_);
  record("foreground_unchanged");
  return foreground_unchanged_;
}

void FakePlatform::settings_saved(const Config& config) const {
  std::lock_guard lock(mu_);
  record("settings_saved");
  saved_.push_back(config);
}

namespace {

class ForwardingPlatform : public Platform {
 public:
  explicit ForwardingPlatform(std::shared_ptr<FakePlatform> fake) : fake_(std::move(fake)) {}
  bool can_be_main() const override { return fake_->can_be_main(); }
  std::vector<Rect> screens() const override { return fake_->screens(); }
  void set_edge_options(const EdgeOptions& o) const override { return fake_->set_edge_options(o); }
  void capture_input() const override { return fake_->capture_input(); }
  void end_capture(std::int32_t x, std::int32_t y) const override { return fake_->end_capture(x, y); }
  void keep_alive() const override { return fake_->keep_alive(); }
  void inject(InjectInput input) const override { return fake_->inject(std::move(input)); }
  void set_clipboard(ClipboardData data) const override { return fake_->set_clipboard(std::move(data)); }
  std::vector<std::uint32_t> broadcast_addresses() const override { return fake_->broadcast_addresses(); }
  std::optional<Bytes> seal_key(std::span<const std::uint8_t> secret) const override { return fake_->seal_key(secret); }
  std::optional<Bytes> unseal_key(std::span<const std::uint8_t> sealed) const override { return fake_->unseal_key(sealed); }
  std::optional<MovingWindow> window_being_moved() const override { return fake_->window_being_moved(); }
  void cancel_window_mode(std::uint64_t window) const override { return fake_->cancel_window_mode(window); }
  void keep_dragging(std::int32_t x, std::int32_t y) const override { return fake_->keep_dragging(x, y); }
  void place_arrived_window(std::uint64_t window, std::int32_t x, std::int32_t y) const override { return fake_->place_arrived_window(window, x, y); }
  void release_left_button() const override { return fake_->release_left_button(); }
  std::optional<Point> cursor_pos() const override { return fake_->cursor_pos(); }
  void set_cursor_pos(std::int32_t x, std::int32_t y) const override { return fake_->set_cursor_pos(x, y); }
  void mark_drag_button_held() const override { return fake_->mark_drag_button_held(); }
  void hide_cursor() const override { return fake_->hide_cursor(); }
  void show_cursor() const override { return fake_->show_cursor(); }
  std::vector<MacAddress> mac_addresses() const override { return fake_->mac_addresses(); }
  std::vector<IpAddr> own_addresses() const override { return fake_->own_addresses(); }
  void power(PowerAction action) const override { return fake_->power(action); }
  void catch_files(std::int32_t x, std::int32_t y) const override { return fake_->catch_files(x, y); }
  void lift_files(std::int32_t x, std::int32_t y, std::vector<std::filesystem::path> paths, DragReadyPtr ready, std::optional<FileThumb> thumb) const override { return fake_->lift_files(x, y, std::move(paths), std::move(ready), std::move(thumb)); }
  std::optional<FileThumb> file_thumbnails(const std::filesystem::path& path) const override { return fake_->file_thumbnails(path); }
  void recycle_files(std::vector<std::filesystem::path> paths) const override { return fake_->recycle_files(std::move(paths)); }
  void cancel_drag() const override { return fake_->cancel_drag(); }
  void lift_text(std::int32_t x, std::int32_t y, std::string text) const override { return fake_->lift_text(x, y, std::move(text)); }
  void remember_foreground() const override { return fake_->remember_foreground(); }
  void restore_foreground() const override { return fake_->restore_foreground(); }
  bool foreground_unchanged() const override { return fake_->foreground_unchanged(); }
  void settings_saved(const Config& config) const override { return fake_->settings_saved(config); }
 private:
  std::shared_ptr<FakePlatform> fake_;
};

}  // namespace

std::unique_ptr<Platform> forward_to(std::shared_ptr<FakePlatform> fake) {
  return std::make_unique<ForwardingPlatform>(std::move(fake));
}

}  // namespace tndl::testing

#include "fake_stream_platform.hpp"

#include <fmt/format.h>

#include <utility>

namespace tndl::testing {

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

bool FakeStreamPlatform::wait_for_sets(std::size_t count, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mu_);
  return cv_.wait_for(lock, timeout, [&] { return sets_.size() >= count; });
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

}  // namespace tndl::testing

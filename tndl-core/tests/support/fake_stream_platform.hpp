#pragma once
// Test helper: a StreamPlatform whose monitors are values a test sets. It records every mode
// switch asked of it and can be made to fail listing or switching on demand.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "tndl/core/stream.hpp"

namespace tndl::testing {

// One call of set_screen_mode, in the order they came, and whether it switched the monitor.
struct ModeSet {
  std::uint8_t monitor = 0;
  DisplayMode mode;
  bool ok = false;
  friend bool operator==(const ModeSet&, const ModeSet&) = default;
};

class FakeStreamPlatform : public StreamPlatform {
 public:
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
  // Waits until at least `count` switches were asked for; false when the time ran out first.
  bool wait_for_sets(std::size_t count, std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;

  bool is_available() const override { return true; }
  Result<ScreenModes> list_screen_modes(std::uint8_t monitor) const override;
  Result<DisplayMode> set_screen_mode(std::uint8_t monitor, const DisplayMode& mode) const override;

 private:
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  mutable std::map<std::uint8_t, ScreenModes> monitors_;
  std::optional<std::string> list_error_;
  std::optional<std::string> set_error_;
  std::size_t set_error_after_ = 0;
  mutable std::vector<ModeSet> sets_;
};

}  // namespace tndl::testing

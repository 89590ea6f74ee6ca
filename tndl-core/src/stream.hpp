#pragma once
// What streaming needs from the operating system, and the status of one stream as the engine
// sees it. The streaming code itself comes later; the display-mode code already needs the
// platform object, which the Windows layer implements.

#include <cstdint>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "tndl/proto/error.hpp"
#include "tndl/proto/msg.hpp"

namespace tndl {

// A monitor's mode now and every mode it offers.
struct ScreenModes {
  DisplayMode current;
  std::vector<DisplayMode> modes;
  friend bool operator==(const ScreenModes&, const ScreenModes&) = default;
};

// The operations streaming and display modes need from the operating system; one object
// per process, shared by every thread. Operations are in their fixed order; the ones for
// windows, capture and viewers come with the streaming code.
class StreamPlatform {
 public:
  virtual ~StreamPlatform() = default;
  // Whether window streaming works on this PC.
  virtual bool is_available() const = 0;
  // The monitor's current mode and the modes it offers, or an error with a text.
  virtual Result<ScreenModes> list_screen_modes(std::uint8_t monitor) const = 0;
  // Switches the monitor (nothing happens when the mode is already in force) and gives the
  // mode in force before, or an error with a text.
  virtual Result<DisplayMode> set_screen_mode(std::uint8_t monitor, const DisplayMode& mode) const = 0;
};

namespace stream_state {
struct Starting {
  friend bool operator==(const Starting&, const Starting&) = default;
};
struct Live {
  friend bool operator==(const Live&, const Live&) = default;
};
struct Ended {
  std::string text;
  friend bool operator==(const Ended&, const Ended&) = default;
};
}  // namespace stream_state
struct StreamState : std::variant<stream_state::Starting, stream_state::Live, stream_state::Ended> {
  using Starting = stream_state::Starting;
  using Live = stream_state::Live;
  using Ended = stream_state::Ended;
  using variant::variant;
};

// One stream, viewing or serving, as the engine and the Windows page see it.
struct StreamStatus {
  std::string title;
  std::string peer_name;
  StreamState state;
  std::uint64_t stream_id = 0;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  float pictures_per_s = 0;
  std::uint32_t kbit_per_s = 0;
  float picture_ms = 0;
  float send_ms = 0;
  bool sending = false;
  friend bool operator==(const StreamStatus&, const StreamStatus&) = default;
};

}  // namespace tndl

#include <memory>
#include <mutex>

namespace tndl {

// The streaming part of the state the engine shares with its threads. For now it holds the
// platform object, set once when the engine starts with one and never cleared.
class StreamRegistry {
 public:
  // Sets the platform once; later calls change nothing and answer false.
  bool set_platform(std::shared_ptr<StreamPlatform> platform) {
    std::lock_guard lock(mu_);
    if (platform_ || !platform) return false;
    platform_ = std::move(platform);
    return true;
  }
  // The platform, or null while none was set.
  std::shared_ptr<StreamPlatform> platform() const {
    std::lock_guard lock(mu_);
    return platform_;
  }

 private:
  mutable std::mutex mu_;
  std::shared_ptr<StreamPlatform> platform_;
};

}  // namespace tndl

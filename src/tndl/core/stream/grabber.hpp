#pragma once
// The frame grabber: a stream's capturer runs on a thread of its own ("tndl-grab") and hands
// pictures to the stream server through a slot with room for one. The next capture starts
// only once the server has taken the picture before it, so nothing queues up and the server
// always gets the newest picture. The grab thread also keeps the source's title current.

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "tndl/core/stream/framepool.hpp"
#include "tndl/core/stream/stream.hpp"
#include "tndl/proto/base/error.hpp"

namespace tndl {

// A picture with the time the grab thread stored it.
struct GrabbedPicture {
  Picture picture;
  std::chrono::steady_clock::time_point captured;
};

class FrameGrabber {
 public:
  FrameGrabber(FrameGrabber&&) noexcept = default;
  FrameGrabber& operator=(FrameGrabber&&) noexcept = default;
  FrameGrabber(const FrameGrabber&) = delete;
  FrameGrabber& operator=(const FrameGrabber&) = delete;
  // Stops the grab thread and waits for it.
  ~FrameGrabber();

  struct Slot;

 private:
  FrameGrabber(std::shared_ptr<Slot> slot, std::thread thread);
  friend Result<FrameGrabber> spawn_frame_grabber(std::unique_ptr<Capturer> capturer);
  friend Result<std::optional<GrabbedPicture>> next_grabbed_frame(FrameGrabber& grabber,
                                                                  std::chrono::nanoseconds timeout);
  friend std::string grabbed_title(const FrameGrabber& grabber);
  std::shared_ptr<Slot> slot_;
  std::thread thread_;
};

// Reads the capturer's title, then starts "tndl-grab", which takes the capturer over.
Result<FrameGrabber> spawn_frame_grabber(std::unique_ptr<Capturer> capturer);

// Takes the waiting picture (or the capture error), waiting at most `timeout` for one; with a
// zero timeout it only looks (and wakes the grab thread). None when nothing came.
Result<std::optional<GrabbedPicture>> next_grabbed_frame(FrameGrabber& grabber, std::chrono::nanoseconds timeout);

// The source's title as the grab thread last read it (at most once a second).
std::string grabbed_title(const FrameGrabber& grabber);

}  // namespace tndl

#include "tndl/core/stream/grabber.hpp"

#include <condition_variable>
#include <mutex>
#include <variant>

#include "tndl/proto/os/thread.hpp"

namespace tndl {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

namespace {
constexpr auto kCaptureWait = 50ms;
constexpr auto kTitleEvery = 1000ms;
}  // namespace

struct FrameGrabber::Slot {
  std::mutex mu;
  std::condition_variable changed;
  std::uint32_t counter = 0;  // raised on every store and every take
  std::variant<std::monostate, Picture, Error> value;
  Clock::time_point captured;
  bool stop = false;

  std::mutex title_mu;
  std::string title;

  // Raises the counter and wakes every waiter; the slot lock is held.
  void raise() {
    ++counter;
    changed.notify_all();
  }
};

namespace {

void frame_grab_thread(const std::shared_ptr<FrameGrabber::Slot>& slot, std::unique_ptr<Capturer> capturer) {
  auto title_read = Clock::now();
  for (;;) {
    {
      std::unique_lock lock(slot->mu);
      while (!std::holds_alternative<std::monostate>(slot->value) && !slot->stop) {
        const std::uint32_t seen = slot->counter;
        slot->changed.wait_for(lock, kCaptureWait, [&] { return slot->counter != seen || slot->stop; });
      }
      if (slot->stop) return;
    }
    auto result = capturer->next_frame(kCaptureWait);
    if (Clock::now() - title_read >= kTitleEvery) {
      std::string title = capturer->title();
      std::lock_guard lock(slot->title_mu);
      slot->title = std::move(title);
      title_read = Clock::now();
    }
    if (result && !*result) continue;  // nothing yet
    const bool failed = !result;
    {
      std::lock_guard lock(slot->mu);
      if (failed) {
        slot->value = std::move(result).error();
      } else {
        slot->value = std::move(**result);  // a picture still waiting goes back to the pool
      }
      slot->captured = Clock::now();
      slot->raise();
    }
    if (failed) return;
  }
}

}  // namespace

FrameGrabber::FrameGrabber(std::shared_ptr<Slot> slot, std::thread thread)
    : slot_(std::move(slot)), thread_(std::move(thread)) {}

FrameGrabber::~FrameGrabber() {
  if (!slot_) return;
  {
    std::lock_guard lock(slot_->mu);
    slot_->stop = true;
    slot_->raise();
  }
  if (thread_.joinable()) thread_.join();
}

Result<FrameGrabber> spawn_frame_grabber(std::unique_ptr<Capturer> capturer) {
  auto slot = std::make_shared<FrameGrabber::Slot>();
  slot->title = capturer->title();
  auto thread = spawn_thread("tndl-grab", [slot, capturer = std::move(capturer)]() mutable {
    frame_grab_thread(slot, std::move(capturer));
  });
  if (!thread) return fail(std::move(thread).error());
  return FrameGrabber(std::move(slot), std::move(*thread));
}

Result<std::optional<GrabbedPicture>> next_grabbed_frame(FrameGrabber& grabber, std::chrono::nanoseconds timeout) {
  auto& slot = *grabber.slot_;
  std::unique_lock lock(slot.mu);
  if (std::holds_alternative<std::monostate>(slot.value)) {
    if (timeout <= std::chrono::nanoseconds::zero()) {
      slot.raise();
      return std::optional<GrabbedPicture>{};
    }
    // Whole milliseconds, rounded up.
    const auto wait = std::chrono::ceil<std::chrono::milliseconds>(timeout);
    const std::uint32_t seen = slot.counter;
    const auto changed = [&] { return slot.counter != seen; };
    if (wait.count() > 0xFFFFFFFFll) {
      slot.changed.wait(lock, changed);  // too long for 32 bits: no limit
    } else {
      slot.changed.wait_for(lock, wait, changed);
    }
  }
  auto value = std::exchange(slot.value, std::monostate{});
  slot.raise();
  if (auto* error = std::get_if<Error>(&value)) return fail(std::move(*error));
  if (auto* picture = std::get_if<Picture>(&value)) {
    return std::optional<GrabbedPicture>(GrabbedPicture{std::move(*picture), slot.captured});
  }
  return std::optional<GrabbedPicture>{};
}

std::string grabbed_title(const FrameGrabber& grabber) {
  std::lock_guard lock(grabber.slot_->title_mu);
  return grabber.slot_->title;
}

}  // namespace tndl

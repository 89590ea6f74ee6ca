#pragma once
// Test helper: a hardware encoder factory whose answers a test scripts: slow to come, absent,
// or encoders that fail after a number of pictures. Its encoders really encode (with OpenH264
// inside), so a viewer can decode what they give.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "tndl/core/stream/encoder.hpp"

namespace tndl::testing {

class FakeHwFactory : public std::enable_shared_from_this<FakeHwFactory> {
 public:
  // The factory answers after this delay.
  void set_delay(std::chrono::milliseconds delay);
  // Factory calls wait until release(), however long that takes.
  void hold();
  void release();
  // The factory answers "no hardware encoder".
  void set_absent(bool absent);
  // Every encoder fails each encode after its first n pictures.
  void fail_after(std::optional<std::size_t> pictures);

  // The factory function for encoders and the cell.
  std::shared_ptr<const HwEncoderFactory> factory();

  // Sizes the factory was asked for, in order.
  std::vector<std::pair<std::uint32_t, std::uint32_t>> asked() const;
  // Factory calls that have returned.
  std::size_t answered() const;
  // Waits until `n` factory calls have returned.
  bool wait_answered(std::size_t n, std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;
  // The keyframe flag of every encode, over all encoders, in order.
  std::vector<bool> keyframes() const;
  // Encodes that succeeded and encoders released.
  std::size_t encoded() const;
  std::size_t released() const;

  // Encoder side.
  void record_encode(bool keyframe, bool ok);
  void record_release();
  std::optional<std::size_t> failure_point() const;

 private:
  std::unique_ptr<HwEncoder> make(std::uint32_t width, std::uint32_t height, std::uint8_t fps, std::uint32_t bitrate);

  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  std::chrono::milliseconds delay_{0};
  bool held_ = false;
  bool absent_ = false;
  std::optional<std::size_t> fail_after_;
  std::vector<std::pair<std::uint32_t, std::uint32_t>> asked_;
  std::size_t answered_ = 0;
  std::vector<bool> keyframes_;
  std::size_t encoded_ = 0;
  std::size_t released_ = 0;
};

}  // namespace tndl::testing

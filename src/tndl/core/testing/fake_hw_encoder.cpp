#include "tndl/core/testing/fake_hw_encoder.hpp"

#include <string>
#include <thread>

namespace tndl::testing {
namespace {

class FakeHwEncoder : public HwEncoder {
 public:
  FakeHwEncoder(std::shared_ptr<FakeHwFactory> owner, std::uint8_t fps, std::uint32_t bitrate)
      : owner_(std::move(owner)), inner_(fps, bitrate, false, nullptr) {}
  ~FakeHwEncoder() override { owner_->record_release(); }

  Result<Bytes> encode_i420(std::span<const std::uint8_t>, std::span<const std::uint8_t>, std::span<const std::uint8_t>,
                            std::uint32_t, std::uint32_t, bool) override {
    return fail("not used");
  }
  Result<Bytes> encode_bgra(std::span<const std::uint8_t> bgra, std::uint32_t width, std::uint32_t height,
                            bool keyframe) override {
    if (auto limit = owner_->failure_point(); limit && pictures_ >= *limit) {
      owner_->record_encode(keyframe, false);
      return fail("the device was lost");
    }
    auto encoded = encode_video_frame(inner_, bgra, width, height);
    if (!encoded) return fail(encoded.error());
    ++pictures_;
    owner_->record_encode(keyframe, true);
    return std::move(encoded->bytes);
  }
  std::string name() const override { return "fake hardware encoder"; }
  void warm_up() override {}

 private:
  std::shared_ptr<FakeHwFactory> owner_;
  VideoEncoder inner_;
  std::size_t pictures_ = 0;
};

}  // namespace

void FakeHwFactory::set_delay(std::chrono::milliseconds delay) {
  std::lock_guard lock(mu_);
  delay_ = delay;
}

void FakeHwFactory::hold() {
  std::lock_guard lock(mu_);
  held_ = true;
}

void FakeHwFactory::release() {
  {
    std::lock_guard lock(mu_);
    held_ = false;
  }
  cv_.notify_all();
}

void FakeHwFactory::set_absent(bool absent) {
  std::lock_guard lock(mu_);
  absent_ = absent;
}

void FakeHwFactory::fail_after(std::optional<std::size_t> pictures) {
  std::lock_guard lock(mu_);
  fail_after_ = pictures;
}

std::shared_ptr<const HwEncoderFactory> FakeHwFactory::factory() {
  auto self = shared_from_this();
  return std::make_shared<const HwEncoderFactory>(
      [self](std::uint32_t w, std::uint32_t h, std::uint8_t fps, std::uint32_t bitrate) {
        return self->make(w, h, fps, bitrate);
      });
}

std::unique_ptr<HwEncoder> FakeHwFactory::make(std::uint32_t width, std::uint32_t height, std::uint8_t fps,
                                              std::uint32_t bitrate) {
  std::chrono::milliseconds delay;
  bool absent;
  {
    std::lock_guard lock(mu_);
    asked_.emplace_back(width, height);
    delay = delay_;
    absent = absent_;
  }
  std::this_thread::sleep_for(delay);
  {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return !held_; });
  }
  std::unique_ptr<HwEncoder> encoder;
  if (!absent) encoder = std::make_unique<FakeHwEncoder>(shared_from_this(), fps, bitrate);
  {
    std::lock_guard lock(mu_);
    ++answered_;
  }
  cv_.notify_all();
  return encoder;
}

std::vector<std::pair<std::uint32_t, std::uint32_t>> FakeHwFactory::asked() const {
  std::lock_guard lock(mu_);
  return asked_;
}

std::size_t FakeHwFactory::answered() const {
  std::lock_guard lock(mu_);
  return answered_;
}

bool FakeHwFactory::wait_answered(std::size_t n, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mu_);
  return cv_.wait_for(lock, timeout, [&] { return answered_ >= n; });
}

std::vector<bool> FakeHwFactory::keyframes() const {
  std::lock_guard lock(mu_);
  return keyframes_;
}

std::size_t FakeHwFactory::encoded() const {
  std::lock_guard lock(mu_);
  return encoded_;
}

std::size_t FakeHwFactory::released() const {
  std::lock_guard lock(mu_);
  return released_;
}

void FakeHwFactory::record_encode(bool keyframe, bool ok) {
  std::lock_guard lock(mu_);
  keyframes_.push_back(keyframe);
  if (ok) ++encoded_;
}

void FakeHwFactory::record_release() {
  {
    std::lock_guard lock(mu_);
    ++released_;
  }
  cv_.notify_all();
}

std::optional<std::size_t> FakeHwFactory::failure_point() const {
  std::lock_guard lock(mu_);
  return fail_after_;
}

}  // namespace tndl::testing

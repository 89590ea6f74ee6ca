#include "tndl/core/stream/encoder.hpp"

#include <wels/codec_api.h>

#include <algorithm>
#include <cstring>
#include <mutex>
#include <thread>

#include "tndl/core/stream/tiles.hpp"
#include "tndl/core/stream/yuv.hpp"
#include "tndl/proto/base/log.hpp"
#include "tndl/proto/os/thread.hpp"

namespace tndl {

using Clock = std::chrono::steady_clock;

namespace {

constexpr LogTarget kEncoderLog{"tndl_core::stream"};

constexpr std::uint32_t kSmallest = 16;
constexpr std::uint32_t kLongestSide = 3840;
constexpr std::uint32_t kShortestSide = 2160;

struct FactoryCell {
  std::mutex mu;
  std::shared_ptr<const HwEncoderFactory> factory;
};

FactoryCell& factory_cell() {
  static FactoryCell* cell = new FactoryCell();  // lives as long as the process
  return *cell;
}

int openh264_threads() {
  const unsigned n = std::thread::hardware_concurrency();
  return n == 0 ? 1 : static_cast<int>(std::min(n, 4u));
}

std::uint32_t round_up(std::uint32_t v, std::uint32_t to) { return (v + to - 1) / to * to; }

}  // namespace

// The OpenH264 encoder with the size it was last initialised for (0 × 0 before that).
struct VideoEncoder::Software {
  ISVCEncoder* encoder = nullptr;
  std::uint32_t width = 0;
  std::uint32_t height = 0;

  Software() = default;
  Software(const Software&) = delete;
  Software& operator=(const Software&) = delete;
  ~Software() {
    if (encoder == nullptr) return;
    if (width != 0) encoder->Uninitialize();
    WelsDestroySVCEncoder(encoder);
  }
};

void set_hw_encoder_factory(HwEncoderFactory factory) {
  auto made = std::make_shared<const HwEncoderFactory>(std::move(factory));
  FactoryCell& cell = factory_cell();
  std::lock_guard lock(cell.mu);
  if (!cell.factory) cell.factory = std::move(made);
}

std::shared_ptr<const HwEncoderFactory> hw_encoder_factory() {
  FactoryCell& cell = factory_cell();
  std::lock_guard lock(cell.mu);
  return cell.factory;
}

std::optional<HwEncoderReceiver> spawn_hw_encoder(std::shared_ptr<const HwEncoderFactory> factory,
                                                  std::uint32_t width, std::uint32_t height, std::uint8_t fps,
                                                  std::uint32_t bitrate) {
  if (!factory || !*factory) return std::nullopt;
  auto [tx, rx] = unbounded_channel<std::unique_ptr<HwEncoder>>();
  auto started = spawn_detached_thread(
      "tndl-hw-encoder", [factory = std::move(factory), tx = std::move(tx), width, height, fps, bitrate]() mutable {
        std::unique_ptr<HwEncoder> encoder = (*factory)(width, height, fps, bitrate);
        if (encoder) encoder->warm_up();
        // Nobody waits any more: the encoder is released here, on this thread.
        (void)tx.send(std::move(encoder));
      });
  if (!started) return std::nullopt;
  return std::move(rx);
}

std::uint32_t automatic_bitrate(std::uint8_t fps, std::uint32_t width, std::uint32_t height) {
  const double rate = std::min<double>(fps, 40.0) * static_cast<double>(width) * static_cast<double>(height) * 0.15;
  return static_cast<std::uint32_t>(std::clamp(rate, 1'500'000.0, 20'000'000.0));
}

void openh264_stream_params(TagEncParamExt& p, std::uint32_t pw, std::uint32_t ph, std::uint8_t fps,
                            std::uint32_t bitrate) {
  p.iUsageType = SCREEN_CONTENT_REAL_TIME;
  p.iPicWidth = static_cast<int>(pw);
  p.iPicHeight = static_cast<int>(ph);
  p.iRCMode = RC_BITRATE_MODE;
  p.iTargetBitrate = static_cast<int>(bitrate);
  p.fMaxFrameRate = static_cast<float>(fps);
  p.iTemporalLayerNum = 1;
  p.iSpatialLayerNum = 1;
  SSpatialLayerConfig& layer = p.sSpatialLayers[0];
  layer.iVideoWidth = static_cast<int>(pw);
  layer.iVideoHeight = static_cast<int>(ph);
  layer.fFrameRate = static_cast<float>(fps);
  layer.iSpatialBitrate = static_cast<int>(bitrate);
  layer.iMaxSpatialBitrate = static_cast<int>(bitrate);
  layer.sSliceArgument.uiSliceMode = SM_SINGLE_SLICE;
  layer.bVideoSignalTypePresent = false;
  layer.bColorDescriptionPresent = false;
  p.iComplexityMode = LOW_COMPLEXITY;
  p.uiIntraPeriod = 0;
  p.eSpsPpsIdStrategy = CONSTANT_ID;
  p.bEnableFrameSkip = false;
  p.iMinQp = 0;
  p.iMaxQp = 51;
  p.bEnableLongTermReference = false;
  p.iMultipleThreadIdc = static_cast<unsigned short>(openh264_threads());
  p.iLoopFilterDisableIdc = 0;
  p.bEnableDenoise = false;
  p.bEnableBackgroundDetection = true;
  p.bEnableAdaptiveQuant = true;
  p.bEnableSceneChangeDetect = true;
}

void pad_picture(std::span<const std::uint8_t> bgra, std::uint32_t width, std::uint32_t height, std::uint32_t pw,
                 std::uint32_t ph, FrameBuffer& out) {
  const std::size_t out_row = static_cast<std::size_t>(pw) * 4;
  const std::size_t in_row = static_cast<std::size_t>(width) * 4;
  out.resize(out_row * ph);
  for (std::uint32_t r = 0; r < ph; ++r) {
    const std::uint8_t* src = bgra.data() + std::min(r, height - 1) * in_row;
    std::uint8_t* dst = out.data() + r * out_row;
    std::memcpy(dst, src, in_row);
    const std::uint8_t* last = src + in_row - 4;
    for (std::uint32_t x = width; x < pw; ++x) std::memcpy(dst + static_cast<std::size_t>(x) * 4, last, 4);
  }
}

VideoEncoder::VideoEncoder(std::uint8_t fps, std::optional<std::uint32_t> bitrate, bool wait_for_hardware)
    : VideoEncoder(fps, bitrate, wait_for_hardware, hw_encoder_factory()) {}

VideoEncoder::VideoEncoder(std::uint8_t fps, std::optional<std::uint32_t> bitrate, bool wait_for_hardware,
                           std::shared_ptr<const HwEncoderFactory> factory)
    : fps_(std::max<std::uint8_t>(fps, 1)),
      bitrate_(bitrate),
      wait_for_hardware_(wait_for_hardware),
      factory_(std::move(factory)) {}

VideoEncoder::~VideoEncoder() = default;

VideoEncoderState VideoEncoder::state() const {
  return VideoEncoderState{software_ != nullptr, hardware_ != nullptr, pending_hardware_.has_value(),
                           hardware_failed_, pw_, ph_};
}

void VideoEncoder::ask_hardware(bool wait) {
  const auto asked = Clock::now();
  auto rx = spawn_hw_encoder(factory_, pw_, ph_, fps_, current_bitrate_);
  if (!rx) return;
  if (!wait) {
    pending_hardware_ = std::move(*rx);
    return;
  }
  std::optional<std::unique_ptr<HwEncoder>> answer;
  if (rx->recv_until(asked + kHardwareWait, answer) == RecvStatus::Value && answer && *answer) {
    hardware_ = std::move(*answer);
  }
  // The receiving end goes now: an encoder that comes later is released by its thread.
}

Status VideoEncoder::set_up(std::uint32_t width, std::uint32_t height, std::uint32_t pw, std::uint32_t ph) {
  current_bitrate_ = bitrate_ ? *bitrate_ : automatic_bitrate(fps_, width, height);
  i420_current_ = false;
  hardware_.reset();
  pending_hardware_.reset();
  settling_since_.reset();
  pw_ = pw;
  ph_ = ph;
  if (static_cast<std::uint64_t>(pw) * ph >= kHardwareFromPixels && !hardware_failed_) {
    if (set_up_before_) {
      // A size change: software until the size holds (see kHardwareSettle).
      settling_since_ = now_();
    } else {
      ask_hardware(wait_for_hardware_);
    }
  }
  if (hardware_) {
    software_.reset();
  } else {
    auto software = std::make_unique<Software>();
    if (WelsCreateSVCEncoder(&software->encoder) != 0 || software->encoder == nullptr) {
      software->encoder = nullptr;
      // The next picture tries again.
      pw_ = 0;
      ph_ = 0;
      return fail("cannot create the H.264 encoder");
    }
    software_ = std::move(software);
  }
  i420_.resize(static_cast<std::size_t>(pw) * ph * 3 / 2);
  set_up_before_ = true;
  keyframe_wanted_ = true;
  return {};
}

void VideoEncoder::look_at_pending() {
  bool closed = false;
  auto answer = pending_hardware_->try_recv(&closed);
  if (!answer) {
    if (closed) pending_hardware_.reset();  // the thread ended without an answer
    return;
  }
  pending_hardware_.reset();
  if (!*answer) return;  // no hardware encoder for this size: software until the next set-up
  kEncoderLog.debug("video: {} takes over", (*answer)->name());
  hardware_ = std::move(*answer);
  software_.reset();
  keyframe_wanted_ = true;
}

void VideoEncoder::convert(std::span<const std::uint8_t> bgra, std::uint32_t width, std::uint32_t height,
                           const std::span<const std::uint8_t>* changes) {
  const std::uint32_t pw = pw_;
  const std::uint32_t ph = ph_;
  std::uint8_t* y = i420_.data();
  std::uint8_t* u = y + static_cast<std::size_t>(pw) * ph;
  std::uint8_t* v = u + static_cast<std::size_t>(pw / 2) * (ph / 2);
  const std::size_t stride = static_cast<std::size_t>(width) * 4;
  const TileGrid grid = tile_grid(width, height);
  const bool from_last = changes != nullptr && i420_current_ && i420_width_ == width && i420_height_ == height &&
                         changes->size() == grid.count();
  i420_current_ = false;
  if (!from_last) {
    // Straight from the caller's picture: the padding is made in the planes.
    bgra_to_i420_padded(bgra.data(), stride, width, height, pw, ph, y, u, v);
  } else {
    // The planes hold the last picture: each run of changed tiles along a tile row is
    // converted in one go, which keeps the rows long for the vector code.
    const std::span<const std::uint8_t> mask = *changes;
    for (std::uint32_t row = 0; row < grid.rows; ++row) {
      const std::size_t first = static_cast<std::size_t>(row) * grid.columns;
      std::uint32_t col = 0;
      while (col < grid.columns) {
        if (mask[first + col] == 0) {
          ++col;
          continue;
        }
        std::uint32_t end = col + 1;
        while (end < grid.columns && mask[first + end] != 0) ++end;
        const TileRect a = grid.rect(first + col);
        const TileRect b = grid.rect(first + end - 1);
        bgra_to_i420_region(bgra.data(), stride, width, height, pw, ph, a.x, a.y, b.x + b.w - a.x, a.h, y, u, v);
        col = end;
      }
    }
  }
  i420_current_ = true;
  i420_width_ = width;
  i420_height_ = height;
}

Result<Bytes> VideoEncoder::encode_software(std::span<const std::uint8_t> bgra, std::uint32_t width,
                                            std::uint32_t height, const std::span<const std::uint8_t>* changes) {
  const std::uint32_t pw = pw_;
  const std::uint32_t ph = ph_;
  if (std::max(pw, ph) > kLongestSide || std::min(pw, ph) > kShortestSide) {
    i420_current_ = false;
    return fail(fmt::format("a picture of {} x {} is too large for the H.264 encoder", pw, ph));
  }
  const auto convert_start = Clock::now();
  convert(bgra, width, height, changes);
  last_convert_time_ = Clock::now() - convert_start;
  std::uint8_t* y = i420_.data();
  std::uint8_t* u = y + static_cast<std::size_t>(pw) * ph;
  std::uint8_t* v = u + static_cast<std::size_t>(pw / 2) * (ph / 2);

  ISVCEncoder* enc = software_->encoder;
  if (software_->width != pw || software_->height != ph) {
    SEncParamExt params;
    std::memset(&params, 0, sizeof params);
    enc->GetDefaultParams(&params);
    openh264_stream_params(params, pw, ph, fps_, current_bitrate_);
    int quiet = WELS_LOG_QUIET;
    enc->SetOption(ENCODER_OPTION_TRACE_LEVEL, &quiet);
    if (software_->width != 0) {
      enc->Uninitialize();
      software_->width = 0;
      software_->height = 0;
    }
    if (const int rc = enc->InitializeExt(&params); rc != 0) {
      return fail(fmt::format("the H.264 encoder cannot start for {} x {} (code {})", pw, ph, rc));
    }
    software_->width = pw;
    software_->height = ph;
    int format = videoFormatI420;
    enc->SetOption(ENCODER_OPTION_DATAFORMAT, &format);
    enc->SetOption(ENCODER_OPTION_TRACE_LEVEL, &quiet);
  }

  SSourcePicture picture;
  std::memset(&picture, 0, sizeof picture);
  picture.iColorFormat = videoFormatI420;
  picture.iPicWidth = static_cast<int>(pw);
  picture.iPicHeight = static_cast<int>(ph);
  picture.iStride[0] = static_cast<int>(pw);
  picture.iStride[1] = static_cast<int>(pw / 2);
  picture.iStride[2] = static_cast<int>(pw / 2);
  picture.pData[0] = y;
  picture.pData[1] = u;
  picture.pData[2] = v;
  picture.uiTimeStamp = 0;
  SFrameBSInfo info;
  std::memset(&info, 0, sizeof info);
  if (const int rc = enc->EncodeFrame(&picture, &info); rc != cmResultSuccess) {
    return fail(fmt::format("H.264 encoding failed (code {})", rc));
  }
  Bytes out;
  if (info.eFrameType == videoFrameTypeSkip) return out;
  std::size_t total = 0;
  for (int l = 0; l < info.iLayerNum; ++l) {
    const SLayerBSInfo& layer = info.sLayerInfo[l];
    for (int n = 0; n < layer.iNalCount; ++n) total += static_cast<std::size_t>(layer.pNalLengthInByte[n]);
  }
  out.reserve(total);
  for (int l = 0; l < info.iLayerNum; ++l) {
    const SLayerBSInfo& layer = info.sLayerInfo[l];
    std::size_t size = 0;
    for (int n = 0; n < layer.iNalCount; ++n) size += static_cast<std::size_t>(layer.pNalLengthInByte[n]);
    out.insert(out.end(), layer.pBsBuf, layer.pBsBuf + size);
  }
  return out;
}

Result<EncodedPicture> VideoEncoder::encode_picture(std::span<const std::uint8_t> bgra, std::uint32_t width,
                                                    std::uint32_t height,
                                                    const std::span<const std::uint8_t>* changes) {
  VideoEncoder& enc = *this;
  EncodedPicture result{width, height, {}};
  if (width < kSmallest || height < kSmallest || bgra.size() / 4 / width < height) {
    // Fewer than width × 4 × height bytes, or too small to encode: the planes no longer hold
    // the last picture given.
    enc.i420_current_ = false;
    return result;
  }
  const std::uint32_t pw = round_up(width, 8);
  const std::uint32_t ph = round_up(height, 2);
  if (pw != enc.pw_ || ph != enc.ph_ || (!enc.software_ && !enc.hardware_)) {
    if (auto st = enc.set_up(width, height, pw, ph); !st) return fail(std::move(st).error());
  }
  if (enc.settling_since_ && enc.now_() - *enc.settling_since_ >= kHardwareSettle) {
    enc.settling_since_.reset();
    // The stream is running by now: it never waits, the hardware takes over when it is ready.
    enc.ask_hardware(false);
  }
  if (enc.pending_hardware_) enc.look_at_pending();
  if (enc.hardware_) {
    // The hardware encoder takes pictures of the size it was opened for.
    std::span<const std::uint8_t> source = bgra;
    if (pw != width || ph != height) {
      pad_picture(bgra, width, height, pw, ph, enc.padded_);
      source = enc.padded_;
    }
    // The planes go stale: the next software picture is converted whole.
    enc.i420_current_ = false;
    const bool keyframe = std::exchange(enc.keyframe_wanted_, false);
    const auto start = Clock::now();
    auto bytes = enc.hardware_->encode_bgra(source, pw, ph, keyframe);
    enc.last_convert_time_ = Clock::now() - start;
    if (bytes) {
      result.bytes = std::move(*bytes);
      return result;
    }
    kEncoderLog.warn("hardware encoder failed ({}): software encoding from now on", bytes.error());
    enc.hardware_.reset();
    enc.pending_hardware_.reset();
    enc.settling_since_.reset();
    enc.hardware_failed_ = true;
    enc.pw_ = 0;
    enc.ph_ = 0;
    return encode_picture(bgra, width, height, changes);
  }
  auto bytes = enc.encode_software(bgra, width, height, changes);
  if (!bytes) return fail(std::move(bytes).error());
  result.bytes = std::move(*bytes);
  return result;
}

Result<EncodedPicture> encode_video_frame(VideoEncoder& enc, std::span<const std::uint8_t> bgra,
                                          std::uint32_t width, std::uint32_t height) {
  return enc.encode_picture(bgra, width, height, nullptr);
}

Result<EncodedPicture> encode_video_frame(VideoEncoder& enc, std::span<const std::uint8_t> bgra,
                                          std::uint32_t width, std::uint32_t height,
                                          std::span<const std::uint8_t> changes) {
  return enc.encode_picture(bgra, width, height, &changes);
}

}  // namespace tndl

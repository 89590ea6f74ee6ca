#pragma once
// The video encoder of one stream: BGRA pictures in, one H.264 access unit (Annex B) out per
// picture. Pictures are padded to a width that is a multiple of 8 and an even height and
// encoded in software with OpenH264, or, from 1280 × 720 up, by the PC's hardware encoder
// when the program registered a factory for one. The factory is asked on a thread of its own
// so that opening the hardware never holds up a stream; once a hardware encode fails, the
// stream stays in software for good.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include "tndl/core/stream/framepool.hpp"
#include "tndl/proto/base/chan.hpp"
#include "tndl/proto/base/error.hpp"
#include "tndl/proto/wire/wire.hpp"

struct TagEncParamExt;  // OpenH264's extended parameter set

namespace tndl {

// A hardware H.264 encoder opened for one picture size; used by one thread at a time, and
// handed from the thread that opened it to the stream's thread.
class HwEncoder {
 public:
  virtual ~HwEncoder() = default;
  // One access unit from I420 planes (the streaming code does not call it).
  virtual Result<Bytes> encode_i420(std::span<const std::uint8_t> y, std::span<const std::uint8_t> u,
                                    std::span<const std::uint8_t> v, std::uint32_t width, std::uint32_t height,
                                    bool keyframe) = 0;
  // One Annex B access unit of the BGRA picture of the size the encoder was opened for;
  // keyframe asks for an IDR picture.
  virtual Result<Bytes> encode_bgra(std::span<const std::uint8_t> bgra, std::uint32_t width, std::uint32_t height,
                                    bool keyframe) = 0;
  virtual std::string name() const = 0;
  // Prepares the encoder before its first picture.
  virtual void warm_up() = 0;
};

// Opens a hardware encoder for exactly (width, height, fps, bits per second), or gives null
// when the PC has none that it can use. Callable from any thread.
using HwEncoderFactory =
    std::function<std::unique_ptr<HwEncoder>(std::uint32_t width, std::uint32_t height, std::uint8_t fps,
                                             std::uint32_t bitrate)>;

// Fills the process-wide factory cell once; a later call drops its factory.
void set_hw_encoder_factory(HwEncoderFactory factory);
// The factory of the cell, or null.
std::shared_ptr<const HwEncoderFactory> hw_encoder_factory();

// The answer of a "tndl-hw-encoder" thread: an encoder, or null for none.
using HwEncoderReceiver = Receiver<std::unique_ptr<HwEncoder>>;

// Starts "tndl-hw-encoder", which asks the factory (and warms up what it gives) and sends
// its one answer; none without a factory or when the thread cannot be started.
std::optional<HwEncoderReceiver> spawn_hw_encoder(std::shared_ptr<const HwEncoderFactory> factory,
                                                  std::uint32_t width, std::uint32_t height, std::uint8_t fps,
                                                  std::uint32_t bitrate);

// One encoded picture: the input's own width and height, and the access unit of the padded
// picture (empty when nothing was encoded).
struct EncodedPicture {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  Bytes bytes;
};

inline constexpr std::uint32_t kHardwareFromPixels = 921'600;  // 1280 × 720
inline constexpr std::chrono::milliseconds kHardwareWait{600};
// After a size change the hardware is asked again only once the new size has held this long:
// a window resized live changes its size with every picture, and opening and warming up a
// hardware encoder for each of those sizes would only use up the chip's sessions.
inline constexpr std::chrono::milliseconds kHardwareSettle{500};

// min(fps, 40) × width × height × 0.15 bits per second, within 1,500,000 … 20,000,000.
std::uint32_t automatic_bitrate(std::uint8_t fps, std::uint32_t width, std::uint32_t height);

// OpenH264's parameters for a padded size, as every software encoder of a stream uses them
// (the encoder's defaults first).
void openh264_stream_params(TagEncParamExt& params, std::uint32_t padded_width, std::uint32_t padded_height,
                            std::uint8_t fps, std::uint32_t bitrate);

// What a VideoEncoder runs on now (for tests and logs).
struct VideoEncoderState {
  bool software = false;
  bool hardware = false;
  bool pending_hardware = false;
  bool hardware_failed = false;
  std::uint32_t padded_width = 0;
  std::uint32_t padded_height = 0;
};

// The encoder of one stream, owned by the stream's thread.
class VideoEncoder {
 public:
  // fps at least 1 (0 counts as 1); bitrate none for automatic; the factory cell's factory.
  VideoEncoder(std::uint8_t fps, std::optional<std::uint32_t> bitrate, bool wait_for_hardware);
  // The same with the given factory (null: no hardware encoder).
  VideoEncoder(std::uint8_t fps, std::optional<std::uint32_t> bitrate, bool wait_for_hardware,
               std::shared_ptr<const HwEncoderFactory> factory);
  ~VideoEncoder();
  VideoEncoder(const VideoEncoder&) = delete;
  VideoEncoder& operator=(const VideoEncoder&) = delete;

  // In software the colour conversion of the last picture, in hardware its whole encode.
  std::chrono::nanoseconds last_convert_time() const { return last_convert_time_; }
  VideoEncoderState state() const;

  using Now = std::function<std::chrono::steady_clock::time_point()>;
  // The clock that tells when a new size has settled (tests move their own).
  void use_clock(Now now) { now_ = std::move(now); }

 private:
  struct Software;
  friend Result<EncodedPicture> encode_video_frame(VideoEncoder& encoder, std::span<const std::uint8_t> bgra,
                                                   std::uint32_t width, std::uint32_t height);
  friend Result<EncodedPicture> encode_video_frame(VideoEncoder& encoder, std::span<const std::uint8_t> bgra,
                                                   std::uint32_t width, std::uint32_t height,
                                                   std::span<const std::uint8_t> changes);

  // One picture; `changes` null when the caller gave no change mask.
  Result<EncodedPicture> encode_picture(std::span<const std::uint8_t> bgra, std::uint32_t width, std::uint32_t height,
                                        const std::span<const std::uint8_t>* changes);

  Status set_up(std::uint32_t width, std::uint32_t height, std::uint32_t pw, std::uint32_t ph);
  void ask_hardware(bool wait);
  void look_at_pending();
  Result<Bytes> encode_software(std::span<const std::uint8_t> bgra, std::uint32_t width, std::uint32_t height,
                                const std::span<const std::uint8_t>* changes);
  void convert(std::span<const std::uint8_t> bgra, std::uint32_t width, std::uint32_t height,
               const std::span<const std::uint8_t>* changes);

  std::uint8_t fps_;
  std::optional<std::uint32_t> bitrate_;
  bool wait_for_hardware_;
  std::shared_ptr<const HwEncoderFactory> factory_;
  Now now_ = [] { return std::chrono::steady_clock::now(); };
  bool hardware_failed_ = false;
  bool set_up_before_ = false;
  // Since when the current size, a change from an earlier one, waits to settle before the
  // hardware is asked for it.
  std::optional<std::chrono::steady_clock::time_point> settling_since_;
  bool keyframe_wanted_ = true;
  std::uint32_t pw_ = 0;
  std::uint32_t ph_ = 0;
  std::uint32_t current_bitrate_ = 0;
  std::unique_ptr<Software> software_;
  std::unique_ptr<HwEncoder> hardware_;
  std::optional<HwEncoderReceiver> pending_hardware_;
  FrameBuffer i420_;
  // Whether i420_ holds the conversion of the last picture given, and that picture's size: a
  // picture that differs from it in a few tiles is converted in those tiles alone.
  bool i420_current_ = false;
  std::uint32_t i420_width_ = 0;
  std::uint32_t i420_height_ = 0;
  FrameBuffer padded_;  // the padded picture for a hardware encoder
  std::chrono::nanoseconds last_convert_time_{0};
};

// Encodes one BGRA picture (packed rows, at least width × 4 × height bytes). A picture below
// 16 × 16 or with too few bytes gives no bytes and sets nothing up.
Result<EncodedPicture> encode_video_frame(VideoEncoder& encoder, std::span<const std::uint8_t> bgra,
                                          std::uint32_t width, std::uint32_t height);
inline Result<EncodedPicture> encode_video_frame(VideoEncoder& encoder, const Picture& picture) {
  return encode_video_frame(encoder, picture.bgra, picture.width, picture.height);
}

// The same for a picture that differs from the one this encoder was given last only in the
// tiles marked in `changes` (one byte per 64 × 64 tile of the picture's grid, nonzero for a
// changed tile, as changed_tiles gives them): the software encoder converts the changed tiles
// alone, and nothing for a picture given again unchanged. With a mask that marks every tile
// that changed, the access unit is the one the whole picture gives. A mask of another length,
// another size than the last picture's, or a last picture that was not converted (a hardware
// encode, a new set-up, a picture that gave nothing) converts the whole picture.
Result<EncodedPicture> encode_video_frame(VideoEncoder& encoder, std::span<const std::uint8_t> bgra,
                                          std::uint32_t width, std::uint32_t height,
                                          std::span<const std::uint8_t> changes);
inline Result<EncodedPicture> encode_video_frame(VideoEncoder& encoder, const Picture& picture,
                                                 std::span<const std::uint8_t> changes) {
  return encode_video_frame(encoder, picture.bgra, picture.width, picture.height, changes);
}

// Copies a packed BGRA picture into `out` at the padded size pw × ph: each row is extended
// by its last pixel and the last row is repeated.
void pad_picture(std::span<const std::uint8_t> bgra, std::uint32_t width, std::uint32_t height, std::uint32_t pw,
                 std::uint32_t ph, FrameBuffer& out);

}  // namespace tndl

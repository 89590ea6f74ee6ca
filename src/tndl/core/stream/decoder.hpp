#pragma once
// Turning what a serving PC sends back into pictures: the stream's H.264 decoder, the picture
// a view keeps from frame to frame (only the tiles a frame's mask marks are taken from the
// video, so exact tiles stay exact until the video changes them), exact tiles applied onto
// it, and the double-buffered hand-over of copies to the viewer window.

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "tndl/core/stream/framepool.hpp"
#include "tndl/core/stream/stream.hpp"
#include "tndl/proto/base/error.hpp"
#include "tndl/proto/wire/msg.hpp"

namespace tndl {

// The picture a view keeps: BGRA, packed rows, alpha 255; 0 × 0 before the first picture.
struct ViewerPicture {
  FrameBuffer pixels;
  FrameBuffer spare;  // the buffer for the next hand-over
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  bool has_picture = false;  // a frame was merged into it
};

// An OpenH264 decoder with its RGBA scratch picture; owned by one thread.
class StreamDecoder {
 public:
  StreamDecoder(StreamDecoder&&) noexcept;
  StreamDecoder& operator=(StreamDecoder&&) noexcept;
  StreamDecoder(const StreamDecoder&) = delete;
  StreamDecoder& operator=(const StreamDecoder&) = delete;
  ~StreamDecoder();

 private:
  struct Impl;
  explicit StreamDecoder(std::unique_ptr<Impl> impl);
  friend Result<StreamDecoder> open_h264_decoder();
  friend struct DecoderAccess;
  std::unique_ptr<Impl> impl_;
};

// A decoder with the library's default parameters that gives each access unit's picture at
// once (a buffered picture is flushed out).
Result<StreamDecoder> open_h264_decoder();

// The size of a picture a call produced.
struct PictureSize {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  friend bool operator==(const PictureSize&, const PictureSize&) = default;
};

// Decodes one access unit and merges it into the kept picture, cut to the announced size
// (the encoder pads); none when the decoder gave no picture. The picture is left as it was
// on an error.
Result<std::optional<PictureSize>> decode_h264_rgba(StreamDecoder& decoder, std::span<const std::uint8_t> access_unit,
                                                    ViewerPicture& picture, std::uint32_t width, std::uint32_t height,
                                                    std::span<const std::uint8_t> tile_mask);

// Takes the decoded RGBA picture (rows of `decoded_width` pixels) into the kept picture as
// BGRA: everything when the size changes or the mask is empty, else only the tiles the mask
// marks.
void merge_decoded_tiles(ViewerPicture& picture, std::uint32_t width, std::uint32_t height,
                         std::uint32_t decoded_width, std::span<const std::uint8_t> rgba,
                         std::span<const std::uint8_t> tile_mask);

// Writes exact tiles onto the kept picture; false (and nothing changed) when their size is
// not the picture's or there is no picture yet. A damaged tile is skipped with a DEBUG line.
bool apply_exact_tiles(ViewerPicture& picture, std::uint32_t width, std::uint32_t height,
                       const std::vector<ExactTile>& tiles);

// Gives a copy of the kept picture to the window and keeps the buffer it gives back for the
// next time when it is large enough.
void hand_over_picture(ViewerPicture& picture, Viewer& viewer);

// Decodes one access unit into `rgba` (RGBA, packed rows), resized to the decoded size, whose
// capacity is reused; none, and `rgba` left as it was, when the decoder gave no picture.
Result<std::optional<PictureSize>> decode_preview_frame(StreamDecoder& decoder,
                                                        std::span<const std::uint8_t> access_unit, Bytes& rgba);

}  // namespace tndl

// Fuzz target: what a serving PC may send a viewer, and what a viewer may send a server, as the
// stream code takes it. The input is a script of messages, each a 2-byte big-endian length
// and that many bytes of an encoded Msg (a message that does not decode is skipped):
//   StreamFrame  decoded with OpenH264 and merged into the kept picture with its tile mask,
//                and decoded again as a preview
//   StreamExact  applied onto the kept picture
//   StreamInput  tracked as held input, as the server's input thread does
// The kept picture must always hold exactly width × height pixels, all with alpha 255.
//
// Pictures are kept to kMaxSide × kMaxSide, announced and decoded alike (a frame whose
// parameter sets announce more is skipped): larger ones reach no other code, only take
// longer. The two decoders are opened once; before each input they decode a reset unit that
// sets every parameter set id again and starts over with an IDR picture, so that what an
// input does never depends on the inputs before it.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <span>

#include "fuzz/h264.hpp"
#include "tndl/core/stream/decoder.hpp"
#include "tndl/core/stream/encoder.hpp"
#include "tndl/core/stream/server.hpp"

namespace {

using namespace tndl;
using namespace tndl::fuzzing;

constexpr std::uint32_t kMaxSide = 320;  // 5 × 5 tiles, masks of 4 bytes

void check(const ViewerPicture& p) {
  if (!p.has_picture) return;
  if (p.pixels.size() != static_cast<std::size_t>(p.width) * p.height * 4) std::abort();
  for (std::size_t i = 3; i < p.pixels.size(); i += 4) {
    if (p.pixels[i] != 255) std::abort();
  }
}

// Every sequence (32) and picture (256) parameter set id defined again, then a 16 × 16 IDR
// picture of the stream encoder with its own parameter sets.
Bytes reset_unit() {
  Bytes unit;
  const auto add = [&](const std::vector<std::uint8_t>& nal) { unit.insert(unit.end(), nal.begin(), nal.end()); };
  for (std::uint32_t id = 0; id < 32; ++id) add(small_sps(id));
  for (std::uint32_t id = 0; id < 256; ++id) add(small_pps(id, id % 32));
  VideoEncoder encoder(30, std::nullopt, false, nullptr);
  const Bytes grey(16 * 16 * 4, 0x80);
  auto idr = encode_video_frame(encoder, grey, 16, 16);
  if (!idr || idr->bytes.empty()) std::abort();
  unit.insert(unit.end(), idr->bytes.begin(), idr->bytes.end());
  return unit;
}

struct Decoders {
  StreamDecoder viewer;
  StreamDecoder preview;
  Bytes reset = reset_unit();
  ViewerPicture scratch;
  Bytes preview_rgba;

  static StreamDecoder open() {
    auto d = open_h264_decoder();
    if (!d) std::abort();
    return std::move(*d);
  }
  Decoders() : viewer(open()), preview(open()) {}

  void start_over() {
    auto merged = decode_h264_rgba(viewer, reset, scratch, 16, 16, {});
    auto previewed = decode_preview_frame(preview, reset, preview_rgba);
    if (!merged || !*merged || !previewed || !*previewed) std::abort();
  }
};

Decoders& decoders() {
  static Decoders d;
  return d;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  Decoders& d = decoders();
  d.start_over();
  ViewerPicture picture;
  HeldInputs held;
  std::span<const std::uint8_t> rest(data, size);
  while (rest.size() >= 2) {
    const std::size_t len = (static_cast<std::size_t>(rest[0]) << 8) | rest[1];
    rest = rest.subspan(2);
    const auto chunk = rest.first(std::min(len, rest.size()));
    rest = rest.subspan(chunk.size());
    auto msg = decode_msg(chunk);
    if (!msg) continue;
    if (const auto* frame = msg->get_if<Msg::StreamFrame>()) {
      if (frame->width > kMaxSide || frame->height > kMaxSide) continue;
      if (!pictures_at_most(frame->data, kMaxSide, kMaxSide)) continue;
      auto got = decode_h264_rgba(d.viewer, frame->data, picture, frame->width, frame->height, frame->tile_mask);
      if (got && *got && ((*got)->width != picture.width || (*got)->height != picture.height)) std::abort();
      (void)decode_preview_frame(d.preview, frame->data, d.preview_rgba);
    } else if (const auto* exact = msg->get_if<Msg::StreamExact>()) {
      (void)apply_exact_tiles(picture, exact->width, exact->height, exact->tiles);
    } else if (const auto* input = msg->get_if<Msg::StreamInput>()) {
      track_held_input(held, input->input);
    }
    check(picture);
  }
  return 0;
}

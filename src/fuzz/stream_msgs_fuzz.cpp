// Fuzz target: what a serving PC may send a viewer, and what a viewer may send a server, as the
// stream code takes it. The input is a script of messages, each a 2-byte big-endian length
// and that many bytes of an encoded Msg (a message that does not decode is skipped):
//   StreamFrame  decoded with OpenH264 and merged into the kept picture with its tile mask,
//                and decoded again as a preview
//   StreamExact  applied onto the kept picture
//   StreamInput  tracked as held input, as the server's input thread does
// The kept picture must always hold exactly width × height pixels, all with alpha 255.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <span>

#include "tndl/core/stream/decoder.hpp"
#include "tndl/core/stream/server.hpp"

namespace {

using namespace tndl;

void check(const ViewerPicture& p) {
  if (!p.has_picture) return;
  if (p.pixels.size() != static_cast<std::size_t>(p.width) * p.height * 4) std::abort();
  for (std::size_t i = 3; i < p.pixels.size(); i += 4) {
    if (p.pixels[i] != 255) std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto viewer = open_h264_decoder();
  auto preview = open_h264_decoder();
  if (!viewer || !preview) std::abort();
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
      // Pictures larger than a screen would only make the run slow.
      if (frame->width > 4096 || frame->height > 4096) continue;
      auto got = decode_h264_rgba(*viewer, frame->data, picture, frame->width, frame->height, frame->tile_mask);
      if (got && *got && ((*got)->width != picture.width || (*got)->height != picture.height)) std::abort();
      (void)decode_preview_frame(*preview, frame->data);
    } else if (const auto* exact = msg->get_if<Msg::StreamExact>()) {
      (void)apply_exact_tiles(picture, exact->width, exact->height, exact->tiles);
    } else if (const auto* input = msg->get_if<Msg::StreamInput>()) {
      track_held_input(held, input->input);
    }
    check(picture);
  }
  return 0;
}
